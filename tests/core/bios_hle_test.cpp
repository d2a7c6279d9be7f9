// The B0 event services over an event table laid out as the kernel lays it
// out, the shell skip, and the BIOS call ring.
#include "tests/core/interrupts_fixture.h"

#include <cstdio>
#include <filesystem>

#include "core/savestate.h"
#include "gpu/gpu_render.h"
#include "tests/support/temp_dir.h"

namespace vtest {
namespace {

constexpr uint32_t kStatusFree = 0, kStatusDisabled = 0x1000, kStatusEnabled = 0x2000, kStatusDelivered = 0x4000;
constexpr uint32_t kModeCall = 0x1000, kModeMark = 0x2000;

class BiosHle : public IrqMachine {
 public:
  void SetUp() override {
    IrqMachine::SetUp();
    psx_bios_hle_configure(1, 0);
    layout_events(4);
  }

  static uint32_t block(uint32_t i) { return kEventTable + 28 * i; }
  static void set_block(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t handler) {
    put(block(i) + 0, cls);
    put(block(i) + 4, status);
    put(block(i) + 8, spec);
    put(block(i) + 12, mode);
    put(block(i) + 16, handler);
  }
  static uint32_t status(uint32_t i) { return get(block(i) + 4); }

  // One B0 call straight into the hook; returns v0, or ~0 when not handled.
  uint32_t b0(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    ctx.gpr[9] = fn;
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[6] = a2;
    ctx.gpr[7] = a3;
    ctx.gpr[2] = 0xDEAD;
    return bios_hle_dispatch(&ctx, 0xB0) != 0 ? ctx.gpr[2] : ~0u;
  }
};

TEST_F(BiosHle, OpenEventTakesTheFirstFreeBlock) {
  set_block(0, 1, kStatusEnabled, 0, 0, 0);
  set_block(1, 1, kStatusDisabled, 0, 0, 0);
  const uint64_t c0 = psx_cycle_count;
  EXPECT_EQ(b0(8, 0xF0000003, 0x20, kModeMark, 0x80012340), 0xF1000002u);
  EXPECT_EQ(psx_cycle_count - c0, 58u);
  EXPECT_EQ(get(block(2) + 0), 0xF0000003u);
  EXPECT_EQ(status(2), kStatusDisabled);
  EXPECT_EQ(get(block(2) + 8), 0x20u);
  EXPECT_EQ(get(block(2) + 12), kModeMark);
  EXPECT_EQ(get(block(2) + 16), 0x80012340u);

  EXPECT_EQ(b0(8), 0xF1000003u);
  const uint64_t c1 = psx_cycle_count;
  EXPECT_EQ(b0(8), 0xFFFFFFFFu) << "no free block";
  EXPECT_EQ(psx_cycle_count - c1, 6u * 4 + 40);
}

TEST_F(BiosHle, DescriptorServicesChangeTheStatus) {
  set_block(1, 7, kStatusDelivered, 0, kModeMark, 0);
  EXPECT_EQ(b0(11, 0xF1000001), 1u) << "TestEvent on a delivered event";
  EXPECT_EQ(status(1), kStatusEnabled);
  EXPECT_EQ(b0(11, 0xF1000001), 0u) << "second TestEvent";
  EXPECT_EQ(b0(13, 0xF1000001), 1u);
  EXPECT_EQ(status(1), kStatusDisabled);
  EXPECT_EQ(b0(12, 0xF1000001), 1u);
  EXPECT_EQ(status(1), kStatusEnabled);
  EXPECT_EQ(b0(12, 0xF1000002), 1u);
  EXPECT_EQ(status(2), kStatusFree) << "EnableEvent leaves a free block free";
  EXPECT_EQ(b0(9, 0xF1000001), 1u);
  EXPECT_EQ(status(1), kStatusFree);
}

// A descriptor whose index lies past the table names no block: the call
// fails and guest memory beyond the table stays as it was.
TEST_F(BiosHle, DescriptorPastTheTableTouchesNothing) {
  const uint32_t beyond = block(4) + 4;
  put(beyond, kStatusDelivered);
  for (uint32_t fn : {9u, 11u, 12u, 13u}) {
    EXPECT_EQ(b0(fn, 0xF1000004), 0u) << "function " << fn;
    EXPECT_EQ(get(beyond), kStatusDelivered);
  }
}

TEST_F(BiosHle, DeliverEventMarksOnlyMatchingEnabledBlocks) {
  set_block(0, 0xF0000003, kStatusEnabled, 0x20, kModeMark, 0);
  set_block(1, 0xF0000003, kStatusDisabled, 0x20, kModeMark, 0);
  set_block(2, 0xF0000003, kStatusEnabled, 0x40, kModeMark, 0);
  set_block(3, 0xF0000004, kStatusEnabled, 0x20, kModeMark, 0);
  ctx.gpr[kPsxRegRA] = 0x80045678;
  EXPECT_EQ(b0(7, 0xF0000003, 0x20), 0u);
  EXPECT_EQ(status(0), kStatusDelivered);
  EXPECT_EQ(status(1), kStatusDisabled) << "disabled block ignored";
  EXPECT_EQ(status(2), kStatusEnabled) << "other spec ignored";
  EXPECT_EQ(status(3), kStatusEnabled) << "other class ignored";
}

// The handler clobbers a0 and a1; the scan still matches the class and spec
// it was called with, so both handler blocks run.
TEST_F(BiosHle, DeliverEventCallsEveryHandlerWhateverTheyDoToArguments) {
  const uint32_t handler = sym("ev_handler");
  set_block(0, 0xF0000003, kStatusEnabled, 0x20, kModeCall, handler);
  set_block(1, 0xF0000003, kStatusEnabled, 0x20, kModeCall, 0);
  set_block(2, 0xF0000003, kStatusEnabled, 0x20, kModeCall, handler);
  ctx.gpr[kPsxRegRA] = 0x80045678;
  ctx.gpr[kPsxRegSP] = kGuestSp;
  const uint64_t c0 = psx_cycle_count;
  EXPECT_EQ(b0(7, 0xF0000003, 0x20), 0u);
  EXPECT_EQ(get(kEventHandlerRuns), 2u);
  EXPECT_EQ(ctx.gpr[kPsxRegRA], 0x80045678u) << "ra put back after the handler calls";
  EXPECT_GE(psx_cycle_count - c0, 12u * 4 + 36);
}

// The handler's jump to another function polls the save-state slots (an
// interrupt waits while the CPU keeps them off, so every check polls), but
// the handler runs nested under the B0 call: a save asked for meanwhile is
// taken only by the next poll at the outermost dispatch, so the slot never
// resumes inside the handler.
TEST_F(BiosHle, ASaveAskedForInsideANestedHandlerWaitsForTheOutermostDispatch) {
  gr_set_backend(kRendererSoftware);  // the slot holds video memory
  gpu_init();
  TempDir dir;
  savestate_configure(dir.path().c_str(), 0x1234ABCD, 0x80010000);
  set_block(0, 0xF0000003, kStatusEnabled, 0x20, kModeCall, sym("calling_ev_handler"));
  i_stat = i_mask = 1;
  ctx.cop0[kPsxCop0SR] = 0;
  ctx.gpr[kPsxRegRA] = kReturnHere;
  ASSERT_EQ(savestate_request_save(0), 1);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  g_psx_dispatch_depth = 1;  // the B0 call is made by code the run loop dispatched
  const uint32_t v0 = b0(7, 0xF0000003, 0x20);
  savestate_drain();
  const std::string inside = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  savestate_poll(&ctx, sym("call_b0"));
  savestate_drain();
  g_psx_dispatch_depth = 0;
  const std::string said = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(v0, 0u);
  EXPECT_EQ(get(kEventHandlerRuns), 1u);
  EXPECT_EQ(inside, "") << "saved inside the handler";
  char expect[64];
  std::snprintf(expect, sizeof expect, "savestate: SAVED slot 0 @ pc=0x%08X", sym("call_b0"));
  EXPECT_EQ(said.rfind(expect, 0), 0u) << said;
}

TEST_F(BiosHle, UnusableTablesAndOtherFunctionsGoToTheBios) {
  EXPECT_EQ(b0(10), ~0u) << "function 10 is not served";
  put(0x80000124, 28 * 4097);
  EXPECT_EQ(b0(8), ~0u) << "more than 4,096 blocks";
  put(0x80000124, 0);
  EXPECT_EQ(b0(8), ~0u) << "no blocks";
  put(0x80000124, 28 * 4);
  psx_bios_hle_configure(0, 1);
  EXPECT_EQ(b0(8), ~0u) << "event services off";
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0xA0), 0);
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0xC0), 0);

  const BiosCallRecord* last = psx_hle_ring_entry(psx_hle_ring_seq() - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->vector, 0xC0u);
  EXPECT_EQ(last->outcome, kHleOutcomePassed);
}

