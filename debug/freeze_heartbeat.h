// Freeze heartbeat and freeze dumps.
#pragma once

#include <cstddef>

// Writes the freeze dump of kind "fatal" once; later calls do nothing.
void freeze_heartbeat_fatal_dump(const char* reason);
// The dump's "cpu" and "scratchpad" members; returns their length.
int hb_format_cpu_scratchpad(char* buffer, size_t size);
// Tests: the fatal dump may be written again.
void freeze_heartbeat_reset();
// Tests: holds (1) or releases (0) the dump-in-progress flag, as a dump being
// written by the heartbeat would.
void freeze_heartbeat_hold_dump_for_tests(int held);
