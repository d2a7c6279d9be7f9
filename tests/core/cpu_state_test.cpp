/*
 * Checks the state a CPU starts from and the memory layout of its guest-visible part. The state is
 * first filled with garbage, so that a field read as zero must have been written by
 * cpu_state_init; cpu_state_set_reset then adds the reset pc and status value.
 */
#include "core/cpu_state.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/gpu_ws.h"

namespace {

uint32_t fake_read(uint32_t) { return 0; }
void fake_write(uint32_t, uint32_t) {}

TEST(CpuState, InitialStateBeforeTheRun) {
  CPUState cpu;
  std::memset(&cpu, 0xA5, sizeof(cpu));  // garbage that init must clear
  const CpuBusEntries bus{fake_read, fake_write, fake_read, fake_write, fake_read, fake_write};
  cpu_state_init(&cpu, bus);
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(cpu.cop0[kPsxCop0SR], 0u);
  cpu_state_set_reset(&cpu);

  EXPECT_EQ(cpu.pc, 0xBFC00000u);
  EXPECT_EQ(cpu.cop0[12], 0x00400000u);
  // 32 is one past the last general register, so it can name none of them as the target of a load.
  EXPECT_EQ(cpu.pending_load_reg, 32);
  EXPECT_EQ(cpu.read_word, &fake_read);
  EXPECT_EQ(cpu.write_byte, &fake_write);
  EXPECT_EQ(cpu.ws_cull_sltiu, &psx_ws_cull_sltiu);
  EXPECT_EQ(cpu.ws_cull_slti, &psx_ws_cull_slti);
  EXPECT_EQ(cpu.ws_cull_bltz, &psx_ws_cull_bltz);
  for (uint32_t r : cpu.gpr) EXPECT_EQ(r, 0u);
  for (int i = 0; i < 32; ++i) {
    // Register 12 is the status register, the one that reset leaves nonzero.
    if (i != 12) {
      EXPECT_EQ(cpu.cop0[i], 0u) << i;
    }
    EXPECT_EQ(cpu.gte_data[i], 0u);
    EXPECT_EQ(cpu.gte_ctrl[i], 0u);
  }
  EXPECT_EQ(cpu.hi | cpu.lo, 0u);
  EXPECT_EQ(cpu.muldiv_ready_cycle, 0u);
  EXPECT_EQ(cpu.gte_ready_cycle, 0u);
  for (uint8_t s : cpu.load_shadow) EXPECT_EQ(s, 0);
  EXPECT_EQ(cpu.shadow_reg, 0);
  EXPECT_EQ(cpu.last_load_reg, 0);
  EXPECT_EQ(cpu.pending_load_latency, 0u);
}

TEST(CpuState, ArchitecturalPartIsContiguousInFieldOrder) {
  EXPECT_EQ(kCpuArchBegin, 0u);
  EXPECT_EQ(offsetof(CPUState, hi), offsetof(CPUState, pc) + 4);
  EXPECT_EQ(offsetof(CPUState, lo), offsetof(CPUState, hi) + 4);
  EXPECT_EQ(offsetof(CPUState, cop0), offsetof(CPUState, lo) + 4);
  EXPECT_EQ(offsetof(CPUState, gte_data), offsetof(CPUState, cop0) + 128);
  EXPECT_EQ(offsetof(CPUState, gte_ctrl), offsetof(CPUState, gte_data) + 128);
  // In bytes: 32 registers, then pc, hi and lo, then three banks of 32 make 131 words, and 131 * 4
  // = 524.
  EXPECT_EQ(kCpuArchEnd, 524u);  // 32 + 3 + 3 * 32 words
  EXPECT_LE(kCpuArchEnd, offsetof(CPUState, read_word));
  EXPECT_LT(offsetof(CPUState, ws_cull_bltz), offsetof(CPUState, muldiv_ready_cycle));
  EXPECT_LT(offsetof(CPUState, load_shadow), offsetof(CPUState, pending_load_latency));
}

}  // namespace
