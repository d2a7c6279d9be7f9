// Shadow diff and register fingerprints.
//
// A candidate under trial runs twice from one machine state: interpreted,
// then natively; the two results are compared and the game goes on with the
// interpreted one. The interpreted half runs for real: the clock, devices and
// interrupt delivery move, and what they wrote stays. The native half must
// not move them again, so it runs with the clock held and delivery masked; a
// run whose interpreted half saw a DMA or a delivered interrupt cannot be
// compared (the native half would not see them) and ends after the
// interpreted half, counted as skipped.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "devices/crc32.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_irq.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "platform/env_switch.h"

// Checks native overlay code against the interpreter and keeps a log of register states around
// calls. ol_run_shadow_diff saves the loader's switches in the one static s_shadow, runs both
// halves, and turns the outcome into the candidate's diff_passes streak, the counters and a
// bounded list of divergences. A run ends through leave_shadow, or through ol_shadow_escape when
// control jumps out of it; both put the saved switches back. The fingerprint log is separate:
// overlay_fp_log fills a ring that overlay_loader_write_fp_file writes out oldest first. The dump
// functions only read this state.
int32_t g_shadow_mmio_watch = 0;

namespace {

constexpr uint32_t kScratchBytes = 1024;
constexpr int kMaxRecords = 512;
// Keeps one diverging entry from filling the table: 512 records leave room for 32 entries at 16
// each.
constexpr int kMaxPerEntry = 16;
// Bounds the native half when the code it continues into never comes back to the return address.
constexpr int kContinuationSteps = 8192;
// Entry number seq lives in slot seq % 65536, so entry 65537 overwrites slot 1.
constexpr uint32_t kFpRing = 65536;
constexpr int32_t kPhaseNative = 2;
constexpr int32_t kPhaseGenerated = 3;

// One mismatch. reg is the first differing register and ram_off the first differing RAM byte, each
// -1 when that part agreed; hi and lo are flags, not values. ram_native and ram_interp hold the
// aligned word around ram_off.
struct ShadowDivergence {
  uint64_t seq;
  uint32_t entry;
  int32_t reg;
  uint32_t reg_native, reg_interp;
  int32_t hi, lo;
  int64_t ram_off;
  uint32_t ram_native, ram_interp;
};

// Registers before and after one call, with a CRC of each set, so two logs can be compared by CRC
// first and by register where the CRCs differ.
struct NativeFingerprint {
  uint64_t seq;
  uint64_t cycle;
  uint32_t addr;
  uint32_t in_crc, out_crc;
  int32_t native;
  uint32_t in_regs[kOverlayRegsSnapWords];
  uint32_t out_regs[kOverlayRegsSnapWords];
};

// State of the run in progress, totals since the last reset and the fingerprint ring. The saved_
// fields mean something only while in_shadow is set.
struct ShadowState {
  int32_t in_shadow;
  int32_t cand = -1;
  int32_t native_running;
  // The exception setjmp epoch at entry; ol_shadow_escape uses it to decide whether a jump
  // abandons this run.
  uint64_t epoch;
  int32_t saved_native_exec;
  int32_t saved_supp;
  uint32_t saved_rate;
  uint64_t calls, divs, skipped_dev, skipped_async;
  uint32_t escapes, escapes_native;
  // Set by the first divergence after a reset; later ones leave the detail registers alone.
  int32_t detail_captured;
  uint32_t detail_addr;
  uint32_t detail_nat_gpr[32], detail_int_gpr[32];
  uint32_t detail_nat_hi, detail_nat_lo, detail_int_hi, detail_int_lo;
  std::vector<ShadowDivergence> records;
  // Whole RAM images: at the start, after the interpreted half and after the native half. They
  // keep their storage between runs.
  std::vector<uint8_t> ram0, ram_i, ram_n;
  std::vector<NativeFingerprint> fp;
  uint64_t fp_seq;
};
ShadowState s_shadow;

// The normal ends of ol_run_shadow_diff come through here. It restores what step 1 saved, so it
// must not run before those saves.
void leave_shadow() {
  g_psx_call_bail = 0;
  s_shadow.in_shadow = 0;
  s_shadow.cand = -1;
  s_ol.native_exec = s_shadow.saved_native_exec;
  overlay_loader_set_irq_suppress(s_shadow.saved_supp, s_shadow.saved_rate);
}

// What the DMA controller has done since a mark: its trace counts starts,
// completions and DICR writes; a transfer running on the clock (CD-ROM, MDEC)
// moves words between those with no record, which shows in its address and
// the words it has left.
struct DmaMark {
  uint64_t trace;
  DmaDebugState state;
};

DmaMark dma_mark() {
  DmaMark m{};
  m.trace = dma_debug_get_trace(nullptr);
  dma_debug_get_state(&m.state);
  return m;
}

// Takes a fresh mark and compares it with the earlier one; a new trace record or a single
// channel's changed address or word count is enough.
bool dma_moved_since(const DmaMark& m) {
  const DmaMark now = dma_mark();
  if (now.trace != m.trace) return true;
  for (int ch = 0; ch < kDmaChannelCount; ++ch) {
    if (now.state.ch[ch].madr != m.state.ch[ch].madr ||
        now.state.ch[ch].async_words_left != m.state.ch[ch].async_words_left) {
      return true;
    }
  }
  return false;
}

// The input must have the layout of overlay_regs_snap. Word 0 is left out because gpr 0 is
// hardwired to zero on MIPS and tells nothing.
uint32_t regs_crc_of(const uint32_t* snap) {
  // gpr 1-31, hi, lo: 33 words after gpr 0.
  return crc32_compute(snap + 1, 33 * 4);
}

}  // namespace

