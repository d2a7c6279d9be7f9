// Starvation watchdog and its PC-sample ring.
#pragma once

#include <cstdint>

// Called about every 65,536 guest cycles; ends the program with exit code 2
// after its time-out without a heartbeat.
void starvation_watchdog_check();
// Called about every 2^20 guest cycles: one PC sample record.
void starvation_ring_pc_sample();
// Notes that the emulation thread reached a poll point (or the debug server
// made progress on a send); returns the host microseconds stored.
uint64_t starvation_watchdog_heartbeat();
