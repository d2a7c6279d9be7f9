// The SPU: ADPCM decoding, voices (loop flags, envelope, pitch, key on and
// off), the mix with its volumes, sound RAM transfers, the CD-audio ring,
// registers and the snapshot section.
#include "devices/spu.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "devices/audio_trace.h"
#include "devices/spu_internal.h"

namespace {

constexpr uint32_t kVoice0 = 0x1F801C00;

// Each voice has 16 bytes of registers: voice 17 starts at 0x1F801C00 + 0x110 = 0x1F801D10.
uint32_t voice_reg(int v, int offset) { return kVoice0 + static_cast<uint32_t>(v) * 16 + static_cast<uint32_t>(offset); }

// An ADPCM block: shift/filter byte, flags, and 28 nibbles (low nibble first).
std::vector<uint8_t> block(uint8_t shift_filter, uint8_t flags, const std::vector<int>& nibbles) {
  // Starts from zeros, so nibbles the caller leaves out decode as 0 input; those past 28 are
  // ignored.
  std::vector<uint8_t> b(16, 0);
  b[0] = shift_filter;
  b[1] = flags;
  for (size_t i = 0; i < nibbles.size() && i < 28; ++i) {
    b[2 + i / 2] |= static_cast<uint8_t>((nibbles[i] & 15) << ((i & 1) ? 4 : 0));
  }
  return b;
}

// Every sample of the block the same nibble.
std::vector<uint8_t> flat_block(uint8_t shift_filter, uint8_t flags, int nibble) {
  return block(shift_filter, flags, std::vector<int>(28, nibble));
}

// The transfer register counts in units of 8 bytes, so the address must be a multiple of 8. Bytes
// go out in pairs, low byte first, and an odd last byte is not sent.
void fifo_upload(uint32_t address, const std::vector<uint8_t>& bytes) {
  spu_write(kRegTransferAddr, address / 8);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) spu_write(kRegData, bytes[i] | bytes[i + 1] << 8);
}

// Same addressing as fifo_upload, but four bytes per word; up to three bytes at the end that do
// not fill a word are not sent. The top byte is widened to unsigned before the shift to keep it
// out of the sign bit.
void dma_upload(uint32_t address, const std::vector<uint8_t>& bytes) {
  spu_write(kRegTransferAddr, address / 8);
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    spu_dma_write(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24);
  }
}

// The documented mix arithmetic for one voice at full envelope, voice volume
// 0x3FFF and main volume 0x3FFF.
int16_t full_path(int32_t decoded) {
  // Each of the three shifts rounds down, so even full volume loses a little: 4096 becomes 4095,
  // then 4094, then 4093. The steps must stay separate, since one combined multiplication would
  // round differently.
  const int32_t enveloped = (decoded * 0x7FFF) >> 15;
  const int32_t voiced = (0x3FFF * enveloped) >> 14;
  return static_cast<int16_t>((0x3FFF * voiced) >> 14);
}

class SpuTest : public ::testing::Test {
 protected:
  // The tests share the global s_spu and the audio trace, so both are reset first. The register
  // writes follow, because a reset after them would undo them.
  void SetUp() override {
    spu_init();
    audio_trace_init();
    spu_write(kRegControl, kControlEnable);
    spu_write(kRegMainVolL, 0x3FFF);
    spu_write(kRegMainVolR, 0x3FFF);
  }

  // A voice at `address` with full volume, instant-ish attack held at the top
  // by a sustain that never moves.
  void setup_voice(int v, uint32_t address, uint16_t pitch = 0x1000) {
    // Fills in the voice's registers without starting it; a test can still change single registers
    // before it writes key on.
    spu_write(voice_reg(v, kVoiceVolL), 0x3FFF);
    spu_write(voice_reg(v, kVoiceVolR), 0x3FFF);
    spu_write(voice_reg(v, kVoicePitch), pitch);
    spu_write(voice_reg(v, kVoiceStart), address / 8);
    spu_write(voice_reg(v, kVoiceAdsrLo), 0x000F);   // attack r 0, decay 0, sustain level 15
    spu_write(voice_reg(v, kVoiceAdsrHi), 0x1FC0);   // sustain rate 0x7F: holds
  }

  // Keys a voice on and puts its envelope at the top at once, so that the
  // output shows the decoded samples.
  void key_on_full(int v) {
    // Voices 0 to 15 have their key-on bits in the low register and the rest in the high one:
    // voice 17 is bit 1 of kRegKonHi.
    spu_write(v < 16 ? kRegKonLo : kRegKonHi, 1u << (v % 16));
    // The envelope is forced after the key-on write, since key on puts the voice into its attack.
    // In the sustain phase, the rate from setup_voice then holds the level at the top.
    s_spu.voices[v].env_level = kEnvMax;
    s_spu.voices[v].env_phase = kEnvSustain;
  }

  // Frames are interleaved: the left sample of frame f is out[2 * f] and the right one is out[2 *
  // f + 1]. State carries over from one call to the next, so several short renders continue the
  // same sound.
  std::vector<int16_t> render(int n) {
    std::vector<int16_t> out(static_cast<size_t>(n) * 2);
    spu_render(out.data(), n);
    return out;
  }

  SpuVoiceState voice(int v) {
    SpuVoiceState s;
    spu_get_voice_state(v, &s);
    return s;
  }

