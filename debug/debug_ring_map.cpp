/*
 * Obtains, empties and releases anonymous memory whose length the caller must remember.
 */
#include "debug/debug_ring_map.h"

#include <sys/mman.h>

void* debug_ring_map(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Null keeps the slot empty, so debug_ring_get retries.
  return p == MAP_FAILED ? nullptr : p;
}

void debug_ring_clear(void* ring, size_t bytes) {
  // A private anonymous mapping reads as zeros after MADV_DONTNEED.
  if (ring != nullptr && bytes != 0) madvise(ring, bytes, MADV_DONTNEED);
}

// The caller must null its slot, or debug_ring_get returns the dead address.
void debug_ring_unmap(void* ring, size_t bytes) {
  if (ring != nullptr && bytes != 0) munmap(ring, bytes);
}
