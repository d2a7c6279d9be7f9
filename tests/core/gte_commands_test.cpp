// GTE commands: hand-computed vectors for each command and each departure
// from the published command set, and a sweep of every command word against
// the independent reference in gte_test_ref.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/cpu_state.h"
#include "core/gte.h"
#include "core/psx_cycles.h"
#include "tests/core/gte_test_ref.h"

namespace {

using gteref::Model;

// Command word bit 19. With it set, MAC1-3 take their sums shifted right by 12, so 4.12 products
// come back to the scale of the inputs; clear leaves them unshifted.
constexpr uint32_t kSf = 1u << 19;
// Command word bit 10. Set, it raises the lower clamp of IR1-3 from -0x8000 to 0.
constexpr uint32_t kLm = 1u << 10;
// FLAG bit 31, which the GTE derives from the error bits. The IR3, colour and IR0 bits (22, 20,
// 19, 12) do not raise it when they stand alone.
constexpr uint32_t kSummary = 0x80000000u;
uint32_t bit(int n) { return 1u << n; }

// Packs a screen point, X in the low half. X is masked so that a negative one does not spill into
// Y: sxy(-3, -3) is 0xFFFDFFFD.
uint32_t sxy(int sx, int sy) { return (static_cast<uint32_t>(sx) & 0xFFFF) | static_cast<uint32_t>(sy) << 16; }

// Tests write raw register words, issue a command word through gte_execute and read the results
// back sign-extended. Tables whose rows need a zeroed start call SetUp() again for each row.
class GteCommands : public ::testing::Test {
 protected:
  // The CPU state is zeroed here because the member has no initialiser. The tests that expect an
  // execution count of exactly 1 rely on the resets that follow.
  void SetUp() override {
    std::memset(&cpu, 0, sizeof(cpu));
    gte_ws_reset();
    gte_reset();
  }
  // Registers set as plain words, the way generated code stores them.
  void identity_rotation() {
    // 0x1000 is 1.0 in 4.12 fixed point. The nine elements are packed two to a word in row order,
    // low half first, which puts the diagonal in the low halves of words 0, 2 and 4.
    cpu.gte_ctrl[0] = 0x1000;            // RT11, RT12 = 0
    cpu.gte_ctrl[1] = 0;                 // RT13, RT21
    cpu.gte_ctrl[2] = 0x1000;            // RT22, RT23
    cpu.gte_ctrl[3] = 0;                 // RT31, RT32
    cpu.gte_ctrl[4] = 0x1000;            // RT33
  }
  // i is 0-2, and each vertex takes two data registers: X and Y packed, then Z alone in the low
  // half.
  void vertex(int i, int x, int y, int z) {
    cpu.gte_data[2 * i] = sxy(x, y);
    cpu.gte_data[2 * i + 1] = static_cast<uint32_t>(z) & 0xFFFF;
  }
  // Commands that write IR1-3 destroy these inputs, so a test that issues several in a row has to
  // load them again.
  void ir(int ir0, int ir1, int ir2, int ir3) {
    cpu.gte_data[8] = static_cast<uint32_t>(ir0);
    cpu.gte_data[9] = static_cast<uint32_t>(ir1);
    cpu.gte_data[10] = static_cast<uint32_t>(ir2);
    cpu.gte_data[11] = static_cast<uint32_t>(ir3);
  }
  int32_t mac(int k) const { return static_cast<int32_t>(cpu.gte_data[24 + k]); }
  int32_t irv(int k) const { return static_cast<int32_t>(cpu.gte_data[8 + k]); }
  // The FIFO runs from 0, the oldest point, to 2, the newest. The cast to int16_t restores the
  // sign of each half.
  int sx(int i) const { return static_cast<int16_t>(cpu.gte_data[12 + i] & 0xFFFF); }
  int sy(int i) const { return static_cast<int16_t>(cpu.gte_data[12 + i] >> 16); }
  uint32_t flag() const { return cpu.gte_ctrl[31]; }