  // Reads the level through the register, as a program would, and not from s_spu.
  uint16_t env_level(int v) { return static_cast<uint16_t>(spu_read(voice_reg(v, kVoiceEnvLevel))); }
};

// ---- ADPCM

TEST(SpuAdpcm, EachFilterAndShiftDecodesToHandWorkedValues) {
  // n0 and n1 are the block's first two nibbles, s1 the newest sample before the block and s2 the
  // one before that.
  struct Case {
    const char* what;
    uint8_t shift_filter;
    int n0, n1;
    int16_t s1, s2;
    int16_t out0, out1;
  };
  // The prediction is rounded by adding 32 before the shift by 6. Filter 1 with s1 = 1000 gives
  // (1000 * 60 + 32) >> 6 = 938, and the next sample predicts from that: (938 * 60 + 32) >> 6 =
  // 879. For filter 2 the first sample is (1000 * 115 - 500 * 52 + 32) >> 6 = 1391.
  const Case cases[] = {
      {"filter 0, shift 0: nibble << 12", 0x00, 1, 0xF, 0, 0, 4096, -4096},
      {"filter 0, shift 12: the bare nibble", 0x0C, 7, 8, 0, 0, 7, -8},
      {"shift 13 decodes like 12", 0x0D, 7, 8, 0, 0, 7, -8},
      {"shift 15 decodes like 12", 0x0F, 1, 0xF, 0, 0, 1, -1},
      {"filter 1 (60/64)", 0x1C, 0, 0, 1000, 0, 938, 879},
      {"filter 1 rounds toward minus infinity", 0x1C, 0, 0, -1000, 0, -937, -878},
      {"filter 2 (115, -52)", 0x2C, 0, 0, 1000, 500, 1391, 1687},
      {"filter 3 (98, -55)", 0x3C, 0, 0, 1000, 500, 1102, (1102 * 98 - 1000 * 55 + 32) >> 6},
      {"filter 4 (122, -60)", 0x4C, 0, 0, 1000, 500, 1438, (1438 * 122 - 1000 * 60 + 32) >> 6},
      {"filter 5 has no prediction", 0x5C, 1, 2, 1000, 500, 1, 2},
      {"filter 15 has no prediction", 0xFC, 3, 0, 1000, 500, 3, 0},
      {"a sum past 16 bits clamps", 0x40, 7, 7, 32767, 0, 32767, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> b = block(c.shift_filter, 0, {c.n0, c.n1});
    int16_t out[28];
    // The decoder takes the history by reference and updates it, so it gets copies of the table's
    // values.
    int16_t s1 = c.s1;
    int16_t s2 = c.s2;
    spu_adpcm_decode(b.data(), out, s1, s2);
    EXPECT_EQ(out[0], c.out0);
    EXPECT_EQ(out[1], c.out1);
    EXPECT_EQ(s1, out[27]) << "the newest sample carries into the next block";
    EXPECT_EQ(s2, out[26]);
  }
}

// ---- Voices

TEST_F(SpuTest, KeyOnStartsAtTheStartAddressAndKeyOffReleases) {
  fifo_upload(0x1000, flat_block(0x0C, 0, 1));
  setup_voice(2, 0x1000);
  setup_voice(17, 0x1000);
  // All 24 bits are set beforehand, so the check below can tell that key on clears the bits of the
  // started voices and leaves the others.
  s_spu.endx_latch = 0xFFFFFF;
  spu_write(kRegKonLo, 1u << 2);
  spu_write(kRegKonHi, 1u << 1);  // voice 17
  EXPECT_EQ(voice(2).active, 1);
  EXPECT_EQ(voice(2).current_addr, 0x1000);
  // An index of 28 means that the current block is used up, which makes the next rendered frame
  // load one from the current address.
  EXPECT_EQ(voice(2).sample_index, 28) << "the first frame fetches";
  EXPECT_EQ(voice(17).active, 1);
  EXPECT_EQ(s_spu.endx_latch, 0xFFFFFFu & ~(1u << 2) & ~(1u << 17));
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.kon_latch, 1u << 2 | 1u << 17);
  EXPECT_EQ(g.active_mask, 1u << 2 | 1u << 17);

  render(3);
  // The current address moves on as soon as a block is loaded, so during the first block it
  // already names the second.
  EXPECT_EQ(voice(2).current_addr, 0x1010);
  EXPECT_EQ(voice(2).env_phase, kEnvAttack);
  spu_write(kRegKoffLo, 1u << 2 | 1u << 3);  // voice 3 is not playing: ignored
  EXPECT_EQ(voice(2).env_phase, kEnvRelease);
  EXPECT_EQ(voice(17).env_phase, kEnvAttack);

  SpuEvent ev[8];
  // Two key-ons and one key-off: the bit for the idle voice 3 leaves no event.
  ASSERT_EQ(spu_event_get(ev, 8), 3);
  EXPECT_EQ(ev[0].kind, kSpuEventKeyOn);
  EXPECT_EQ(ev[0].voice, 2);
  EXPECT_EQ(ev[0].address, 0x1000u);
  EXPECT_EQ(ev[1].voice, 17);
  EXPECT_EQ(ev[2].kind, kSpuEventKeyOff);
  // A key-off event carries the current address, here the next block, and not the address where
  // the voice started.
  EXPECT_EQ(ev[2].address, 0x1010u);
  EXPECT_EQ(ev[2].vol_l, 0x3FFF);
  SpuDebugInfo info;
  spu_debug_info(&info);
  EXPECT_EQ(info.key_on_count, 2u);
}

