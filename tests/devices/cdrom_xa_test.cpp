// XA audio: sectors made here, decoded values worked out by hand from the
// 4-bit ADPCM rule s = (n << shift) + ((s1 K0 + s2 K1 + 32) >> 6).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "devices/audio_trace.h"
#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "devices/spu.h"

using namespace cdrom_detail;

namespace {

using Sector = std::array<uint8_t, kRawBytes>;
constexpr uint8_t kStereo378 = 0x01, kMono189 = 0x04, kStereo189 = 0x05, kMono378 = 0x00;

struct SectorBuilder {
  Sector raw{};
  uint8_t* group(int g) { return raw.data() + 24 + 128 * g; }
  void param(int g, int unit, uint8_t p) { group(g)[4 + unit] = p; }
  // Nibbles of one block: low (even unit) and high (odd unit) for sample i.
  void nibbles(int g, int block, int i, int low, int high) {
    group(g)[16 + 4 * i + block] = static_cast<uint8_t>((low & 0xF) | (high & 0xF) << 4);
  }
  void fill_block(int g, int block, int low, int high) {
    for (int i = 0; i < 28; ++i) nibbles(g, block, i, low, high);
  }
};

CdromXaHeader header(uint8_t coding, uint8_t file = 1, uint8_t channel = 0) {
  return CdromXaHeader{2, file, channel, 0x64, coding};
}

// SPU on with CD audio mixed in at full CD and main volume.
void spu_play_cd_audio() {
  spu_write(0x1F801DAA, 0x8001);
  spu_write(0x1F801D80, 0xC000);  // fixed full main volume
  spu_write(0x1F801D82, 0xC000);
  spu_write(0x1F801DB0, 0x7FFF);
  spu_write(0x1F801DB2, 0x7FFF);
}

class CdromXaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cdrom_init(nullptr);
    spu_init();
    audio_trace_init();
    s_cd.mode_reg = kModeXaAdpcm;
  }
  uint64_t pushed() {
    SpuDebugInfo d{};
    spu_debug_info(&d);
    return d.cd_push_frames;
  }
  bool traced(uint8_t kind) {
    const CdromTraceEntry* ring = nullptr;
    const uint64_t n = cdrom_debug_get_trace(&ring);
    for (uint64_t i = 0; i < n && i < kCdromTraceSize; ++i) {
      if (ring[i].kind == kind) return true;
    }
    return false;
  }
};

TEST_F(CdromXaTest, StereoUnitsDecodeEachFilterAndShift) {
  SectorBuilder b;
  b.param(0, 0, 0x0C);  // range 12: shift 0, filter 0
  b.param(0, 1, 0x08);  // shift 4
  b.fill_block(0, 0, 7, -1);
  b.param(0, 2, 0x1B);  // filter 1, shift 1
  b.param(0, 3, 0x2C);  // filter 2, shift 0
  b.fill_block(0, 1, 3, -8);
  b.param(1, 0, 0xC0);  // bits 6-7 ignored: filter 0, shift 12
  b.fill_block(1, 0, 7, 0);
  b.nibbles(1, 0, 1, -8, 0);
  b.nibbles(1, 0, 27, 7, 0);
  b.param(1, 2, 0x30);  // filter 3, shift 12
  b.fill_block(1, 1, 7, 0);
  b.param(1, 4, 0x3D);  // range 13: shift 0
  b.fill_block(1, 2, 0, 0);
  std::vector<int16_t> f(2 * kXaMaxDecodedFrames);
  ASSERT_EQ(xa_decode_sector(b.raw.data(), true, f.data()), 2016);
  const auto L = [&](int i) { return f[2 * i]; };
  const auto R = [&](int i) { return f[2 * i + 1]; };
  EXPECT_EQ(L(0), 7);
  EXPECT_EQ(L(27), 7);
  EXPECT_EQ(R(0), -16);
  // Filter 1 from (7, 7): 6 + (452 >> 6) = 13, then 6 + (812 >> 6) = 18.
  EXPECT_EQ(L(28), 13);
  EXPECT_EQ(L(29), 18);
  // Filter 2 from (-16, -16): -8 + (-976 >> 6) = -24, then -8 + (-1896 >> 6) = -38.
  EXPECT_EQ(R(28), -24);
  EXPECT_EQ(R(29), -38);
  // Group 1: 7 << 12, -8 << 12 = -32768, then 28672 again.
  EXPECT_EQ(L(112), 28672);
  EXPECT_EQ(L(113), -32768);
  EXPECT_EQ(L(139), 28672);
  // Filter 3 from (28672, 28672) overshoots and clamps.
  EXPECT_EQ(L(140), 32767);
  EXPECT_EQ(L(141), 32767);
  // Shift 0 with filter 3 on a zero nibble from (32767, 32767):
  // (32767 x 43 + 32) >> 6 = 22015.
  EXPECT_EQ(L(167), 32767);
  EXPECT_EQ(L(168), 22015);
  // Histories hold (newest, previous) of each channel.
  EXPECT_EQ(s_cd.xa_hist_l[0], L(2015));
  EXPECT_EQ(s_cd.xa_hist_l[1], L(2014));
  EXPECT_EQ(s_cd.xa_hist_r[0], R(2015));
}

