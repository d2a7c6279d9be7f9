// The check point, exception entry through generated BIOS handlers, the
// cooldown, nesting, the sentinel EPC and the vertical blank.
#include <vector>

#include "core/psx_cycles_inline.h"
#include "tests/core/interrupts_fixture.h"
#include "tests/support/temp_dir.h"

namespace vtest {
namespace {

constexpr uint32_t kLineCd = 1u << kIrqCdrom;
constexpr uint32_t kLinePads = 1u << kIrqSio0;
constexpr uint32_t kLineVblank = 1u << kIrqVblank;
constexpr uint32_t kCauseIp2 = 0x400;

class Interrupts : public IrqMachine {
 protected:
  void arm(uint32_t sr, uint32_t mask, uint32_t lines, uint32_t ack) {
    ctx.cop0[kPsxCop0SR] = sr;
    i_mask = mask;
    i_stat = lines;
    put(kAckValue, ack);
  }
  uint32_t cooldown_left() {
    uint32_t left = 0;
    psx_get_freeze_diag(nullptr, nullptr, nullptr, &left, nullptr, nullptr);
    return left;
  }
};

struct VectorCase {
  const char* name;
  bool bev;
};

class InterruptVectors : public Interrupts, public ::testing::WithParamInterface<VectorCase> {};

// A BEV handler in ROM, or the kernel's RAM jump stub, acknowledges I_STAT and
// returns with RFE; the interrupted RAM loop then finishes with its own registers.
TEST_P(InterruptVectors, HandlerAcknowledgesAndReturnsToTheInterruptedLoop) {
  const bool bev = GetParam().bev;
  if (!bev) install_ram_vector(sym("bev_handler"));
  const uint32_t sr = kSrIEc | kSrIm2 | (bev ? kSrBev : 0);
  arm(sr, kLineCd, kLineCd, ~kLineCd);
  ctx.gpr[16] = 0;
  ctx.gpr[17] = 5;
  ctx.gpr[2] = 0x1234;

  call(sym("ram_loop"));

  EXPECT_EQ(get(kHandlerRuns), 1u);
  EXPECT_EQ(i_stat, 0u);
  EXPECT_EQ(ctx.gpr[16], 5u) << "the loop went on after the handler";
  EXPECT_EQ(ctx.gpr[2], 0x1234u) << "registers restored after a return to the interrupted address";
  EXPECT_EQ(ctx.cop0[kPsxCop0EPC], sym("ram_loop")) << "EPC: the branch's continuation";
  EXPECT_EQ(ctx.cop0[kPsxCop0Cause] & 0x7Cu, 0u) << "exception code 0 (interrupt)";
  EXPECT_EQ(ctx.cop0[kPsxCop0Cause] & kCauseIp2, kCauseIp2);
  EXPECT_EQ(ctx.cop0[kPsxCop0SR], sr) << "RFE popped what the entry pushed";
  EXPECT_EQ(psx_get_in_exception(), 0);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  ASSERT_EQ(g_irqctx_seq, 1u);
  EXPECT_EQ(g_irqctx_ring[0].epc, sym("ram_loop"));
  EXPECT_EQ(g_irqctx_ring[0].regs_restored, 1u);
  EXPECT_EQ(g_irqctx_ring[0].restore_by_epc, 1u);
  EXPECT_EQ(g_irqctx_ring[0].escape_reason_after, static_cast<uint32_t>(kExcEscapeRfe));
}

INSTANTIATE_TEST_SUITE_P(Vectors, InterruptVectors,
                         ::testing::Values(VectorCase{"Bev", true}, VectorCase{"RamStub", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ROM code has no RAM resume address: EPC is the sentinel with a zero word
// behind it, and every register comes back as it was at entry.
TEST_F(Interrupts, RomCodeUsesTheSentinelEpcAndRestoresRegisters) {
  put(kPsxSentinelEpc, 0xDEADBEEF);
  arm(kSrIEc | kSrIm2 | kSrBev, kLineCd, kLineCd, ~kLineCd);
  ctx.gpr[16] = 0;
  ctx.gpr[17] = 3;
  ctx.gpr[2] = 0x4321;

  call(sym("rom_loop"));

  EXPECT_EQ(get(kHandlerRuns), 1u);
  EXPECT_EQ(ctx.cop0[kPsxCop0EPC], kPsxSentinelEpc);
  EXPECT_EQ(get(kPsxSentinelEpc), 0u);
  EXPECT_EQ(ctx.gpr[2], 0x4321u);
  EXPECT_EQ(ctx.gpr[16], 3u);
  ASSERT_EQ(g_irqctx_seq, 1u);
  EXPECT_NE(g_irqctx_ring[0].resume_found, 0u) << "the ROM continuation is recorded before its replacement";
  EXPECT_EQ(g_irqctx_ring[0].regs_restored, 1u);
  EXPECT_EQ(g_irqctx_ring[0].restore_by_epc, 0u);
}

struct GateCase {
  const char* name;
  uint32_t sr;
  uint32_t mask;
  uint32_t delivered;
};

class InterruptGate : public Interrupts, public ::testing::WithParamInterface<GateCase> {};

TEST_P(InterruptGate, DeliversOnlyWhenLineMaskAndSrAllAgree) {
  const GateCase& c = GetParam();
  arm(c.sr | kSrBev, c.mask, kLineCd, ~kLineCd);
  psx_check_interrupts_at(&ctx, kReturnHere);
  EXPECT_EQ(get(kHandlerRuns), c.delivered);
  EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 0) << "nothing left to do after the check";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptGate,
    ::testing::Values(GateCase{"Open", kSrIEc | kSrIm2, kLineCd, 1}, GateCase{"Sr10Clear", kSrIEc, kLineCd, 0},
                      GateCase{"IecClear", kSrIm2, kLineCd, 0}, GateCase{"LineMasked", kSrIEc | kSrIm2, 1u, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct CooldownCase {
  const char* name;
  uint32_t lines;
  uint32_t mask;
  uint32_t ack;  // written to I_STAT: lines written as 0 are acknowledged
  uint32_t cooldown;
};

class InterruptCooldown : public Interrupts, public ::testing::WithParamInterface<CooldownCase> {};

TEST_P(InterruptCooldown, FollowsWhatTheHandlerAcknowledged) {
  const CooldownCase& c = GetParam();
  arm(kSrIEc | kSrIm2 | kSrBev, c.mask, c.lines, c.ack);
  psx_check_interrupts_at(&ctx, kReturnHere);
  ASSERT_EQ(get(kHandlerRuns), 1u);
  EXPECT_EQ(cooldown_left(), c.cooldown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptCooldown,
    ::testing::Values(CooldownCase{"Acknowledged", kLineCd, kLineCd, ~kLineCd, 128},
                      CooldownCase{"NothingAcknowledged", kLineCd, kLineCd, ~0u, 8192},
                      CooldownCase{"PadsAcknowledged", kLinePads, kLinePads, ~kLinePads, 0},
                      CooldownCase{"PadsStillPending", kLineCd | kLinePads, kLineCd | kLinePads, ~kLineCd, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interrupts, CooldownHoldsDeliveryUntilItsCycleIsReached) {
  arm(kSrIEc | kSrIm2 | kSrBev, kLineCd, kLineCd, ~0u);  // acknowledges nothing
  psx_check_interrupts_at(&ctx, kReturnHere);
  ASSERT_EQ(get(kHandlerRuns), 1u);
  EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 0);

  psx_advance_cycles(8000);
  psx_check_interrupts_at(&ctx, kReturnHere);
  EXPECT_EQ(get(kHandlerRuns), 1u) << "still cooling down";

  psx_advance_cycles(200);
  EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 1);
  psx_check_interrupts_at(&ctx, kReturnHere);
  EXPECT_EQ(get(kHandlerRuns), 2u);
}

// A handler that enables interrupts lets a second one enter at its own check
// point; the second handler's check point refuses a third.
TEST_F(Interrupts, SecondInterruptNestsButNotAThird) {
  install_ram_vector(sym("nest_handler"));
  arm(kSrIEc | kSrIm2, kLineCd, kLineCd, 0);
  psx_check_interrupts_at(&ctx, kReturnHere);

  EXPECT_EQ(get(kNestRuns), 2u);
  EXPECT_EQ(exception_entries_total, 2u);
  EXPECT_GE(g_nestgate_depth, 1u);
  EXPECT_EQ(psx_get_in_exception(), 0);
  EXPECT_EQ(ctx.cop0[kPsxCop0SR] & 0x3Fu, kSrIEc);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(Interrupts, FastPathTouchesNothingWhenNothingPends) {
  arm(kSrIEc | kSrIm2 | kSrBev, kLineCd, 0, 0);
  for (int i = 0; i < 40000; ++i) psx_check_interrupts_at(&ctx, kReturnHere);
  EXPECT_EQ(total_checks, 0u) << "no slow-path check";
  EXPECT_EQ(get(kHandlerRuns), 0u);
}

// 10,000 returns from exception, each ending its handler by a longjmp, leave
// the native stack where it was.
TEST_F(Interrupts, RfeEscapesDoNotGrowTheNativeStack) {
  constexpr uint32_t kRuns = 10000;
  arm(kSrIEc | kSrIm2 | kSrBev, kLineCd, 0, ~kLineCd);
  g_probe.raise_line = kIrqCdrom;
  ctx.gpr[17] = kRuns;

  call(sym("irq_storm"));

  EXPECT_EQ(get(kHandlerRuns), kRuns);
  EXPECT_EQ(exception_entries_total, kRuns);
  EXPECT_EQ(g_probe.stack_hi[1] - g_probe.stack_lo[1], 0u) << "handlers ran at one stack depth";
  EXPECT_EQ(g_probe.stack_hi[0] - g_probe.stack_lo[0], 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

// Each handler opens interpreter frames and escapes through its RFE: the
// exception entry puts the depth and flags back every time.
TEST_F(Interrupts, HandlerEscapesRestoreTheInterpreterDepthAndFlags) {
  constexpr uint32_t kRuns = 1000;
  arm(kSrIEc | kSrIm2 | kSrBev, kLineCd, 0, ~kLineCd);
  g_probe.raise_line = kIrqCdrom;
  g_probe.frames_side = 1;
  ctx.gpr[17] = kRuns;
  g_precise_mode = 1;  // a slice around the handlers

  call(sym("irq_storm"));

  EXPECT_EQ(exception_entries_total, kRuns);
  EXPECT_EQ(g_probe.stale_frames, 0u);
  EXPECT_EQ(g_mixed_depth, 0);
  EXPECT_EQ(g_precise_mode, 1);
  g_precise_mode = 0;
}

TEST_F(Interrupts, VblankRaisesLineZeroOncePerPeriodAndCatchesUp) {
  EXPECT_EQ(interrupts_cycles_to_vblank(), kVblankPeriodCycles);
  interrupts_advance_cycles(kVblankPeriodCycles - 1);
  EXPECT_EQ(i_stat & 1u, 0u);
  EXPECT_EQ(interrupts_cycles_to_vblank(), 1u);
  interrupts_advance_cycles(1);
  EXPECT_EQ(i_stat & 1u, 1u);
  EXPECT_EQ(g_vblank_raise_count, 1u);

  interrupts_advance_cycles(3 * kVblankPeriodCycles + 10);
  EXPECT_EQ(g_vblank_raise_count, 4u) << "overdue blanks come one after another";
  EXPECT_EQ(interrupts_cycles_to_vblank(), kVblankPeriodCycles - 10);
}

// The kernel's RAM vector is a jump stub; the handler finds the register the
// stub loads holding its own address, as if the stub had run.
TEST_F(Interrupts, JumpStubLeavesItsRegisterSet) {
  install_ram_vector(sym("stub_reg_handler"));
  arm(kSrIEc | kSrIm2, kLineCd, kLineCd, 0);
  ctx.gpr[26] = 0xDEAD;
  psx_check_interrupts_at(&ctx, kReturnHere);
  ASSERT_EQ(exception_entries_total, 1u);
  EXPECT_EQ(get(kStubRegSeen), sym("stub_reg_handler"));
}

// A guest call made from native code ends at its return address, where the
// finishing check delivers an interrupt; the handler returns to that same
// address, which still means nothing continues at the outermost level.
TEST_F(Interrupts, ExceptionAsTheOutermostCallFinishesLeavesNothingToContinue) {
  constexpr uint32_t kHooked = 0x80040000;
  g_psx_bios_hle_hook = [](CPUState*, uint32_t phys) -> int {
    if (phys != (kHooked & 0x1FFFFFFFu)) return 0;
    psx_irq_raise(kIrqCdrom, 0);  // pends when the call comes back
    return 1;
  };
  arm(kSrIEc | kSrIm2 | kSrBev, kLineCd, 0, ~kLineCd);
  ctx.gpr[kPsxRegRA] = kReturnHere;
  psx_dispatch_call(&ctx, kHooked, kReturnHere);
  ASSERT_EQ(get(kHandlerRuns), 1u);
  EXPECT_EQ(ctx.cop0[kPsxCop0EPC], kReturnHere) << "delivered at the call's return address";
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

// What follows a CD-ROM handler that runs on across a frame boundary: the
// vertical-blank exception after it, and where the run ended.
struct HeldBlankRun {
  uint64_t vblank_deliveries;
  uint64_t vblank_entry_cycle;
  uint32_t vblank_epc;
  uint64_t end_cycle;
};

class HeldBlank : public Interrupts {
 protected:
  // The CD-ROM interrupt enters at ram_loop's first check point, 100 cycles
  // before the blank; its handler (about 3,000 cycles) acknowledges every
  // line, then the loop runs on for about 60,000 cycles. With `every_cycle`
  // the devices see every charged cycle: the reference the event-stepped
  // clock must match.
  HeldBlankRun run(bool every_cycle) {
    install_ram_vector(sym("long_handler"));
    put(kLongHandlerSpins, 1000);
    psx_devices_mmio_sync();
    psx_advance_cycles(interrupts_cycles_to_vblank() - 100);
    psx_devices_mmio_sync();
    g_event_step_conservative = every_cycle ? 1 : 0;
    arm(kSrIEc | kSrIm2, kLineCd | kLineVblank, kLineCd, 0);
    ctx.gpr[16] = 0;
    ctx.gpr[17] = 20000;
    call(sym("ram_loop"));
    g_event_step_conservative = 0;
    EXPECT_EQ(ctx.gpr[16], 20000u) << "the loop ran to its end";
    EXPECT_EQ(g_irqctx_ring[0].i_stat, kLineCd) << "the first entry is the CD-ROM's";
    EXPECT_EQ(g_irqctx_ring[1].i_stat, kLineVblank) << "the second entry is the blank's alone";
    return HeldBlankRun{g_vblank_deliver_count, g_irqctx_ring[1].cycle, g_irqctx_ring[1].epc, psx_cycle_count};
  }
};

TEST_F(HeldBlank, ComesAfterTheHandlerAtTheSamePointAsWithEveryCycleStepped) {
  const HeldBlankRun stepped = run(false);
  ASSERT_EQ(stepped.vblank_deliveries, 1u) << "the blank was held through the handler, not lost to its acknowledge";
  TearDown();
  SetUp();
  const HeldBlankRun reference = run(true);
  ASSERT_EQ(reference.vblank_deliveries, 1u);

  EXPECT_EQ(stepped.vblank_entry_cycle, reference.vblank_entry_cycle);
  EXPECT_EQ(stepped.vblank_epc, reference.vblank_epc);
  EXPECT_EQ(stepped.vblank_epc, sym("ram_loop"));
  EXPECT_EQ(stepped.end_cycle, reference.end_cycle);
}

TEST_F(Interrupts, DispatchEntryCheckIsSkippedAtTheSameCycleAndAddress) {
  arm(kSrIm2 | kSrBev, kLineCd, kLineCd, ~kLineCd);  // pending but closed: slow path, no delivery
  psx_check_interrupts_at(&ctx, 0x80101000);
  EXPECT_EQ(total_checks, 1u);
  EXPECT_EQ(psx_interrupts_checked_at_current_cycle(0x00101000), 1) << "29-bit compare";
  psx_check_interrupts_dispatch_entry(&ctx, 0x80101000);
  EXPECT_EQ(total_checks, 1u);
  psx_advance_cycles(1);
  psx_check_interrupts_dispatch_entry(&ctx, 0x80101000);
  EXPECT_EQ(total_checks, 2u);
}

// A context-restore routine inside the handler abandons the handler's
// dispatch; it restarts at the pc the routine left and finishes there.
TEST_F(Interrupts, RestoreEscapeRestartsTheHandlerAtPc) {
  install_ram_vector(sym("restore_handler"));
  arm(kSrIEc | kSrIm2, kLineCd, kLineCd, 0);
  ctx.gpr[2] = 0x77;
  psx_check_interrupts_at(&ctx, kReturnHere);
  EXPECT_EQ(get(kHandlerRuns), 1u) << "the restarted handler ran on";
  EXPECT_EQ(i_stat, 0u);
  ASSERT_EQ(g_irqctx_seq, 1u);
  EXPECT_EQ(g_irqctx_ring[0].restore_escapes, 1u);
  EXPECT_EQ(ctx.gpr[2], 0x77u);
  EXPECT_EQ(psx_get_in_exception(), 0);
}

struct RestoreModeCase {
  const char* name;
  const char* env;
  bool restored;
};

class RestoreMode : public Interrupts, public ::testing::WithParamInterface<RestoreModeCase> {};

// After a return to the interrupted RAM address the registers come back in
// modes 1 and 2 (2 only when the thread is known and unchanged); after the
// sentinel they always do.
TEST_P(RestoreMode, DecidesWhetherRegistersComeBack) {
  const RestoreModeCase& c = GetParam();
  ScopedEnv env("PSX_SAME_THREAD_RESTORE", c.env);
  interrupts_reset();
  arm(kSrIEc | kSrIm2 | kSrBev, kLineCd, kLineCd, ~kLineCd);
  ctx.gpr[2] = 0x1234;
  psx_check_interrupts_at(&ctx, kReturnHere);
  EXPECT_EQ(ctx.gpr[2], c.restored ? 0x1234u : 0x5A5u);

  i_stat = kLineCd;
  psx_advance_cycles(200);
  ctx.gpr[2] = 0x1234;
  psx_check_interrupts_at(&ctx, 0xBFC00000);  // ROM code: the sentinel
  EXPECT_EQ(ctx.gpr[2], 0x1234u) << "restored after the sentinel in every mode";
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreMode,
                         ::testing::Values(RestoreModeCase{"Unset", nullptr, true},
                                           RestoreModeCase{"SevenIsOne", "7", true},
                                           RestoreModeCase{"NegativeIsOne", "-1", true},
                                           RestoreModeCase{"Zero", "0", false},
                                           RestoreModeCase{"TwoWithoutThreads", "2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler that changes the kernel's current thread: the switch waits for
// the next safe check point (deferred), or happens at once through the run
// loop when deferring is off.
class HandlerSwitch : public Interrupts, public ::testing::WithParamInterface<bool> {};

TEST_P(HandlerSwitch, RunsTheNewThreadAndHandsBack) {
  const bool defer = GetParam();
  ScopedEnv env("PSX_DEFER_SWITCH", defer ? nullptr : "0");
  interrupts_reset();
  psx_fiber_reset();
  psx_hle_scheduler_set_default(1);
  install_ram_vector(sym("switch_handler"));
  layout_threads(tcb(0));
  put(kThreadFlag, 0);
  make_thread(tcb(0), sym("spin_thread"), 0, 0, kThreadFlag, 0, kSrIEc | kSrIm2);
  make_thread(tcb(1), sym("flag_thread"), 0, tcb(0), kThreadFlag, 0, kSrIEc | kSrIm2);
  put(0x8000021C, tcb(1));
  i_mask = kLineCd;
  i_stat = kLineCd;

  psx_scheduler_run(&ctx);

  EXPECT_EQ(get(kThreadFlag), 1u) << "the new thread ran";
  EXPECT_EQ(exception_entries_total, 1u);
  // The spinning thread resumed and ended; the run loop then resumed the new
  // thread after its own switch, and it ended last.
  EXPECT_EQ(get(kProcessBlock), tcb(1));
  EXPECT_EQ(get(tcb(1) + kTcbOffEpc), sym("flag_thread") + 20) << "saved by its ChangeThread: ra after the jal";
  if (defer) {
    EXPECT_EQ(get(tcb(0) + kTcbOffEpc), sym("spin_thread")) << "saved at the check point that switched";
    EXPECT_EQ(g_thread_ctx_ring[0].kind, 1) << "first the run loop's restore";
    EXPECT_EQ(g_thread_ctx_ring[1].kind, 0) << "then the deferred switch's save";
    EXPECT_EQ(g_thread_ctx_ring[1].tcb, tcb(0));
  }
  EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 0) << "no switch left pending";
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, HandlerSwitch, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Deferred" : "Immediate"); });

// ChangeThread inside a handler never switches: it reloads the kernel's
// current thread and ends the handler, which resumes where that thread left.
TEST_F(Interrupts, ChangeThreadInsideAHandlerReloadsTheCurrentThread) {
  psx_hle_scheduler_set_default(1);
  install_ram_vector(sym("reload_handler"));
  layout_threads(tcb(0));
  make_thread(tcb(0), 0x80030000, 0x1111, 0x2222, 0, 0, kSrIEc | kSrIm2);
  make_thread(tcb(1), sym("spin_thread"), 0, 0, 0, 0, kSrIEc | kSrIm2);
  put(0x8000021C, tcb(1));
  arm(kSrIEc | kSrIm2, kLineCd, kLineCd, 0);
  ctx.gpr[16] = 0xAAAA;

  psx_check_interrupts_at(&ctx, kReturnHere);

  EXPECT_EQ(ctx.pc, 0x80030000u) << "the current thread's resume address";
  EXPECT_EQ(ctx.gpr[16], 0x1111u) << "the current thread's registers";
  EXPECT_EQ(get(kProcessBlock), tcb(0)) << "the target was not switched to";
  ASSERT_EQ(g_irqctx_seq, 1u);
  EXPECT_EQ(g_irqctx_ring[0].escape_reason_after, static_cast<uint32_t>(kExcEscapeReload));
  EXPECT_EQ(g_irqctx_ring[0].regs_restored, 0u);
  EXPECT_EQ(psx_get_in_exception(), 0);
  EXPECT_EQ(g_exc_escape_reason, kExcEscapeNone);
}

TEST_F(Interrupts, RestoreEscapeOutsideAHandlerReturns) {
  EXPECT_EQ(psx_restore_state_escape(), 0);
  EXPECT_EQ(psx_rfe_mark_escape(), 0);
  EXPECT_EQ(g_rfe_escape_pending, 0);
}

// A pad exchange through the bus with the status polled as the firmware polls
// it: what each status read sees, when each acknowledge arrives and the bytes
// received must not depend on whether a read plans the next service at the
// nearest event or leaves it to the next charge, nor on whether a read between
// two events skips the sync.
struct PolledExchange {
  std::vector<uint64_t> changes;  // (count << 16) | status, at each change seen
  std::vector<uint64_t> acks;     // count at which the line was seen raised
  std::vector<uint32_t> rx;
  int planned_reads = 0;          // reads after which the limit lay ahead
  int syncs = 0;                  // device syncs through the bus
};

class PolledPads : public Interrupts {
 protected:
  static constexpr uint32_t kJoyData = 0x1F801040, kJoyStat = 0x1F801044, kJoyCtrl = 0x1F80104A;
  static constexpr uint32_t kSelect = 0x1003;  // TX enable, DTR, acknowledge interrupt
  static constexpr uint32_t kAckCmd = 0x0010;

  enum Mode { kSkipSync, kPlanOnly, kForced };

  PolledExchange run(Mode mode) {
    MemoryPorts ports = default_ports();
    if (mode != kSkipSync) ports.devices_quiet_until_now = nullptr;
    if (mode == kForced) ports.devices_mmio_plan = nullptr;
    ports.devices_mmio_sync = [] {
      ++syncs_;
      psx_devices_mmio_sync();
    };
    syncs_ = 0;
    memory_set_ports(&ports);
    sio_init();
    sio_set_pad_connected(0, 1);
    i_mask = kLinePads;
    psx_devices_mmio_sync();
    psx_advance_cycles(1);
    PolledExchange out;
    psx_write_half(kJoyCtrl, kSelect);
    uint16_t last = 0xFFFF;
    for (uint32_t b : {0x01u, 0x42u, 0x00u, 0x00u, 0x00u}) {
      psx_write_byte(kJoyData, b);
      for (int poll = 0; poll < 400; ++poll) {
        psx_advance_cycles(7);  // the poll loop's other instructions
        // The status is read for a while; then only the interrupt line is
        // watched, as a check point sees it, so the acknowledge comes with
        // the service the last read planned.
        if (poll < 40) {
          const auto stat = static_cast<uint16_t>(psx_read_half(kJoyStat));
          if (g_psx_cycle_limit > psx_cycle_count) ++out.planned_reads;
          if (stat != last) out.changes.push_back((psx_cycle_count << 16) | stat);
          last = stat;
        }
        if ((i_stat & kLinePads) != 0) {
          out.acks.push_back(psx_cycle_count);
          break;
        }
      }
      out.rx.push_back(psx_read_byte(kJoyData));
      psx_write_word(kIStatAddr, ~kLinePads);
      psx_write_half(kJoyCtrl, kSelect | kAckCmd);
    }
    psx_write_half(kJoyCtrl, 0);
    out.syncs = syncs_;
    return out;
  }

  static inline int syncs_ = 0;
};

TEST_F(PolledPads, StatusReadsThatPlanOrSkipTheServiceSeeTheSameExchange) {
  const PolledExchange skipping = run(kSkipSync);
  TearDown();
  SetUp();
  const PolledExchange planned = run(kPlanOnly);
  TearDown();
  SetUp();
  const PolledExchange forced = run(kForced);
  EXPECT_EQ(planned.acks.size(), 4u) << "every byte but the last is acknowledged";
  EXPECT_EQ(planned.rx, (std::vector<uint32_t>{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
  EXPECT_FALSE(planned.changes.empty());
  for (const PolledExchange* other : {&forced, &skipping}) {
    EXPECT_EQ(planned.rx, other->rx);
    EXPECT_EQ(planned.changes, other->changes);
    EXPECT_EQ(planned.acks, other->acks);
  }
  EXPECT_GT(planned.planned_reads, 100) << "status reads planned the next service";
  for (size_t i = 1; i < planned.acks.size(); ++i) {
    EXPECT_GT(planned.acks[i] - planned.acks[i - 1], 40u * 8) << "acknowledge " << i << " came after the reads";
  }
  EXPECT_EQ(forced.planned_reads, 0);
  EXPECT_EQ(planned.syncs, forced.syncs);
  EXPECT_LT(skipping.syncs + 100, planned.syncs) << "status reads between two events skipped the sync";
}

// The drive's commands polled through its interrupt and status registers as
// the demo polls them: what each read sees, when each interrupt flag appears,
// the response bytes and the trace records of the reads must not depend on
// whether a read between two events skips the sync (the drive is then stepped
// later, by the planned service) or every read syncs and forces the next
// service.
struct PolledDriveRun {
  std::vector<uint64_t> changes;  // (count << 16) | (port << 8) | value, at each change seen
  std::vector<uint64_t> flags;    // (count << 8) | flag, when a flag first read non-zero
  std::vector<uint32_t> responses;
  std::vector<std::vector<int64_t>> reads;  // each read's trace record, its sequence number left out
  int syncs = 0;
};

class PolledDrive : public Interrupts {
 protected:
  static constexpr uint32_t kIndex = 0x1F801800, kPort1 = 0x1F801801, kPort3 = 0x1F801803;
  static constexpr uint8_t kTraceRead = 'R';  // the drive's trace kind of a register read
  static constexpr int kMostPolls = 400000;

  PolledDriveRun run(bool skip_sync) {
    MemoryPorts ports = default_ports();
    if (!skip_sync) {
      ports.devices_quiet_until_now = nullptr;
      ports.devices_mmio_plan = nullptr;
    }
    ports.devices_mmio_sync = [] {
      ++syncs_;
      psx_devices_mmio_sync();
    };
    syncs_ = 0;
    memory_set_ports(&ports);
    cdrom_init(nullptr);
    cdrom_debug_clear_trace();
    i_mask = kLineCd;
    psx_devices_mmio_sync();
    psx_advance_cycles(1);
    PolledDriveRun out;
    uint32_t last[4] = {0x100, 0x100, 0x100, 0x100};
    auto poll = [&](uint32_t port) {
      const uint32_t v = psx_read_byte(port);
      const uint32_t k = port - kIndex;
      if (v != last[k]) out.changes.push_back((psx_cycle_count << 16) | (k << 8) | v);
      last[k] = v;
      return v;
    };
    // Getstat (one interrupt), Init and MotorOn (an acknowledge, then a
    // second response that counts down only once the first is acknowledged).
    for (const auto& [cmd, interrupts] : {std::pair{0x01u, 1}, std::pair{0x0Au, 2}, std::pair{0x07u, 2}}) {
      psx_write_byte(kIndex, 0);
      psx_write_byte(kPort1, cmd);
      psx_write_byte(kIndex, 1);
      for (int n = 0; n < interrupts; ++n) {
        uint32_t flag = 0;
        for (int i = 0; i < kMostPolls && flag == 0; ++i) {
          psx_advance_cycles(7);  // the poll loop's other instructions
          flag = poll(kPort3) & 7u;
          if ((i & 3) == 0) poll(kIndex);
        }
        out.flags.push_back((psx_cycle_count << 8) | flag);
        for (int b = 0; b < 16 && (poll(kIndex) & 0x20u) != 0; ++b) out.responses.push_back(psx_read_byte(kPort1));
        psx_write_byte(kIndex, 1);
        psx_write_byte(kPort3, 0x1F);
        psx_write_word(kIStatAddr, ~kLineCd);
      }
    }
    const CdromTraceEntry* ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    for (uint64_t i = 0; i < total && i < kCdromTraceSize; ++i) {
      const CdromTraceEntry& e = ring[i];
      if (e.kind != kTraceRead) continue;
      out.reads.push_back({e.addr, e.val, e.frame, e.i_stat, e.index_reg, e.stat_reg, e.irq_enable, e.irq_flag,
                           e.param_count, e.response_read, e.response_count, e.pending_cmd, e.pending_active,
                           e.reading, e.pending_delay, e.read_delay, e.sector_read_pos, e.sector_size});
    }
    out.syncs = syncs_;
    return out;
  }

  static inline int syncs_ = 0;
};

TEST_F(PolledDrive, InterruptPollsThatSkipTheSyncSeeTheSameCommands) {
  const PolledDriveRun skipping = run(true);
  TearDown();
  SetUp();
  const PolledDriveRun forced = run(false);
  EXPECT_EQ(forced.flags.size(), 5u);
  for (const uint64_t f : forced.flags) EXPECT_NE(f & 0xFF, 0u) << "every wait ended with a flag";
  EXPECT_FALSE(forced.responses.empty());
  EXPECT_EQ(skipping.flags, forced.flags);
  EXPECT_EQ(skipping.changes, forced.changes);
  EXPECT_EQ(skipping.responses, forced.responses);
  ASSERT_EQ(skipping.reads.size(), forced.reads.size());
  for (size_t i = 0; i < forced.reads.size(); ++i) {
    ASSERT_EQ(skipping.reads[i], forced.reads[i]) << "trace record of read " << i;
  }
  EXPECT_LT(skipping.syncs * 4, forced.syncs) << "reads between two events skipped the sync";
}

}  // namespace
}  // namespace vtest
