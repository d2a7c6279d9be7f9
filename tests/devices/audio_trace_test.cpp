// Audio taps: appending and statistics, the event ring with the queue
// statistics, the WAV dump and its refusal of paths, and tap 2 handed from
// a writer thread to a reader.
#include "devices/audio_trace.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform_paths.h"
#include "tests/support/temp_dir.h"

namespace {

class AudioTraceTest : public ::testing::Test {
 protected:
  // Dumps are written to the runtime folder, a process-wide setting. It is cleared first and then
  // pointed at this test's own temporary folder, so the files read back come from this test alone.
  void SetUp() override {
    audio_trace_init();
    PSXRuntime::reset_platform_paths_for_tests();
    ASSERT_TRUE(PSXRuntime::initialize_platform_paths(dir_.path(), nullptr));
  }
  // Runs before dir_ is destroyed, so the setting doesn't go on naming a folder that has been
  // removed.
  void TearDown() override { PSXRuntime::reset_platform_paths_for_tests(); }

  std::string wav(const char* name) const { return vtest::read_file(dir_.path() / name); }

  vtest::TempDir dir_;
};

// Copies the bytes because the offset need not be aligned for a 32-bit read. The value is taken in
// host byte order, which matches the WAV fields on a little-endian host.
uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

uint16_t u16_at(const std::string& s, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

int16_t left_of_frame(const std::string& s, uint64_t frame) {
  int16_t v = 0;
  // The samples start after the 44-byte header, and a stereo frame takes 4 bytes with the left
  // sample first.
  std::memcpy(&v, s.data() + 44 + frame * 4, 2);
  return v;
}

// Appends `n` frames whose left sample is the running frame number (mod 2^15).
void append_numbered(int tap, uint64_t from, uint64_t n) {
  std::vector<int16_t> buf;
  for (uint64_t i = 0; i < n; ++i) {
    // The mask keeps the number within the positive range of a 16-bit sample, so frame 32768 is
    // written as 0.
    buf.push_back(static_cast<int16_t>((from + i) & 0x7FFF));
    buf.push_back(0);
  }
  audio_trace_pcm(tap, buf.data(), static_cast<int>(n));
}

TEST_F(AudioTraceTest, LevelStatisticsCountNonzeroAudibleAndPeak) {
  // Four left and right pairs: silence, (-32768, 0), (200, -256) and (3, 257). A frame counts once
  // if either side qualifies, giving three nonzero and two audible. The peak of 32768 doesn't fit
  // in a signed 16-bit sample, so it must be held in a wider type.
  const int16_t frames[] = {0, 0, -32768, 0, 200, -256, 3, 257};
  audio_trace_pcm(kAudioTapCdIn, frames, 4);
  // A null buffer, a frame count of 0 and a tap number out of range are each ignored, so the
  // totals below come from the first call alone.
  audio_trace_pcm(kAudioTapCdIn, nullptr, 4);
  audio_trace_pcm(kAudioTapCdIn, frames, 0);
  audio_trace_pcm(4, frames, 4);
  AudioTraceStats st;
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.frames[1], 4u);
  EXPECT_EQ(st.nonzero[1], 3u);
  EXPECT_EQ(st.audible[1], 2u) << "-32768 and 257 are above 256; 256 is not";
  EXPECT_EQ(st.peak[1], 32768);
  EXPECT_EQ(st.frames[0], 0u);
  EXPECT_EQ(audio_trace_tap_total(4), 0u);
}

TEST_F(AudioTraceTest, EventsKeepOrderAndFeedTheQueueStatistics) {
  AudioTraceStats st;
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.queue_lowater, 0u) << "no RENDER yet";
  // Sets the frame number stamped on later events. The single SPU frame appended next is what
  // gives those events an smp of 1.
  audio_trace_note_frame(77);
  const int16_t frame[] = {1, 1};
  audio_trace_pcm(kAudioTapSpuOut, frame, 1);
  // The last argument is the queue level, so these two calls set the high mark to 40 and the low
  // mark to 12. The low mark's earlier reading of 0 must not take part in the minimum.
  audio_trace_event(kAudioEventRender, 735, 40);
  audio_trace_event(kAudioEventRender, 735, 12);
  // The remaining kinds also pass small last arguments, 0 and 1 among them. Only RENDER may feed
  // the queue marks, or the low mark would drop below 12.
  audio_trace_event(kAudioEventSkip, 9000, 0);
  audio_trace_event(kAudioEventUnderrun, 3, 1);
  audio_trace_event(kAudioEventMute, 1764, 0);
  audio_trace_event(kAudioEventUnmute, 1764, 0);
  audio_trace_event(kAudioEventDma, 16, 0x1000);
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.pump_calls, 2u);
  EXPECT_EQ(st.queue_hiwater, 40u);
  EXPECT_EQ(st.queue_lowater, 12u);
  EXPECT_EQ(st.pump_skips, 1u);
  EXPECT_EQ(st.underruns, 1u);
  EXPECT_EQ(st.mutes, 1u);
  EXPECT_EQ(st.unmutes, 1u);
  EXPECT_EQ(st.events_total, 7u);

  AudioEvent ev[3];
  // Seven events were numbered 0 to 6; asking for three returns 4, 5 and 6, oldest first.
  ASSERT_EQ(audio_trace_events_get(ev, 3), 3);
  EXPECT_EQ(ev[0].seq, 4u);
  EXPECT_EQ(ev[0].kind, kAudioEventMute);
  EXPECT_EQ(ev[2].kind, kAudioEventDma);
  EXPECT_EQ(ev[2].a, 16);
  EXPECT_EQ(ev[2].b, 0x1000u);
  EXPECT_EQ(ev[2].frame, 77u);
  EXPECT_EQ(ev[2].smp, 1u);
  EXPECT_EQ(audio_trace_events_get(nullptr, 3), 0);
  EXPECT_EQ(audio_trace_events_get(ev, 0), 0);
}