TEST_F(SpuTest, LoopStartAndRepeatFlagsLoopAndSetEndx) {
  fifo_upload(0x1000, flat_block(0x0C, kFlagLoopStart, 1));
  fifo_upload(0x1010, flat_block(0x0C, kFlagEnd | kFlagRepeat, 2));
  setup_voice(0, 0x1000, 0x4000);  // 0x4000 masks to 0: one sample per frame
  key_on_full(0);
  // At one sample per frame this plays exactly the first block; the end block is loaded in the
  // following frame, so its ENDX bit is still clear.
  render(28);
  EXPECT_EQ(voice(0).repeat_addr, 0x1000) << "the loop-start block sets the repeat address";
  EXPECT_EQ(spu_read(voice_reg(0, kVoiceRepeat)), 0x1000u / 8);
  EXPECT_EQ(spu_read(kRegEndxLo), 0u);
  render(1);
  EXPECT_EQ(voice(0).current_addr, 0x1020);
  EXPECT_EQ(spu_read(kRegEndxLo), 1u) << "ENDX once the end block plays";
  // Frame 57 finds the end block used up, jumps to 0x1000 and loads that block in the same frame,
  // which leaves the current address at 0x1010.
  render(28);
  EXPECT_EQ(voice(0).current_addr, 0x1010) << "looped back to the loop start";
  EXPECT_EQ(voice(0).active, 1);
  SpuEvent ev[4];
  ASSERT_EQ(spu_event_get(ev, 4), 2);
  EXPECT_EQ(ev[1].kind, kSpuEventEndLoop);
  EXPECT_EQ(ev[1].address, 0x1000u);
}

TEST_F(SpuTest, WrittenRepeatAddressIsWhereALoopContinues) {
  // This block ends and repeats but has no loop-start flag, so the loop target comes from the
  // register written below.
  fifo_upload(0x2000, flat_block(0x0C, kFlagEnd | kFlagRepeat, 1));
  fifo_upload(0x3000, flat_block(0x0C, 0, 3));
  setup_voice(1, 0x2000);
  key_on_full(1);
  render(1);
  spu_write(voice_reg(1, kVoiceRepeat), 0x3000 / 8);
  // Together with the frame before, this makes 29 frames: the last one leaves the used-up block
  // and loads the block at 0x3000, moving the address to 0x3010.
  render(28);
  EXPECT_EQ(voice(1).current_addr, 0x3010);
  EXPECT_EQ(voice(1).repeat_addr, 0x3000);
  const std::vector<int16_t> out = render(1);
  EXPECT_EQ(out[0], full_path(3)) << "playing the block at the written repeat address";
}

TEST_F(SpuTest, EndWithoutRepeatStopsSilentlyInTheSameFrame) {
  fifo_upload(0x2000, flat_block(0x00, kFlagEnd, 1));  // 4096 each
  setup_voice(5, 0x2000);
  key_on_full(5);
  // Frames 0 to 27 play the block's 28 samples; frame 28 needs another one, meets the end flag
  // without repeat and stops the voice.
  const std::vector<int16_t> out = render(29);
  EXPECT_EQ(out[2 * 27], full_path(4096));
  EXPECT_EQ(out[2 * 28], 0) << "silent in the frame that stops";
  EXPECT_EQ(voice(5).active, 0);
  EXPECT_EQ(spu_read(kRegEndxLo), 1u << 5);
  SpuEvent ev[4];
  ASSERT_EQ(spu_event_get(ev, 4), 2);
  EXPECT_EQ(ev[1].kind, kSpuEventEndStop);
}

TEST_F(SpuTest, PitchStepsTheSampleIndexAndPlaysTheNearestSample) {
  std::vector<int> nibbles;
  // Neighbouring samples differ, so a wrong step shows in the output. The highest index in the
  // cases is 15, which keeps each run inside this one block.
  for (int i = 0; i < 28; ++i) nibbles.push_back(i % 8);
  fifo_upload(0x4000, block(0x01, 0, nibbles));  // sample i = (i % 8) * 2048
  struct Case {
    uint16_t pitch;
    std::vector<int> indexes;  // sample played in frames 0, 1, 2, ...
    int32_t counter_after;
  };
  // The position is the sum of the pitch steps, with 0x1000 for one sample, and the fraction is
  // cut off. At 0x3FFF the positions lie just below 4, 8, 12 and 16, so samples 3, 7, 11 and 15
  // play; after five frames the sum is 0x13FFB.
  const Case cases[] = {
      {0x1000, {0, 1, 2, 3, 4}, 0},
      {0x0000, {0, 1, 2, 3, 4}, 0},          // 0 plays at 0x1000
      {0x1800, {0, 1, 3, 4, 6}, 0x800},      // 1.5 samples per frame
      {0x0800, {0, 0, 1, 1, 2}, 0x800},      // half speed
      {0x3FFF, {0, 3, 7, 11, 15}, 0x3FFB},  // just under 4 per frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pitch 0x" << std::hex << c.pitch);
    setup_voice(0, 0x4000, c.pitch);
    // Key on starts the block again with a zero fraction. Were the 0x800 of the 0x1800 case kept,
    // the half-speed case would play 0, 1, 1, 2, 2.
    key_on_full(0);
    const std::vector<int16_t> out = render(static_cast<int>(c.indexes.size()));
    for (size_t f = 0; f < c.indexes.size(); ++f) {
      EXPECT_EQ(out[2 * f], full_path((c.indexes[f] % 8) * 2048)) << "frame " << f;
    }
    // The mask leaves the fraction below one sample; the whole samples are already covered by the
    // played indexes.
    EXPECT_EQ(voice(0).pitch_counter & 0xFFF, c.counter_after & 0xFFF);
  }
}

