// Widescreen adjustment of projected X: narrowing by the display aspect, dome
// call sites, dome expansion, the far-depth statistics and the probe.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "core/cpu_state.h"
#include "core/gte.h"

namespace {

constexpr uint32_t kRtps = 0x180001;
constexpr int kFar = 1000;   // H = SZ3 = 1000 or 500 projects with q = 1.0 exactly
constexpr int kNear = 500;

class GteWidescreen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&cpu, 0, sizeof(cpu));
    gte_ws_reset();
    cpu.gte_ctrl[0] = 0x1000;  // identity rotation
    cpu.gte_ctrl[2] = 0x1000;
    cpu.gte_ctrl[4] = 0x1000;
  }
  // SX of V0 = (x, 0, 0) projected at depth z with H = z (q = 1.0), called from ra.
  int project(int x, int z, uint32_t ra = 0x80010008, int32_t ofx = 0, int h = 0) {
    cpu.gpr[31] = ra;
    cpu.gte_data[0] = static_cast<uint32_t>(x) & 0xFFFF;
    cpu.gte_ctrl[7] = static_cast<uint32_t>(z);
    cpu.gte_ctrl[24] = static_cast<uint32_t>(ofx);
    cpu.gte_ctrl[26] = static_cast<uint32_t>(h ? h : z);
    gte_execute(&cpu, kRtps);
    return static_cast<int16_t>(cpu.gte_data[14] & 0xFFFF);
  }
  struct Stats {
    int32_t min, max, n, far;
  };
  static Stats stats() {
    Stats s{};
    gte_ws_get_sz_stats(&s.min, &s.max, &s.n, &s.far);
    return s;
  }

  CPUState cpu;
};

TEST_F(GteWidescreen, DisplayAspectSetsTheNarrowingRatio) {
  struct Case {
    int32_t num, den;
    int sx;  // of X = -1000 at q = 1.0
  };
  const Case cases[] = {
      {16, 9, -750},   // 3/4
      {21, 9, -572},   // 4/7: -571.43 truncated, then >> 16 floors the fraction
      {4, 3, -1000},   // 1/1
      {0, 9, -1000},
      {16, -1, -1000},
      {0x7FFFFFFF, 1, -1000},  // a ratio too large to hold: left unnarrowed
  };
  for (const Case& c : cases) {
    gte_set_display_aspect(c.num, c.den);
    EXPECT_EQ(project(-1000, kNear), c.sx) << c.num << ":" << c.den;
  }
}

TEST_F(GteWidescreen, NarrowedXTruncatesTowardsZero) {
  // H = 1 over SZ3 = 0xFFFF gives q = 1, so X = IR1 = -7; with OFX = 5 the
  // screen X shows whether -7 * 3/4 became -5 (SX 0) or -6 (SX -1).
  EXPECT_EQ(project(-7, 0xFFFF, 0x80010008, 5, 1), -1);  // unnarrowed: -2 >> 16
  gte_set_display_aspect(16, 9);
  EXPECT_EQ(project(-7, 0xFFFF, 0x80010008, 5, 1), 0);
}

TEST_F(GteWidescreen, DomeCallSitesAreNotNarrowed) {
  gte_set_display_aspect(16, 9);
  const uint32_t site = 0x8001A230;
  gte_ws_configure_dome_sites(&site, 1);
  EXPECT_EQ(project(400, kNear, 0x8001A238), 400);  // called from the listed site
  EXPECT_EQ(project(400, kNear, 0xA001A238), 400);  // same physical site, other segment
  EXPECT_EQ(project(400, kNear, 0x8001A230), 300);  // a different call
  EXPECT_EQ(cpu.gte_data[14] >> 16, 0u);            // SY untouched

  uint32_t sites[40];
  for (uint32_t i = 0; i < 40; ++i) sites[i] = 0x80020000 + 0x10 * i;
  gte_ws_configure_dome_sites(sites, 40);
  EXPECT_EQ(project(400, kNear, sites[31] + 8), 400);
  EXPECT_EQ(project(400, kNear, sites[32] + 8), 300);  // beyond the 32 kept
  gte_ws_configure_dome_sites(sites, 0);
  EXPECT_EQ(project(400, kNear, sites[0] + 8), 300);
}