TEST_F(CdromXaTest, MonoRunsLowThenHighNibblesWithOneHistory) {
  SectorBuilder b;
  b.param(0, 0, 0x0C);
  b.param(0, 1, 0x1C);  // filter 1, shift 0
  b.nibbles(0, 0, 0, 0, 0);
  b.nibbles(0, 0, 1, 5, 0);
  b.nibbles(0, 0, 2, -7, 0);
  b.nibbles(0, 0, 27, 7, 0);
  std::vector<int16_t> f(2 * kXaMaxDecodedFrames);
  ASSERT_EQ(xa_decode_sector(b.raw.data(), false, f.data()), 4032);
  EXPECT_EQ(f[2], 5);
  EXPECT_EQ(f[3], 5);
  EXPECT_EQ(f[4], -7);
  EXPECT_EQ(f[2 * 27], 7);
  // The high nibbles follow on with the low nibbles' history: (7 x 60 + 32) >> 6.
  EXPECT_EQ(f[2 * 28], 7);
  EXPECT_EQ(f[2 * 28 + 1], 7);
  EXPECT_EQ(s_cd.xa_hist_r[0], s_cd.xa_hist_l[0]);

  // 18,900 Hz to 44,100 Hz: phases 0, 18900, 37800, then the next pair at
  // 12600, truncating toward zero: 5 x 3/7 = 2.1, 5 x 6/7 = 4.3, 5 - 12 x 2/7 = 1.6.
  std::vector<int16_t> out(2 * kXaMaxOutFrames);
  ASSERT_EQ(xa_resample(f.data(), 4032, 18900, out.data()), 9408);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[4], 4);
  EXPECT_EQ(out[6], 5 - 3);
  EXPECT_EQ(out[8], 5 + (-12 * 31500) / 44100);
}

TEST_F(CdromXaTest, FrameCountsPerCoding) {
  struct Case {
    uint8_t coding;
    uint64_t frames;
  };
  for (const Case c : {Case{kStereo378, 2352}, Case{kMono189, 9408}, Case{kStereo189, 4704}, Case{kMono378, 4704}}) {
    SetUp();
    SectorBuilder b;
    const uint64_t before = pushed();
    EXPECT_EQ(maybe_deliver_xa_audio(b.raw.data(), 100, header(c.coding)), 1);
    EXPECT_EQ(pushed() - before, c.frames) << int{c.coding};
    EXPECT_EQ(cdrom_xa_stream_active(), 1);
    EXPECT_TRUE(traced(kTraceXaAudio));
  }
}