TEST_F(SpuTest, EnvelopePhasesTakeTheirRatesInSamples) {
  // One block that is its own loop start and end keeps the voice supplied with samples for as long
  // as the envelope is watched.
  fifo_upload(0x1000, flat_block(0x0C, kFlagLoopStart | kFlagEnd | kFlagRepeat, 1));
  setup_voice(0, 0x1000);
  // Attack rate 0x20 (linear, +56 per frame), decay shift 0, sustain level 7
  // (0x4000), sustain holds; release shift 6 (linear, -256 per frame).
  spu_write(voice_reg(0, kVoiceAdsrLo), 0x2000 | 0x0007);
  // The sustain rate sits in bits 6 to 12, so 0x1FC0 is rate 0x7F, and the low five bits are the
  // release shift.
  spu_write(voice_reg(0, kVoiceAdsrHi), 0x1FC0 | 0x0006);
  spu_write(kRegKonLo, 1);
  // 585 steps of 56 make 32760, just short of the top; one more would be 32816 and is held at
  // 32767. The phase changes a frame later, which is why the attack is still reported there.
  render(585);
  EXPECT_EQ(env_level(0), 585 * 56);
  render(1);
  EXPECT_EQ(env_level(0), 0x7FFF) << "586 frames to the top";
  EXPECT_EQ(voice(0).env_phase, kEnvAttack);
  render(1);
  EXPECT_EQ(voice(0).env_phase, kEnvSustain) << "attack ends, decay runs in the same frame and drops below 0x4000";
  EXPECT_EQ(env_level(0), 0x7FFF - 0x4000) << "exponential decay halves at shift 0";
  render(100);
  EXPECT_EQ(env_level(0), 0x3FFF) << "sustain rate 0x7F holds";
  // The level is put back to the top so that the release has a known start: 127 steps of 256 leave
  // 255, and the next step ends at 0 and frees the voice.
  s_spu.voices[0].env_level = 0x7FFF;
  spu_write(kRegKoffLo, 1);
  render(127);
  EXPECT_EQ(env_level(0), 0x7FFF - 127 * 256);
  EXPECT_EQ(voice(0).active, 1);
  render(1);
  EXPECT_EQ(env_level(0), 0);
  EXPECT_EQ(voice(0).active, 0) << "release done after 128 frames";
}

// The decay steps first and tests the sustain level after each step, so a
// voice leaves the top even at sustain level 15 ((15 + 1) x 0x800 lies above
// it): at shift 0 one exponential step halves 0x7FFF; at shift 1 one step
// takes a quarter off, and at sustain level 10 (0x5800) a second step follows.
TEST_F(SpuTest, DecayStopsAtTheSustainLevel) {
  fifo_upload(0x1000, flat_block(0x0C, kFlagLoopStart | kFlagEnd | kFlagRepeat, 1));
  // The low four bits are the sustain level and the next four the decay shift. For 0x001A the
  // first step gives 0x5FFF, still above 0x5800; the second takes 6144, a quarter of that rounded
  // up, and ends at 0x47FF.
  const struct {
    uint16_t adsr_lo;
    uint16_t sustained;
  } cases[] = {{0x000F, 0x3FFF}, {0x000E, 0x3FFF}, {0x001F, 0x5FFF}, {0x001A, 0x47FF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adsr_lo);
    setup_voice(0, 0x1000);
    // Replaces the attack and decay settings from setup_voice but keeps its sustain rate, so the
    // level where the decay stops can still be read after 200 frames.
    spu_write(voice_reg(0, kVoiceAdsrLo), c.adsr_lo);
    spu_write(kRegKonLo, 1);
    render(3);
    EXPECT_EQ(env_level(0), 0x7FFF) << "attack r 0 tops out in three frames";
    render(200);
    EXPECT_EQ(voice(0).env_phase, kEnvSustain);
    EXPECT_EQ(env_level(0), c.sustained);
  }
}

