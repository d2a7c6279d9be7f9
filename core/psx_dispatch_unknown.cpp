// Targets that neither the BIOS table nor the runtime-loaded tier can run.
//
// Most are tiny jump stubs that the guest builds or copies into RAM (a J, a
// JR, a vector call that loads the target into a register, a jump table).
// Rather than run them, the handler decodes the stub and leaves the address it
// would reach in `pc`. Anything else is recorded and, unless the user asked to
// survive, stops the run with a report.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "debug/crash_trace.h"
#include "overlay/dirty_ram_interp.h"
#include "platform/env_switch.h"

// The EPC used for an interrupt taken where no RAM resume address exists.
static constexpr uint32_t kSentinelEpc = 0x80000048;
// A resume point inside the kernel's exception handler: reaching it as a
// target means the handler's own continuation, which nothing needs to run.
static constexpr uint32_t kKeyKernelHandlerResume = 0xE10;

static constexpr uint32_t kOpSpecial = 0;
static constexpr uint32_t kOpJ = 2;
static constexpr uint32_t kOpAddiu = 9;
static constexpr uint32_t kOpOri = 13;
static constexpr uint32_t kOpLui = 15;
static constexpr uint32_t kJrMask = 0xFC1FFFFF;  // JR with its rs field cleared
static constexpr uint32_t kJrWord = 0x00000008;
static constexpr uint32_t kAddiuZeroMask = 0xFFE00000;
static constexpr uint32_t kAddiuZeroWord = 0x24000000;  // ADDIU rX, zero, imm
static constexpr uint32_t kSll2Mask = 0xFC0007FF;
static constexpr uint32_t kSll2Word = 0x00000080;        // SLL rd, rt, 2
static constexpr uint32_t kAddAdduMask = 0xFC0007FE;
static constexpr uint32_t kAddAdduWord = 0x00000020;     // ADD or ADDU
static constexpr uint32_t kLwWord = 0x8C000000;

static constexpr size_t kMisalignedReportSize = 16384;
static constexpr size_t kTailStopAt = 16335;
static constexpr size_t kScanStopAt = 16319;
static constexpr int kTailMax = 32;
static constexpr int kScanMaxLines = 16;

struct UnknownDispatchState {
  int32_t fail_fast;  // -1 until read
  uint64_t sentinel_hits;
  uint64_t async_rfe_resumes;
};

static UnknownDispatchState s_unknown = {-1, 0, 0};

static uint32_t op_of(uint32_t w) { return w >> 26; }
static uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
static uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
static uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
static uint32_t imm_of(uint32_t w) { return w & 0xFFFF; }
static uint32_t sext16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }
static bool is_jr(uint32_t w, uint32_t reg) { return (w & kJrMask) == kJrWord && rs_of(w) == reg; }

static bool fail_fast_enabled() {
  if (s_unknown.fail_fast < 0) {
    s_unknown.fail_fast = env_switch_on_unless_zero("PSX_FAIL_FAST_UNKNOWN_DISPATCH") ? 1 : 0;
  }
  return s_unknown.fail_fast != 0;
}

// LUI rt, hi followed by ADDIU or ORI of the same register: the value built,
// or false.
static bool decode_lui_pair(uint32_t w0, uint32_t w1, uint32_t* value) {
  const uint32_t rt = rt_of(w0);
  if (rs_of(w1) != rt || rt_of(w1) != rt) return false;
  const uint32_t hi = imm_of(w0) << 16;
  if (op_of(w1) == kOpAddiu) {
    *value = hi + sext16(imm_of(w1));
    return true;
  }
  if (op_of(w1) == kOpOri) {
    *value = hi | imm_of(w1);
    return true;
  }
  return false;
}

// The jump-table form after a LUI pair: SLL idx2, idx, 2; ADD(U) rt, rt, idx2;
// LW rt, off(rt); JR rt (optionally after a load-delay NOP). The entry read is
// v + 4 * idx whatever the load's offset says.
static bool decode_jump_table(CPUState* ctx, uint32_t target, uint32_t rt, uint32_t v,
                              uint32_t w2, uint32_t* out) {
  if ((w2 & kSll2Mask) != kSll2Word) return false;
  const uint32_t idx2 = rd_of(w2);
  const uint32_t idx = rt_of(w2);
  const uint32_t w3 = ctx->read_word(target + 12);
  if ((w3 & kAddAdduMask) != kAddAdduWord || rs_of(w3) != rt || rd_of(w3) != rt ||
      rt_of(w3) != idx2) {
    return false;
  }
  const uint32_t w4 = ctx->read_word(target + 16);
  if ((w4 >> 16) != ((kLwWord | (rt << 21) | (rt << 16)) >> 16)) return false;
  const uint32_t w5 = ctx->read_word(target + 20);
  if (!is_jr(w5, rt)) {
    if (w5 != 0 || !is_jr(ctx->read_word(target + 24), rt)) return false;
  }
  *out = ctx->read_word(v + 4 * ctx->gpr[idx]);
  return true;
}

