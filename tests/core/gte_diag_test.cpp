// GTE diagnostics: the projection, latch and INTPL rings, the per-frame
// counters, the exact JSON of each dump, and that no dump writes past its
// buffer whatever its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/gte.h"
#include "debug/debug_server.h"

namespace {

// Runs projection and INTPL commands through gte_execute on a zeroed CPUState, then compares the
// diagnostic dumps with expected text. The fixture makes rotation the identity and H equal to TRZ,
// so a vertex with z = 0 lands on screen at its own x and y plus the offset. The rings and
// counters live outside the fixture, so each test starts by resetting them, and s_frame_count,
// which the tests set by hand, decides the frame a record belongs to.
constexpr uint32_t kRtps = 0x180001, kRtpt = 0x280030, kIntpl = 0x980011;

// The mask keeps a negative x from filling the y half with sign bits: sxy(-3, 4) is 0x0004FFFD.
uint32_t sxy(int x, int y) { return (static_cast<uint32_t>(x) & 0xFFFF) | static_cast<uint32_t>(y) << 16; }

class GteDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&cpu, 0, sizeof(cpu));
    gte_diag_reset();
    gte_ws_reset();
    s_frame_count = 5;
    cpu.gpr[31] = 0x80012348;
    // 0x1000 is 1.0 with 12 fraction bits. Words 0, 2 and 4 hold RT11, RT22 and RT33 in their low
    // halves; the off-diagonal terms stay 0 from the memset.
    cpu.gte_ctrl[0] = 0x1000;   // identity rotation
    cpu.gte_ctrl[2] = 0x1000;
    cpu.gte_ctrl[4] = 0x1000;
    cpu.gte_ctrl[7] = 1000;     // TRZ; with H = 1000, q = 1.0
    cpu.gte_ctrl[26] = 1000;
  }
  // RTPS of V0 = (x, y, 0) with the screen offset in whole pixels.
  void rtps(int x, int y, int ofx = 0, int ofy = 0) {
    // Only V0 is set here; V1 and V2 keep what the test stored. The offsets are 16.16 fixed point,
    // and shifting them as unsigned keeps negative values well defined.
    cpu.gte_data[0] = sxy(x, y);
    cpu.gte_data[1] = 0;
    cpu.gte_ctrl[24] = static_cast<uint32_t>(ofx) << 16;
    cpu.gte_ctrl[25] = static_cast<uint32_t>(ofy) << 16;
    gte_execute(&cpu, kRtps);
  }
  // INTPL overwrites IR1-IR3 with its result, so the inputs are stored again on each call. With
  // IR0 = 0x1000 the result is the far colour, with 0 it is the input.
  void intpl(int ir0, int i1, int i2, int i3, int r, int g, int b) {
    cpu.gte_data[8] = static_cast<uint32_t>(ir0);
    cpu.gte_data[9] = static_cast<uint32_t>(i1);
    cpu.gte_data[10] = static_cast<uint32_t>(i2);
    cpu.gte_data[11] = static_cast<uint32_t>(i3);
    cpu.gte_ctrl[21] = static_cast<uint32_t>(r);
    cpu.gte_ctrl[22] = static_cast<uint32_t>(g);
    cpu.gte_ctrl[23] = static_cast<uint32_t>(b);
    gte_execute(&cpu, kIntpl);
  }
  // A frame of -1 selects records of every frame.
  static std::string rtp_dump(int count, int newest_first, int64_t frame) {
    std::vector<char> buf(1 << 16);
    gte_rtp_ring_dump_json(buf.data(), buf.size(), count, newest_first, frame);
    return buf.data();
  }
  static std::string fstat_dump() {
    char buf[4096];
    gte_fstat_dump_json(buf, sizeof(buf), 512);
    return buf;
  }

  CPUState cpu;
};