TEST_F(SpuTest, EnvelopeRateTable) {
  struct Case {
    const char* what;
    uint16_t adsr_lo, adsr_hi;
    uint8_t phase;
    int16_t start;
    std::vector<int> levels;  // after each frame
  };
  // Bit 15 of adsr_lo makes the attack exponential: past 0x6000 a step shrinks to a quarter, so
  // 28672 gains 3584 instead of 14336. At the same rate a rise adds 7 where a fall takes 8, as
  // 1007 and 992 from 1000 show. The exponential release multiplies -1024 by level / 0x8000: -512
  // at 0x4000, then -496 at 15872.
  const Case cases[] = {
      {"linear attack r 0", 0x0000, 0, kEnvAttack, 0, {14336, 28672, 32767}},
      {"exponential attack slows past 0x6000", 0x8000, 0, kEnvAttack, 0, {14336, 28672, 32256, 32767}},
      {"attack r 0x34 steps every 4th frame", 0x3400, 0, kEnvAttack, 0, {0, 0, 0, 7, 7, 7, 7, 14}},
      {"attack r 0x7F never rises", 0x7F00, 0, kEnvAttack, 0, {0, 0, 0, 0, 0, 0}},
      {"exponential attack r 40 past 0x6000: +7 every 2nd frame", 0xA800, 0, kEnvAttack, 0x6000,
       {0x6000, 0x6007, 0x6007, 0x600E}},
      {"exponential attack r 44 past 0x6000: +7 every 4th frame", 0xAC00, 0, kEnvAttack, 0x6000,
       {0x6000, 0x6000, 0x6000, 0x6007}},
      {"exponential attack r 48 past 0x6000: every 8th frame", 0xB000, 0, kEnvAttack, 0x6000,
       {0x6000, 0x6000, 0x6000, 0x6000, 0x6000, 0x6000, 0x6000, 0x6007}},
      {"exponential attack r 48 below 0x6000: every 2nd frame", 0xB000, 0, kEnvAttack, 0x1000,
       {0x1000, 0x1007}},
      {"sustain decrease linear r 0x2C (-5 per frame)", 0, 0x4000 | (0x2C << 6), kEnvSustain, 1000,
       {992, 984, 976}},
      {"sustain increase r 0x2C (+7 per frame)", 0, 0x2C << 6, kEnvSustain, 1000, {1007, 1014, 1021}},
      {"exponential release r 16 scales -1024 by the level", 0, 0x20 | 4, kEnvRelease, 0x4000, {0x4000 - 512, 0x4000 - 512 - 496}},
      {"release shift 31 never falls", 0, 0x1F, kEnvRelease, 0x4000, {0x4000, 0x4000, 0x4000}},
  };
  fifo_upload(0x1000, flat_block(0x0C, kFlagLoopStart | kFlagEnd | kFlagRepeat, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup_voice(0, 0x1000);
    spu_write(voice_reg(0, kVoiceAdsrLo), c.adsr_lo);
    spu_write(voice_reg(0, kVoiceAdsrHi), c.adsr_hi);
    spu_write(kRegKonLo, 1);
    // Phase and level are set after key on, which would otherwise put the voice back into its
    // attack. This lets a case begin in sustain or release, or at a level above 0x6000, without
    // playing up to that point.
    s_spu.voices[0].env_phase = c.phase;
    s_spu.voices[0].env_level = c.start;
    for (size_t f = 0; f < c.levels.size(); ++f) {
      render(1);
      EXPECT_EQ(env_level(0), c.levels[f]) << "frame " << f;
    }
  }
}

// ---- Mix

TEST_F(SpuTest, VoiceAndMainVolumesScaleEachSide) {
  fifo_upload(0x1000, flat_block(0x00, kFlagLoopStart | kFlagEnd | kFlagRepeat, 2));  // 8192
  setup_voice(0, 0x1000);
  spu_write(voice_reg(0, kVoiceVolR), 0x4000 | 0x2000);  // bit 14: negative, -0x2000
  key_on_full(0);
  std::vector<int16_t> out = render(1);
  const int32_t enveloped = (8192 * 0x7FFF) >> 15;
  EXPECT_EQ(out[0], full_path(8192));
  // The negative side rounds down too, so it moves away from zero: 8192 becomes 8191 after the
  // envelope, then -4096 after the voice volume, and stays -4096 after the main volume. The left
  // side ends at 8189.
  EXPECT_EQ(out[1], static_cast<int16_t>((0x3FFF * ((-0x2000 * enveloped) >> 14)) >> 14));
  spu_write(kRegMainVolL, 0x8000 | 0x4000);  // sweep mode at its top: 0x3FFF
  // The right side goes to 0 while the left keeps its level, which shows that the two main volumes
  // act separately.
  spu_write(kRegMainVolR, 0);
  out = render(1);
  EXPECT_EQ(out[0], full_path(8192));
  EXPECT_EQ(out[1], 0);
}

TEST_F(SpuTest, FourFullVoicesSaturateInsteadOfWrapping) {
  fifo_upload(0x1000, flat_block(0x00, kFlagLoopStart | kFlagEnd | kFlagRepeat, 7));  // 28672
  fifo_upload(0x1010, flat_block(0x00, kFlagLoopStart | kFlagEnd | kFlagRepeat, 8));  // -32768
  for (int v = 0; v < 4; ++v) {
    setup_voice(v, 0x1000);
    key_on_full(v);
  }
  // The negative voices are set up but not keyed on yet; sounding together with the others they
  // would cancel much of the sum.
  for (int v = 4; v < 8; ++v) setup_voice(v, 0x1010);
  std::vector<int16_t> out = render(1);
  // The exact 32767 shows that the sum is clamped after the main volume: a sum clamped before it
  // would come out as 32765.
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], 32767);
  // Clearing the flag stops the voices at once, whereas key off would leave their release in the
  // next frame.
  for (int v = 0; v < 4; ++v) s_spu.voices[v].active = 0;
  for (int v = 4; v < 8; ++v) key_on_full(v);
  out = render(1);
  EXPECT_EQ(out[0], -32768);
  EXPECT_EQ(audio_trace_tap_total(kAudioTapVoices), 2u);
  SpuDebugInfo info;
  spu_debug_info(&info);
  // The peak is a magnitude, so -32768 counts as 32768, one more than a 16-bit sample can hold.
  EXPECT_EQ(info.peak, 32768);
  EXPECT_EQ(info.nonzero_frames, 2u);
  EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), 2u);
}

