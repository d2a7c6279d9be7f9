/*
 * Serves the guest's system calls, turns guest faults into a crash report and a stop, and keeps
 * debug records of calls that returned to the wrong place. Three system calls are answered on the
 * spot; the rest set up an exception by hand and dispatch to the handler in guest memory. Each
 * fault formats a message and ends in trap_crash, which does not return. The bail and
 * return-address records change only s_traps and the globals below, not the guest, and both
 * latches hold their first event until traps_reset.
 */
#include "core/traps.h"

#include <cstdio>
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "core/psx_fiber.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"

uint32_t g_bail_first_wild_pc = 0;
uint32_t g_bail_first_site_ra = 0;
uint32_t g_bail_first_site_sp = 0;
uint32_t g_bail_first_guest_sp = 0;
uint32_t g_bail_first_frame = 0;
uint32_t g_bail_first_in_exc = 0;

uint32_t g_ra_tw_site = 0;
uint32_t g_ra_tw_prev_ra = 0;
uint32_t g_ra_tw_pc = 0;
uint32_t g_ra_tw_frame = 0;
uint32_t g_ra_tw_in_exc = 0;
uint32_t g_ra_tw_sp = 0;
uint32_t g_ra_tw_latched = 0;

namespace {

constexpr uint32_t kSyscallEnterCritical = 1;
constexpr uint32_t kSyscallExitCritical = 2;
constexpr uint32_t kSyscallChangeThread = 3;
constexpr uint32_t kSrIEc = 1u << 0;
constexpr uint32_t kSrIm2 = 1u << 10;
constexpr uint32_t kSrBev = 1u << 22;
// Clears bits 2 to 6 of Cause, the exception code field, so the syscall code 8 can be put in as
// 0x20.
constexpr uint32_t kCauseKeepMask = 0xFFFFFF83u;
constexpr uint32_t kCauseSyscall = 8u << 2;
constexpr uint32_t kBevVector = 0xBFC00180u;
constexpr uint32_t kRamVector = 0x80000080u;
// Game data sampled by the misaligned-access report.
constexpr uint32_t kReportTable = 0x800DFEE0u;
// 11 words are 0x2C bytes, so the table ends right where the mask word at 0x800DFF0C begins.
constexpr int kReportTableWords = 11;
constexpr uint32_t kReportMaskWord = 0x800DFF0Cu;

// The latch needs its own flag because a first bail may itself have recorded zeros. used_rows
// grows by one for each new pair entered in the ledger.
struct TrapsState {
  BailLedgerEntry ledger[kBailLedgerSize];
  uint32_t used_rows;
  uint32_t first_latched;
  int unaligned_reports;
};
TrapsState s_traps;

}  // namespace

void trap_crash(const char* msg) {
  if (FILE* f = std::fopen("psx_crash.txt", "w")) {
    std::fputs(msg, f);
    std::fputc('\n', f);
    std::fclose(f);
  }
  // The report is closed before this call, which never comes back.
  psx_fatal_halt(msg);
}

uint32_t traps_parity_rw(CPUState* ctx, uint32_t addr) { return ctx->read_word(addr); }

// ---- System calls --------------------------------------------------------

int psx_syscall(CPUState* ctx, uint32_t /*unused*/) {
  // The call number arrives in a0 and results go back in v0. `sr` is a reference, so changes to it
  // land directly in the guest's status register.
  const uint32_t number = ctx->gpr[4];
  uint32_t& sr = ctx->cop0[kPsxCop0SR];
  switch (number) {
    case kSyscallEnterCritical:
      // v0 receives the old interrupt-enable bit (1 when interrupts were on), so it must be read
      // before the next line clears it.
      ctx->gpr[2] = sr & kSrIEc;
      sr &= ~kSrIEc;
      ctx->pc = 0;
      return 0;
    case kSyscallExitCritical:
      // Hardware interrupts need both the global enable and the IM2 mask bit; setting IEc alone
      // would leave them blocked while IM2 is clear.
      sr |= kSrIEc | kSrIm2;
      ctx->gpr[2] = 0;
      ctx->pc = 0;
      return 0;
    case kSyscallChangeThread:
      return psx_change_thread(ctx, ctx->gpr[5]);
    default:
      break;
  }

  // Any other number: the BIOS's own handler, as a plain nested dispatch.
  if (ctx->read_word(kRamVector) == 0) {
    // A zero word at the RAM vector is taken as no handler being installed, and the run stops here
    // rather than dispatching to it.
    char msg[128];
    std::snprintf(msg, sizeof(msg), "SYSCALL %u with no handler @ PC=0x%08X", number, ctx->pc);
    trap_crash(msg);
  }
  ctx->cop0[kPsxCop0EPC] = ctx->pc;
  ctx->cop0[kPsxCop0Cause] = (ctx->cop0[kPsxCop0Cause] & kCauseKeepMask) | kCauseSyscall;
  // Enters the exception as the CPU does: the low six bits hold three mode/interrupt pairs, each
  // moves up by one place, the oldest drops out and the new current pair is zero (kernel mode,
  // interrupts off). Low bits 0x01 become 0x04, and 0x3F becomes 0x3C.
  sr = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);
  psx_dispatch(ctx, (sr & kSrBev) != 0 ? kBevVector : kRamVector);
  return 1;
}

// ---- Faults --------------------------------------------------------------