// Sets `pc` from the stub at `target` and returns true, or false when the
// words there are no stub this handler knows.
static bool follow_stub(CPUState* ctx, uint32_t target) {
  const uint32_t w0 = ctx->read_word(target);
  const uint32_t w1 = ctx->read_word(target + 4);
  const uint32_t w2 = ctx->read_word(target + 8);

  switch (op_of(w0)) {
    case kOpJ:
      ctx->pc = (target & 0xF0000000) | ((w0 & 0x03FFFFFF) << 2);
      return true;
    case kOpSpecial:
      if ((w0 & 0xFC00003F) != kJrWord) return false;
      ctx->pc = ctx->gpr[rs_of(w0)];
      return true;
    case kOpAddiu: {
      if (rs_of(w0) != 0 || !is_jr(w1, rt_of(w0))) return false;
      // The BIOS vector calls load the function number in the delay slot.
      if ((w2 & kAddiuZeroMask) == kAddiuZeroWord && rt_of(w2) != 0) {
        ctx->gpr[rt_of(w2)] = sext16(imm_of(w2));
      }
      ctx->pc = sext16(imm_of(w0));
      return true;
    }
    case kOpLui: {
      uint32_t v = 0;
      if (!decode_lui_pair(w0, w1, &v)) return false;
      const uint32_t rt = rt_of(w0);
      if (is_jr(w2, rt)) {
        ctx->pc = v;
        return true;
      }
      uint32_t entry = 0;
      if (!decode_jump_table(ctx, target, rt, v, w2, &entry)) return false;
      ctx->pc = entry;
      return true;
    }
    default:
      return false;
  }
}

static size_t append(char* buf, size_t len, const char* fmt, uint32_t a, uint32_t b) {
  if (len >= kMisalignedReportSize) return len;
  const int n = std::snprintf(buf + len, kMisalignedReportSize - len, fmt, a, b);
  if (n < 0) return len;
  const size_t added = static_cast<size_t>(n);
  return len + added < kMisalignedReportSize ? len + added : kMisalignedReportSize - 1;
}

static size_t append_ram_scan(char* buf, size_t len, uint32_t value) {
  len = append(buf, len, "\n  RAM scan for 0x%08X:\n", value, 0);
  const uint8_t* ram = memory_get_ram_ptr();
  int found = 0;
  for (uint32_t off = 0; ram != nullptr && off < kRamSize && found < kScanMaxLines; off += 4) {
    uint32_t w = 0;
    std::memcpy(&w, ram + off, 4);
    if (w != value) continue;
    if (len > kScanStopAt) break;
    len = append(buf, len, "    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, w);
    ++found;
  }
  if (found == 0) len = append(buf, len, "    (not found in 2MB PSX RAM)\n", 0, 0);
  return len;
}

[[noreturn]] static void misaligned_target(CPUState* ctx, uint32_t target, uint32_t key) {
  static char buf[kMisalignedReportSize];
  int n = std::snprintf(
      buf, sizeof buf,
      "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
      "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n"
      "  $v0:          0x%08X\n  $a0:          0x%08X\n  $a1:          0x%08X\n"
      "  $a2:          0x%08X\n  $a3:          0x%08X\n  COP0_EPC:     0x%08X\n"
      "  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
      target, target & ~3u, key, ctx->pc, ctx->gpr[31], ctx->gpr[25], ctx->gpr[2], ctx->gpr[4],
      ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->cop0[kPsxCop0EPC], ctx->cop0[kPsxCop0SR],
      ctx->cop0[kPsxCop0Cause]);
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;

  const uint64_t count = crash_trace_dispatch_seq_get();
  const int shown = count < kTailMax ? static_cast<int>(count) : kTailMax;
  n = std::snprintf(buf + len, sizeof buf - len, "\n  dispatch_tail (last %d of %llu):\n", shown,
                    static_cast<unsigned long long>(count));
  if (n > 0) len += static_cast<size_t>(n);
  for (int i = 0; i < shown && len <= kTailStopAt; ++i) {
    const auto index = static_cast<uint16_t>(count - static_cast<uint64_t>(shown) + static_cast<uint64_t>(i));
    len = append(buf, len, "    [%3d] 0x%08X\n", static_cast<uint32_t>(i), crash_trace_dispatch_ring_get(index));
  }

  len = append_ram_scan(buf, len, target);
  append_ram_scan(buf, len, target & ~3u);

  std::fputs(buf, stderr);
  std::fflush(stderr);
  trap_crash(buf);
}

[[noreturn]] static void fail_fast(CPUState* ctx, uint32_t target, uint32_t key) {
  char report[1024];
  std::snprintf(report, sizeof report,
                "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X "
                "a1=0x%08X \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: "
                "if addr is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and "
                "regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
                target, key, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  psx_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
  trap_crash(report);
}

void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t key) {
  if (target == 0) {
    ctx->pc = 0;
    return;
  }
  if (target == kSentinelEpc) {
    if (psx_get_in_exception() != 0) {
      ctx->pc = 0;
      psx_exception_longjmp();
    }
    s_unknown.sentinel_hits += 1;
    if (g_async_rfe_resume_pc != 0) {
      s_unknown.async_rfe_resumes += 1;
      ctx->pc = g_async_rfe_resume_pc;
      return;
    }
    if (key == kKeyKernelHandlerResume) {
      ctx->pc = 0;
      return;
    }
  } else {
    if (key == kKeyKernelHandlerResume) {
      ctx->pc = 0;
      return;
    }
    if ((target & 3) != 0) misaligned_target(ctx, target, key);
  }

  if (follow_stub(ctx, target)) return;

  psx_unknown_dispatch_record(target, key, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  if (fail_fast_enabled()) fail_fast(ctx, target, key);
  ctx->pc = 0;
}

uint64_t psx_unknown_dispatch_sentinel_hits() { return s_unknown.sentinel_hits; }

uint64_t psx_unknown_dispatch_async_rfe_resumes() { return s_unknown.async_rfe_resumes; }

void psx_unknown_dispatch_reset() { s_unknown = {-1, 0, 0}; }
