// Interrupt, timer and cycle-watch commands: the interrupt registers with
// the CPU's interrupt bits, vertical-blank counters, the cycles to each
// device's next event, the root counters, the machine core's interrupt
// context and 0x79D44 store rings, and the cycle watch, which measures the
// guest cycles at which the dirty-RAM dispatcher reaches one address or
// spends between two.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "gpu/gpu.h"

namespace {

// Answers debug requests with JSON text taken from live emulator state. The small handlers format
// globals straight into a reply, while the ring dumps walk sequence numbers oldest first and build
// their text in a bounded buffer. Only the cycle watch keeps state of its own, in s_cyc:
// handle_cyc_watch fills it and arms it, debug_cyc_watch_capture compares the addresses it is
// given and records hits until the quota disarms it, and the dump and clear handlers read or empty
// the result.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
// Upper bound of max_hits as well as the array size, which is what keeps cyc_record inside the
// ring.
constexpr uint32_t kCycWatchRing = 1024;
constexpr uint32_t kCycWatchDefaultHits = 16;
// Caps the reply buffer: 4096 entries of 560 bytes plus the head come to 2,294,272 bytes.
constexpr int kIrqCtxCountMax = 4096;
// The longest entry the format can give is some 545 bytes.
constexpr size_t kIrqCtxEntryBytes = 560;
constexpr size_t kIrqCtxHeadBytes = 512;
constexpr size_t kD44ReplyBytes = 8192;
// Lies 256 bytes below the buffer size, so an entry begun just under it (some 200 bytes at most)
// and the closing brackets still fit.
constexpr size_t kD44Limit = 7936;

// For a single-address watch, cycles is the absolute cycle count at the hit. For a region it is
// the cycles spent, and phys is the end address.
struct CycWatchHit {
  uint32_t hit_index;
  uint32_t phys;
  uint64_t cycles;
};

// An end_phys of 0 selects the single-address mode. hits is both the number of records and the
// next free slot, and stays at or below max_hits. The initialisers of s_cyc and
// debug_cyc_watch_reset list the values by position, so a new or moved field must change both.
struct CycWatchState {
  uint32_t anchor_raw, anchor_phys;
  uint32_t end_raw, end_phys;
  uint32_t max_hits;
  uint32_t hits;
  uint32_t in_region;
  uint64_t region_start;
  uint32_t last_phys;
  uint64_t last_cycle;
  CycWatchHit ring[kCycWatchRing];
};
// The start value of last_phys cannot equal a masked address, whose highest value is 0x1FFFFFFF,
// so the first capture is never taken for a repeat.
CycWatchState s_cyc = {0, 0, 0, 0, kCycWatchDefaultHits, 0, 0, 0, 0xFFFFFFFFu, ~0ull, {}};

// Needs hits below max_hits on entry. The record that fills the quota also disarms the watch: with
// max_hits 1, the first hit goes to slot 0, hits becomes 1 and the flag drops.
void cyc_record(uint32_t phys, uint64_t cycles) {
  s_cyc.ring[s_cyc.hits] = CycWatchHit{s_cyc.hits, phys, cycles};
  ++s_cyc.hits;
  if (s_cyc.hits >= s_cyc.max_hits) g_cyc_watch_armed = false;
}

// The address argument as hex text (a bare number arrives as hex text from
// the reader); false when absent.
bool address_arg(const char* line, const char* key, uint32_t* out) {
  // Base 16 reads "80010000" and "0x80010000" alike. Text without hex digits gives 0 and still
  // counts as present.
  char text[32];
  if (json_get_str(line, key, text) == nullptr) return false;
  *out = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
  return true;
}


}  // namespace

bool g_cyc_watch_armed = false;