TEST_F(SpuTest, SpuOffIsSilentAndVoicesHoldTheirPlace) {
  fifo_upload(0x1000, flat_block(0x00, 0, 1));
  setup_voice(0, 0x1000);
  key_on_full(0);
  render(3);
  // The unchanged sample index shows that the voice is not stepped while the SPU is off; a voice
  // that was merely muted would have moved on by ten samples.
  const SpuVoiceState before = voice(0);
  spu_write(kRegControl, 0);
  const std::vector<int16_t> out = render(10);
  for (int16_t s : out) ASSERT_EQ(s, 0);
  EXPECT_EQ(voice(0).sample_index, before.sample_index);
  EXPECT_EQ(voice(0).env_level, before.env_level);
}

// ---- Sound RAM transfers

TEST_F(SpuTest, FifoWritesAtTheTransferAddress) {
  // The register value is multiplied by 8, so 0x100 addresses byte 0x800; each halfword is stored
  // low byte first.
  spu_write(kRegTransferAddr, 0x100);
  spu_write(kRegData, 0x1234);
  spu_write(kRegData, 0x5678);
  uint8_t got[4];
  ASSERT_EQ(spu_ram_peek(0x800, got, 4), 4);
  EXPECT_EQ(got[0], 0x34);
  EXPECT_EQ(got[1], 0x12);
  EXPECT_EQ(got[2], 0x78);
  EXPECT_EQ(got[3], 0x56);
  // The last halfword of sound RAM, then the address wraps to 0.
  spu_write(kRegTransferAddr, 0xFFFF);
  // Writing starts at 0x7FFF8, so the first four halfwords fill sound RAM to its end and the
  // fifth, 0xA004, lands at address 0.
  for (int i = 0; i < 5; ++i) spu_write(kRegData, 0xA000 + i);
  // A peek does not wrap as the writes do: it copies the two bytes left before the end and returns
  // that count. From past the end, or without a buffer, the count is 0.
  EXPECT_EQ(spu_ram_peek(0x7FFFE, got, 4), 2);
  EXPECT_EQ(got[0], 0x03);
  EXPECT_EQ(spu_ram_peek(0, got, 2), 2);
  EXPECT_EQ(got[0], 0x04);
  EXPECT_EQ(got[1], 0xA0);
  EXPECT_EQ(spu_ram_peek(0x80000, got, 2), 0);
  EXPECT_EQ(spu_ram_peek(0, nullptr, 2), 0);
}

TEST_F(SpuTest, DmaBothWaysFollowsTheTransferAddress) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<uint8_t>(i * 3 + 1));
  dma_upload(0x2000, bytes);
  uint8_t got[64];
  ASSERT_EQ(spu_ram_peek(0x2000, got, 64), 64);
  EXPECT_EQ(0, std::memcmp(got, bytes.data(), 64));
  // The upload moved the transfer address past its data, so it has to be set again before reading
  // back. Words are put together low byte first: 1, 4, 7 and 10 give 0x0A070401.
  spu_write(kRegTransferAddr, 0x2000 / 8);
  EXPECT_EQ(spu_dma_read(), 0x0A070401u);
  EXPECT_EQ(spu_dma_read(), 0x1613100Du);
  EXPECT_EQ(s_spu.transfer_addr, 0x2008u);

  // A word that would pass the end is dropped, and the address wraps.
  spu_write(kRegTransferAddr, 0xFFFF);
  for (int i = 0; i < 3; ++i) spu_write(kRegData, 0xEEEE);  // now at 0x7FFFE
  spu_dma_write(0x11223344);
  // The address advances by 4 even for a dropped word: 0x7FFFE + 4 wraps to 2, where the next word
  // is stored whole.
  EXPECT_EQ(s_spu.transfer_addr, 0x2u);
  ASSERT_EQ(spu_ram_peek(0x7FFFE, got, 2), 2);
  EXPECT_EQ(got[0], 0x00);
  spu_dma_write(0x55667788);
  ASSERT_EQ(spu_ram_peek(2, got, 4), 4);
  EXPECT_EQ(got[0], 0x88);
  EXPECT_EQ(got[3], 0x55);
  // Reading back wraps bytewise through the end.
  spu_write(kRegTransferAddr, 0xFFFF);
  // Skips the word at 0x7FFF8 so that the next two reads cover the last four bytes and then the
  // first four.
  spu_dma_read();
  EXPECT_EQ(spu_dma_read(), 0x0000EEEEu);  // 0x7FFFC..0x7FFFF
  // Bytes 0 and 1 are still zero, and bytes 2 and 3 hold the start of 0x55667788, so they appear
  // in the upper half.
  EXPECT_EQ(spu_dma_read(), 0x77880000u);  // 0..3
}

// ---- CD audio

