// The demo's runtime-loaded code on the real machine, booted from its raw
// disc image: the overlay read from the disc runs interpreted, hands off to
// the demo's compiled callback and takes a vertical blank's interrupt while
// it runs, and runs again after a second overlay was loaded over it; the function the demo rewrote runs interpreted with its new
// words. The result block, the function trace and the interpreter's
// statistics each show it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "guest/demo/demo_result.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/demo_machine.h"
#include "tests/support/guest_files.h"

namespace {

CPUState s_cpu;
bool s_ran = false;
uint32_t s_patch_target = 0;
uint32_t s_callback = 0;

uint32_t ram_word(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (address & 0x1FFFFF), 4);
  return w;
}
uint32_t result(int index) { return ram_word(DEMO_RESULT_ADDR + 4 * index); }

// The interpreter's statistics row of a physical address (null: never entered).
const DirtyPcRow* interp_row(uint32_t address) {
  for (const DirtyPcRow& row : g_dirty_ram_pc_table) {
    if (row.pc == (address & 0x1FFFFF) && row.hits != 0) return &row;
  }
  return nullptr;
}

std::vector<FntraceRecord> traced(uint32_t target) {
  std::vector<FntraceRecord> out;
  const uint64_t n = g_fntrace_seq < kFntraceRingSize ? g_fntrace_seq : kFntraceRingSize;
  for (uint64_t i = 0; i < n; ++i) {
    if (g_fntrace_ring[i].target == target) out.push_back(g_fntrace_ring[i]);
  }
  return out;
}

class DemoOverlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_patch_target = vtest::nm_symbol(VANTREL_DEMO_NM, "demo_patch_target").first;
    s_callback = vtest::nm_symbol(VANTREL_DEMO_NM, "overlay_callback").first;
    fntrace_arm_clear();
    fntrace_clear();
    for (const uint32_t a : {uint32_t{DEMO_OVERLAY_ADDR}, s_patch_target}) fntrace_arm(a);
    s_ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_ALONE_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_CUE);
  }
  void SetUp() override {
    ASSERT_TRUE(s_ran);
    ASSERT_EQ(result(DEMO_R_DONE), DEMO_DONE);
    ASSERT_NE(s_patch_target, 0u);
    ASSERT_NE(s_callback, 0u);
  }
};

TEST_F(DemoOverlay, OverlayFromTheDiscRunsInterpretedAndCallsBack) {
  const std::vector<uint8_t> file = vtest::read_bytes(VANTREL_DEMO_OVERLAY);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(result(DEMO_R_OVERLAY_BYTES), file.size());
  EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + (DEMO_OVERLAY_ADDR & 0x1FFFFF), file.data(), file.size()), 0)
      << "the overlay sits in RAM as it is on the disc";

  uint32_t sum = DEMO_OVERLAY_SEED;
  for (uint32_t i = 0; i < DEMO_OVERLAY_ROUNDS; ++i) sum = DEMO_OVERLAY_STEP(sum, DEMO_OVERLAY_CALLBACK(i));
  EXPECT_EQ(result(DEMO_R_OVERLAY_SUM), sum);
  EXPECT_EQ(result(DEMO_R_OVERLAY_AGAIN), sum) << "loaded again over the second overlay";
  EXPECT_EQ(result(DEMO_R_OVERLAY_RUNS), 2u);
  EXPECT_EQ(result(DEMO_R_OVERLAY_CALLS), 2u * DEMO_OVERLAY_ROUNDS);
  EXPECT_GE(result(DEMO_R_OVERLAY_BLANKS), 1u) << "a blank's interrupt came while the overlay ran";

  const DirtyPcRow* row = interp_row(DEMO_OVERLAY_ADDR);
  ASSERT_NE(row, nullptr) << "the interpreter never entered the overlay";
  EXPECT_GE(row->entries, 1u);
  EXPECT_GT(row->insns, uint64_t{DEMO_OVERLAY_ROUNDS} * 4) << "the overlay's loops ran interpreted";

  EXPECT_EQ(traced(DEMO_OVERLAY_ADDR).size(), 3u) << "the first overlay's entry, the second's, the first's";
  // The callbacks it counted ran as the demo's compiled function: the hand-off
  // never interpreted them.
  EXPECT_EQ(interp_row(s_callback), nullptr);
}

TEST_F(DemoOverlay, PatchedFunctionRunsItsNewWordsInterpreted) {
  EXPECT_EQ(result(DEMO_R_PATCHED), (DEMO_PATCH_ARG + 1) | (DEMO_PATCH_ARG + DEMO_PATCH_ADD) << 16)
      << "compiled before the patch, the new words after it";
  EXPECT_EQ(ram_word(s_patch_target + 4), 0x24820000u | DEMO_PATCH_ADD);
  EXPECT_EQ(traced(s_patch_target).size(), 2u) << "called once before the patch and once after";
  const DirtyPcRow* row = interp_row(s_patch_target);
  ASSERT_NE(row, nullptr) << "the patched function never ran interpreted";
  EXPECT_EQ(row->hits, 1u) << "only the call after the patch";
}

}  // namespace
