// The run loop, TCB save and restore, and ChangeThread in both modes, with
// the kernel's process block and TCB array laid out in guest RAM.
#include "tests/core/interrupts_fixture.h"
#include "platform/fiber.h"
#include "tests/support/temp_dir.h"

namespace vtest {
namespace {

class Threads : public IrqMachine {
 protected:
  void use_mode(bool hle) {
    psx_fiber_reset();
    ScopedEnv env("PSX_HLE_SCHEDULER", nullptr);
    psx_hle_scheduler_set_default(hle ? 1 : 0);
    ASSERT_EQ(psx_hle_scheduler_enabled(), hle ? 1 : 0);
  }

  uint32_t tcb_reg(uint32_t t, uint32_t r) { return get(t + 8 + 4 * r); }
};

TEST_F(Threads, BeforeTheKernelHasThreadsTheRunLoopDispatchesPc) {
  ctx.pc = sym("shell_entry");
  ctx.gpr[kPsxRegRA] = 0;
  psx_scheduler_run(&ctx);
  EXPECT_EQ(ctx.gpr[2], 7u);
  EXPECT_EQ(psx_sched_last_escape().code, 0u) << "no escape was taken";
}

TEST_F(Threads, TcbSaveAndRestoreRoundTrip) {
  layout_threads(tcb(0));
  for (uint32_t r = 1; r < 32; ++r) ctx.gpr[r] = 0x100 + r;
  ctx.hi = 0xAAAA;
  ctx.lo = 0xBBBB;
  ctx.cop0[kPsxCop0SR] = 0x401;
  ctx.cop0[kPsxCop0Cause] = 0x20;
  psx_save_context_to_tcb(&ctx, tcb(1), 0x80030010);

  EXPECT_EQ(tcb_reg(tcb(1), 26), 0u) << "k0 is not saved";
  EXPECT_EQ(tcb_reg(tcb(1), 31), 0x11Fu);
  EXPECT_EQ(get(tcb(1) + kTcbOffEpc), 0x80030010u);
  EXPECT_EQ(get(tcb(1) + kTcbOffHi), 0xAAAAu);
  EXPECT_EQ(get(tcb(1) + kTcbOffSr), 0x404u) << "SR stored with the interrupt-enable stack pushed";
  EXPECT_EQ(get(tcb(1) + kTcbOffCause), 0x20u);

  CPUState saved = ctx;
  std::memset(ctx.gpr, 0, sizeof(ctx.gpr));
  ctx.hi = ctx.lo = ctx.cop0[kPsxCop0SR] = 0;
  EXPECT_EQ(psx_restore_context_from_tcb(&ctx, tcb(1)), 0x80030010u);
  for (uint32_t r = 1; r < 32; ++r) {
    if (r != 26) {
      EXPECT_EQ(ctx.gpr[r], saved.gpr[r]) << "register " << r;
    }
  }
  EXPECT_EQ(ctx.gpr[26], 0x80030010u) << "k0 holds the resume address";
  EXPECT_EQ(ctx.cop0[kPsxCop0SR], 0x401u);
  EXPECT_EQ(ctx.lo, 0xBBBBu);
  ASSERT_EQ(g_thread_ctx_ring_seq, 2u);
  EXPECT_EQ(g_thread_ctx_ring[0].kind, 0);
  EXPECT_EQ(g_thread_ctx_ring[1].kind, 1);
}

TEST_F(Threads, TcbValidityFollowsTheKernelArray) {
  layout_threads(tcb(0));
  EXPECT_EQ(psx_sched_tcb_valid(&ctx, tcb(0)), 1);
  EXPECT_EQ(psx_sched_tcb_valid(&ctx, tcb(3)), 1);
  EXPECT_EQ(psx_sched_tcb_valid(&ctx, tcb(4)), 0) << "past the array";
  EXPECT_EQ(psx_sched_tcb_valid(&ctx, tcb(1) + 4), 0) << "not on a 192-byte boundary";
  EXPECT_EQ(psx_sched_tcb_valid(&ctx, kTcbArray - 192), 0);
  put(0x80000114, 0);
  EXPECT_EQ(psx_sched_tcb_valid(&ctx, tcb(0)), 0) << "no array yet";
}

class ChangeThreadBothModes : public Threads, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangeThreadBothModes, ToTheCurrentThreadChangesNothing) {
  use_mode(GetParam());
  layout_threads(tcb(0));
  make_thread(tcb(0), 0x80030000, 1, 2, 3, 4, kSrIEc);
  const uint32_t epc_before = get(tcb(0) + kTcbOffEpc);
  ctx.pc = 0x1234;
  EXPECT_EQ(psx_change_thread(&ctx, tcb(0)), 0);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(get(tcb(0) + kTcbOffEpc), epc_before);
  EXPECT_EQ(get(kProcessBlock), tcb(0));
}

// A target that is not a TCB of the array reloads the caller's own thread.
TEST_P(ChangeThreadBothModes, InvalidTargetReloadsTheCurrentThread) {
  use_mode(GetParam());
  layout_threads(tcb(0));
  make_thread(tcb(0), 0x80030040, 11, 22, 33, 44, kSrIEc | kSrIm2);
  ctx.gpr[16] = 0;
  EXPECT_EQ(psx_change_thread(&ctx, tcb(1) + 8), 1);
  EXPECT_EQ(ctx.pc, 0x80030040u);
  EXPECT_EQ(ctx.gpr[16], 11u);
  EXPECT_EQ(ctx.cop0[kPsxCop0SR] & 0x3Fu, kSrIEc);
  EXPECT_EQ(get(kProcessBlock), tcb(0));
}

// With no process block the kernel names no current thread: the caller is
// not saved anywhere, least of all at address 0, and simply continues.
TEST_P(ChangeThreadBothModes, NoProcessBlockNeverWritesAtAddressZero) {
  use_mode(GetParam());
  layout_threads(0);
  make_thread(tcb(1), 0x80030000, 0, 0, 0, 0, kSrIEc);
  put(0x80000108, 0);
  for (uint32_t a = 0; a < 0xA0; a += 4) put(0x80000000 + a, 0xC0DE0000 | a);
  for (uint32_t r = 1; r < 32; ++r) ctx.gpr[r] = 0x5000 + r;

  EXPECT_EQ(psx_change_thread(&ctx, tcb(1)), 0);
  for (uint32_t a = 0; a < 0xA0; a += 4) EXPECT_EQ(get(0x80000000 + a), 0xC0DE0000 | a) << "word " << a;
  EXPECT_EQ(ctx.gpr[16], 0x5010u);
}

// The kernel may name a current TCB that lies in RAM outside its array: the
// caller's context is saved there and the switch is made. The switched-to
// thread then runs out with no thread of the array to hand back to.
TEST_P(ChangeThreadBothModes, CurrentTcbInRamOutsideTheArrayIsSavedAndSwitchedFrom) {
  constexpr uint32_t kLoose = 0x80000A00;
  use_mode(GetParam());
  layout_threads(kLoose);
  make_thread(tcb(1), sym("shell_entry"), 0, 0, 0, 0, kSrIEc);  // sets v0 = 7 and ends
  put(kThreadFlag, 0);
  ctx.pc = sym("flag_thread");
  ctx.gpr[17] = tcb(1);
  ctx.gpr[18] = kThreadFlag;

  psx_scheduler_run(&ctx);

  EXPECT_EQ(get(kThreadFlag), 1u);
  EXPECT_EQ(get(kLoose + kTcbOffEpc), sym("flag_thread") + 20) << "saved: ra after the jal";
  EXPECT_EQ(tcb_reg(kLoose, 18), kThreadFlag);
  EXPECT_EQ(get(kProcessBlock), tcb(1));
  EXPECT_EQ(ctx.gpr[2], 7u) << "the target ran";
}

// A current TCB outside RAM is never written: the caller simply continues.
TEST_P(ChangeThreadBothModes, CurrentTcbOutsideRamIsNotWritten) {
  use_mode(GetParam());
  const struct {
    uint32_t cur;
    uint32_t watched;  // the word a save would have overwritten
  } cases[] = {
      {0x1F800100, 0x1F800100 + kTcbOffEpc},  // scratchpad
      {0xC0000400, tcb(0) + kTcbOffEpc},      // KSEG2: its low bits name RAM, its segment does not
      {0x20000400, tcb(0) + kTcbOffEpc},      // no memory past the first 512 MiB of KUSEG
      {0x807FFF80, 0x807FFF80 + kTcbOffRegs},  // runs past the end of RAM's last mirror
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cur);
    layout_threads(c.cur);
    make_thread(tcb(1), 0x80030000, 0, 0, 0, 0, kSrIEc);
    put(tcb(0) + kTcbOffEpc, 0xC0DE);
    put(c.watched, 0xC0DE);
    ctx.pc = 0x1234;
    EXPECT_EQ(psx_change_thread(&ctx, tcb(1)), 0);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(get(c.watched), 0xC0DEu);
    EXPECT_EQ(get(kProcessBlock), c.cur);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangeThreadBothModes, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Hle" : "Fiber"); });

// Thread A and thread B switch to each other through the system call; B ends
// after its last switch and control comes back to A, which ends the run.
class ThreadPingPong : public Threads, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadPingPong, SwitchesHandBackAndNeverGrowTheStack) {
  constexpr uint32_t kSwitches = 10000;
  use_mode(GetParam());
  layout_threads(tcb(0));
  put(kThreadFlag, 0);
  make_thread(tcb(0), sym("thread_a"), 0, tcb(2), kThreadFlag, 0, kSrIEc | kSrIm2);
  make_thread(tcb(2), sym("thread_b"), kSwitches, tcb(0), kThreadFlag, 0, kSrIEc | kSrIm2);
  g_probe.per_thread = 1;
  g_probe.thread_key = tcb(2);  // thread A holds B's TCB in s1