TEST_F(SpuTest, CdRingIsMixedAtTheCdVolumeOnlyWithControlBit0) {
  const int16_t frames[] = {16384, -16384, 8192, 0};
  spu_cd_audio_push(frames, 2);
  EXPECT_EQ(audio_trace_tap_total(kAudioTapCdIn), 2u);
  AudioEvent ev;
  // With room for one event, the call returns the newest, here the push and not the register
  // writes of SetUp.
  ASSERT_EQ(audio_trace_events_get(&ev, 1), 1);
  EXPECT_EQ(ev.kind, kAudioEventCdPush);
  EXPECT_EQ(ev.b, 2u);
  spu_write(kRegCdVolL, 0x7FFF);
  spu_write(kRegCdVolR, 0x4000);
  std::vector<int16_t> out = render(1);
  EXPECT_EQ(out[0], 0) << "control bit 0 clear: not mixed";
  SpuDebugInfo info;
  spu_debug_info(&info);
  EXPECT_EQ(info.cd_frame_count, 2u) << "and not consumed";
  spu_write(kRegControl, kControlEnable | kControlCdAudio);
  // One frame more than the ring holds: the third comes out silent and counts as one underflow.
  out = render(3);
  // The CD volume is shifted by 15, where a voice volume is shifted by 14. Left: 16384 becomes
  // 16383, then 16382 after the main volume. Right: volume 0x4000 halves -16384 to -8192, and
  // rounding down keeps it there.
  EXPECT_EQ(out[0], static_cast<int16_t>((0x3FFF * ((0x7FFF * 16384) >> 15)) >> 14));
  EXPECT_EQ(out[1], static_cast<int16_t>((0x3FFF * ((0x4000 * -16384) >> 15)) >> 14));
  EXPECT_EQ(out[2], static_cast<int16_t>((0x3FFF * ((0x7FFF * 8192) >> 15)) >> 14));
  EXPECT_EQ(out[4], 0);
  spu_debug_info(&info);
  EXPECT_EQ(info.cd_frame_count, 0u);
  EXPECT_EQ(info.cd_push_frames, 2u);
  EXPECT_EQ(info.cd_underflow_frames, 1u);
}

TEST_F(SpuTest, CdRingOverflowDropsTheOldestFrames) {
  spu_write(kRegControl, kControlEnable | kControlCdAudio);
  spu_write(kRegCdVolL, 0x7FFF);
  spu_write(kRegMainVolL, 0x3FFF);
  const uint32_t n = kSpuCdRingFrames + 10;
  std::vector<int16_t> big(2 * static_cast<size_t>(n));
  // The left sample tells which frame it is. Steps of 16 are wide enough to survive the rounding
  // of two volumes, and the remainder keeps the values within 16 bits, at most 15984.
  for (uint32_t i = 0; i < n; ++i) big[2 * i] = static_cast<int16_t>((i % 1000) * 16);
  spu_cd_audio_push(big.data(), static_cast<int>(n));
  spu_cd_audio_push(big.data(), 5);  // five more: five more of the oldest go
  SpuDebugInfo info;
  spu_debug_info(&info);
  EXPECT_EQ(info.cd_overflow_frames, 15u);
  EXPECT_EQ(info.cd_frame_count, kSpuCdRingFrames);
  const std::vector<int16_t> out = render(1);
  // Ten frames were lost in the first push and five in the second, so frame 15 with the value 240
  // comes first; it is 239 after the CD volume and 238 at the output.
  const int32_t cd = (0x7FFF * (15 * 16)) >> 15;
  EXPECT_EQ(out[0], static_cast<int16_t>((0x3FFF * cd) >> 14)) << "frame 15 is the oldest kept";
  spu_cd_audio_reset();
  spu_debug_info(&info);
  EXPECT_EQ(info.cd_frame_count, 0u);
  EXPECT_EQ(info.cd_overflow_frames, 0u);
  // The frames left in the ring are not heard again; new ones start at once.
  EXPECT_EQ(render(2), std::vector<int16_t>(4, 0));
  // A single new frame, checked in the first frame rendered: it must not wait behind old positions
  // in the ring, and silence must follow it.
  const int16_t one[] = {static_cast<int16_t>(7 * 16), 0};
  spu_cd_audio_push(one, 1);
  const std::vector<int16_t> after = render(2);
  EXPECT_EQ(after[0], static_cast<int16_t>((0x3FFF * ((0x7FFF * (7 * 16)) >> 15)) >> 14));
  EXPECT_EQ(after[2], 0);
}

// ---- Registers

TEST_F(SpuTest, RegisterReadsFollowTheirRules) {
  // The status register does not take the written value; the read still gives 0x0400.
  spu_write(kRegStatus, 0x1234);
  EXPECT_EQ(spu_read(kRegStatus), 0x0400u);
  spu_write(0x1F801DC0, 0xBEEF);
  EXPECT_EQ(spu_read(0x1F801DC0), 0xBEEFu) << "unknown registers keep their value";
  spu_write(0x1F801E00, 0x1111);
  EXPECT_EQ(spu_read(0x1F801E00), 0u);
  spu_write(voice_reg(3, kVoiceEnvLevel), 0x2222);
  s_spu.voices[3].env_level = 0x1357;
  EXPECT_EQ(spu_read(voice_reg(3, kVoiceEnvLevel)), 0x1357u) << "the envelope level, not the stored value";
  // One bit for each of 24 voices: the low register returns the first 16 and the high one the
  // remaining 8.
  s_spu.endx_latch = 0xABCDEF;
  EXPECT_EQ(spu_read(kRegEndxLo), 0xCDEFu);
  EXPECT_EQ(spu_read(kRegEndxHi), 0xABu);
  AudioEvent ev;
  // The last register write was the envelope level of voice 3, so that is the newest event, with
  // the address in a and the value in b. Setting s_spu directly leaves none.
  ASSERT_EQ(audio_trace_events_get(&ev, 1), 1);
  EXPECT_EQ(ev.kind, kAudioEventReg);
  EXPECT_EQ(static_cast<uint32_t>(ev.a), voice_reg(3, kVoiceEnvLevel));
  EXPECT_EQ(ev.b, 0x2222u);
}

