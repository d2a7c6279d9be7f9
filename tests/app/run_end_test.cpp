// The exit trace's layout over a filled function-trace ring and a bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/run_end.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"

namespace {

// The "bus": every word reads as its own address plus one.
uint32_t address_plus_one(uint32_t address) { return address + 1; }

class ExitTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    fntrace_clear();
    cpu_ = CPUState{};
    cpu_.read_word = address_plus_one;
  }
  void TearDown() override { fntrace_clear(); }

  // Records 0..n-1 with fields derived from the sequence number.
  static void fill(uint64_t n) {
    for (uint64_t s = 0; s < n; ++s) {
      FntraceRecord& r = g_fntrace_ring[s & (kFntraceRingSize - 1)];
      const uint32_t v = static_cast<uint32_t>(s);
      r = FntraceRecord{v + 1, 0x80010000u + v, 0x80020000u + v, v, v + 2, 0, 0, 0, 0x801FFF00u - v};
    }
    g_fntrace_seq = n;
  }

  static std::string tail_line(uint64_t s, bool comma) {
    const uint32_t v = static_cast<uint32_t>(s);
    char line[200];
    std::snprintf(line, sizeof(line),
                  "    {\"seq\":%u,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                  "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                  v, v + 1, 0x80010000u + v, 0x80020000u + v, 0x801FFF00u - v, v, v + 2, comma ? "," : "");
    return line;
  }

  CPUState cpu_;
};

TEST_F(ExitTrace, HeaderTailAndStackLayout) {
  cpu_.pc = 0xBFC0ABCD;
  cpu_.gpr[kPsxRegRA] = 0x80001234;
  cpu_.gpr[kPsxRegSP] = 0x801FFF03;  // not word-aligned: the window is aligned down
  fill(3);
  const std::string text = run_end_exit_trace_text(cpu_);
  std::string expected =
      "{\n"
      "  \"final_pc\": \"0xBFC0ABCD\",\n"
      "  \"final_ra\": \"0x80001234\",\n"
      "  \"final_sp\": \"0x801FFF03\",\n"
      "  \"fntrace_seq\": 3,\n"
      "  \"tail\": [\n" +
      tail_line(0, true) + tail_line(1, true) + tail_line(2, false) +
      "  ],\n"
      "  \"stack\": [\n";
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t addr = 0x801FFEC0u + 4 * i;
    char line[80];
    std::snprintf(line, sizeof(line), "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, addr + 1,
                  i < 39 ? "," : "");
    expected += line;
  }
  expected += "  ]\n}\n";
  EXPECT_EQ(text, expected);
}

TEST_F(ExitTrace, TailHoldsTheLast128OldestFirst) {
  fill(300);
  const std::string text = run_end_exit_trace_text(cpu_);
  EXPECT_NE(text.find("  \"fntrace_seq\": 300,\n  \"tail\": [\n" + tail_line(172, true)), std::string::npos);
  EXPECT_NE(text.find(tail_line(299, false) + "  ],\n"), std::string::npos);
  size_t count = 0;
  for (size_t p = text.find("{\"seq\":"); p != std::string::npos; p = text.find("{\"seq\":", p + 1)) ++count;
  EXPECT_EQ(count, 128u);
}

// One console second is 33,868,800 cycles.
TEST(EmulatedLine, CyclesAsConsoleTimeAndFrames) {
  EXPECT_EQ(run_end_emulated_line(33868800ull * 5 / 2, 150),
            "vantrel: emulated 84672000 cycles (2.500 s of console time), 150 frames");
  EXPECT_EQ(run_end_emulated_line(0, 0), "vantrel: emulated 0 cycles (0.000 s of console time), 0 frames");
}

}  // namespace
