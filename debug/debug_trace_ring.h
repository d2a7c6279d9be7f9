// Reading the debug server's sequence-keyed trace rings: record s of a ring
// lives in slot s modulo its capacity and carries s, so a reader that finds
// another number in a slot (overwritten, cleared, never written) skips it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "debug/debug_server.h"

// Records a ring of `capacity` slots still holds after `total` were written.
inline uint64_t trace_ring_available(uint64_t total, uint64_t capacity) { return total < capacity ? total : capacity; }
// Sequence of the oldest held record ("oldest_seq").
inline uint64_t trace_ring_oldest(uint64_t total, uint64_t capacity) { return total - trace_ring_available(total, capacity); }
// Sequence of the newest record, 0 for an empty ring ("newest_seq").
inline uint64_t trace_ring_newest(uint64_t total) { return total != 0 ? total - 1 : 0; }

// The record of sequence `seq` when its slot still holds it, else null.
template <typename T>
const T* trace_ring_held(const T* ring, uint64_t capacity, uint64_t seq) {
  if (ring == nullptr) return nullptr;
  const T& r = ring[seq % capacity];
  return r.seq == seq ? &r : nullptr;
}

// Calls f(record) for each record of the sequences total - n .. total - 1
// (oldest first) that its slot still holds.
template <typename T, typename F>
void trace_ring_each(const T* ring, uint64_t capacity, uint64_t total, uint64_t n, F f) {
  for (uint64_t seq = total - n; seq < total; ++seq) {
    if (const T* r = trace_ring_held(ring, capacity, seq)) f(*r);
  }
}

// The member `key` read as a number with base prefix ("0x10", 16 and "16"
// are equal; hex digits without a prefix read only their leading decimal
// digits). False when absent.
inline bool trace_number_arg(const char* line, const char* key, uint64_t* out) {
  char text[32];
  if (json_get_str(line, key, text) == nullptr) return false;
  *out = std::strtoull(text, nullptr, 0);
  return true;
}

// An address range of a trace's range table: lo <= a < hi.
struct TraceRange {
  uint32_t lo, hi;
};
// Appends the range of the request at ranges[*count] and answers with its
// slot; a full table ("max ranges reached") is refused before the arguments
// are read.
void trace_range_arm(int id, const char* line, TraceRange* ranges, int capacity, int* count);
// Reads the range members "lo" and "hi" as hex text, masked to physical
// addresses; false after answering "missing lo" or "missing hi".
bool trace_range_args(int id, const char* line, uint32_t* lo, uint32_t* hi);
// The stats reply of a ring: "total", "capacity", "oldest_seq",
// "newest_seq", then "ranges" unless `ranges` is negative.
void trace_send_stats(int id, uint64_t total, uint64_t capacity, int ranges);
