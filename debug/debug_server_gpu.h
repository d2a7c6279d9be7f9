// The debug server's GP1 trace ring (524,288 entries). Nothing in this
// system writes it; tests fill it through the appends below.
#pragma once

#include <cstdint>

// ---- Tests

// Writes the next entry with its GP1 word and frame.
void debug_gp1_trace_test_append(uint32_t val, uint32_t frame);
// Overwrites the stored sequence of the slot of `seq` (a stale slot).
void debug_gp1_trace_test_stamp(uint64_t seq, uint64_t stored);
// Frees the ring and zeroes its counters.
void debug_gp1_trace_reset();