  CPUState cpu;
};

// ---- Projection ---------------------------------------------------------------

TEST_F(GteCommands, RtpsProjectsThroughRotationTranslationAndDivide) {
  identity_rotation();
  cpu.gte_ctrl[7] = 1000;          // TRZ
  cpu.gte_ctrl[26] = 1000;         // H = SZ3: q = 1.0
  cpu.gte_ctrl[24] = 160 << 16;    // OFX
  cpu.gte_ctrl[25] = 120 << 16;    // OFY
  cpu.gte_ctrl[27] = 0xFFFF8000;   // DQA = -0x8000
  cpu.gte_ctrl[28] = 0x01400000;   // DQB
  vertex(0, 100, -50, 0);
  // Three different stale points make the FIFO shift visible: the push drops 0x11111111 and moves
  // the other two down one slot.
  cpu.gte_data[12] = 0x11111111;
  cpu.gte_data[13] = 0x22222222;
  cpu.gte_data[14] = 0x33333333;
  cpu.gte_data[19] = 7;            // SZ3 before

  gte_execute(&cpu, 0x180001);

  EXPECT_EQ(mac(1), 100);
  EXPECT_EQ(mac(2), -50);
  EXPECT_EQ(mac(3), 1000);
  EXPECT_EQ(irv(1), 100);
  EXPECT_EQ(irv(3), 1000);
  EXPECT_EQ(cpu.gte_data[18], 7u);   // SZ2 = old SZ3
  EXPECT_EQ(cpu.gte_data[19], 1000u);
  EXPECT_EQ(cpu.gte_data[12], 0x22222222u);
  EXPECT_EQ(cpu.gte_data[13], 0x33333333u);
  // With q = 0x10000 the offsets are added to the unscaled vertex: 160 + 100 = 260 and 120 - 50 =
  // 70.
  EXPECT_EQ(sx(2), 260);
  EXPECT_EQ(sy(2), 70);
  // Data register 15 reads as a copy of the newest point in register 14.
  EXPECT_EQ(cpu.gte_data[15], cpu.gte_data[14]);
  // MAC0 = q * DQA + DQB = 0x10000 * -0x8000 + 0x1400000; IR0 = that >> 12 clamped.
  EXPECT_EQ(mac(0), -0x80000000LL + 0x1400000);
  EXPECT_EQ(irv(0), 0);
  EXPECT_EQ(flag(), bit(12));        // IR0 saturated: not a summary bit
  EXPECT_EQ(gte_get_exec_count(), 1u);
}

TEST_F(GteCommands, RtpsDepthAndDivideSaturation) {
  struct Case {
    int trz;
    uint32_t sz3, flag;
    int ir3;
  };
  // Bit 18 marks SZ3 clamped to 0..0xFFFF, bit 22 IR3 clamped to its signed 16-bit range, bit 17 a
  // divide overflow. H is 100, so SZ3 = 0 fails the divide while 0xFFFF passes. A depth of exactly
  // 0 is in range, which is why the second row lacks bit 18.
  const Case cases[] = {
      {-5, 0, kSummary | bit(18) | bit(17), -5},                 // MAC3 < 0
      {0, 0, kSummary | bit(17), 0},                              // MAC3 = 0
      {-0x9000, 0, kSummary | bit(22) | bit(18) | bit(17), -0x8000},  // below IR range
      {0x10000, 0xFFFF, kSummary | bit(22) | bit(18), 0x7FFF},        // above both; divides
  };
  for (const Case& c : cases) {
    SetUp();
    identity_rotation();
    cpu.gte_ctrl[7] = static_cast<uint32_t>(c.trz);
    cpu.gte_ctrl[26] = 100;
    gte_execute(&cpu, 0x180001);
    EXPECT_EQ(cpu.gte_data[19], c.sz3) << c.trz;
    EXPECT_EQ(irv(3), c.ir3) << c.trz;
    EXPECT_EQ(flag(), c.flag) << c.trz;
  }
}

TEST_F(GteCommands, RtpsDivideRunsOnlyBelowTwiceSz3) {
  identity_rotation();
  cpu.gte_ctrl[7] = 500;               // SZ3 = 500
  vertex(0, 0x100, 0, 0);
  cpu.gte_ctrl[26] = 1000;             // H = 2 * SZ3: overflow
  gte_execute(&cpu, 0x180001);
  EXPECT_EQ(flag() & bit(17), bit(17));
  EXPECT_EQ(sx(2), (0x100 * 0x1FFFF) >> 16);

  cpu.gte_ctrl[26] = 999;              // H = 2 * SZ3 - 1: divides
  gte_execute(&cpu, 0x180001);
  // X cannot tell the two runs apart: 0x100 * 0x1FFFF >> 16 and 256 * 1.998 = 511.5 both end at
  // 0x1FF. Only the overflow bit shows which path was taken.
  EXPECT_EQ(flag() & bit(17), 0u);
  EXPECT_EQ(sx(2), 0x1FF);             // 0x100 * 1.998
}

TEST_F(GteCommands, RtpsIgnoresSfAndLm) {
  identity_rotation();
  cpu.gte_ctrl[5] = static_cast<uint32_t>(-300);
  cpu.gte_ctrl[7] = 0x234;
  cpu.gte_ctrl[26] = 0x155;
  cpu.gte_ctrl[27] = 0x100;
  vertex(0, -0x7123, 0x345, 0x1234);
  // The FIFOs shift on every run, so each word must start from this snapshot. Only the GTE arrays
  // are restored and compared, since other CPU state, such as the cycle at which the GTE is ready,
  // may differ.
  CPUState start = cpu;
  gte_execute(&cpu, 0x180001);
  const CPUState reference = cpu;
  // The baseline word has sf = 1 and lm = 0. These cover the other three combinations, and the
  // last also sets the bits that select operands in MVMVA.
  for (uint32_t word : {0x000001u, 0x080401u, 0x000401u, 0x1F8C01u}) {
    std::memcpy(cpu.gte_data, start.gte_data, sizeof(cpu.gte_data));
    std::memcpy(cpu.gte_ctrl, start.gte_ctrl, sizeof(cpu.gte_ctrl));
    gte_execute(&cpu, word);
    EXPECT_EQ(0, std::memcmp(cpu.gte_data, reference.gte_data, sizeof(cpu.gte_data))) << std::hex << word;
    EXPECT_EQ(0, std::memcmp(cpu.gte_ctrl, reference.gte_ctrl, sizeof(cpu.gte_ctrl))) << std::hex << word;
  }
  EXPECT_LT(irv(1), 0);  // the case where lm = 1 would have clamped
}

TEST_F(GteCommands, RtptPushesThreeTimesAndTakesDepthCueFromV2) {
  identity_rotation();
  cpu.gte_ctrl[26] = 200;
  cpu.gte_ctrl[27] = 0x1000;          // DQA
  vertex(0, 10, 20, 100);
  vertex(1, 30, 40, 200);
  vertex(2, 50, 60, 400);
  cpu.gte_data[19] = 9;
  gte_execute(&cpu, 0x280030);
  // The depth FIFO is four deep, so three pushes leave the old SZ3 in SZ0.
  EXPECT_EQ(cpu.gte_data[16], 9u);
  EXPECT_EQ(cpu.gte_data[17], 100u);
  EXPECT_EQ(cpu.gte_data[18], 200u);
  EXPECT_EQ(cpu.gte_data[19], 400u);
  // q for V2 is 200/400 = 0x8000: SX2 = 50 / 2.
  EXPECT_EQ(sx(2), 25);
  EXPECT_EQ(sy(2), 30);
  EXPECT_EQ(sx(0), 19);               // V0: q = 0x1FFFF (H = 2 * SZ3), 10 * 1.99998
  EXPECT_EQ(sx(1), 30);               // V1: q = 1.0
  // DQB is 0, so MAC0 is q * DQA alone. Taking q from V0 instead of V2 would give 0x1FFFF000 here.
  EXPECT_EQ(mac(0), 0x8000 * 0x1000);
  EXPECT_EQ(irv(0), 0x1000);          // MAC0 >> 12 = 0x8000, clamped
  // FLAG gathers over all three vertices: the overflow of the first survives the clean divides of
  // the other two.
  EXPECT_EQ(flag(), kSummary | bit(17) | bit(12));  // V0 overflowed the divide
}

TEST_F(GteCommands, ScreenCoordinateSaturationEdges) {
  struct Case {
    int32_t ofx, ofy;
    int sx, sy;
    uint32_t flag;
  };
  // The sum is shifted right by 16 before it is clamped to -0x400..0x3FF. 0x4000000 gives 0x400,
  // one too many, and 0x3FFFFFF gives 0x3FF, which fits. -0x4000000 gives exactly -0x400 without a
  // flag, while -0x4000001 rounds down to -0x401 and is flagged.
  const Case cases[] = {
      {0x4000000, 0, 0x3FF, 0, kSummary | bit(14)},
      {-0x4000000, 0, -0x400, 0, 0},
      {0x3FFFFFF, 0x4000000, 0x3FF, 0x3FF, kSummary | bit(13)},
      {0, -0x4000001, 0, -0x400, kSummary | bit(13)},
  };
  for (const Case& c : cases) {
    SetUp();
    identity_rotation();
    cpu.gte_ctrl[7] = 100;
    cpu.gte_ctrl[26] = 100;           // q = 1.0, IR1 = IR2 = 0
    cpu.gte_ctrl[24] = static_cast<uint32_t>(c.ofx);
    cpu.gte_ctrl[25] = static_cast<uint32_t>(c.ofy);
    cpu.gte_ctrl[28] = 0x800000;      // IR0 = 0x800 in range
    gte_execute(&cpu, 0x180001);
    EXPECT_EQ(sx(2), c.sx) << c.ofx;
    EXPECT_EQ(sy(2), c.sy) << c.ofy;
    EXPECT_EQ(flag(), c.flag) << c.ofx << " " << c.ofy;
    EXPECT_EQ(mac(0), 0x800000);      // the screen sums touch no MAC0
  }
}

TEST_F(GteCommands, DepthCueOverflowOfMac0) {
  struct Case {
    int16_t dqa;
    int32_t dqb;
    int32_t mac0;
    int ir0;
    uint32_t flag;
  };
  // q = 0x1FFFF (SZ3 = 0).
  const Case cases[] = {
      {0x7FFF, 0x7FFFFFFF, static_cast<int32_t>(0x7FFFFFFFu + 0x1FFFFu * 0x7FFFu), 0x1000,
       kSummary | bit(17) | bit(16) | bit(12)},
      {-0x8000, -0x7FFFFFFF - 1, static_cast<int32_t>(uint32_t(0x80000000u) - 0x1FFFFu * 0x8000u), 0,
       kSummary | bit(17) | bit(15) | bit(12)},
      {0, 0x00123456, 0x00123456, 0x123, kSummary | bit(17)},
  };
  // The zeroed registers leave H and SZ3 at 0. Since 0 is not below 2 * 0, the divide overflows,
  // hence bit 17 in every row.
  for (const Case& c : cases) {
    SetUp();
    // Stored here without sign extension, whereas the first RTPS test stores 0xFFFF8000. Both
    // forms of -0x8000 must act alike.
    cpu.gte_ctrl[27] = static_cast<uint16_t>(c.dqa);
    cpu.gte_ctrl[28] = static_cast<uint32_t>(c.dqb);
    gte_execute(&cpu, 0x180001);
    // MAC0 keeps the low 32 bits of an overflowing sum. In the first row 0x7FFFFFFF + 0xFFFF0001
    // leaves 0x7FFF0000, and in the second the low word is 0x80008000; bits 16 and 15 record the
    // direction.
    EXPECT_EQ(mac(0), c.mac0) << c.dqa;
    EXPECT_EQ(irv(0), c.ir0) << c.dqa;
    EXPECT_EQ(flag(), c.flag) << c.dqa;
  }
}

// Every SZ3 with H just below 2 * SZ3, at SZ3 / 3 and at the top reaches
// every entry of the division table. With DQA = 1 and DQB = 0, MAC0 is the
// quotient itself, which must equal the published reciprocal method.
TEST_F(GteCommands, DivisionMatchesPublishedTableForEverySz3) {
  using Vantrel::GTE::GTEState;
  // The counter must be wider than 16 bits, or the test against 0xFFFF would never end the loop.
  for (uint32_t sz3 = 1; sz3 <= 0xFFFF; ++sz3) {
    for (uint32_t h : {std::min<uint32_t>(2 * sz3 - 1, 0xFFFF), sz3 / 3, 0xFFFFu}) {
      // The state is filled in and the command function called directly, without the register file
      // or gte_execute. V0 is zero, so the depth is exactly TRZ.
      GTEState s{};
      s.RT33 = 0x1000;
      s.TRZ = static_cast<int32_t>(sz3);
      s.H = static_cast<uint16_t>(h);
      s.DQA = 1;
      Vantrel::GTE::gte_rtps(&s, 0x180001);

      Model m{};
      m.rt[2][2] = 0x1000;
      m.tr[2] = sz3;
      m.h = h;
      m.dqa = 1;
      gteref::run(m, 0x180001);
      // ASSERT rather than EXPECT stops at the first mismatch; the loops make 196605 comparisons
      // of each result.
      ASSERT_EQ(s.MAC0, m.mac[0]) << sz3 << " " << h;
      ASSERT_EQ(s.FLAG, m.flag) << sz3 << " " << h;
    }
  }
}

TEST_F(GteCommands, DivisionTableEdgesThroughQuotients) {
  // Published entries: 0 -> 0xFF, 253 -> 1, 254..256 -> 0. The seed index is
  // ((d & 0x7FFF) + 0x40) >> 7 with d = SZ3 normalised to bit 15.
  EXPECT_EQ(gteref::unr(0), 0xFF);
  EXPECT_EQ(gteref::unr(253), 1);
  EXPECT_EQ(gteref::unr(254), 0);
  EXPECT_EQ(gteref::unr(256), 0);
  // H = SZ3 at index 0 (d = 0x8000) gives exactly 1.0.
  identity_rotation();
  // 0x100 shifted left by 7 is 0x8000, so the seed index is (0 + 0x40) >> 7 = 0.
  cpu.gte_ctrl[7] = 0x100;
  cpu.gte_ctrl[26] = 0x100;
  vertex(0, 0x200, 0, 0);
  gte_execute(&cpu, 0x180001);
  EXPECT_EQ(sx(2), 0x200);
}

// ---- NCLIP and averages -----------------------------------------------------

TEST_F(GteCommands, NclipAreaAndOverflow) {
  struct Case {
    uint32_t s0, s1, s2;
    int32_t mac0;
    uint32_t flag;
  };
  // MAC0 is the cross product of the triangle's edges, so swapping two corners flips its sign. The
  // last two rows have edges of 0xFFFF, whose product 0xFFFE0001 does not fit in 31 bits: MAC0
  // keeps the low word, and bit 16 or 15 tells which limit was passed.
  const Case cases[] = {
      {sxy(0, 0), sxy(10, 0), sxy(0, 10), 100, 0},
      {sxy(0, 0), sxy(0, 10), sxy(10, 0), -100, 0},
      {sxy(1, 1), sxy(5, 5), sxy(-3, -3), 0, 0},      // collinear
      {sxy(-0x8000, -0x8000), sxy(0x7FFF, -0x8000), sxy(-0x8000, 0x7FFF),
       static_cast<int32_t>(0xFFFFu * 0xFFFFu), 0x80010000u},
      {sxy(-0x8000, -0x8000), sxy(-0x8000, 0x7FFF), sxy(0x7FFF, -0x8000),
       static_cast<int32_t>(0u - 0xFFFFu * 0xFFFFu), 0x80008000u},
  };
  for (const Case& c : cases) {
    cpu.gte_data[12] = c.s0;
    cpu.gte_data[13] = c.s1;
    cpu.gte_data[14] = c.s2;
    // A stale FLAG, to show that the command replaces it instead of adding to it.
    cpu.gte_ctrl[31] = 0x7FFFF000;
    gte_execute(&cpu, 0x1400006);
    EXPECT_EQ(mac(0), c.mac0);
    EXPECT_EQ(flag(), c.flag);
  }
}

TEST_F(GteCommands, AverageZ) {
  struct Case {
    uint32_t fn;
    uint16_t sz[4];
    int16_t zsf;
    int32_t mac0;
    uint32_t otz, flag;
  };
  // 0x2D sums SZ1-3 and ignores SZ0, so the 9 in the second row must not count; 0x2E sums all
  // four. MAC0 overflow is judged on the product before the shift, which is why 0x17FFB8 comes
  // with bit 16. OTZ is clamped to 0..0xFFFF afterwards and bit 18 marks that. The last row clamps
  // OTZ without any overflow.
  const Case cases[] = {
      {0x2D, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0x7FFF, 0x17FFB8, 0xFFFF, 0x80050000u},
      {0x2D, {9, 100, 200, 300}, 0x155, (600 * 0x155) >> 12, (600 * 0x155) >> 12, 0},
      {0x2E, {100, 100, 200, 300}, 0x100, 700 * 0x100 >> 12, 700 * 0x100 >> 12, 0},
      {0x2E, {100, 100, 200, 300}, -1, -1, 0, 0x80040000u},
      {0x2E, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, -0x8000, static_cast<int32_t>((-0x3FFFCLL * 0x8000) >> 12), 0,
       0x80048000u},
      {0x2D, {0, 0x8000, 0x8000, 0}, 0x2000, 0x20000, 0xFFFF, 0x80040000u},  // >> 12 above 0xFFFF
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) cpu.gte_data[16 + i] = c.sz[i];
    cpu.gte_ctrl[c.fn == 0x2D ? 29 : 30] = static_cast<uint16_t>(c.zsf);
    gte_execute(&cpu, c.fn == 0x2D ? 0x158002D : 0x168002E);
    EXPECT_EQ(mac(0), c.mac0) << c.zsf;
    EXPECT_EQ(cpu.gte_data[7], c.otz) << c.zsf;
    EXPECT_EQ(flag(), c.flag) << c.zsf;
  }
}

