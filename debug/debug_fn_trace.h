// The direct function trace: rings of guest function entries and exits kept
// by the debug server, with a shadow-stack depth, counters and an address
// filter. Nothing in this system appends to the rings; the readers still
// answer as the protocol says, and tests fill the rings through the appends
// below.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr uint32_t kFnRingSize = 262144;  // records per ring; a power of two

struct FnEntryRecord {
  uint64_t seq;       // the record's own sequence number
  uint64_t exit_seq;  // the matching exit record's
  uint32_t func, ra, a0, a1, a2, a3, t1, s0, s1, s2, s3;
  uint32_t depth;  // shadow-stack depth
  uint32_t frame;
};
static_assert(sizeof(FnEntryRecord) == 72);

struct FnExitRecord {
  uint64_t seq;
  uint64_t entry_seq;
  uint32_t func, v0, v1, depth, frame;
};
static_assert(sizeof(FnExitRecord) == 40);

// Entry records ever written (0 before the server started).
uint64_t debug_fn_entry_total();
// Record `seq` when the ring still holds it (its stored sequence matches).
bool debug_fn_entry_get(uint64_t seq, FnEntryRecord* out);
// The function of record `seq` when the ring still holds it.
bool debug_fn_entry_func(uint64_t seq, uint32_t* func);

// ---- Freeze dump section

// The last min(limit, 262,144) entry records as compact objects separated by
// commas (no brackets); nothing before the server has started.
void debug_fn_entry_json(FILE* file, uint32_t limit);

// ---- Tests

// Stores the record as given in the slot of the next sequence number and
// counts it; a record whose seq differs stands for an overwritten slot.
void debug_fn_entry_test_append(const FnEntryRecord& record);
void debug_fn_exit_test_append(const FnExitRecord& record);
// Frees both rings and puts counters and filter back to their start.
void debug_fn_trace_reset();