TEST_F(GteDiag, EmptyBeforeFirstUse) {
  char buf[1024];
  // The filler proves that the terminator comes from the dump and was not there already.
  std::memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(gte_rtp_ring_dump_json(buf, sizeof(buf), 10, 1, -1), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(gte_rtp_ring_total(), 0u);
  buf[0] = 'x';
  EXPECT_EQ(gte_latch_dump_json(buf, sizeof(buf), 10), 0);
  EXPECT_STREQ(buf, "");
  buf[0] = 'x';
  EXPECT_EQ(gte_intpl_ring_dump_json(buf, sizeof(buf), 10, 1, -1, 0), 0);
  EXPECT_STREQ(buf, "");
  buf[0] = 'x';
  EXPECT_EQ(gte_fstat_dump_json(buf, sizeof(buf), 10), 0);
  EXPECT_STREQ(buf, "");
  // Size 0 leaves no room even for a terminator, so a null buffer is acceptable.
  EXPECT_EQ(gte_rtp_ring_dump_json(nullptr, 0, 10, 1, -1), 0);
}

TEST_F(GteDiag, RecordFormatsAndKeyOrder) {
  // Presets SXY1, SXY2, SZ2 and SZ3 so that the records show the FIFOs moving: after one RTPS
  // these four values sit one place lower.
  cpu.gte_data[13] = sxy(-3, 4);
  cpu.gte_data[14] = sxy(5, -6);
  cpu.gte_data[18] = 7;
  cpu.gte_data[19] = 8;
  rtps(100, -50, 160, 120);
  rtps(100, -50, 0x400, 120);   // SX2 saturates: latched

  // The oldest record still shows the state after the first RTPS, although a second has run: 100 +
  // 160 = 260 and -50 + 120 = 70.
  EXPECT_EQ(rtp_dump(1, 0, -1),
            "{\"seq\":0,\"frame\":5,\"ra\":\"0x80012348\",\"cmd\":\"0x00180001\","
            "\"V0\":[100,-50,0],\"V1\":[0,0,0],\"V2\":[0,0,0],"
            "\"RT\":[4096,0,0,0,4096,0,0,0,4096],\"TR\":[0,0,1000],\"H\":1000,"
            "\"OFX\":10485760,\"OFY\":7864320,\"S0\":[-3,4],\"S1\":[5,-6],\"S2\":[260,70],"
            "\"SZ\":[7,8,1000],\"FLAG\":\"0x00000000\"}");

  char buf[4096];
  // Only the second RTPS latches: 100 + 1024 = 1124 is clamped to 1023, which sets FLAG bit 14 and
  // the summary bit 31.
  ASSERT_EQ(gte_latch_dump_json(buf, sizeof(buf), 10), 1);
  EXPECT_STREQ(buf,
               "{\"frame\":5,\"ra\":\"0x80012348\",\"cmd\":\"0x00180001\","
               "\"RT\":[4096,0,0,0,4096,0,0,0,4096],\"TR\":[0,0,1000],\"H\":1000,"
               "\"V0\":[100,-50,0],\"V1\":[0,0,0],\"V2\":[0,0,0],"
               "\"S0\":[5,-6],\"S1\":[260,70],\"S2\":[1023,70],\"SZ\":[8,1000,1000],"
               "\"FLAG\":\"0x80004000\"}");

  // IR0 = 0x800 is one half, so each result lies midway between input and far colour: 256 + (768 -
  // 256) / 2 = 512.
  intpl(0x800, 0x100, 0x200, 0x300, 0x300, 0x200, 0x100);
  ASSERT_EQ(gte_intpl_ring_dump_json(buf, sizeof(buf), 10, 1, -1, 0), 1);
  EXPECT_STREQ(buf,
               "{\"seq\":0,\"frame\":5,\"ra\":\"0x80012348\",\"ir0\":2048,"
               "\"in\":[256,512,768],\"fc\":[768,512,256],\"mac\":[512,512,512],"
               "\"out\":[512,512,512],\"flag\":\"0x00000000\"}");

  EXPECT_EQ(fstat_dump(),
            "{\"frame\":5,\"nproj\":2,\"nsat\":1,\"nflat\":0,\"nintpl\":1,\"nintpl_tiny\":0}");
  EXPECT_EQ(gte_rtp_ring_total(), 2u);
  EXPECT_EQ(gte_latch_total(), 1u);
  EXPECT_EQ(gte_intpl_ring_total(), 1u);
}

TEST_F(GteDiag, OrderFrameFilterAndSkip) {
  rtps(1, 0);
  s_frame_count = 0x100000006;      // records carry the low 32 bits
  rtps(2, 0);
  rtps(3, 0);
  // Index 1 is just past the opening brace, so a match there means the first record in the text.
  EXPECT_EQ(rtp_dump(10, 1, -1).find("\"seq\":2"), 1u);
  EXPECT_EQ(rtp_dump(10, 0, -1).find("\"seq\":0"), 1u);
  const std::string f6 = rtp_dump(10, 0, 6);
  EXPECT_EQ(f6.find("\"seq\":1,\"frame\":6"), 1u);
  EXPECT_NE(f6.find("\"seq\":2,\"frame\":6"), std::string::npos);
  EXPECT_EQ(f6.find("\"seq\":0"), std::string::npos);
  EXPECT_EQ(rtp_dump(10, 0, 7), "");
  // The frame filter applies before the count: two newer records of frame 6 are passed over and do
  // not use up the limit of one.
  EXPECT_EQ(rtp_dump(1, 1, 5).find("\"seq\":0,\"frame\":5"), 1u);

  // INTPL records have their own sequence, starting at 0 despite the three projections before
  // them.
  for (int i = 0; i < 3; ++i) intpl(0, i, 0, 0, 0, 0, 0);
  char buf[4096];
  // The last argument skips matching records in output order. Oldest first it drops seq 0 and
  // leaves 1 and 2; newest first, below, it drops seq 2.
  EXPECT_EQ(gte_intpl_ring_dump_json(buf, sizeof(buf), 10, 0, 6, 1), 2);
  EXPECT_EQ(std::string(buf).find("{\"seq\":1,"), 0u);
  EXPECT_EQ(gte_intpl_ring_dump_json(buf, sizeof(buf), 1, 1, -1, 1), 1);
  EXPECT_EQ(std::string(buf).find("{\"seq\":1,"), 0u);
  EXPECT_EQ(gte_intpl_ring_dump_json(buf, sizeof(buf), 10, 1, 5, 0), 0);
}

TEST_F(GteDiag, EdgeLatchesAndFlatTriangles) {
  struct Case {
    int ofx, ofy;
    bool sat;
  };
  // The latch fires on the edge values themselves, not just on saturation: 1023 is still inside
  // the -1024..1023 screen range, yet it counts, while 1022 does not.
  const Case cases[] = {{-1023, 0, true}, {1023, 0, true}, {0, -1023, true},
                        {1022, 0, false}, {0, -1022, false}, {-1022, 1022, false}};
  uint64_t latched = 0;
  for (const Case& c : cases) {
    rtps(0, 0, c.ofx, c.ofy);
    latched += c.sat;
    EXPECT_EQ(gte_latch_total(), latched) << c.ofx << "," << c.ofy;
  }
  // Index 11 is the length of the text {"frame":5, that comes first.
  EXPECT_EQ(fstat_dump().find("\"nproj\":6,\"nsat\":3,"), 11u);

  s_frame_count = 7;
  // The last case left offsets of -1022 and 1022, which would move the triangles below.
  cpu.gte_ctrl[24] = cpu.gte_ctrl[25] = 0;
  cpu.gte_data[0] = sxy(0, 0);         // three points on one line, two repeated
  cpu.gte_data[2] = sxy(10, 10);
  cpu.gte_data[4] = sxy(10, 10);
  gte_execute(&cpu, kRtpt);
  cpu.gte_data[4] = sxy(20, 10);       // a real triangle
  // Points (0,0), (10,10), (20,10) give a cross sum of 100 - 200 = -100, so this one is not flat.
  // nproj rises once per command, not per vertex.
  gte_execute(&cpu, kRtpt);
  EXPECT_EQ(fstat_dump().find("{\"frame\":7,\"nproj\":2,\"nsat\":0,\"nflat\":1,"), 0u);
}

TEST_F(GteDiag, FrameStatisticsKeepTheCurrentFrameAndBusyFrames) {
  rtps(0, 0);                          // all three points at the origin: flat
  s_frame_count = 6;
  // Frame 6 has no projection, so it is absent from the dump once frame 7 starts. Frame 7 is
  // listed without one because it is the current frame.
  intpl(0, 1, 1, 1, 1, 1, 1);          // frame 6: INTPL only
  s_frame_count = 7;
  intpl(0x1000, 0x100, 0, 0, 0, 0, 0);  // far colour 0 reached from a large input: tiny
  intpl(0x1000, 1, 0, 0, 0, 0, 0);      // everything small: not tiny
  EXPECT_EQ(fstat_dump(),
            "{\"frame\":7,\"nproj\":0,\"nsat\":0,\"nflat\":0,\"nintpl\":2,\"nintpl_tiny\":1},"
            "{\"frame\":5,\"nproj\":1,\"nsat\":0,\"nflat\":1,\"nintpl\":0,\"nintpl_tiny\":0}");
  char buf[512];
  EXPECT_EQ(gte_fstat_dump_json(buf, sizeof(buf), 1), 1);
}

TEST_F(GteDiag, RingKeepsTheNewest262144Projections) {
  // One more than the ring's 0x40000 slots, so seq 0 is overwritten while the total still counts
  // it.
  for (uint32_t i = 0; i < 0x40000 + 1; ++i) gte_execute(&cpu, kRtps);
  EXPECT_EQ(gte_rtp_ring_total(), 0x40001u);
  EXPECT_EQ(rtp_dump(1, 0, -1).find("{\"seq\":1,"), 0u);
  EXPECT_EQ(rtp_dump(1, 1, -1).find("{\"seq\":262144,"), 0u);
}

// Every dump stops before a record that would not fit, so a buffer of any size
// gets a terminated text and nothing past its end.
TEST_F(GteDiag, NoDumpWritesPastItsBuffer) {
  for (int i = 0; i < 4; ++i) {
    s_frame_count = 0xFFFFFFF0u + i;   // long numbers
    rtps(-30000, -30000, -1023, -1023);
    intpl(-0x8000, -0x8000, -0x8000, -0x8000, INT32_MIN, INT32_MIN, INT32_MIN);
  }
  constexpr size_t kGuard = 64;
  // Includes sizes just below, at and just above 64, 96, 400 and 700, where a wrong room check by
  // one byte would show.
  const size_t sizes[] = {0, 1, 2, 63, 64, 65, 95, 96, 97, 150, 399, 400, 401, 600, 699, 700, 701, 1399, 1400};
  for (size_t size : sizes) {
    for (int which = 0; which < 4; ++which) {
      std::vector<char> buf(size + kGuard, '\x7E');
      int n = 0;
      switch (which) {
        case 0: n = gte_rtp_ring_dump_json(buf.data(), size, 100, 1, -1); break;
        case 1: n = gte_latch_dump_json(buf.data(), size, 100); break;
        case 2: n = gte_intpl_ring_dump_json(buf.data(), size, 100, 0, -1, 0); break;
        case 3: n = gte_fstat_dump_json(buf.data(), size, 100); break;
      }
      EXPECT_TRUE(std::all_of(buf.begin() + size, buf.end(), [](char c) { return c == '\x7E'; }))
          << "dump " << which << " size " << size;
      // With size 0 the vector holds only guard bytes, so buf[0] must be untouched too.
      if (size == 0) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(buf[0], '\x7E');
        continue;
      }
      // The search is bounded by size, so a missing terminator gives len == size and stops the
      // test before len is used below.
      const size_t len = strnlen(buf.data(), size);
      ASSERT_LT(len, size) << "dump " << which << " size " << size;
      // Records contain no nested objects, so the number of opening braces equals the number of
      // records, and a partly written one would break the match.
      EXPECT_EQ(std::count(buf.begin(), buf.begin() + len, '{'), n) << "dump " << which << " size " << size;
    }
  }
  std::vector<char> buf(700);
  // A projection record needs 700 free bytes before it is started, however short its text: 699
  // yields none even though records are waiting.
  EXPECT_EQ(gte_rtp_ring_dump_json(buf.data(), 700, 100, 1, -1), 1);
  EXPECT_EQ(gte_rtp_ring_dump_json(buf.data(), 699, 100, 1, -1), 0);
  EXPECT_EQ(gte_rtp_ring_dump_json(buf.data(), 63, 100, 1, -1), 0);
}

}  // namespace
