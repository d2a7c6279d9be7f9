// Memory for the large trace rings of the debug server. A ring is mapped
// zeroed and costs nothing until a record is written into a page; clearing
// hands its pages back to the host instead of writing zeros, so a started
// server whose rings stay empty keeps a small resident size.
#pragma once

#include <cstddef>

// A zeroed mapping of `bytes`; null when the host refuses it.
void* debug_ring_map(size_t bytes);
// Makes the whole mapping read as zeros again and returns its pages.
void debug_ring_clear(void* ring, size_t bytes);
// Gives the mapping back; null does nothing.
void debug_ring_unmap(void* ring, size_t bytes);

// A typed ring of `count` records, mapped on first use by `debug_ring_get`.
template <typename T>
T* debug_ring_get(T** slot, size_t count) {
  if (*slot == nullptr) *slot = static_cast<T*>(debug_ring_map(count * sizeof(T)));
  return *slot;
}