// ---- Matrix and vector arithmetic -------------------------------------------

TEST_F(GteCommands, MvmvaSelectsMatrixVectorAndTranslation) {
  identity_rotation();
  cpu.gte_ctrl[5] = 1;                 // TR = (1, 2, 3)
  cpu.gte_ctrl[6] = 2;
  cpu.gte_ctrl[7] = 3;
  cpu.gte_ctrl[21] = 0x10;             // FC = (0x10, 0x20, 0x30)
  cpu.gte_ctrl[22] = 0x20;
  cpu.gte_ctrl[23] = 0x30;
  cpu.gte_ctrl[8] = 0x2000;            // L11 = 2.0, the rest 0
  vertex(1, 0x100, -0x200, 0x300);
  ir(0, 7, 8, 9);

  // Bits 17-18 pick the matrix, 15-16 the vector (3 is IR) and 13-14 the translation (2 is FC, 3
  // is none).
  gte_execute(&cpu, 0x480012 | 1u << 15);      // RT * V1 + TR, sf
  EXPECT_EQ(mac(1), 0x101);
  EXPECT_EQ(mac(2), -0x1FE);
  EXPECT_EQ(mac(3), 0x303);

  // The previous command left its result in IR1-3, so the vector is loaded again. With L11 = 2.0
  // the product is 2 * 7 = 14.
  ir(0, 7, 8, 9);
  gte_execute(&cpu, 0x480012 | 1u << 17 | 3u << 15 | 2u << 13);  // L * IR + FC
  EXPECT_EQ(mac(1), 0x10 + 14);
  EXPECT_EQ(mac(2), 0x20);
  EXPECT_EQ(mac(3), 0x30);

  gte_execute(&cpu, 0x400012 | 3u << 17 | 2u << 13);  // zero matrix, sf = 0: FC << 12
  EXPECT_EQ(mac(1), 0x10000);
  EXPECT_EQ(irv(1), 0x7FFF);
  EXPECT_EQ(flag(), kSummary | bit(24) | bit(23) | bit(22));

  gte_execute(&cpu, 0x480012 | 3u << 17 | 3u << 13);  // nothing at all
  EXPECT_EQ(mac(1) | mac(2) | mac(3), 0);
  EXPECT_EQ(flag(), 0u);
}