TEST_F(AudioTraceTest, WavHeaderDescribesTheFramesAtTheTapRate) {
  audio_trace_set_tap_rate(kAudioTapHost, 48000);
  // A rate of 0 is refused and the earlier 48000 stays. A tap number out of range reports 44100.
  audio_trace_set_tap_rate(kAudioTapHost, 0);
  EXPECT_EQ(audio_trace_tap_rate(kAudioTapHost), 48000);
  EXPECT_EQ(audio_trace_tap_rate(9), 44100);
  EXPECT_EQ(audio_trace_dump_wav(kAudioTapHost, "empty.wav", -1, 0), -1) << "no frames yet";
  append_numbered(kAudioTapHost, 0, 100);
  ASSERT_EQ(audio_trace_dump_wav(kAudioTapHost, "host.wav", -1, 0), 100);
  const std::string w = wav("host.wav");
  ASSERT_EQ(w.size(), 44u + 400u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  // The RIFF size leaves out the file's first 8 bytes: 444 - 8 = 436.
  EXPECT_EQ(u32_at(w, 4), 400u + 36u);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(w, 16), 16u);
  EXPECT_EQ(u16_at(w, 20), 1u);
  EXPECT_EQ(u16_at(w, 22), 2u);
  EXPECT_EQ(u32_at(w, 24), 48000u);
  // Bytes per second: 48000 frames of 4 bytes each.
  EXPECT_EQ(u32_at(w, 28), 192000u);
  EXPECT_EQ(u16_at(w, 32), 4u);
  EXPECT_EQ(u16_at(w, 34), 16u);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32_at(w, 40), 400u);
  EXPECT_EQ(left_of_frame(w, 99), 99);
  // Also shows that the refused dump to empty.wav left no file behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1) << "no temporary file left beside the dump";
}