TEST_F(GteWidescreen, DomeExpansionWidensFarGeometry) {
  gte_ws_set_dome_expand(1, 16, 9);                  // 48 / 36
  EXPECT_EQ(project(300, kFar), 400);
  EXPECT_EQ(project(300, kNear), 300);
  EXPECT_EQ(stats().n, 2);

  gte_set_display_aspect(16, 9);
  const uint32_t site = 0x80030000;
  gte_ws_configure_dome_sites(&site, 1);
  EXPECT_EQ(project(300, kFar, site + 8), 400);      // the dome is widened, not narrowed
  EXPECT_EQ(project(300, kFar), 225);                // other geometry is narrowed only

  for (auto [num, den] : {std::pair{4, 3}, std::pair{16, 0}}) {
    gte_ws_set_dome_expand(1, num, den);
    EXPECT_EQ(project(300, kFar, site + 8), 300) << num << ":" << den;
  }
  gte_ws_set_dome_expand(0, 16, 9);
  EXPECT_EQ(project(300, kFar, site + 8), 300);
}

TEST_F(GteWidescreen, SuppressKeepsFarVerticesAndCountsThem) {
  EXPECT_EQ(gte_ws_set_suppress(5), 1);
  gte_set_display_aspect(16, 9);
  gte_ws_set_far_threshold(800);
  EXPECT_EQ(gte_ws_get_far_threshold(), 800);
  EXPECT_EQ(project(400, kFar), 400);
  EXPECT_EQ(project(400, kNear), 300);
  Stats s = stats();
  EXPECT_EQ(s.min, kNear);
  EXPECT_EQ(s.max, kFar);
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(s.far, 1);

  // A far vertex passing both the suppress step and dome expansion counts twice.
  gte_ws_set_dome_expand(1, 16, 9);
  EXPECT_EQ(project(300, kFar), 400);
  s = stats();
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(s.far, 2);

  s = stats();  // a read resets
  EXPECT_EQ(s.min, 0);
  EXPECT_EQ(s.max, 0);
  EXPECT_EQ(s.n, 0);
  EXPECT_EQ(s.far, 0);
  gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(gte_ws_set_suppress(0), 0);
}

TEST_F(GteWidescreen, ProbeRecordsFarCallSites) {
  gte_dome_probe(1, 900);
  project(10, kFar, 0x80040008);
  project(10, kFar, 0x80040008);
  project(10, kNear, 0x80040010);                    // below the threshold
  project(10, kFar + 1, 0x80040018);
  uint32_t sites[64], hits[64];
  int32_t maxes[64];
  ASSERT_EQ(gte_dome_probe_dump(sites, hits, maxes, 64), 2);
  EXPECT_EQ(sites[0], 0x80040008u);                  // the return address itself
  EXPECT_EQ(hits[0], 2u);
  EXPECT_EQ(maxes[0], kFar);
  EXPECT_EQ(sites[1], 0x80040018u);
  EXPECT_EQ(maxes[1], kFar + 1);
  EXPECT_EQ(gte_dome_probe_dump(sites, hits, maxes, 1), 1);
  EXPECT_EQ(gte_dome_probe_dump(sites, hits, maxes, 0), 0);

  for (uint32_t i = 2; i < 49; ++i) project(10, kFar, 0x80050000 + 8 * i);  // 47 more sites
  EXPECT_EQ(gte_dome_probe_dump(sites, hits, maxes, 64), 48);
  EXPECT_EQ(sites[47], 0x80050000u + 8 * 47);        // the 49th site found no entry

  gte_dome_probe(0, 0);                              // off: the table stays
  project(10, kFar, 0x80040008);
  EXPECT_EQ(gte_dome_probe_dump(sites, hits, maxes, 64), 48);
  EXPECT_EQ(hits[0], 2u);
  gte_dome_probe(1, 0);                              // on again: cleared, threshold kept
  EXPECT_EQ(gte_dome_probe_dump(sites, hits, maxes, 64), 0);
  project(10, kNear, 0x80040008);
  EXPECT_EQ(gte_dome_probe_dump(sites, hits, maxes, 64), 0);
}

}  // namespace
