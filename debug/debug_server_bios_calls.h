// The debug server's BIOS call log (a ring of calls into the A0, B0 and C0
// tables with a count per table and function) and the reader of the machine
// core's BIOS HLE log. Nothing in this system feeds the call log.
#pragma once

#include <cstdint>

inline constexpr uint32_t kBiosCallRingSize = 65536;
inline constexpr uint32_t kBiosCallCountSlots = 2048;

// Appends one call (the vector address called, the function number and what
// the caller passed) and counts the (table, index) pair; a full count table
// leaves a new pair uncounted.
void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra);

// ---- Tests
// Empties the call log and its count table.
void debug_bioscall_reset();