int ol_shadow_running() { return s_shadow.in_shadow; }
// Gives -1 during the interpreted half as well, although a shadow run is then in progress.
int ol_shadow_candidate() { return s_shadow.native_running != 0 ? s_shadow.cand : -1; }

// Runs one trial of candidate ci and returns 1 on each path, with ctx and memory holding the
// interpreted result. ci must be a valid index, as it is not checked here. The reference into
// s_ol.cand is used after both halves, so that element must stay in place during the run.
int ol_run_shadow_diff(CPUState* ctx, int ci, uint32_t target) {
  OverlayCandidate& c = s_ol.cand[static_cast<size_t>(ci)];
  uint8_t* ram = memory_get_ram_ptr();
  uint8_t* spad = memory_get_scratchpad_ptr();
  s_shadow.ram0.resize(kOlRamSize);
  s_shadow.ram_i.resize(kOlRamSize);
  s_shadow.ram_n.resize(kOlRamSize);

  // 1. Enter.
  s_shadow.in_shadow = 1;
  s_shadow.epoch = psx_exception_setjmp_epoch();
  int on = 0;
  // The current suppression and native_exec are read before the lines below overwrite them; in the
  // other order, leaving would restore the trial's own settings.
  overlay_loader_get_irq_suppress(&on, &s_shadow.saved_rate, nullptr);
  s_shadow.saved_supp = on;
  s_shadow.saved_native_exec = s_ol.native_exec;
  overlay_loader_set_irq_suppress(1, 0);
  s_ol.native_exec = 0;

  // 2. The state both halves start from.
  const CPUState cpu0 = *ctx;
  std::memcpy(s_shadow.ram0.data(), ram, kOlRamSize);
  uint8_t spad0[kScratchBytes];
  std::memcpy(spad0, spad, kScratchBytes);
  // Taken before either half runs, since the function may change the register; both halves get the
  // same return address.
  const uint32_t ra = ctx->gpr[kPsxRegRA];

  // 3. Interpreted half.
  const uint64_t mmio0 = g_shadow_mmio_hits;
  const DmaMark dma0 = dma_mark();
  const uint64_t exc0 = exception_entries_total;
  ++g_shadow_mmio_watch;
  dirty_ram_dispatch(ctx, target, ra);
  --g_shadow_mmio_watch;
  ++s_shadow.calls;

  // 4. Device access: the candidate never runs natively; the result stands.
  if (g_shadow_mmio_hits != mmio0) {
    // The device accesses have already happened and restoring RAM would not undo them, so there is
    // no second half. The flag stays on the candidate.
    ++s_shadow.skipped_dev;
    c.device_touch = 1;
    leave_shadow();
    return 1;
  }
  // Unlike a device access, this depends on timing and not on the candidate: neither device_touch
  // nor diff_passes changes, so a later trial can still compare it.
  if (dma_moved_since(dma0) || exception_entries_total != exc0) {
    ++s_shadow.skipped_async;
    leave_shadow();
    return 1;
  }

  // 5. Keep the interpreted result; back to the start.
  const CPUState cpu_i = *ctx;
  // The interpreted result must be copied out before the start state is written over it. CPU
  // state, RAM and scratchpad go back; the clock and the devices stay where the interpreted half
  // left them.
  std::memcpy(s_shadow.ram_i.data(), ram, kOlRamSize);
  uint8_t spad_i[kScratchBytes];
  std::memcpy(spad_i, spad, kScratchBytes);
  *ctx = cpu0;
  std::memcpy(ram, s_shadow.ram0.data(), kOlRamSize);
  std::memcpy(spad, spad0, kScratchBytes);

  // 6. Native half, with the clock held and delivery masked.
  const int32_t kept_replay = g_ls_replay_active;
  // With no bit set in the mask no interrupt is let through. The value is put back after the
  // native half, which also discards a mask change made by that half.
  const uint32_t kept_mask = i_mask;
  const int32_t kept_phase = g_exec_phase;
  psx_cycles_set_replay(1);
  i_mask = 0;
  s_shadow.cand = ci;
  s_shadow.native_running = 1;
  if (g_overlay_flush_pending_cycles != nullptr) g_overlay_flush_pending_cycles();
  void (*kept_flush)() = g_overlay_flush_pending_cycles;
  // A candidate without a library, or with an index outside the table, runs with no flush hook.
  overlay_set_flush_pending(c.dll >= 0 && c.dll < kOlCacheCap ? s_ol.dll_flush[c.dll] : nullptr);
  g_exec_phase = kPhaseNative;
  ctx->pc = target;  // an entry, never a stale resume point
  c.fn(ctx);
  // Flushes the native code's leftover cycles while its own hook is installed and the clock is
  // still held; after the restores below they would count as real time.
  if (g_overlay_flush_pending_cycles != nullptr) g_overlay_flush_pending_cycles();
  overlay_set_flush_pending(kept_flush);
  // Native code may leave with ctx->pc naming a further address to run. The loop follows it until
  // pc is 0, pc equals the return address within kOlPhysMask, a bail is raised or the step limit
  // is reached.
  for (int step = 0; step < kContinuationSteps && ctx->pc != 0 && ((ctx->pc ^ ra) & kOlPhysMask) != 0 &&
                     g_psx_call_bail == 0;
       ++step) {
    const uint32_t pc = ctx->pc;
    // Cleared first, so code that returns without setting a new pc ends the loop instead of being
    // dispatched again.
    ctx->pc = 0;
    g_exec_phase = kPhaseGenerated;
    psx_dispatch_call(ctx, pc, ra);
  }
  s_shadow.native_running = 0;
  s_shadow.cand = -1;
  g_exec_phase = kept_phase;
  i_mask = kept_mask;
  psx_cycles_set_replay(kept_replay);

  // 7. Compare.
  const CPUState cpu_n = *ctx;
  std::memcpy(s_shadow.ram_n.data(), ram, kOlRamSize);
  // -1 means the registers agree. The search starts at 1 because gpr 0 is constant, and stops at
  // the first difference.
  int reg = -1;
  for (int r = 1; r < 32 && reg < 0; ++r) {
    if (cpu_n.gpr[r] != cpu_i.gpr[r]) reg = r;
  }
  const bool hi = cpu_n.hi != cpu_i.hi;
  const bool lo = cpu_n.lo != cpu_i.lo;
  int64_t off = -1;
  // One memcmp settles the equal case; the byte scan runs only to locate a difference.
  if (std::memcmp(s_shadow.ram_n.data(), s_shadow.ram_i.data(), kOlRamSize) != 0) {
    for (uint32_t i = 0; i < kOlRamSize; ++i) {
      if (s_shadow.ram_n[i] != s_shadow.ram_i[i]) {
        off = i;
        break;
      }
    }
  }
  if (reg < 0 && !hi && !lo && off < 0) {
    // Counts agreeing trials in a row, up to kOlDiffTrust; a single divergence below sets the
    // count back to 0.
    if (c.diff_passes < kOlDiffTrust) ++c.diff_passes;
  } else {
    ++s_shadow.divs;
    c.diff_passes = 0;
    if (s_shadow.detail_captured == 0) {
      s_shadow.detail_captured = 1;
      s_shadow.detail_addr = c.entry;
      std::memcpy(s_shadow.detail_nat_gpr, cpu_n.gpr, sizeof cpu_n.gpr);
      std::memcpy(s_shadow.detail_int_gpr, cpu_i.gpr, sizeof cpu_i.gpr);
      s_shadow.detail_nat_hi = cpu_n.hi;
      s_shadow.detail_nat_lo = cpu_n.lo;
      s_shadow.detail_int_hi = cpu_i.hi;
      s_shadow.detail_int_lo = cpu_i.lo;
    }
    int same_entry = 0;
    // Once an entry has 16 records, or the table 512, a divergence still counts in divs but adds
    // no record.
    for (const ShadowDivergence& d : s_shadow.records) same_entry += d.entry == c.entry ? 1 : 0;
    if (static_cast<int>(s_shadow.records.size()) < kMaxRecords && same_entry < kMaxPerEntry) {
      ShadowDivergence d{};
      // calls was already raised for this run, so the first run after a reset is number 1.
      d.seq = s_shadow.calls;
      d.entry = c.entry;
      d.reg = reg;
      d.reg_native = reg >= 0 ? cpu_n.gpr[reg] : 0;
      d.reg_interp = reg >= 0 ? cpu_i.gpr[reg] : 0;
      d.hi = hi ? 1 : 0;
      d.lo = lo ? 1 : 0;
      d.ram_off = off;
      if (off >= 0) {
        // Rounds down to the aligned word: a difference at 0x1236 reports the word at 0x1234.
        const size_t w = static_cast<size_t>(off) & ~size_t{3};
        std::memcpy(&d.ram_native, s_shadow.ram_n.data() + w, 4);
        std::memcpy(&d.ram_interp, s_shadow.ram_i.data() + w, 4);
      }
      s_shadow.records.push_back(d);
    }
  }

  // 10. The interpreted result stands.
  *ctx = cpu_i;
  // Memory still holds the native half's writes; without these copies the game would go on with
  // unproven results.
  std::memcpy(ram, s_shadow.ram_i.data(), kOlRamSize);
  std::memcpy(spad, spad_i, kScratchBytes);
  leave_shadow();
  return 1;
}

