// Freeze heartbeat and freeze dumps.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the freeze dump of kind "fatal" once; later calls do nothing.
void freeze_heartbeat_fatal_dump(const char* reason);
// The dump's "cpu" and "scratchpad" members; returns their length.
int hb_format_cpu_scratchpad(char* buffer, size_t size);
// Tests: the fatal dump may be written again.
void freeze_heartbeat_reset();
// Tests: holds (1) or releases (0) the dump-in-progress flag, as a dump being
// written by the heartbeat would.
void freeze_heartbeat_hold_dump_for_tests(int held);

// One sample of the machine's progress, taken every 100 ms.
struct HeartbeatRecord {
  uint64_t frame;
  uint64_t cyc;
  uint64_t exc_re;       // exception re-entry blocks
  uint64_t dirty_insns;  // dirty-RAM instructions interpreted
  uint32_t cur_fn;
  uint32_t store_pc;
  uint32_t i_stat;
  uint16_t sio_stat;
  uint16_t sio_ctrl;
  uint8_t in_exc;
  uint8_t mc_max;
  int64_t wall;
  uint64_t tcp_ms;
  uint16_t t1_count;
  uint64_t t1_irq_fired;
};

// Starts the heartbeat thread "psx-heartbeat" (backend names the dumps; null
// or empty keeps "psx-runtime") and makes the calling thread the emulation
// thread whose stack the dumps walk; later calls do nothing. Start-up does
// not call it.
void freeze_heartbeat_start(const char* backend);
// The kind of stall between two samples 19 passes apart: 0 healthy,
// 1 hard_freeze, 2 reentry_storm, 3 slow_frames, 5 spin_freeze.
int freeze_classify(const HeartbeatRecord& now, const HeartbeatRecord& then);
// One pass of the heartbeat thread: sample, classify, dump once per stall,
// rewrite the status file "psx_freeze_heartbeat.json" in the working folder.
void freeze_heartbeat_pass();