// Compares physical addresses, so 0x80010000 and 0xA0010000 both match an anchor of 0x00010000.
// With an end set, the anchor at cycle 1000 and the end at 1450 record one hit of 450 cycles.
void debug_cyc_watch_capture(uint32_t addr) {
  if (!g_cyc_watch_armed) return;
  const uint32_t phys = addr & kPhysMask;
  const uint64_t now = psx_get_cycle_count();
  // The same address at an unchanged cycle count is one arrival and counts once. At a later cycle
  // it passes, which lets a loop be counted.
  if (phys == s_cyc.last_phys && now == s_cyc.last_cycle) return;
  s_cyc.last_phys = phys;
  s_cyc.last_cycle = now;
  // An end such as 0x80000000 also masks to 0 and so selects this mode.
  if (s_cyc.end_phys == 0) {
    if (phys != s_cyc.anchor_phys) return;
    if (s_cyc.hits < s_cyc.max_hits) {
      cyc_record(phys, now);
    } else {
      g_cyc_watch_armed = false;
    }
    return;
  }
  // Only the anchor opens a region; an end address seen before it is ignored. Once open, further
  // anchors do not move region_start, so the time runs from the first one.
  if (s_cyc.in_region == 0) {
    if (phys == s_cyc.anchor_phys) {
      s_cyc.region_start = now;
      s_cyc.in_region = 1;
    }
    return;
  }
  // End may equal the anchor, because the opening call has already returned. Arrivals at cycles
  // 100, 150, 220 and 260 then give 50 and 40, as each hit uses up a pair.
  if (phys == s_cyc.end_phys) {
    s_cyc.in_region = 0;
    cyc_record(phys, now - s_cyc.region_start);
  }
}

// ---- Interrupts and timers

void handle_irq_state(int id, const char*) {
  // Without a CPU the status register reads as 0, so its three bits are also reported as 0. A
  // value of 0x40000401 gives IEc 1, IM2 1 and BEV 0.
  const CPUState* cpu = debug_cpu_ptr;
  const uint32_t sr = cpu != nullptr ? cpu->cop0[12] : 0;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
      "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
      id, i_stat, i_mask, i_stat & i_mask, sr, sr & 1u, (sr >> 10) & 1u, (sr >> 22) & 1u, dma_get_dpcr(),
      dma_get_dicr());
}

// The reply holds counts, not a rate; a rate takes two requests and the difference between them.
void handle_vblank_rate(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
      "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%d}",
      id, static_cast<unsigned long long>(g_vblank_raise_count), static_cast<unsigned long long>(g_vblank_deliver_count),
      static_cast<unsigned long long>(g_pollhack_vblank_count), g_doff_min_last, g_doff_max_last, g_doff_cnt_last);
}

void handle_cycles_to_next_event(int id, const char*) {
  // Read once, so that the four device figures and the reported mask agree.
  const uint32_t mask = i_mask;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,\"timers\":%u,"
      "\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
      id, i_stat, mask, cycles_to_next_event(), timers_cycles_to_irq(mask), cdrom_cycles_to_irq(mask),
      dma_cycles_to_irq(mask), sio_cycles_to_irq(mask));
}

void handle_timers_state(int id, const char*) {
  uint16_t counts[3];
  uint32_t modes[3];
  uint16_t targets[3];
  uint32_t toggles[3];
  uint32_t fracs[3];
  timers_get_snapshot(counts, modes, targets, toggles, fracs);
  TraceText t(1024);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  t.put("{\"id\":%d,\"ok\":true,\"timers\":[", id);
  for (int n = 0; n < 3; ++n) {
    t.put("%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%u,\"frac\":%u}",
          n == 0 ? "" : ",", n, counts[n], modes[n], targets[n], toggles[n], fracs[n]);
  }
  t.put("]}");
  debug_server_send_line(t.data());
}

// The count picks the newest sequences before the frame filter runs, so a filtered reply can hold
// fewer entries than asked for. With total 5000 and count 128 the loop visits 4872 to 4999.
void handle_irqctx_ring(int id, const char* line) {
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const int count = std::clamp(json_get_int(line, "count", 128), 1, kIrqCtxCountMax);
  const uint64_t total = g_irqctx_seq;
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(count), total, kIrqContextRingSize});
  TraceText t(n * kIrqCtxEntryBytes + kIrqCtxHeadBytes);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<unsigned long long>(total));
  int emitted = 0;
  for (uint64_t seq = total - n; seq < total && t.used() < n * kIrqCtxEntryBytes; ++seq) {
    const IrqContextRecord& r = g_irqctx_ring[seq % kIrqContextRingSize];
    // A slot whose stored sequence differs does not hold the wanted record and is passed over.
    if (r.seq != seq || !debug_frame_in_bounds(r.frame, frame_lo, frame_hi)) continue;
    // Several keys differ from their fields, such as take_pc from resume_found and exit_pc from
    // pc_after, so the argument order must follow the format with care.
    t.put("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
          "\"dma_depth\":%u,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
          "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
          "\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\",\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\","
          "\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u}",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
          r.frame, r.vblank_pending, r.watch_word, r.cdrom_dma_active, r.dma_exec_depth, r.sr_before, r.i_stat,
          r.i_mask, r.resume_found, r.epc, r.pc_after, r.escape_reason_after, r.restore_by_epc, r.regs_restored,
          r.v1_after, r.v1_before, r.ra_after, r.ra_before, r.restore_escapes, r.sp_at_entry, r.pump_site);
    ++emitted;
  }
  t.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(t.data());
}