TEST_F(GteCommands, MvmvaOverflowThresholdsAt2To35) {
  struct Case {
    int32_t trx;
    int16_t rt11;
    int16_t vx;
    uint32_t sf;
    uint32_t flag;
  };
  // The sum is TRX * 0x1000 + RT11 * VX. The sf = 0 rows expect no IR1 flag because IR1 is clamped
  // from the truncated MAC1: 2^35 - 1 leaves -1 in the low word, and 2^35 leaves 0. With sf = 1
  // only that clamp, bit 24, is raised.
  const Case cases[] = {
      {0x7FFFFF, 0x1000, 0, 0, 0},                                     // 2^35 - 4096
      {0x7FFFFF, 0xFFF, 1, 0, 0},                                      // 2^35 - 1
      {0x7FFFFF, 0x1000, 1, 0, kSummary | bit(30)},                    // 2^35
      {-0x800000, 0, 0, 0, 0},                                         // -2^35: no flag
      {-0x800000, -1, 1, 0, kSummary | bit(27)},                       // -2^35 - 1
      {0x7FFFFFFF, 0x7FFF, 0x7FFF, kSf, kSummary | bit(24)},           // sf = 1: never
      {-0x7FFFFFFF - 1, 0x7FFF, -0x8000, kSf, kSummary | bit(24)},
  };
  for (const Case& c : cases) {
    SetUp();
    cpu.gte_ctrl[0] = static_cast<uint16_t>(c.rt11);
    cpu.gte_ctrl[5] = static_cast<uint32_t>(c.trx);
    vertex(0, c.vx, 0, 0);
    gte_execute(&cpu, 0x000012 | c.sf);
    EXPECT_EQ(flag(), c.flag) << c.trx << " " << c.vx;
    if (!c.sf) {
      // The sum needs more than 32 bits, so it is formed in 64. The step through uint32_t keeps
      // the low word, as MAC1 does.
      const int64_t raw = int64_t{c.trx} * 0x1000 + int64_t{c.rt11} * c.vx;
      EXPECT_EQ(mac(1), static_cast<int32_t>(static_cast<uint32_t>(raw)));
    }
  }
}