  psx_scheduler_run(&ctx);

  EXPECT_EQ(get(kThreadFlag), 1u);
  EXPECT_EQ(ctx.gpr[19], kSwitches + 1) << "A resumed after every switch and once when B ended";
  EXPECT_EQ(get(kProcessBlock), tcb(0));
  EXPECT_EQ(g_probe.reads, 2ull * kSwitches + 1);
  EXPECT_EQ(g_probe.stack_hi[0] - g_probe.stack_lo[0], 0u) << "thread A";
  EXPECT_EQ(g_probe.stack_hi[1] - g_probe.stack_lo[1], 0u) << "thread B";
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

// Every switch escapes to the run loop past thread A's open interpreter
// frames: the loop puts the depth and flags back each time.
TEST_F(Threads, SwitchEscapesRestoreTheInterpreterDepthAndFlags) {
  constexpr uint32_t kSwitches = 1000;
  use_mode(true);
  layout_threads(tcb(0));
  put(kThreadFlag, 0);
  make_thread(tcb(0), sym("thread_a"), 0, tcb(2), kThreadFlag, 0, kSrIEc | kSrIm2);
  make_thread(tcb(2), sym("thread_b"), kSwitches, tcb(0), kThreadFlag, 0, kSrIEc | kSrIm2);
  g_probe.per_thread = 1;
  g_probe.thread_key = tcb(2);
  g_probe.frames_side = 0;

  psx_scheduler_run(&ctx);

  EXPECT_EQ(ctx.gpr[19], kSwitches + 1);
  EXPECT_EQ(g_probe.stale_frames, 0u);
  g_mixed_depth = 0;
  g_precise_mode = 0;
  g_dirty_interp_active = 0;
  g_exec_phase = 3;
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadPingPong, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Hle" : "Fiber"); });

// A switches to B, and B ends A's thread (its status no longer runnable)
// before its own code runs out: the run loop does not bring A back.
TEST_F(Threads, RunLoopDoesNotResumeAThreadThatHasEndedSince) {
  use_mode(true);
  layout_threads(tcb(0));
  put(kThreadFlag, 0);
  make_thread(tcb(0), sym("flag_thread"), 0, tcb(1), kThreadFlag, 0, kSrIEc);
  make_thread(tcb(1), sym("flag_thread"), 0, tcb(1), tcb(0), 0, kSrIEc);  // its status word := 1

  psx_scheduler_run(&ctx);

  EXPECT_EQ(get(kThreadFlag), 1u) << "A ran";
  EXPECT_EQ(get(tcb(0)), 1u) << "B ended A";
  EXPECT_EQ(get(kProcessBlock), tcb(1)) << "A was not made current again";
}

TEST_F(Threads, FiberModeRunsEachThreadOnItsOwnStack) {
  use_mode(false);
  layout_threads(tcb(0));
  put(kThreadFlag, 0);
  make_thread(tcb(0), sym("thread_a"), 0, tcb(1), kThreadFlag, 0, kSrIEc);
  make_thread(tcb(1), sym("thread_b"), 3, tcb(0), kThreadFlag, 0, kSrIEc);
  g_probe.per_thread = 1;
  g_probe.thread_key = tcb(1);
  psx_scheduler_run(&ctx);

  const HostThreadSlot* slots = psx_host_thread_slots();
  const HostThreadSlot* b = nullptr;
  for (int i = 0; i < kHostThreadSlots; ++i) {
    if (slots[i].in_use != 0 && slots[i].tcb == tcb(1)) b = &slots[i];
  }
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->finished, 1u);
  EXPECT_EQ(b->owns_fiber, 1u);
  const FiberStackBounds bounds = fiber_stack_bounds(b->fiber);
  EXPECT_GE(g_probe.stack_lo[1], bounds.low);
  EXPECT_LT(g_probe.stack_hi[1], bounds.high) << "B ran on its fiber's stack";
  EXPECT_EQ(bounds.high - bounds.low, 1024u * 1024u);
}

struct ModeCase {
  const char* name;
  const char* env;
  int def;
  int expected;
};

class SchedulerMode : public Threads, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SchedulerMode, SwitchWinsOverTheDefaultUnlessEmpty) {
  const ModeCase& c = GetParam();
  psx_fiber_reset();
  ScopedEnv env("PSX_HLE_SCHEDULER", c.env);
  psx_hle_scheduler_set_default(c.def);
  EXPECT_EQ(psx_hle_scheduler_enabled(), c.expected);
  psx_hle_scheduler_set_default(1 - c.def);
  EXPECT_EQ(psx_hle_scheduler_enabled(), c.expected) << "fixed by the first query";
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedulerMode,
                         ::testing::Values(ModeCase{"UnsetDefaultOff", nullptr, 0, 0},
                                           ModeCase{"EmptyKeepsDefault", "", 0, 0},
                                           ModeCase{"ZeroIsFibers", "0", 1, 0},
                                           ModeCase{"OneIsHle", "1", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Threads, FiberStackSizeSwitch) {
  const struct {
    const char* env;
    uint32_t kb;
  } cases[] = {{nullptr, 1024}, {"", 1024}, {"64", 256}, {"2048", 2048}};
  for (const auto& c : cases) {
    psx_fiber_reset();
    ScopedEnv env("PSX_FIBER_STACK_KB", c.env);
    EXPECT_EQ(psx_fiber_stack_kb(), c.kb) << (c.env != nullptr ? c.env : "unset");
  }
}

using ThreadsDeathTest = Threads;

TEST_F(ThreadsDeathTest, NonDispatchableResumesStopTheRun) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  EXPECT_EXIT(psx_scheduler_resume_at(0), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(dir.path() / "psx_crash.txt"), "savestate restore: non-dispatchable resume PC 0x00000000\n");

  layout_threads(tcb(0));
  EXPECT_EXIT(psx_save_context_to_tcb(&ctx, tcb(0), kPsxSentinelEpc), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(dir.path() / "psx_crash.txt"),
            "fatal: exception sentinel 0x80000048 persisted in TCB 0x80000400 resume PC (save_context_to_tcb)\n");

  make_thread(tcb(0), 0, 0, 0, 0, 0, 0);
  EXPECT_EXIT(psx_scheduler_run(&ctx), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(dir.path() / "psx_crash.txt"),
            "scheduler: TCB 0x80000400 has non-dispatchable resume PC 0x00000000\n");
}

}  // namespace
}  // namespace vtest