TEST_F(BiosHle, RingFoldsRepeatedCallsAndNamesTheThread) {
  put(0x80000108, kProcessBlock);
  put(kProcessBlock, 0x80000400);
  set_block(0, 1, kStatusDelivered, 0, 0, 0);
  const uint64_t seq0 = psx_hle_ring_seq();
  b0(11, 0xF1000000);
  b0(11, 0xF1000000);  // same arguments, different result: a new record
  b0(11, 0xF1000000);
  ASSERT_EQ(psx_hle_ring_seq(), seq0 + 2);
  const BiosCallRecord* r = psx_hle_ring_entry(seq0 + 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->result, 0u);
  EXPECT_EQ(r->function, 11u);
  EXPECT_EQ(r->tcb, 0x80000400u);
  EXPECT_EQ(r->outcome, kHleOutcomeHandled);
  EXPECT_EQ(psx_hle_ring_entry(seq0 + 2), nullptr);

  put(0x80000108, 0x1F800000);  // not a RAM address
  b0(9, 0xF1000003);
  EXPECT_EQ(psx_hle_ring_entry(psx_hle_ring_seq() - 1)->tcb, 0u);
}

// Through the dispatcher: the hook handles the B0 call and the next target
// is the caller's return address.
TEST_F(BiosHle, HandledCallReturnsToRa) {
  ctx.gpr[9] = 8;
  ctx.gpr[kPsxRegRA] = kReturnHere;
  psx_dispatch_call(&ctx, sym("call_b0"), kReturnHere);
  EXPECT_EQ(ctx.gpr[2], 0xF1000000u);
  EXPECT_EQ(status(0), kStatusDisabled);
  EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(BiosHle, ShellSkipHappensOnceBeforeTheGame) {
  psx_bios_hle_configure(0, 1);
  EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
  ctx.gpr[2] = 99;
  call(0x80030000);
  EXPECT_EQ(ctx.gpr[2], 0u) << "first call skipped";
  const BiosCallRecord* r = psx_hle_ring_entry(psx_hle_ring_seq() - 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->vector, kHleVectorShell);
  EXPECT_EQ(r->outcome, kHleOutcomeShellSkipped);
  call(0x80030000);
  EXPECT_EQ(ctx.gpr[2], 7u) << "later calls run the shell";
}

TEST_F(BiosHle, ConfigurationNamesTheBackendAndInstallsTheHook) {
  EXPECT_EQ(psx_bios_hle_configure(0, 0), nullptr);
  EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
  EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");
  EXPECT_EQ(psx_bios_hle_configure(0, 7), bios_hle_dispatch);
  EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 1);
  EXPECT_EQ(psx_bios_hle_configure(3, 0), bios_hle_dispatch);
  EXPECT_EQ(psx_bios_hle_enabled(), 1);
  EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
}

}  // namespace
}  // namespace vtest