TEST_F(GteCommands, OuterProductSquareAndGeneralPurpose) {
  cpu.gte_ctrl[0] = 0x1000;            // D1
  cpu.gte_ctrl[2] = 0x2000;            // D2 (RT22)
  cpu.gte_ctrl[4] = 0x3000;            // D3
  ir(0, 0x100, 0x200, -0x100);
  gte_execute(&cpu, 0x178000C);        // OP, sf = 1, lm = 0
  // The diagonal serves as the vector D. MAC1 = D2 * IR3 - D3 * IR2 = -0x200000 - 0x600000 =
  // -0x800000, and >> 12 gives -0x800. In MAC3 the two products are equal and cancel.
  EXPECT_EQ(mac(1), -0x800);
  EXPECT_EQ(mac(2), 0x400);
  EXPECT_EQ(mac(3), 0);
  EXPECT_EQ(irv(1), -0x800);
  EXPECT_EQ(flag(), 0u);

  ir(0, 0x100, 0x200, -0x100);
  gte_execute(&cpu, 0x178000C | kLm);  // lm = 1 clamps the negative
  EXPECT_EQ(irv(1), 0);
  EXPECT_EQ(flag(), kSummary | bit(24));

  ir(0, 0x100, 0x200, -0x100);
  gte_execute(&cpu, 0x170000C);        // sf = 0
  EXPECT_EQ(mac(1), -0x800 << 12);
  EXPECT_EQ(irv(1), -0x8000);

  ir(0, 0x1000, -0x800, 0x7FFF);
  gte_execute(&cpu, 0xA80428);         // SQR sf = 1, lm = 1
  // The square of 0x7FFF is 0x3FFF0001, so MAC3 is 0x3FFF0 and only IR3 has to clamp.
  EXPECT_EQ(mac(1), 0x1000);
  EXPECT_EQ(mac(2), 0x400);
  EXPECT_EQ(mac(3), 0x3FFF0);
  EXPECT_EQ(irv(3), 0x7FFF);
  EXPECT_EQ(flag(), bit(22));          // IR3 saturation raises no summary
  ir(0, 0x10, -0x20, 0x200);
  gte_execute(&cpu, 0xA00428);         // SQR sf = 0
  EXPECT_EQ(mac(1), 0x100);
  EXPECT_EQ(mac(2), 0x400);
  EXPECT_EQ(mac(3), 0x40000);
  EXPECT_EQ(flag(), bit(22));

  cpu.gte_data[6] = 0xAB000000;        // CODE
  cpu.gte_data[22] = 0x00112233;
  ir(0x800, 0x1000, 0x2000, -0x1000);
  gte_execute(&cpu, 0x198003D);        // GPF sf = 1
  EXPECT_EQ(mac(1), 0x800);
  EXPECT_EQ(mac(2), 0x1000);
  EXPECT_EQ(mac(3), -0x800);
  EXPECT_EQ(cpu.gte_data[21], 0x00112233u);
  // Each colour byte is MAC >> 4 clamped to 0..0xFF: 0x800 gives 0x80, 0x1000 gives 0x100 and
  // clamps to 0xFF, and -0x800 clamps to 0. CODE is copied from RGBC, and the previous colour
  // moves down one slot.
  EXPECT_EQ(cpu.gte_data[22], 0xAB00FF80u);
  EXPECT_EQ(flag(), bit(20) | bit(19));  // colour bits raise no summary

  ir(0x800, 0x200, 0x400, 0x100);
  cpu.gte_data[25] = 0x100;
  cpu.gte_data[26] = static_cast<uint32_t>(-0x100);
  cpu.gte_data[27] = 0;
  gte_execute(&cpu, 0x1A8003E);        // GPL sf = 1: MAC + IR0 * IR
  // 0x100 + (0x800 * 0x200 >> 12) = 0x200. The old MAC values are an input here, so they are
  // loaded before the command.
  EXPECT_EQ(mac(1), 0x200);
  EXPECT_EQ(mac(2), 0x100);
  EXPECT_EQ(mac(3), 0x80);
  EXPECT_EQ(cpu.gte_data[22], 0xAB081020u);
  ir(2, 3, 4, 5);
  cpu.gte_data[25] = 10;
  gte_execute(&cpu, 0x1A0003E);        // GPL sf = 0: MAC + IR0 * IR unshifted
  EXPECT_EQ(mac(1), 16);
}

