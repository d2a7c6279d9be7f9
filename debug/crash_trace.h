// The fatal stop and the crash report.
#pragma once

// Writes the crash report with `reason` and a freeze dump (once) and ends the
// process with exit code 1. Prints nothing on the console.
[[noreturn]] void psx_fatal_halt(const char* reason);

#include <cstdint>

// Writes the crash report "psx_last_run_report.json" with `reason`; `extra`
// is null.
void psx_crash_trace_dump(const char* reason, const void* extra);
// Appends a target that no code served to the unknown-dispatch ring.
void psx_unknown_dispatch_record(uint32_t target, uint32_t key, uint32_t ra, uint32_t a0,
                                 uint32_t a1);
// Dispatches the crash trace holds (0 in this system).
uint64_t crash_trace_dispatch_seq_get();
// Copies the latest up to `max` dispatched addresses, oldest first, into
// `out`; returns how many it copied.
int crash_trace_dispatch_ring_get(uint32_t* out, int max);
