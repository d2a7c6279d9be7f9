/*
 * Serves the kernel's event calls natively or passes them on, and logs the BIOS calls it sees.
 * Control enters at bios_hle_dispatch, which sorts by target address: B0 calls reach hook_b0 and,
 * when its conditions hold, event_service; A0 and C0 calls are only recorded; the shell entry is
 * skipped once. A return of 0 hands the call to the BIOS code, so those paths write no guest
 * register or memory. Events live in guest memory, not here, so native and BIOS code work on the
 * same blocks.
 */
#include "core/bios_hle.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "overlay/dirty_ram_interp.h"

namespace {

constexpr uint32_t kVectorA0 = 0xA0;
constexpr uint32_t kVectorB0 = 0xB0;
constexpr uint32_t kVectorC0 = 0xC0;
constexpr uint32_t kShellEntry = 0x30000;  // physical address of 0x80030000

// Kernel words, read through KSEG1.
constexpr uint32_t kProcessBlockPtr = 0xA0000108;
constexpr uint32_t kEventTablePtr = 0xA0000120;
constexpr uint32_t kEventTableSize = 0xA0000124;  // bytes
constexpr uint32_t kEventBlockSize = 28;
constexpr uint32_t kEventMaxBlocks = 4096;

constexpr uint32_t kEvOffClass = 0;
constexpr uint32_t kEvOffStatus = 4;
constexpr uint32_t kEvOffSpec = 8;
constexpr uint32_t kEvOffMode = 12;
constexpr uint32_t kEvOffHandler = 16;

constexpr uint32_t kEvStatusFree = 0;
constexpr uint32_t kEvStatusDisabled = 0x1000;
constexpr uint32_t kEvStatusEnabled = 0x2000;
constexpr uint32_t kEvStatusDelivered = 0x4000;
constexpr uint32_t kEvModeCallHandler = 0x1000;
constexpr uint32_t kEvModeMarkDelivered = 0x2000;
// A descriptor is this base with the block index in its low 16 bits: block 3 is 0xF1000003. The
// descriptor services mask with 0xFFFF, so kEventMaxBlocks must stay within 16 bits.
constexpr uint32_t kEventDescriptorBase = 0xF1000000;

// B0 function numbers.
constexpr uint32_t kFnDeliverEvent = 7;
constexpr uint32_t kFnOpenEvent = 8;
constexpr uint32_t kFnCloseEvent = 9;
constexpr uint32_t kFnTestEvent = 11;
constexpr uint32_t kFnEnableEvent = 12;
constexpr uint32_t kFnDisableEvent = 13;

// Where an event handler called by DeliverEvent returns to.
constexpr uint32_t kHandlerReturn = 0x80001720;
constexpr int32_t kPhaseGenerated = 3;
constexpr uint32_t kDedupWindow = 8;

constexpr uint32_t kRegV0 = 2, kRegA0 = 4, kRegA1 = 5, kRegA2 = 6, kRegA3 = 7, kRegT1 = 9;

struct BiosHleState {
  int32_t call_hle_on;
  int32_t boot_skip_on;
  int32_t shell_skipped;
  // Counts records begun, not calls: a repeat folded into an earlier record does not advance it.
  // The next free slot is ring_seq % kHleRingSize.
  uint64_t ring_seq;
  BiosCallRecord ring[kHleRingSize];
};
BiosHleState s_hle;

uint32_t current_tcb(CPUState* ctx) {
  const uint32_t pcb = ctx->read_word(kProcessBlockPtr);
  // Accepts only a pointer into the first 2 MiB, whatever its segment: 0x80001000 passes,
  // 0x1F801000 does not, so a stray pointer never causes a read from device registers.
  if (pcb == 0 || (pcb & 0x1FE00000u) != 0) return 0;
  return ctx->read_word(pcb);
}

void record(CPUState* ctx, uint32_t vector, uint32_t function, uint32_t result, uint8_t outcome) {
  BiosCallRecord r{};
  r.vector = vector;
  r.function = function;
  r.a0 = ctx->gpr[kRegA0];
  r.a1 = ctx->gpr[kRegA1];
  r.a2 = ctx->gpr[kRegA2];
  r.a3 = ctx->gpr[kRegA3];
  r.ra = ctx->gpr[kPsxRegRA];
  r.result = result;
  r.tcb = current_tcb(ctx);
  r.outcome = outcome;
  r.in_exception = static_cast<uint8_t>(psx_get_in_exception() != 0 ? 1 : 0);
  const uint64_t now = psx_cycle_count;

  // Clamped so that ring_seq - i cannot go below zero: with 3 records the loop visits 2, 1 and 0.
  // Looking back 8 records lets a polling loop that alternates between a few calls fold into
  // counts instead of flooding the ring.
  const uint64_t window = s_hle.ring_seq < kDedupWindow ? s_hle.ring_seq : kDedupWindow;
  for (uint64_t i = 1; i <= window; ++i) {
    BiosCallRecord& old = s_hle.ring[(s_hle.ring_seq - i) % kHleRingSize];
    if (old.vector == r.vector && old.function == r.function && old.outcome == r.outcome && old.a0 == r.a0 &&
        old.a1 == r.a1 && old.a2 == r.a2 && old.a3 == r.a3 && old.ra == r.ra && old.result == r.result &&
        old.tcb == r.tcb && old.in_exception == r.in_exception) {
      ++old.count;
      old.last_cycle = now;
      return;
    }
  }
  r.seq = s_hle.ring_seq;
  r.first_cycle = now;
  r.last_cycle = now;
  r.count = 1;
  s_hle.ring[s_hle.ring_seq % kHleRingSize] = r;
  ++s_hle.ring_seq;
}

// Runs a guest handler nested inside the native call. ra and the execution phase are put back
// because the outer call still has to return to its own caller; other registers keep what the
// handler left in them.
void call_event_handler(CPUState* ctx, uint32_t handler) {
  const uint32_t saved_ra = ctx->gpr[kPsxRegRA];
  ctx->gpr[kPsxRegRA] = kHandlerReturn;
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = kPhaseGenerated;
  psx_dispatch_call(ctx, handler, kHandlerReturn);
  g_exec_phase = saved_phase;
  ctx->gpr[kPsxRegRA] = saved_ra;
}

// Performs B0 function f on a table of n blocks; returns v0 and the cycles.
uint32_t event_service(CPUState* ctx, uint32_t f, uint32_t table, uint32_t n, uint32_t* cycles) {
  auto block = [table](uint32_t i) { return table + kEventBlockSize * i; };
  if (f == kFnDeliverEvent) {
    // The handler may change a0/a1: the scan keeps the values it was called with.
    const uint32_t cls = ctx->gpr[kRegA0];
    const uint32_t spec = ctx->gpr[kRegA1];
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t b = block(i);
      // Each block is read afresh when its turn comes, so a handler that opens, closes or disables
      // a later event affects the rest of this scan. The scan goes on after a match: several
      // blocks may share a class and spec.
      if (ctx->read_word(b + kEvOffStatus) != kEvStatusEnabled || ctx->read_word(b + kEvOffClass) != cls ||
          ctx->read_word(b + kEvOffSpec) != spec) {
        continue;
      }
      const uint32_t mode = ctx->read_word(b + kEvOffMode);
      if (mode == kEvModeMarkDelivered) {
        // A delivered block no longer matches the enabled test above, so further deliveries skip
        // it until it is enabled again. A block in handler mode stays enabled and fires each time.
        ctx->write_word(b + kEvOffStatus, kEvStatusDelivered);
      } else if (mode == kEvModeCallHandler) {
        const uint32_t handler = ctx->read_word(b + kEvOffHandler);
        if (handler != 0) call_event_handler(ctx, handler);
      }
    }
    *cycles = 12 * n + 36;
    return 0;
  }
  if (f == kFnOpenEvent) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t b = block(i);
      if (ctx->read_word(b + kEvOffStatus) != kEvStatusFree) continue;
      ctx->write_word(b + kEvOffClass, ctx->gpr[kRegA0]);
      ctx->write_word(b + kEvOffSpec, ctx->gpr[kRegA1]);
      ctx->write_word(b + kEvOffMode, ctx->gpr[kRegA2]);
      ctx->write_word(b + kEvOffHandler, ctx->gpr[kRegA3]);
      ctx->write_word(b + kEvOffStatus, kEvStatusDisabled);
      *cycles = 6 * i + 46;
      // The first free block wins, and the cost grows with the search: block 2 returns 0xF1000002
      // and costs 6 * 2 + 46 = 58 cycles.
      return kEventDescriptorBase | i;
    }
    *cycles = 6 * n + 40;
    return 0xFFFFFFFFu;
  }

  // The descriptor services. An index past the table names no block: the
  // call fails instead of touching guest memory beyond it.
  const uint32_t index = ctx->gpr[kRegA0] & 0xFFFFu;
  *cycles = f == kFnCloseEvent ? 36 : 40;
  if (index >= n) return 0;
  const uint32_t status_addr = block(index) + kEvOffStatus;
  const uint32_t status = ctx->read_word(status_addr);
  switch (f) {
    case kFnCloseEvent:
      ctx->write_word(status_addr, kEvStatusFree);
      return 1;
    case kFnTestEvent:
      // Testing consumes the delivery: the block goes back to enabled, so a second test returns 0
      // until the event is delivered again.
      if (status != kEvStatusDelivered) return 0;
      ctx->write_word(status_addr, kEvStatusEnabled);
      return 1;
    case kFnEnableEvent:
      // A free block is left free, though the call still returns 1; any other status would make
      // OpenEvent treat it as taken.
      if (status != 0) ctx->write_word(status_addr, kEvStatusEnabled);
      return 1;
    default:  // DisableEvent
      if (status != 0) ctx->write_word(status_addr, kEvStatusDisabled);
      return 1;
  }
}