// ---- Colour commands ---------------------------------------------------------

TEST_F(GteCommands, DepthCueOfRgbcAndColourFifo) {
  cpu.gte_data[6] = 0x55203040;        // RGBC: R 0x40, G 0x30, B 0x20, CODE 0x55
  cpu.gte_ctrl[21] = 0xFF0;            // FC
  cpu.gte_ctrl[22] = 0x100;
  cpu.gte_ctrl[23] = 0;
  ir(0, 0, 0, 0);
  gte_execute(&cpu, 0x780010);         // DPCS, IR0 = 0: the colour itself
  EXPECT_EQ(cpu.gte_data[22], 0x55203040u);
  ir(0x1000, 0, 0, 0);
  gte_execute(&cpu, 0x780010);         // IR0 = 1.0: the far colour
  // The far colour goes through the same >> 4: 0xFF0 becomes 0xFF and 0x100 becomes 0x10.
  EXPECT_EQ(cpu.gte_data[22], 0x550010FFu);
  EXPECT_EQ(cpu.gte_data[21], 0x55203040u);

  // DPCT walks the FIFO as it stood, CODE from RGBC each time.
  cpu.gte_data[20] = 0x01030201;
  cpu.gte_data[21] = 0x02060504;
  cpu.gte_data[22] = 0x03090807;
  ir(0, 0, 0, 0);
  gte_execute(&cpu, 0x78002A);
  // With IR0 = 0 the colours pass through unchanged, so what shows is the order in the FIFO and
  // the old top bytes 01, 02, 03 giving way to 0x55.
  EXPECT_EQ(cpu.gte_data[20], 0x55030201u);
  EXPECT_EQ(cpu.gte_data[21], 0x55060504u);
  EXPECT_EQ(cpu.gte_data[22], 0x55090807u);

  // INTPL moves IR towards FC by IR0.
  cpu.gte_ctrl[21] = 0x300;
  cpu.gte_ctrl[22] = 0x200;
  cpu.gte_ctrl[23] = 0x100;
  ir(0x800, 0x100, 0x200, 0x300);
  gte_execute(&cpu, 0x980011);
  // IR0 = 0x800 is one half, so each component lands midway between IR and FC: 0x100 and 0x300
  // meet at 0x200, as do 0x300 and 0x100.
  EXPECT_EQ(mac(1), 0x200);
  EXPECT_EQ(mac(2), 0x200);
  EXPECT_EQ(mac(3), 0x200);
  EXPECT_EQ(cpu.gte_data[22], 0x55202020u);
}

