// The starvation watchdog ends a run whose emulation thread keeps advancing
// guest cycles but no longer reaches a poll point, after dumping a ring of
// serial-port events and PC samples that shows what it was doing.
//
// A host that stops the whole process (a modal dialog, a suspend) also stops
// the checks: a check that finds the previous check older than the time-out
// takes the gap for such a stall and starts the count again, instead of
// ending a healthy run.
#include "debug/starvation_ring.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"

namespace {

// Must stay a power of two, because slots are found by masking the sequence number.
constexpr uint32_t kRingSize = 16384;
constexpr uint64_t kDefaultTimeoutUs = 4000000;

// cyc is guest time and us host time, so comparing two records shows how fast the guest advanced.
// A PC sample leaves the serial-port fields at 0.
struct StarvationRecord {
  uint64_t seq, cyc, us;
  uint32_t func, pc;
  uint16_t ctrl, stat;
  uint8_t tx, rx, kind, in_exc, shift_act, buf, ack_pend, owner, dev, mc, pad, slot, gact, tx_rdy, tx_em;
  int32_t shift_rem, ack_rem;
  uint32_t bbidx, i_stat, i_mask;
};

// seq is both the count of records written and the number of the next one. A zero
// last_heartbeat_us or last_check_us means that none has happened yet.
struct StarvationState {
  StarvationRecord ring[kRingSize];
  uint64_t seq;
  // Stored by the emulation thread and by the debug server's I/O thread.
  std::atomic<uint64_t> last_heartbeat_us;
  uint64_t last_check_us;
  int64_t timeout_us = -1;  // -1: switch not read yet
  int dump_done;
};
StarvationState s_starve;

uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The table is indexed by StarvationEventKind, so its order must follow that enum. Kind 0 and
// values past the end give "?".
const char* kind_name(uint8_t kind) {
  static const char* const kNames[] = {"?",           "TX_WRITE",     "RX_READ",    "STAT_READ",   "CTRL_WRITE",
                                       "MODE_WRITE",  "BAUD_WRITE",   "SHIFT_START", "BUFFER_LOAD", "TX_DROPPED",
                                       "SHIFT_DONE",  "ACK_FIRE",     "SELECT_ASSERT", "SELECT_DEASSERT", "RESET",
                                       "PC_SAMPLE"};
  return kind < std::size(kNames) ? kNames[kind] : "?";
}

// Claims the next slot and fills in what both record types share; the caller adds the rest through
// the reference. Once the ring is full this overwrites the oldest record: number 16384 goes to
// slot 0, over number 0.
StarvationRecord& next_record() {
  StarvationRecord& r = s_starve.ring[s_starve.seq & (kRingSize - 1)];
  // Clears what the overwritten record left, since a PC sample does not set the port fields.
  r = StarvationRecord{};
  r.seq = s_starve.seq++;
  r.cyc = psx_get_cycle_count();
  r.us = now_us();
  r.func = g_debug_current_func_addr;
  r.pc = g_debug_last_store_pc;
  r.in_exc = static_cast<uint8_t>(psx_get_in_exception() != 0);
  r.i_stat = i_stat;
  r.i_mask = i_mask;
  return r;
}

}  // namespace

uint64_t starvation_watchdog_heartbeat() {
  const uint64_t now = now_us();
  // Relaxed order is enough because the time stamp publishes no other data.
  s_starve.last_heartbeat_us.store(now, std::memory_order_relaxed);
  return now;
}

void starvation_ring_record(uint8_t kind, uint8_t tx, uint8_t rx, uint16_t ctrl, uint16_t stat, uint8_t shift_act,
                            int32_t shift_rem, uint8_t buf, uint8_t ack_pend, int32_t ack_rem, uint8_t owner,
                            uint32_t bbidx, uint8_t dev, uint8_t mc, uint8_t pad, uint8_t slot, uint8_t gact) {
  StarvationRecord& r = next_record();
  r.kind = kind;
  r.tx = tx;
  r.rx = rx;
  r.ctrl = ctrl;
  r.stat = stat;
  r.shift_act = shift_act;
  r.shift_rem = shift_rem;
  r.buf = buf;
  r.ack_pend = ack_pend;
  r.ack_rem = ack_rem;
  r.owner = owner;
  r.bbidx = bbidx;
  r.dev = dev;
  r.mc = mc;
  r.pad = pad;
  r.slot = slot;
  r.gact = gact;
  // Both flags are taken from stat, bits 0 and 2, for easier reading of the dump: stat 0x0005
  // gives 1 and 1, 0x0001 gives 1 and 0.
  r.tx_rdy = static_cast<uint8_t>(stat & 1u);
  r.tx_em = static_cast<uint8_t>((stat >> 2) & 1u);
}

void starvation_ring_pc_sample() { next_record().kind = kStarvePcSample; }