// Function 10 lies between the two ranges and goes to the BIOS. event_service relies on this
// filter, since its default case treats any other number as DisableEvent.
bool is_event_service(uint32_t f) {
  return (f >= kFnDeliverEvent && f <= kFnCloseEvent) || (f >= kFnTestEvent && f <= kFnDisableEvent);
}

int hook_b0(CPUState* ctx) {
  const uint32_t f = ctx->gpr[kRegT1];
  if (s_hle.call_hle_on == 0) {
    record(ctx, kVectorB0, f, 0, kHleOutcomePassed);
    return 0;
  }
  const uint32_t table = ctx->read_word(kEventTablePtr);
  // The size word is in bytes: 448 gives 16 blocks, and a partial block at the end is dropped. A
  // null table, or a count of 0 or above 4096, leaves the call to the BIOS.
  const uint32_t n = table != 0 ? ctx->read_word(kEventTableSize) / kEventBlockSize : 0;
  if (table == 0 || n == 0 || n > kEventMaxBlocks || !is_event_service(f)) {
    record(ctx, kVectorB0, f, 0, kHleOutcomePassed);
    return 0;
  }
  uint32_t cycles = 0;
  const uint32_t v0 = event_service(ctx, f, table, n, &cycles);
  // Set only after the service, because an event handler may have left its own value in v0.
  ctx->gpr[kRegV0] = v0;
  psx_advance_cycles(cycles);
  record(ctx, kVectorB0, f, v0, kHleOutcomeHandled);
  return 1;
}

}  // namespace