TEST_F(GteCommands, DpclDropsTheLowBitsOfTheProduct) {
  cpu.gte_data[6] = 0x000000FF;        // R = 0xFF
  ir(0, 0x7FFF, 0, -0x100);
  gte_execute(&cpu, 0x000029);         // sf = 0, lm = 0, FC = 0
  // (0xFF * 0x7FFF) >> 8 = 0x7F7F, then << 12; published: 0xFF * 0x7FFF << 4.
  EXPECT_EQ(mac(1), 0x7F7F000);
  EXPECT_EQ(mac(3), 0);                // B = 0
  ir(0, 0x100, 0, -0x100);
  cpu.gte_data[6] = 0x00FF00FF;
  gte_execute(&cpu, 0x080429);         // lm = 1: a negative product is 0 and flagged
  EXPECT_EQ(mac(1), 0xFF);
  EXPECT_EQ(mac(3), 0);
  EXPECT_EQ(flag() & bit(22), bit(22));
}

TEST_F(GteCommands, CdpAppliesDepthCueBeforeTheColourProduct) {
  cpu.gte_ctrl[13] = 0x800;            // BK = 0.5 each, light colour matrix 0
  cpu.gte_ctrl[14] = 0x800;
  cpu.gte_ctrl[15] = 0x800;
  cpu.gte_ctrl[21] = 0x1000;           // FC
  cpu.gte_ctrl[22] = 0;
  cpu.gte_ctrl[23] = 0x800;
  cpu.gte_data[6] = 0x55204080;        // R 0x80, G 0x40, B 0x20
  ir(0x800, 0, 0, 0);
  gte_execute(&cpu, 0x1280414);        // CDP sf = 1, lm = 1
  // LC: IR = 0x800; DQ: 0x800 + 0.5 * (FC - 0x800) = 0xC00, 0x400, 0x800;
  // CO: C * IR >> 8.
  EXPECT_EQ(mac(1), 0x600);
  EXPECT_EQ(mac(2), 0x100);
  EXPECT_EQ(mac(3), 0x100);
  EXPECT_EQ(cpu.gte_data[22], 0x55101060u);
  EXPECT_EQ(flag(), 0u);

  // The light colour matrix is zero, so the IR values left by CDP have no effect and need no
  // reload. The colour product now works on the plain background of 0x800.
  gte_execute(&cpu, 0x138041C);        // CC: LC then CO, no depth cue
  EXPECT_EQ(mac(1), 0x400);
  EXPECT_EQ(mac(2), 0x200);
  EXPECT_EQ(mac(3), 0x100);
}

TEST_F(GteCommands, LightingFixesTheInnerShiftWhateverSf) {
  cpu.gte_ctrl[8] = 0x1000;            // L11 = 1.0
  cpu.gte_ctrl[16] = 0x1000;           // LR1 = 1.0
  cpu.gte_data[6] = 0x00000080;
  vertex(0, 0x400, 0, 0);
  gte_execute(&cpu, 0x00041E);         // NCS with sf = 0
  EXPECT_EQ(mac(1), 0x400);
  EXPECT_EQ(cpu.gte_data[22], 0x40u);
  gte_execute(&cpu, 0x00041B);         // NCCS with sf = 0: CO still >> 8
  // 0x80 * 0x400 >> 8 = 0x200. Were the product left unshifted because sf is 0, MAC1 would be far
  // larger.
  EXPECT_EQ(mac(1), 0x200);
  EXPECT_EQ(cpu.gte_data[22], 0x20u);
}

// ---- Every command word against the reference ---------------------------------

Model random_model(std::mt19937& rng, bool wide) {
  auto i16 = [&] { return static_cast<int64_t>(static_cast<int16_t>(rng())); };
  // Yields -r..r. The subtraction may wrap as unsigned, and the cast to int32_t brings the
  // negative values back.
  auto small = [&](int r) { return static_cast<int64_t>(static_cast<int32_t>(rng() % (2 * r + 1)) - r); };
  auto i32 = [&] { return static_cast<int64_t>(static_cast<int32_t>(rng())); };
  // Wide values use the full range and reach the overflow and clamp paths; the others stay within
  // 1.0 in 4.12.
  auto val16 = [&] { return wide ? i16() : small(0x1000); };
  auto val32 = [&] { return wide ? i32() : small(0x2000); };
  Model m{};
  for (auto& row : m.v)
    for (auto& x : row) x = val16();
  for (auto* mat : {&m.rt, &m.lm, &m.lc})
    for (auto& row : *mat)
      for (auto& x : row) x = val16();
  for (int k = 0; k < 3; ++k) {
    m.tr[k] = val32();
    m.bk[k] = val32();
    m.fc[k] = val32();
    m.sx[k] = wide ? i16() : small(0x400);
    m.sy[k] = wide ? i16() : small(0x400);
    m.rgb[k] = rng();
  }
  m.ofx = i32();
  m.ofy = i32();
  m.h = rng() & 0xFFFF;
  m.dqa = i16();
  m.dqb = i32();
  m.zsf3 = i16();
  m.zsf4 = i16();
  for (auto& x : m.ir) x = val16();
  for (auto& x : m.mac) x = val32();
  for (auto& x : m.sz) x = rng() & 0xFFFF;
  m.rgbc = rng();
  m.otz = rng() & 0xFFFF;
  // Stale error bits without the summary bit. The core and the reference must both discard them.
  m.flag = rng() & 0x7FFFF000u;
  if (!wide) m.tr[2] = 0x100 + (rng() & 0x3FFF);  // keep depths positive
  return m;
}