// ---- Snapshot

TEST_F(SpuTest, SnapshotRoundTripsAndPlaysOnIdentically) {
  // Filter 1 predicts from earlier samples, so the image must carry the decoding history: without
  // it the next block would begin at 20480 instead of the 32767 reached here.
  fifo_upload(0x1000, flat_block(0x10, kFlagLoopStart | kFlagEnd | kFlagRepeat, 5));
  setup_voice(4, 0x1000, 0x1234);
  spu_write(voice_reg(4, kVoiceAdsrLo), 0x2000 | 0x0007);
  spu_write(kRegKonLo, 1u << 4);
  // After 40 frames the attack is still rising and the pitch has left a fraction, so the image is
  // taken with the voice in the middle of its movement.
  render(40);
  // The voices begin at byte 512 with 92 bytes each; 24 of them end at 2720, where the transfer
  // address opens the last 20 bytes.
  ASSERT_EQ(spu_snapshot_bytes(), 2740);
  std::vector<uint8_t> image(2740);
  spu_snapshot_write(image.data());
  int32_t index;
  std::memcpy(&index, image.data() + 512 + 4 * 92 + 68, 4);
  EXPECT_EQ(index, voice(4).sample_index) << "voice 4's sample index at its offset";
  uint32_t transfer;
  std::memcpy(&transfer, image.data() + 2720, 4);
  EXPECT_EQ(transfer, s_spu.transfer_addr);
  // Sound RAM is not in the image, so it is saved separately and put back after spu_init; the
  // restored voice needs its block there to go on decoding.
  std::vector<uint8_t> ram(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
  // Rendered after the image was written, so this is the continuation that the restored state has
  // to reproduce.
  const std::vector<int16_t> expected = render(100);

  spu_init();
  std::memcpy(spu_get_ram_ptr(), ram.data(), ram.size());
  ASSERT_EQ(spu_snapshot_read(image.data(), 2740), 1);
  EXPECT_EQ(render(100), expected);
}

TEST_F(SpuTest, SnapshotWithValuesOutOfRangeIsRefused) {
  fifo_upload(0x1000, flat_block(0x10, 0, 5));
  setup_voice(2, 0x1000);
  spu_write(kRegKonLo, 1u << 2);
  render(3);
  std::vector<uint8_t> good(2740);
  spu_snapshot_write(good.data());
  struct Case {
    const char* what;
    int offset;
    int32_t value;
    int bytes;
  };
  // Voice 7 was not keyed on, and each case changes one field of an image that is accepted
  // unchanged, so a refusal comes from that field. A sample index of 29 is one past the limit,
  // since 28 stands for a used-up block.
  const int v7 = 512 + 7 * 92;
  const Case cases[] = {
      {"sample index 29", v7 + 68, 29, 4},
      {"negative sample index", v7 + 68, -1, 4},
      {"current address past sound RAM", v7 + 4, 0x80000, 4},
      {"negative repeat address", v7 + 8, -16, 4},
      {"envelope phase 4", v7 + 88, 4, 1},
      {"negative envelope level", v7 + 82, -1, 2},
      {"envelope counter past bit 15", v7 + 84, 0x8000, 4},
      {"pitch counter negative", v7 + 72, -1, 4},
      {"active 2", v7, 2, 4},
      {"transfer address past sound RAM", 2720, 0x80000, 4},
  };
  // Makes the current state differ from the saved one, so even a partly applied image would show
  // in the comparison with now.
  spu_write(kRegMainVolL, 0x1111);
  std::vector<uint8_t> now(2740);
  spu_snapshot_write(now.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    // Copies the low bytes of the value, which relies on a little-endian host for the fields of
    // one and two bytes.
    std::memcpy(bad.data() + c.offset, &c.value, static_cast<size_t>(c.bytes));
    EXPECT_EQ(spu_snapshot_read(bad.data(), 2740), 0);
    std::vector<uint8_t> after(2740);
    spu_snapshot_write(after.data());
    EXPECT_EQ(after, now) << "nothing changed";
  }
  // The size must match exactly: one byte less is refused, and so is a null image.
  EXPECT_EQ(spu_snapshot_read(good.data(), 2739), 0);
  EXPECT_EQ(spu_snapshot_read(nullptr, 2740), 0);
  // The unchanged image is accepted and brings back the volume from before the write of 0x1111.
  EXPECT_EQ(spu_snapshot_read(good.data(), 2740), 1);
  EXPECT_EQ(spu_read(kRegMainVolL), 0x3FFFu);
}

}  // namespace