// Closes a run that a jump has left, as the code after its halves will not execute. A run that
// began in an older epoch is left alone: with a saved epoch of 7, a call with 8 returns at once,
// while 7 or 6 ends the run.
void ol_shadow_escape(uint64_t epoch) {
  if (s_shadow.in_shadow == 0 || s_shadow.epoch < epoch) return;
  ++s_shadow.escapes;
  // Must come before native_running is cleared, since that flag tells which half was left.
  if (s_shadow.native_running != 0) ++s_shadow.escapes_native;
  s_shadow.native_running = 0;
  s_shadow.in_shadow = 0;
  s_shadow.cand = -1;
  s_ol.native_exec = s_shadow.saved_native_exec;
  overlay_loader_set_irq_suppress(s_shadow.saved_supp, s_shadow.saved_rate);
}

int overlay_loader_dump_shadow(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  std::string text;
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
                "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,"
                "\"records\":[",
                s_ol.diff_mode, static_cast<unsigned long long>(s_shadow.calls),
                static_cast<unsigned long long>(s_shadow.divs), static_cast<unsigned long long>(s_shadow.skipped_dev),
                static_cast<unsigned long long>(s_ol.diffgate_interp), s_shadow.in_shadow, s_ol.native_exec,
                s_shadow.escapes, s_shadow.escapes_native);
  text = line;
  bool first = true;
  for (const ShadowDivergence& d : s_shadow.records) {
    // Stops when 200 characters or fewer remain: with size 1000, no record is added once the text
    // has 800.
    if (static_cast<int>(text.size()) + 200 >= size) break;
    std::snprintf(line, sizeof line,
                  "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"reg\":%d,\"reg_native\":\"0x%08X\",\"reg_interp\":\"0x%08X\","
                  "\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\",\"ram_interp\":\"0x%08X\"}",
                  first ? "" : ",", static_cast<unsigned long long>(d.seq), d.entry, d.reg, d.reg_native,
                  d.reg_interp, d.hi, d.lo, static_cast<long long>(d.ram_off), d.ram_native, d.ram_interp);
    text += line;
    first = false;
  }
  text += "]}";
  // The text is built in full and then cut, so the buffer is terminated even when it is too small
  // for the JSON.
  const int n = std::min(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

int overlay_loader_dump_shadow_detail(char* buffer, int size) {
  // Indexed by MIPS register number, so 4 is a0 and 29 is sp.
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  if (buffer == nullptr || size <= 0) return 0;
  char line[256];
  std::snprintf(line, sizeof line, "{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", s_shadow.detail_captured,
                s_shadow.detail_addr);
  std::string text = line;
  bool first = true;
  for (int r = 0; r < 32; ++r) {
    // Lists only the registers that differ; an empty list with captured 1 means the divergence was
    // in hi, lo or RAM.
    if (s_shadow.detail_nat_gpr[r] == s_shadow.detail_int_gpr[r]) continue;
    std::snprintf(line, sizeof line, "%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}",
                  first ? "" : ",", r, kNames[r], s_shadow.detail_nat_gpr[r], s_shadow.detail_int_gpr[r]);
    text += line;
    first = false;
  }
  std::snprintf(line, sizeof line,
                "],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":"
                "\"0x%08X\"}}",
                s_shadow.detail_nat_hi, s_shadow.detail_int_hi, s_shadow.detail_nat_lo, s_shadow.detail_int_lo);
  text += line;
  const int n = std::min(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

void overlay_loader_shadow_counts(uint64_t* calls, uint64_t* divergences, uint64_t* skipped_device,
                                  uint64_t* skipped_async) {
  if (calls != nullptr) *calls = s_shadow.calls;
  if (divergences != nullptr) *divergences = s_shadow.divs;
  if (skipped_device != nullptr) *skipped_device = s_shadow.skipped_dev;
  if (skipped_async != nullptr) *skipped_async = s_shadow.skipped_async;
}

// ---- Register fingerprints

int overlay_fp_enabled() {
  // The variable is read on the first call and the answer kept, so changing it later has no
  // effect.
  static const int on = env_switch_on("PSX_OVERLAY_FP_LOG") ? 1 : 0;
  return on;
}

// Writes 34 words: gpr 0-31, then hi at 32 and lo at 33. regs_crc_of depends on this order.
void overlay_regs_snap(uint32_t* snapshot, const CPUState* ctx) {
  std::memcpy(snapshot, ctx->gpr, 32 * 4);
  snapshot[32] = ctx->hi;
  snapshot[33] = ctx->lo;
}

uint32_t overlay_regs_crc(const CPUState* ctx) {
  uint32_t snap[kOverlayRegsSnapWords];
  overlay_regs_snap(snap, ctx);
  return regs_crc_of(snap);
}

// before must be an overlay_regs_snap taken ahead of the call, and ctx the state after it. The
// ring is allocated on the first log, so nothing is spent while logging is unused.
void overlay_fp_log(uint32_t target, const uint32_t* before, const CPUState* ctx, int native) {
  if (s_shadow.fp.empty()) s_shadow.fp.resize(kFpRing);
  // The slot is chosen from fp_seq before the next line advances it.
  NativeFingerprint& e = s_shadow.fp[s_shadow.fp_seq % kFpRing];
  e.seq = s_shadow.fp_seq++;
  e.cycle = psx_get_cycle_count();
  e.addr = target & kOlPhysMask;
  std::memcpy(e.in_regs, before, sizeof e.in_regs);
  overlay_regs_snap(e.out_regs, ctx);
  e.in_crc = regs_crc_of(e.in_regs);
  e.out_crc = regs_crc_of(e.out_regs);
  e.native = native != 0 ? 1 : 0;
}

int overlay_loader_write_fp_file(const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return -1;
  // After 70000 logs the oldest entry still held is 4464, and 65536 rows are written.
  const uint64_t first = s_shadow.fp_seq > kFpRing ? s_shadow.fp_seq - kFpRing : 0;
  std::fputs("[", f);
  for (uint64_t s = first; s < s_shadow.fp_seq; ++s) {
    const NativeFingerprint& e = s_shadow.fp[s % kFpRing];
    std::fprintf(f, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                 "\"native\":%d,\"in_regs\":[",
                 s == first ? "" : ",\n", static_cast<unsigned long long>(e.seq),
                 static_cast<unsigned long long>(e.cycle), e.addr, e.in_crc, e.out_crc, e.native);
    for (int i = 0; i < kOverlayRegsSnapWords; ++i) std::fprintf(f, "%s\"0x%08X\"", i ? "," : "", e.in_regs[i]);
    std::fputs("],\"out_regs\":[", f);
    for (int i = 0; i < kOverlayRegsSnapWords; ++i) std::fprintf(f, "%s\"0x%08X\"", i ? "," : "", e.out_regs[i]);
    std::fputs("]}", f);
  }
  std::fputs("]\n", f);
  // Buffered text may reach the disk only at the close, so a failure there makes the result -1
  // rather than a row count.
  const bool ok = std::fclose(f) == 0;
  return ok ? static_cast<int>(s_shadow.fp_seq - first) : -1;
}

// Does not put back native_exec or the interrupt suppression, so it belongs between runs. The ring
// keeps its storage; fp_seq 0 is what makes it empty.
void ol_shadow_reset() {
  s_shadow.in_shadow = 0;
  s_shadow.cand = -1;
  s_shadow.native_running = 0;
  s_shadow.epoch = 0;
  s_shadow.calls = s_shadow.divs = s_shadow.skipped_dev = s_shadow.skipped_async = 0;
  s_shadow.escapes = s_shadow.escapes_native = 0;
  s_shadow.detail_captured = 0;
  s_shadow.records.clear();
  s_shadow.fp_seq = 0;
}