// Works once until starvation_ring_reset. The flag is set before the file is opened, so a failed
// open also uses up the dump and still returns 1. A set flag also stops starvation_watchdog_check
// from acting.
int starvation_ring_dump(const char* path) {
  if (s_starve.dump_done != 0) return s_starve.dump_done;
  s_starve.dump_done = 1;
  FILE* f = std::fopen(path != nullptr ? path : "starvation_dump.jsonl", "w");
  if (f == nullptr) return 1;
  const uint64_t total = s_starve.seq;
  // With 20000 records written, 16384 are shown: numbers 3616 to 19999.
  const uint64_t shown = total < kRingSize ? total : kRingSize;
  // The first line describes the state at dump time and has a different shape from the record
  // lines, so a reader must treat it separately.
  std::fprintf(f,
               "{\"meta\":{\"total\":%llu,\"shown\":%llu,\"last_heartbeat_us\":%llu,\"now_us\":%llu,"
               "\"psx_cycle_count\":%llu,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"in_exception\":%d,"
               "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\"}}\n",
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(shown),
               static_cast<unsigned long long>(s_starve.last_heartbeat_us.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(now_us()), static_cast<unsigned long long>(psx_get_cycle_count()),
               g_debug_current_func_addr, g_debug_last_store_pc, psx_get_in_exception(), i_stat, i_mask);
  // Walks sequence numbers rather than slots, which gives oldest first wherever the ring has
  // wrapped. An empty ring writes no record lines.
  for (uint64_t seq = total - shown; seq < total; ++seq) {
    const StarvationRecord& r = s_starve.ring[seq & (kRingSize - 1)];
    std::fprintf(f,
                 "{\"seq\":%llu,\"kind\":\"%s\",\"cyc\":%llu,\"us\":%llu,\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                 "\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"in_exc\":%u,"
                 "\"shift_act\":%u,\"shift_rem\":%d,\"buf\":%u,\"ack_pend\":%u,\"ack_rem\":%d,\"owner\":%u,"
                 "\"bbidx\":%u,\"dev\":%u,\"mc\":%u,\"pad\":%u,\"slot\":%u,\"gact\":%u,\"tx_rdy\":%u,\"tx_em\":%u,"
                 "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\"}\n",
                 static_cast<unsigned long long>(r.seq), kind_name(r.kind), static_cast<unsigned long long>(r.cyc),
                 static_cast<unsigned long long>(r.us), r.func, r.pc, r.ctrl, r.stat, r.tx, r.rx, r.in_exc,
                 r.shift_act, r.shift_rem, r.buf, r.ack_pend, r.ack_rem, r.owner, r.bbidx, r.dev, r.mc, r.pad,
                 r.slot, r.gact, r.tx_rdy, r.tx_em, r.i_stat, r.i_mask);
  }
  std::fclose(f);
  return 1;
}

// Compares the age of the last heartbeat with the time-out, after ruling out the cases in which
// that age says nothing about the emulation thread. It must be called from code that keeps running
// while poll points are missed.
void starvation_watchdog_check() {
  const uint64_t heartbeat = s_starve.last_heartbeat_us.load(std::memory_order_relaxed);
  // Until the first heartbeat there is nothing to measure from, so a long start-up cannot end the
  // run.
  if (s_starve.dump_done != 0 || heartbeat == 0) return;
  // The environment is read once and the result kept. Unset or empty selects the default of 4
  // seconds; 0 switches the watchdog off, and so does text that does not start with a number,
  // since it parses as 0.
  if (s_starve.timeout_us < 0) {
    const char* value = std::getenv("PSX_STARVATION_TIMEOUT_US");
    s_starve.timeout_us = value != nullptr && value[0] != '\0' ? static_cast<int64_t>(std::strtoull(value, nullptr, 10))
                                                               : static_cast<int64_t>(kDefaultTimeoutUs);
  }
  if (s_starve.timeout_us == 0) return;
  const auto timeout = static_cast<uint64_t>(s_starve.timeout_us);
  const uint64_t now = now_us();
  const uint64_t previous_check = s_starve.last_check_us;
  // Stored before the gap is judged, so that a long gap counts once and the next check measures
  // from here.
  s_starve.last_check_us = now;
  // The checks themselves stood still: the host stalled the process, not
  // the emulation thread its polls.
  if (previous_check == 0 || now - previous_check > timeout) {
    starvation_watchdog_heartbeat();
    // The local heartbeat still holds the old time, so going on would end the run just spared.
    return;
  }
  // The first test keeps the unsigned subtraction from wrapping to a huge age. An age equal to the
  // time-out still passes.
  if (now <= heartbeat || now - heartbeat <= timeout) return;
  // The dump comes first because exit does not return. Null selects the file name that the message
  // gives.
  starvation_ring_dump(nullptr);
  std::fprintf(stderr,
               "starvation_watchdog: %llu us without heartbeat \xE2\x80\x94 ring dumped to starvation_dump.jsonl, "
               "aborting\n",
               static_cast<unsigned long long>(now - heartbeat));
  std::fflush(stderr);
  std::exit(2);
}

// The records stay in memory, but with seq at 0 the dump no longer reaches them and next_record
// clears each slot before reuse. The time-out of -1 makes the next active check read the
// environment again.
void starvation_ring_reset() {
  s_starve.seq = 0;
  s_starve.last_heartbeat_us = 0;
  s_starve.last_check_us = 0;
  s_starve.timeout_us = -1;
  s_starve.dump_done = 0;
}