void handle_d44_ring(int id, const char*) {
  const uint64_t total = g_d44_seq;
  const uint64_t n = std::min<uint64_t>(total, kD44RingSize);
  TraceText t(kD44ReplyBytes);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<unsigned long long>(total));
  bool first = true;
  // Entries run oldest first, so if the text limit ends the loop, the newest are the ones left
  // out.
  for (uint64_t seq = total - n; seq < total && t.used() < kD44Limit; ++seq) {
    const D44Record& r = g_d44_ring[seq % kD44RingSize];
    if (r.seq != seq) continue;
    t.put("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
          "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
          first ? "" : ",", static_cast<unsigned long long>(r.seq), r.frame, r.old_value, r.new_value, r.store_pc,
          r.dma_exec_depth, r.dma_cur_ch, r.dma_cur_madr, r.dma_cur_bcr);
    first = false;
  }
  t.put("]}");
  debug_server_send_line(t.data());
}

// ---- Cycle watch

void handle_cyc_watch(int id, const char* line) {
  uint32_t pc = 0;
  if (!address_arg(line, "pc", &pc)) return debug_server_reply_error(id, "cyc_watch requires pc");
  uint32_t end = 0;
  // The result is ignored because an absent end leaves 0, which means no region.
  address_arg(line, "end", &end);
  const int n = std::clamp(json_get_int(line, "n", static_cast<int>(kCycWatchDefaultHits)), 1,
                           static_cast<int>(kCycWatchRing));
  // Disarmed while the fields change and armed again as the last step, so a capture never works on
  // a half-set watch.
  g_cyc_watch_armed = false;
  s_cyc.anchor_raw = pc;
  s_cyc.anchor_phys = pc & kPhysMask;
  s_cyc.end_raw = end;
  s_cyc.end_phys = end & kPhysMask;
  s_cyc.max_hits = static_cast<uint32_t>(n);
  s_cyc.hits = 0;
  s_cyc.in_region = 0;
  s_cyc.region_start = 0;
  s_cyc.last_phys = 0xFFFFFFFFu;
  s_cyc.last_cycle = ~0ull;
  std::memset(s_cyc.ring, 0, sizeof s_cyc.ring);
  g_cyc_watch_armed = true;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
      "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
      id, s_cyc.anchor_raw, s_cyc.anchor_phys, s_cyc.end_raw, s_cyc.end_phys, s_cyc.end_phys != 0 ? 1 : 0,
      s_cyc.max_hits);
}

// Sends the reply in pieces: the head, one call per hit, then the closing brackets. It neither
// disarms nor clears, so a running watch can be read repeatedly.
void handle_cyc_watch_dump(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
      "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
      id, s_cyc.anchor_raw, s_cyc.anchor_phys, s_cyc.end_raw, s_cyc.end_phys, s_cyc.end_phys != 0 ? 1 : 0,
      g_cyc_watch_armed ? 1 : 0, s_cyc.max_hits, s_cyc.hits);
  const uint32_t hits = std::min(s_cyc.hits, kCycWatchRing);
  for (uint32_t i = 0; i < hits; ++i) {
    const CycWatchHit& h = s_cyc.ring[i];
    debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i == 0 ? "" : ",", h.hit_index,
                          h.phys, static_cast<unsigned long long>(h.cycles));
  }
  debug_server_send_line("]}");
}

// Leaves max_hits and the last-arrival pair alone; handle_cyc_watch sets them before it arms
// again.
void handle_cyc_watch_clear(int id, const char*) {
  g_cyc_watch_armed = false;
  s_cyc.hits = 0;
  s_cyc.anchor_raw = s_cyc.anchor_phys = 0;
  s_cyc.end_raw = s_cyc.end_phys = 0;
  s_cyc.in_region = 0;
  s_cyc.region_start = 0;
  std::memset(s_cyc.ring, 0, sizeof s_cyc.ring);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Unlike the clear command, this also restores the default quota and the last-arrival start
// values, and sends no reply.
void debug_cyc_watch_reset() {
  s_cyc = CycWatchState{0, 0, 0, 0, kCycWatchDefaultHits, 0, 0, 0, 0xFFFFFFFFu, ~0ull, {}};
  g_cyc_watch_armed = false;
}
