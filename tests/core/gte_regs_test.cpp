// GTE register file: what each transfer writes and reads, the side effects of
// SXY2/SXYP/IRGB/LZCS/FLAG, and the normal form of all 64 stored words after
// every interface write.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/cpu_state.h"
#include "core/gte.h"

namespace {

class GteRegs : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(&cpu, 0, sizeof(cpu)); }

  // After an interface write every stored word equals what the interface
  // reads for it: 16-bit registers extended, ORGB and LZCR computed, RES1 0.
  void expect_normal_form() {
    CPUState copy = cpu;
    for (uint32_t n = 0; n < 32; ++n) {
      EXPECT_EQ(cpu.gte_data[n], gte_read_data(&copy, n)) << "data " << n;
      EXPECT_EQ(cpu.gte_ctrl[n], gte_read_ctrl(&copy, n)) << "ctrl " << n;
    }
    EXPECT_EQ(cpu.gte_data[23], 0u);
    EXPECT_EQ(cpu.gte_data[28], cpu.gte_data[29]);
    EXPECT_EQ(cpu.gte_data[15], cpu.gte_data[14]);
  }

  CPUState cpu;
};

TEST_F(GteRegs, DataRegisterWriteThenRead) {
  struct Case {
    uint32_t n, written, read;
  };
  const Case cases[] = {
      {0, 0x8001FFFF, 0x8001FFFF},  // VX0, VY0 packed
      {1, 0xFFFF8000, 0x00008000},  // VZ0 zero-extended
      {3, 0x1234ABCD, 0x0000ABCD},
      {5, 0xFFFFFFFF, 0x0000FFFF},
      {6, 0xDEADBEEF, 0xDEADBEEF},  // RGBC
      {7, 0xFFFF8001, 0x00008001},  // OTZ
      {8, 0x00018000, 0xFFFF8000},  // IR0 sign-extended
      {9, 0x00018000, 0xFFFF8000},  // IR1
      {11, 0xFFFF7FFF, 0x00007FFF},
      {12, 0x80017FFF, 0x80017FFF},  // SXY0
      {16, 0xABCDFFFF, 0x0000FFFF},  // SZ0
      {19, 0x00018000, 0x00008000},
      {21, 0x12345678, 0x12345678},  // RGB1
      {23, 0x12345678, 0},           // RES1
      {24, 0x80000000, 0x80000000},  // MAC0
      {27, 0xFFFFFFFF, 0xFFFFFFFF},
      {30, 0x00F00000, 0x00F00000},  // LZCS
      {31, 0x00000005, 8},           // LZCR: computed from the LZCS above
      {32, 0x12345678, 0},
      {255, 0x12345678, 0},
  };
  for (const Case& c : cases) {
    gte_write_data(&cpu, c.n, c.written);
    EXPECT_EQ(gte_read_data(&cpu, c.n), c.read) << c.n;
    expect_normal_form();
  }
}