TEST_F(AudioTraceTest, WavRangeFollowsStartAndCount) {
  append_numbered(kAudioTapSpuOut, 0, 50);
  struct Case {
    int64_t start;
    uint64_t count;
    int64_t frames;
    int16_t first;
  };
  // A start of -1 means the oldest held frame, and a count of 0 means up to the end. A count that
  // is too large is cut: starting at 40 with 50 frames held leaves 10. A start of 50 is one past
  // the last frame, so nothing can be written and the call fails.
  const Case cases[] = {
      {-1, 0, 50, 0}, {-1, 5, 5, 0}, {40, 100, 10, 40}, {10, 3, 3, 10}, {50, 1, -1, 0}, {-1, 51, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
    ASSERT_EQ(audio_trace_dump_wav(kAudioTapSpuOut, "r.wav", c.start, c.count), c.frames);
    if (c.frames > 0) {
      const std::string w = wav("r.wav");
      ASSERT_EQ(w.size(), 44u + static_cast<size_t>(c.frames) * 4);
      EXPECT_EQ(left_of_frame(w, 0), c.first);
    }
  }
}

TEST_F(AudioTraceTest, FullTapDumpsFromTheOldestHeldFrame) {
  // One frame more than the tap holds, so exactly one is lost and the oldest left is frame 1. The
  // newest is numbered kAudioTapFrames, which the check below masks as append_numbered does.
  append_numbered(kAudioTapVoices, 0, kAudioTapFrames + 1);
  ASSERT_EQ(audio_trace_dump_wav(kAudioTapVoices, "all.wav", -1, 0), static_cast<int64_t>(kAudioTapFrames));
  const std::string w = wav("all.wav");
  EXPECT_EQ(left_of_frame(w, 0), 1) << "frame 0 was overwritten";
  EXPECT_EQ(left_of_frame(w, kAudioTapFrames - 1), static_cast<int16_t>(kAudioTapFrames & 0x7FFF));
  EXPECT_EQ(audio_trace_dump_wav(kAudioTapVoices, "old.wav", 0, 1), 1) << "start clamps to the oldest held";
  EXPECT_EQ(left_of_frame(wav("old.wav"), 0), 1);
}

TEST_F(AudioTraceTest, WavDumpAcceptsOnlyAPlainNameInTheRuntimeFolder) {
  append_numbered(kAudioTapSpuOut, 0, 4);
  const std::filesystem::path outside = dir_.path() / "sub";
  // The folder really exists, so the names that lead into it can't be refused merely because the
  // folder is absent.
  std::filesystem::create_directory(outside);
  const std::string absolute = (outside / "x.wav").string();
  for (const char* bad : {"../x.wav", "sub/x.wav", absolute.c_str(), "..", ".", "", "a\\b.wav"}) {
    EXPECT_EQ(audio_trace_dump_wav(kAudioTapSpuOut, bad, -1, 0), -1) << bad;
  }
  EXPECT_EQ(audio_trace_dump_wav(kAudioTapSpuOut, nullptr, -1, 0), -1);
  EXPECT_EQ(audio_trace_dump_wav(4, "x.wav", -1, 0), -1);
  // The return value alone wouldn't show that nothing was written, so the places the bad names
  // point to are checked as well.
  EXPECT_FALSE(std::filesystem::exists(outside / "x.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "x.wav"));
  // The same tap accepts a plain name, so the refusals above weren't caused by a lack of frames or
  // an unusable folder.
  EXPECT_EQ(audio_trace_dump_wav(kAudioTapSpuOut, "x.wav", -1, 0), 4);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "x.wav"));
}

// The device thread appends to tap 2 while the emulation thread reads its
// statistics and dumps it; built with -fsanitize=thread this shows no race,
// and in any build the reader never sees a frame the total does not cover.
TEST_F(AudioTraceTest, HostTapIsReadSafelyWhileTheDeviceThreadAppends) {
  constexpr int kBlocks = 2000;
  constexpr int kBlockFrames = 512;
  std::thread device([] {
    // Every sample has the same value, so the reader knows what to expect wherever in the stream
    // its dump begins.
    std::vector<int16_t> buf(kBlockFrames * 2, 1000);
    for (int b = 0; b < kBlocks; ++b) audio_trace_pcm(kAudioTapHost, buf.data(), kBlockFrames);
  });
  uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_GE(st.frames[2], last);
    // The writer appends 2000 * 512 = 1,024,000 frames in all; at no moment may the nonzero count
    // exceed that.
    EXPECT_LE(st.nonzero[2], kBlocks * static_cast<uint64_t>(kBlockFrames));
    last = st.frames[2];
    // Dumps on at most four of the 200 rounds, and only once 256 frames exist, so the exact length
    // of 256 can be demanded.
    if (i % 50 == 0 && st.frames[2] >= 256) {
      const int64_t n = audio_trace_dump_wav(kAudioTapHost, "live.wav", -1, 256);
      ASSERT_EQ(n, 256);
      EXPECT_EQ(left_of_frame(wav("live.wav"), 255), 1000);
    }
  }
  // The exact total can be checked only after the writer has finished.
  device.join();
  EXPECT_EQ(audio_trace_tap_total(kAudioTapHost), kBlocks * static_cast<uint64_t>(kBlockFrames));
}

}  // namespace