int psx_break(CPUState* /*ctx*/, uint32_t code, uint32_t pc) {
  char msg[128];
  std::snprintf(msg, sizeof(msg), "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
  // No return value is needed, since trap_crash is noreturn.
  trap_crash(msg);
}

void psx_arith_overflow(CPUState* ctx) {
  char msg[128];
  std::snprintf(msg, sizeof(msg), "OVERFLOW @ PC=0x%08X", ctx->pc);
  trap_crash(msg);
}

void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc) {
  char msg[1024];
  const int hit = ++s_traps.unaligned_reports;
  // snprintf returns the length the full text would need, so `n` can pass the buffer size when
  // text is cut; the checks below keep `sizeof(msg) - n` from wrapping around.
  size_t n = static_cast<size_t>(std::snprintf(
      msg, sizeof(msg),
      "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n  Callback table at 0x800DFEE0:",
      addr, pc, ctx->gpr[31], ctx->gpr[2], ctx->gpr[4], ctx->gpr[25], hit));
  for (int i = 0; i < kReportTableWords && n < sizeof(msg); ++i) {
    n += static_cast<size_t>(std::snprintf(msg + n, sizeof(msg) - n, " [%d]=0x%08X", i,
                                           ctx->read_word(kReportTable + 4u * static_cast<uint32_t>(i))));
  }
  if (n < sizeof(msg)) {
    std::snprintf(msg + n, sizeof(msg) - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
                  ctx->read_word(kReportMaskWord), ctx->gpr[16], ctx->gpr[17], ctx->gpr[18]);
  }
  trap_crash(msg);
}

// ---- Bail ledger ---------------------------------------------------------

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp) {
  const uint32_t frame = static_cast<uint32_t>(s_frame_count);
  if (s_traps.first_latched == 0) {
    s_traps.first_latched = 1;
    g_bail_first_wild_pc = wild_pc;
    g_bail_first_site_ra = site_ra;
    g_bail_first_site_sp = site_sp;
    g_bail_first_guest_sp = guest_sp;
    g_bail_first_frame = frame;
    g_bail_first_in_exc = static_cast<uint32_t>(psx_get_in_exception());
  }
  // The ledger size is a power of two, so the mask acts as a modulo. Probing wraps too: from home
  // 1020 the 16 rows are 1020 to 1023, then 0 to 11.
  const uint32_t home = ((wild_pc * 0x9E37u) ^ (site_ra * 0x9E3779B1u)) & (kBailLedgerSize - 1);
  for (uint32_t i = 0; i < kBailLedgerProbe; ++i) {
    BailLedgerEntry& row = s_traps.ledger[(home + i) & (kBailLedgerSize - 1)];
    // Rows are not freed singly, so a free row proves that the pair is not stored further along.
    if (row.used == 0) {
      row = BailLedgerEntry{site_ra, wild_pc, site_sp, guest_sp, 1, frame, 1};
      ++s_traps.used_rows;
      return;
    }
    // The key is the pair alone; the stack pointers and frame stay those of its first bail.
    if (row.site_ra == site_ra && row.wild_pc == wild_pc) {
      ++row.hits;
      return;
    }
  }
  // All 16 rows hold other pairs: the hit goes to the home row, so the hits still add up to the
  // number of bails, but that row then counts more than its own pair.
  ++s_traps.ledger[home].hits;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* hits, uint32_t* used_rows) {
  const BailLedgerEntry* best = nullptr;
  for (const BailLedgerEntry& row : s_traps.ledger) {
    if (row.used != 0 && (best == nullptr || row.hits > best->hits)) best = &row;
  }
  const BailLedgerEntry none{};
  if (best == nullptr) best = &none;
  if (site_ra != nullptr) *site_ra = best->site_ra;
  if (wild_pc != nullptr) *wild_pc = best->wild_pc;
  if (site_sp != nullptr) *site_sp = best->site_sp;
  if (guest_sp != nullptr) *guest_sp = best->guest_sp;
  if (hits != nullptr) *hits = best->hits;
  if (used_rows != nullptr) *used_rows = s_traps.used_rows;
}

const BailLedgerEntry* psx_bail_ledger() { return s_traps.ledger; }

// ---- Return-address tripwire ---------------------------------------------

void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site) {
  // A previous value of 1 means this instruction did not bring the 1 in, so it is not the site to
  // report.
  if (g_ra_tw_latched != 0 || ctx->gpr[kPsxRegRA] != 1 || prev_ra == 1) return;
  g_ra_tw_latched = 1;
  g_ra_tw_site = site;
  g_ra_tw_prev_ra = prev_ra;
  g_ra_tw_pc = pc;
  g_ra_tw_frame = static_cast<uint32_t>(s_frame_count);
  g_ra_tw_in_exc = static_cast<uint32_t>(psx_get_in_exception());
  g_ra_tw_sp = ctx->gpr[kPsxRegSP];
}

void traps_reset() {
  s_traps = {};
  g_bail_first_wild_pc = g_bail_first_site_ra = g_bail_first_site_sp = 0;
  g_bail_first_guest_sp = g_bail_first_frame = g_bail_first_in_exc = 0;
  g_ra_tw_site = g_ra_tw_prev_ra = g_ra_tw_pc = g_ra_tw_frame = 0;
  g_ra_tw_in_exc = g_ra_tw_sp = g_ra_tw_latched = 0;
}
