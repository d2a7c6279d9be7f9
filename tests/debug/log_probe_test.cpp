// The kernel probe hook: generated firmware code with probe points links
// against the runtime's own libraries (not a test stand-in), runs through
// them, and the hook changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kKernelCopyRom = 0x10000;
constexpr uint32_t kKernelCopyRam = 0x500;
constexpr uint32_t kKernelCopySize = 0x100;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LogProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::make_unique<vtest::ScopedCwd>(dir_.path());  // a fatal stop reports here
    memory_init(PROBE_ROM_IMAGE);
    code_guard_reset();
    psx_cycles_reset();
    interrupts_reset();
    psx_dispatch_reset();
    std::memcpy(memory_get_ram_ptr() + kKernelCopyRam, memory_get_bios_rom_ptr() + kKernelCopyRom,
                kKernelCopySize);
    const CpuBusEntries bus = {psx_read_word, psx_write_word, psx_read_half,
                               psx_write_half, psx_read_byte, psx_write_byte};
    cpu_state_init(&ctx_, bus);
    memory_set_sr_ptr(&ctx_.cop0[kPsxCop0SR]);
    ctx_.gpr[kPsxRegSP] = 0x801FFF00;
  }
  void TearDown() override {
    memory_set_sr_ptr(nullptr);
    cwd_.reset();
  }

  CPUState ctx_{};
  vtest::TempDir dir_;
  std::unique_ptr<vtest::ScopedCwd> cwd_;
};

TEST_F(LogProbe, GeneratedCodeWithProbePointsRunsOnTheRuntime) {
  // The unit this test links calls the hook at each configured point: the
  // kernel function's entry, its JAL's leave and the leader it returns to.
  const std::string full = vtest::read_file(PROBE_ROM_FULL);
  EXPECT_EQ(count(full, "debug_server_log_probe(0xBFC10000u, ctx);"), 1u);
  EXPECT_EQ(count(full, "debug_server_log_probe(0xBFC10004u, ctx);"), 1u);
  EXPECT_EQ(count(full, "debug_server_log_probe(0xBFC1000Cu, ctx);"), 1u);

  ctx_.pc = 0xBFC00000;
  psx_dispatch(&ctx_, ctx_.pc);
  EXPECT_EQ(ctx_.gpr[2], 1u + 2u + 4u + 16u);
  EXPECT_EQ(ctx_.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(LogProbe, TheHookChangesNothing) {
  for (uint32_t i = 0; i < 32; ++i) ctx_.gpr[i] = 0x1000u * i + 7;
  ctx_.pc = 0x4DDC;
  const CPUState before = ctx_;
  const uint64_t cycles = psx_get_cycle_count();
  debug_server_log_probe(0xBFC148DC, &ctx_);
  EXPECT_EQ(std::memcmp(&before, &ctx_, sizeof ctx_), 0);
  EXPECT_EQ(psx_get_cycle_count(), cycles);
}

}  // namespace