TEST_F(GteRegs, ControlRegisterWriteThenRead) {
  struct Case {
    uint32_t n, written, read;
  };
  const Case cases[] = {
      {0, 0x8001FFFF, 0x8001FFFF},   // RT11, RT12
      {4, 0xFFFF8000, 0x00008000},   // RT33 zero-extended
      {12, 0xFFFFFFFF, 0x0000FFFF},  // L33
      {20, 0x0001FFFF, 0x0000FFFF},  // LB3
      {5, 0x80000000, 0x80000000},   // TRX
      {24, 0xFFFF0000, 0xFFFF0000},  // OFX
      {26, 0xFFFFFFFF, 0x0000FFFF},  // H zero-extended
      {27, 0x00008000, 0xFFFF8000},  // DQA sign-extended
      {28, 0x12345678, 0x12345678},  // DQB
      {29, 0x0000FFFF, 0xFFFFFFFF},  // ZSF3
      {30, 0x12347FFF, 0x00007FFF},  // ZSF4
      {31, 0xFFFFFFFF, 0x7FFFF000},  // FLAG: bits 12-30 only
      {31, 0x00000FFF, 0},
      {40, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    gte_write_ctrl(&cpu, c.n, c.written);
    EXPECT_EQ(gte_read_ctrl(&cpu, c.n), c.read) << c.n;
    expect_normal_form();
  }
}

TEST_F(GteRegs, ScreenXyFifo) {
  gte_write_data(&cpu, 12, 0xA);
  gte_write_data(&cpu, 13, 0xB);
  gte_write_data(&cpu, 14, 0xC);
  EXPECT_EQ(gte_read_data(&cpu, 15), 0xCu);  // writing SXY2 sets SXYP, moves nothing
  EXPECT_EQ(gte_read_data(&cpu, 12), 0xAu);

  gte_write_data(&cpu, 15, 0x00100020);
  EXPECT_EQ(cpu.gte_data[12], 0xBu);
  EXPECT_EQ(cpu.gte_data[13], 0xCu);
  EXPECT_EQ(cpu.gte_data[14], 0x00100020u);
  EXPECT_EQ(cpu.gte_data[15], 0x00100020u);
  expect_normal_form();
}

TEST_F(GteRegs, IrgbAndOrgb) {
  gte_write_data(&cpu, 28, 0x7FFF);
  EXPECT_EQ(gte_read_data(&cpu, 9), 0xF80u);
  EXPECT_EQ(gte_read_data(&cpu, 10), 0xF80u);
  EXPECT_EQ(gte_read_data(&cpu, 11), 0xF80u);
  EXPECT_EQ(gte_read_data(&cpu, 28), 0x7FFFu);
  EXPECT_EQ(gte_read_data(&cpu, 29), 0x7FFFu);

  gte_write_data(&cpu, 28, 0x0421);           // 1, 1, 1 -> 0x80 each
  EXPECT_EQ(gte_read_data(&cpu, 10), 0x80u);

  gte_write_data(&cpu, 9, static_cast<uint32_t>(-5));
  gte_write_data(&cpu, 10, 0x1000);
  gte_write_data(&cpu, 11, 0x80);
  EXPECT_EQ(gte_read_data(&cpu, 29), 0x07E0u);  // 1 << 10 | 31 << 5 | 0
  EXPECT_EQ(cpu.gte_data[28], 0x07E0u);

  gte_write_data(&cpu, 29, 0);                // ORGB is read-only
  EXPECT_EQ(gte_read_data(&cpu, 10), 0x1000u);
  expect_normal_form();
}

TEST_F(GteRegs, LeadingBitCount) {
  struct Case {
    uint32_t lzcs, lzcr;
  };
  const Case cases[] = {{0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x80000000, 1}, {0x7FFFFFFF, 1},
                        {0xFFFF0000, 16}, {0x00008000, 16}, {0xC0000000, 2}};
  for (const Case& c : cases) {
    gte_write_data(&cpu, 30, c.lzcs);
    EXPECT_EQ(gte_read_data(&cpu, 31), c.lzcr) << std::hex << c.lzcs;
    EXPECT_EQ(cpu.gte_data[31], c.lzcr);
  }
  gte_write_data(&cpu, 31, 5);                // LZCR is read-only
  EXPECT_EQ(gte_read_data(&cpu, 31), 2u);
}

TEST_F(GteRegs, FlagSurvivesDataWritesAndIsReturned) {
  gte_write_ctrl(&cpu, 31, 0x00400000);       // IR3 bit; summary not recomputed
  EXPECT_EQ(gte_write_data(&cpu, 9, 1), 0x00400000u);
  gte_write_ctrl(&cpu, 5, 1);
  EXPECT_EQ(cpu.gte_ctrl[31], 0x00400000u);
  // A FLAG word stored directly is kept whole by other interface writes.
  cpu.gte_ctrl[31] = 0xFFFFFFFF;
  EXPECT_EQ(gte_write_data(&cpu, 9, 2), 0xFFFFFFFFu);
  EXPECT_EQ(gte_read_ctrl(&cpu, 31), 0xFFFFFFFFu);
}

// Generated code stores most registers as plain words, so stored words may hold
// bits outside a register; an interface write rewrites them all in normal form
// and leaves every other register's value as its own bits gave it.
TEST_F(GteRegs, InterfaceWriteNormalisesRawWords) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    for (uint32_t n = 0; n < 32; ++n) {
      cpu.gte_data[n] = rng();
      cpu.gte_ctrl[n] = rng();
    }
    const CPUState raw = cpu;
    const uint32_t target = trial % 2 ? 9 : 26;
    if (trial % 2) {
      gte_write_data(&cpu, target, 0x1234);
    } else {
      gte_write_ctrl(&cpu, target, 0x1234);
    }
    expect_normal_form();
    // Unaffected registers keep their own bits.
    EXPECT_EQ(cpu.gte_data[0], raw.gte_data[0]);
    EXPECT_EQ(cpu.gte_data[1], raw.gte_data[1] & 0xFFFF);
    EXPECT_EQ(cpu.gte_data[8], static_cast<uint32_t>(static_cast<int16_t>(raw.gte_data[8])));
    EXPECT_EQ(cpu.gte_data[14], raw.gte_data[14]);
    EXPECT_EQ(cpu.gte_data[15], raw.gte_data[14]);  // SXYP follows SXY2, not its own word
    EXPECT_EQ(cpu.gte_data[30], raw.gte_data[30]);
    EXPECT_EQ(cpu.gte_ctrl[4], raw.gte_ctrl[4] & 0xFFFF);
    EXPECT_EQ(cpu.gte_ctrl[27], static_cast<uint32_t>(static_cast<int16_t>(raw.gte_ctrl[27])));
    EXPECT_EQ(cpu.gte_ctrl[31], raw.gte_ctrl[31]);  // FLAG unchanged, unmasked
    if (trial % 2) {
      EXPECT_EQ(cpu.gte_data[9], 0x1234u);
      // IRGB's stored word was not applied: IR1-IR3 come from words 9-11.
      EXPECT_EQ(cpu.gte_data[10], static_cast<uint32_t>(static_cast<int16_t>(raw.gte_data[10])));
    } else {
      EXPECT_EQ(cpu.gte_ctrl[26], 0x1234u);
    }
  }
}

TEST_F(GteRegs, TransfersTouchNothingOutsideTheRegisters) {
  std::memset(&cpu, 0x5A, sizeof(cpu));
  const CPUState before = cpu;
  gte_write_data(&cpu, 15, 1);
  gte_write_ctrl(&cpu, 31, 1);
  gte_read_data(&cpu, 31);
  EXPECT_EQ(0, std::memcmp(&cpu, &before, offsetof(CPUState, gte_data)));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const char*>(&cpu) + kCpuArchEnd,
                           reinterpret_cast<const char*>(&before) + kCpuArchEnd,
                           sizeof(CPUState) - kCpuArchEnd));
}

}  // namespace