TEST_F(GteCommands, EveryCommandWordMatchesTheReference) {
  std::vector<uint32_t> words = {
      // The words that occur in generated code.
      0x180001, 0x280030, 0x158002D, 0x168002E, 0x400012, 0x41E012, 0x480012, 0x486012,
      0x49E012, 0x4A6412, 0x4DA412, 0x1400006};
  for (uint32_t fn : {0x01u, 0x06u, 0x0Cu, 0x10u, 0x11u, 0x13u, 0x14u, 0x16u, 0x1Bu, 0x1Cu, 0x1Eu,
                      0x20u, 0x28u, 0x29u, 0x2Au, 0x2Du, 0x2Eu, 0x30u, 0x3Du, 0x3Eu, 0x3Fu}) {
    for (uint32_t flags : {0u, kSf, kLm, kSf | kLm}) words.push_back(fn | flags);
  }
  // Runs through all 64 settings of the six-bit field at bits 13-18, which holds the three MVMVA
  // selectors.
  for (uint32_t field = 0; field < 64; ++field) {
    words.push_back(0x12 | field << 13);
    words.push_back(0x12 | field << 13 | kSf | kLm);
  }

  // With a fixed seed a failing word and trial come up again on the next run. All trials share one
  // generator, so an extra draw or word changes the inputs of those after it.
  std::mt19937 rng(20240611);
  for (uint32_t word : words) {
    for (int trial = 0; trial < 60; ++trial) {
      // Two trials in three use small values and the third uses wide ones.
      Model m = random_model(rng, trial % 3 == 2);
      CPUState expected;
      std::memset(&expected, 0, sizeof(expected));
      // The reference's state is laid out as registers and copied to the core, so both start from
      // the same inputs. After its run the reference overwrites this copy with its results.
      gteref::store(m, &expected);
      std::memcpy(cpu.gte_data, expected.gte_data, sizeof(cpu.gte_data));
      std::memcpy(cpu.gte_ctrl, expected.gte_ctrl, sizeof(cpu.gte_ctrl));

      ASSERT_TRUE(gteref::run(m, word));
      gteref::store(m, &expected);
      gte_execute(&cpu, word);
      // All 64 registers are compared, not just the command's outputs, so a stray write to an
      // unrelated register fails as well.
      for (int n = 0; n < 32; ++n) {
        ASSERT_EQ(cpu.gte_data[n], expected.gte_data[n]) << "data " << n << " word 0x" << std::hex << word << " trial " << std::dec << trial;
        ASSERT_EQ(cpu.gte_ctrl[n], expected.gte_ctrl[n]) << "ctrl " << n << " word 0x" << std::hex << word << " trial " << std::dec << trial;
      }
    }
  }
}

// ---- Execution -----------------------------------------------------------------

TEST_F(GteCommands, ExecuteNormalisesWordsAndChargesLatency) {
  cpu.gte_data[1] = 0xABCD8000;        // VZ0 stored raw by generated code
  cpu.gte_data[9] = 0x00018000;        // IR1 raw
  cpu.gte_ctrl[31] = 0xFFFFFFFF;       // stale FLAG
  cpu.gte_ctrl[4] = 0x12345678;        // RT33 raw
  cpu.gpr[31] = 0x80012348;
  gte_execute(&cpu, 0xA80428);         // SQR
  EXPECT_EQ(cpu.gte_data[1], 0x8000u);
  EXPECT_EQ(cpu.gte_ctrl[4], 0x5678u);
  // Only the low half of the raw IR1 counts, as -0x8000. Squaring the whole word 0x18000 would
  // give 0x240000 instead of 0x40000.
  EXPECT_EQ(mac(1), (0x8000 * 0x8000) >> 12);
  EXPECT_EQ(flag(), kSummary | bit(24));
  // The ready time is an absolute cycle: the current count plus the latency of this command word.
  EXPECT_EQ(cpu.gte_ready_cycle, psx_get_cycle_count() + psx_gte_cmd_latency(0xA80428));
  EXPECT_EQ(gte_get_exec_count(), 1u);
}

using GteCommandsDeathTest = GteCommands;

TEST_F(GteCommandsDeathTest, UndefinedCommandEndsTheProcessWithStatus1) {
  // The command number is the low six bits: 0, 2, 0x3C and 0x27 here. The last word shows that set
  // upper bits do not make an undefined number acceptable.
  for (uint32_t word : {0x000000u, 0x180002u, 0x00003Cu, 0x1FFFFE7u}) {
    // Each word runs in a child process of the death test, so the exit leaves the parent free to
    // try the next one.
    EXPECT_EXIT(gte_execute(&cpu, word), ::testing::ExitedWithCode(1), "undefined GTE command")
        << std::hex << word;
  }
}

}  // namespace