TEST_F(CdromXaTest, SectorsThatAreNotPlayed) {
  SectorBuilder b;
  struct Case {
    uint8_t mode_reg, muted, mode, submode, coding, file;
    uint8_t trace;
  };
  const Case cases[] = {
      {0x00, 0, 2, 0x64, kStereo378, 1, 0},                     // XA-ADPCM off
      {kModeXaAdpcm, 1, 2, 0x64, kStereo378, 1, 0},             // muted
      {kModeXaAdpcm, 0, 1, 0x64, kStereo378, 1, 0},             // not mode 2
      {kModeXaAdpcm, 0, 2, 0x24, kStereo378, 1, 0},             // not real time
      {kModeXaAdpcm, 0, 2, 0x48, kStereo378, 1, 0},             // data, not audio
      {kModeXaAdpcm | kModeXaFilter, 0, 2, 0x64, kStereo378, 2, kTraceXaSkip},  // other file
      {kModeXaAdpcm, 0, 2, 0x64, 0x09, 1, kTraceXaUnsupported},  // rate code 2
      {kModeXaAdpcm, 0, 2, 0x64, 0x11, 1, kTraceXaUnsupported},  // 8-bit samples
  };
  for (const Case& c : cases) {
    SetUp();
    s_cd.mode_reg = c.mode_reg;
    s_cd.cd_muted = c.muted;
    s_cd.filter_file = 1;
    s_cd.filter_channel = 0;
    const CdromXaHeader h{c.mode, c.file, 0, c.submode, c.coding};
    EXPECT_EQ(maybe_deliver_xa_audio(b.raw.data(), 5, h), 0);
    EXPECT_EQ(pushed(), 0u);
    EXPECT_EQ(cdrom_xa_stream_active(), 0);
    if (c.trace != 0) {
      EXPECT_TRUE(traced(c.trace)) << c.trace;
    }
  }
}

TEST_F(CdromXaTest, StreamCarriesHistoryUntilItsIdentityChanges) {
  SectorBuilder b;  // ends with the left history at (7, 7)
  b.param(17, 6, 0x0C);
  b.fill_block(17, 3, 7, 0);
  SectorBuilder next;
  next.param(0, 0, 0x1C);  // filter 1 on the first unit: its first sample shows the history
  spu_play_cd_audio();
  // The first frame the SPU mixes from a fresh CD ring, back at the CD's scale.
  const auto first_frame_of = [](const SectorBuilder& s, const CdromXaHeader& h) {
    spu_cd_audio_reset();
    EXPECT_EQ(maybe_deliver_xa_audio(s.raw.data(), 10, h), 1);
    int16_t out[2] = {};
    spu_render(out, 1);
    return out[0];
  };
  first_frame_of(b, header(kStereo378));
  EXPECT_EQ(s_cd.xa_hist_l[0], 7);
  EXPECT_EQ(s_cd.xa_hist_l[1], 7);
  // Same stream: (7 x 60 + 32) >> 6 = 7, which the SPU's volumes make 5.
  EXPECT_EQ(first_frame_of(next, header(kStereo378)), 5);
  first_frame_of(b, header(kStereo378));
  // Another channel starts a new stream from a zero history.
  EXPECT_EQ(first_frame_of(next, header(kStereo378, 1, 3)), 0);
  EXPECT_EQ(s_cd.xa_stream_channel, 3);
  // An XA reset ends the stream.
  xa_reset();
  EXPECT_EQ(cdrom_xa_stream_active(), 0);
}

TEST_F(CdromXaTest, VolumeMatrixMixesChannels) {
  SectorBuilder b;
  b.param(0, 0, 0x0C);
  b.param(0, 1, 0x08);
  b.fill_block(0, 0, 7, -7);  // left 7, right -112
  struct Case {
    std::array<uint8_t, 4> vol;
    int16_t l, r;
  };
  // The SPU's CD input at full volume scales by 0x7FFF / 0x8000 and 0x3FFF / 0x4000.
  const auto through_spu = [](int32_t x) { return static_cast<int16_t>((0x3FFF * ((0x7FFF * x) >> 15)) >> 14); };
  // Unity is bit-identical; 0x40 each: (64 x 7 >> 7) + (64 x -112 >> 7) = 3 - 56.
  for (const Case c : {Case{{0x80, 0, 0, 0x80}, 7, -112}, Case{{0x40, 0x40, 0x40, 0x40}, -53, -53},
                       Case{{0, 0x80, 0x80, 0}, -112, 7}}) {
    SetUp();
    spu_play_cd_audio();
    std::memcpy(s_cd.cd_decode_vol, c.vol.data(), 4);
    ASSERT_EQ(maybe_deliver_xa_audio(b.raw.data(), 1, header(kStereo378)), 1);
    int16_t out[2] = {};
    spu_render(out, 1);
    EXPECT_EQ(out[0], through_spu(c.l));
    EXPECT_EQ(out[1], through_spu(c.r));
  }
}

}  // namespace