PsxBiosHleHook psx_bios_hle_configure(int call_hle, int boot_skip) {
  // Changes only the flags and the hook; the ring and the used-up shell skip survive until
  // bios_hle_reset.
  s_hle.call_hle_on = call_hle != 0 ? 1 : 0;
  s_hle.boot_skip_on = boot_skip != 0 ? 1 : 0;
  g_psx_bios_hle_hook = (s_hle.call_hle_on | s_hle.boot_skip_on) != 0 ? bios_hle_dispatch : nullptr;
  return g_psx_bios_hle_hook;
}

int bios_hle_dispatch(CPUState* ctx, uint32_t addr) {
  switch (addr) {
    case kVectorB0:
      return hook_b0(ctx);
    case kVectorA0:
    case kVectorC0:
      record(ctx, addr, ctx->gpr[kRegT1], 0, kHleOutcomePassed);
      return 0;
    case kShellEntry:
      // The skip works once and only before the game starts, because this address is ordinary RAM
      // where a game may place its own code.
      if (s_hle.boot_skip_on == 0 || s_hle.shell_skipped != 0 || fntrace_is_game_started() != 0) return 0;
      s_hle.shell_skipped = 1;
      ctx->gpr[kRegV0] = 0;
      record(ctx, kHleVectorShell, 0, 0, kHleOutcomeShellSkipped);
      return 1;
    default:
      return 0;
  }
}

int psx_bios_hle_enabled() { return s_hle.call_hle_on; }
int psx_bios_hle_boot_skip_enabled() { return s_hle.boot_skip_on; }
int psx_bios_hle_boot_turbo_active() {
  return s_hle.boot_skip_on != 0 && fntrace_is_game_started() == 0 ? 1 : 0;
}
const char* psx_bios_hle_backend_name() {
  return s_hle.call_hle_on != 0 ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

uint64_t psx_hle_ring_seq() { return s_hle.ring_seq; }

const BiosCallRecord* psx_hle_ring_entry(uint64_t n) {
  // The first test keeps the subtraction from wrapping. With ring_seq at 16385, record 0 is gone
  // and record 1 is the oldest left. The pointer leads into the live ring, so later calls can
  // change what it shows.
  if (n >= s_hle.ring_seq || s_hle.ring_seq - n > kHleRingSize) return nullptr;
  return &s_hle.ring[n % kHleRingSize];
}

void bios_hle_reset() {
  std::memset(&s_hle, 0, sizeof(s_hle));
  g_psx_bios_hle_hook = nullptr;
}
