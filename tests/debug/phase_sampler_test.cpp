// The phase sampler's per-second ring, totals and hot-address table.
#include "debug/phase_sampler.h"

#include <gtest/gtest.h>

namespace {

class PhaseSampler : public ::testing::Test {
 protected:
  void SetUp() override { phase_sampler_reset(); }
  void TearDown() override { phase_sampler_reset(); }
};

TEST_F(PhaseSampler, CountsPhasesPerSecond) {
  // Second 5: one of each phase, phase 0 and an exception.
  for (int phase : {0, 1, 2, 3, 4, 9}) phase_sampler_sample(5000 + phase, phase, phase == 3 ? 1 : 0, 0);
  const PhaseSecond s = phase_sampler_second(5);
  EXPECT_EQ(s.second, 5u);
  EXPECT_EQ(s.total, 6u);
  EXPECT_EQ(s.interp, 1u);
  EXPECT_EQ(s.native, 1u);
  EXPECT_EQ(s.statics, 1u);
  EXPECT_EQ(s.gpu, 1u);
  EXPECT_EQ(s.exc, 1u);
  EXPECT_EQ(phase_sampler_samples_all(), 6u);
  EXPECT_EQ(phase_sampler_interp_all(), 1u);
  EXPECT_EQ(phase_sampler_native_total(), 1u);
  // No address in progress: the hot table stays empty.
  for (uint32_t i = 0; i < kPhaseHotSize; ++i) ASSERT_EQ(phase_sampler_hot_addr(i), 0u);
  EXPECT_EQ(phase_sampler_hot_drops(), 0u);
}

TEST_F(PhaseSampler, SlotStartsOverSixtyFourSecondsLater) {
  phase_sampler_sample(5000, 1, 0, 0);
  phase_sampler_sample(5999, 1, 0, 0);
  phase_sampler_sample(6000, 3, 0, 0);
  EXPECT_EQ(phase_sampler_second(6).total, 1u);
  phase_sampler_sample(69000, 3, 0, 0);  // second 69 shares slot 5
  const PhaseSecond s = phase_sampler_second(5);
  EXPECT_EQ(s.second, 69u);
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.interp, 0u);
  EXPECT_EQ(s.statics, 1u);
  EXPECT_EQ(phase_sampler_second(6).second, 6u) << "a second without samples keeps the old one";
  EXPECT_EQ(phase_sampler_interp_all(), 2u);
}

TEST_F(PhaseSampler, HotAddressesProbeSixteenSlots) {
  for (int i = 0; i < 3; ++i) phase_sampler_sample(1000, 2, 0, 0x80010000);
  // Addresses whose hashes all start at one slot: (a >> 2) differs by
  // multiples of 4096 * inverse, found by search below.
  const uint32_t h0 = (0x80010000u >> 2) * 0x9E3779B1u & (kPhaseHotSize - 1);
  uint32_t found = 0;
  for (uint32_t a = 0x80020000u; found < 16; a += 4) {
    if ((((a >> 2) * 0x9E3779B1u) & (kPhaseHotSize - 1)) == h0) {
      phase_sampler_sample(1000, 2, 0, a);
      ++found;
    }
  }
  EXPECT_EQ(phase_sampler_hot_addr(h0), 0x80010000u);
  EXPECT_EQ(phase_sampler_hot_count(h0), 3u);
  EXPECT_EQ(phase_sampler_hot_drops(), 1u) << "the 16th colliding address found no slot";
  EXPECT_EQ(phase_sampler_native_total(), 19u);
}

}  // namespace
