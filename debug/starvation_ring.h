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
// What a serial-port record reports; PC samples have their own kind.
enum StarvationEventKind : uint8_t {
  kStarveTxWrite = 1,
  kStarveRxRead = 2,
  kStarveStatRead = 3,
  kStarveCtrlWrite = 4,
  kStarveModeWrite = 5,
  kStarveBaudWrite = 6,
  kStarveShiftStart = 7,
  kStarveBufferLoad = 8,
  kStarveTxDropped = 9,
  kStarveShiftDone = 10,
  kStarveAckFire = 11,
  kStarveSelectAssert = 12,
  kStarveSelectDeassert = 13,
  kStarveReset = 14,
  kStarvePcSample = 15,
};

// One serial-port event (the port supplies its state in this order).
void starvation_ring_record(uint8_t kind, uint8_t tx, uint8_t rx, uint16_t ctrl, uint16_t stat, uint8_t shift_act,
                            int32_t shift_rem, uint8_t buf, uint8_t ack_pend, int32_t ack_rem, uint8_t owner,
                            uint32_t bbidx, uint8_t dev, uint8_t mc, uint8_t pad, uint8_t slot, uint8_t gact);
// Writes the ring as JSON lines to `path` (null: "starvation_dump.jsonl")
// once; returns the done flag.
int starvation_ring_dump(const char* path);
// Tests: ring, heartbeat, switch and done flag back to their start.
void starvation_ring_reset();
