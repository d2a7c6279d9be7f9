// Sound commands through the protocol: the real SPU driven through its ports,
// the audio taps and event ring, and WAV files written into the diagnostics
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio_trace.h"
#include "devices/spu.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vtest::Json;
using vtest::json_keys;
using Keys = std::vector<std::string>;

// Each voice has 16 bytes of registers from here on, so voice v starts at kVoice0 + 16 * v.
constexpr uint32_t kVoice0 = 0x1F801C00u;
constexpr uint32_t kKonLo = 0x1F801D88u;
constexpr uint32_t kControl = 0x1F801DAAu;

// Copies the bytes because the offset need not be aligned. The result is right on a little-endian
// host only, and the text must reach at least four bytes past the offset, so callers check the
// file size first.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A file that cannot be opened gives an empty string, which the size checks in the tests then
// catch. Binary mode keeps line-ending bytes in the samples unchanged.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Moves the working directory into a temporary folder before the server starts, so that relative
// WAV paths land there. The teardown leaves the folder again after the server has stopped and
// before dir_ is destroyed. Declaring cwd_ after dir_ keeps that order even if the teardown is not
// reached.
class SoundCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    spu_init();
    audio_trace_init();
    cwd_ = std::make_unique<vtest::ScopedCwd>(dir_.path());
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    cwd_.reset();
  }
  // n frames on a tap, frame i = (i, -i).
  static void fill_tap(int tap, int n) {
    // Samples are interleaved left and right, so n frames need 2 * n values, while the tap is told
    // the number of frames.
    std::vector<int16_t> pcm(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
      pcm[2 * i] = static_cast<int16_t>(i);
      pcm[2 * i + 1] = static_cast<int16_t>(-i);
    }
    audio_trace_pcm(tap, pcm.data(), n);
  }
  // Counts the entries directly in the folder, so a subfolder counts as one and its contents do
  // not. A temporary file left behind would raise the result.
  size_t files_in_folder() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
  }

  vtest::TempDir dir_;
  std::unique_ptr<vtest::ScopedCwd> cwd_;
};

TEST_F(SoundCommands, VoicesStatusAndEventsFollowTheSpuPorts) {
  EXPECT_EQ(request(R"({"id":1,"cmd":"spu_events"})"), "{\"id\":1,\"ok\":true,\"total\":0,\"count\":0,\"events\":[]}\n");

  // Sets the enable and unmute bits of the SPU control register.
  spu_write(kControl, 0xC000);
  spu_write(kVoice0 + 3 * 16 + 0, 0x3FFF);
  spu_write(kVoice0 + 3 * 16 + 4, 0x1000);
  // Address registers count in units of 8 bytes: 0x2000 is written as 0x400 and reported as
  // 0x02000 again.
  spu_write(kVoice0 + 3 * 16 + 6, 0x2000 / 8);
  spu_write(kVoice0 + 3 * 16 + 0xE, 0x3000 / 8);
  // Key-on comes last because it starts the voice from the registers as they stand, and the event
  // below must show the pitch and start address written above. Bit 3 selects voice 3, which is why
  // the active mask reads 0x000008.
  spu_write(kKonLo, 1u << 3);

  const Json v = request_json(R"({"id":2,"cmd":"spu_voices"})");
  EXPECT_EQ(json_keys(v), (Keys{"id", "ok", "ctrl", "main_l", "main_r", "kon", "koff", "pmon", "non", "eon", "endx",
                                "active_mask", "voices"}));
  EXPECT_EQ(v["ctrl"], "0xC000");
  ASSERT_EQ(v["voices"].size(), 24u);
  const Json& v3 = v["voices"][3];
  EXPECT_EQ(json_keys(v3), (Keys{"v", "active", "vol_l", "vol_r", "pitch", "start", "loop", "adsr_lo", "adsr_hi",
                                 "cur_addr", "repeat_addr", "flags", "sample_idx", "phase", "env", "env_phase"}));
  EXPECT_EQ(v3["v"], 3);
  EXPECT_EQ(v3["vol_l"], "0x3FFF");
  EXPECT_EQ(v3["pitch"], "0x1000");
  EXPECT_EQ(v3["start"], "0x02000");
  EXPECT_EQ(v3["active"], 1);
  EXPECT_EQ(v["active_mask"], "0x000008");

  const Json s = request_json(R"({"id":3,"cmd":"spu_status"})");
  EXPECT_EQ(json_keys(s), (Keys{"id", "ok", "ctrl", "active_mask", "main_l", "main_r", "cd_l", "cd_r", "key_on_count",
                                "render_frames", "nonzero_frames", "last_peak", "peak", "cd_frames", "cd_push_frames",
                                "cd_overflow_frames", "cd_underflow_frames"}));
  EXPECT_EQ(s["active_mask"], "0x000008");
  EXPECT_EQ(s["key_on_count"], 1);

  // A count of 0 still returns an event, so it does not mean an empty list.
  const Json e = request_json(R"({"id":4,"cmd":"spu_events","count":0})");
  EXPECT_EQ(e["total"], 1);
  ASSERT_EQ(e["count"], 1);
  EXPECT_EQ(json_keys(e["events"][0]),
            (Keys{"seq", "frame", "kind", "v", "pitch", "addr", "adsr_lo", "adsr_hi", "vol_l", "vol_r"}));
  EXPECT_EQ(e["events"][0]["kind"], "KEYON");
  EXPECT_EQ(e["events"][0]["v"], 3);
  EXPECT_EQ(e["events"][0]["addr"], "0x02000");

  EXPECT_EQ(request(R"({"id":5,"cmd":"spu_events_reset"})"), "{\"id\":5,\"ok\":true}\n\n");
  EXPECT_EQ(request_json(R"({"id":6,"cmd":"spu_events"})")["total"], 0);
}

TEST_F(SoundCommands, SpuRamCopiesUpToTheEndOfSoundRam) {
  // Writes to sound RAM directly, marking its first and last bytes so that both ends of the range
  // can be recognised in the dump.
  uint8_t* ram = spu_get_ram_ptr();
  ram[0] = 0xAB;
  ram[0x7FFFF] = 0x5C;
  struct Case {
    const char* args;
    const char* addr;
    int len;
  };
  // The length defaults to 16 and is held between 1 and 4096, then cut at the end of sound RAM.
  // From 0x7FFF0 only 16 of 64 bytes remain. Address 524288 is 0x80000, one past the last byte,
  // and gives an empty dump that still succeeds.
  const Case cases[] = {
      {"", "0x00000", 16},
      {R"(,"len":0)", "0x00000", 1},
      {R"(,"addr":"0x7FFF0","len":64)", "0x7FFF0", 16},
      {R"(,"addr":524288)", "0x80000", 0},
      {R"(,"len":9999)", "0x00000", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json j = request_json(std::string(R"({"id":1,"cmd":"spu_ram")") + c.args + "}");
    EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "addr", "len", "hex"}));
    EXPECT_EQ(j["addr"], c.addr);
    EXPECT_EQ(j["len"], c.len);
    EXPECT_EQ(j["hex"].get<std::string>().size(), static_cast<size_t>(2 * c.len));
  }
  EXPECT_EQ(request_json(R"({"cmd":"spu_ram","len":1})")["hex"], "AB");
  // Sixteen bytes make 32 digits, so position 30 starts the last byte, the one at 0x7FFFF.
  EXPECT_EQ(request_json(R"({"cmd":"spu_ram","addr":"0x7FFF0","len":64})")["hex"].get<std::string>().substr(30), "5C");
}

TEST_F(SoundCommands, AudioEventsAndStats) {
  audio_trace_event(kAudioEventRender, 5, 0x300);
  audio_trace_event(kAudioEventXaZero, 0xFFFFFFFFu, 1);
  // A kind without a name must come out as a question mark and not break the reply.
  audio_trace_event(12, 0, 0);
  // Two of the three events are asked for, and the newest two come back in the order they were
  // recorded, so the render event is the one left out.
  const Json e = request_json(R"({"id":1,"cmd":"audio_events","count":2})");
  EXPECT_EQ(e["total"], 3);
  ASSERT_EQ(e["count"], 2);
  EXPECT_EQ(json_keys(e["events"][0]), (Keys{"seq", "smp", "frame", "kind", "a", "b"}));
  EXPECT_EQ(e["events"][0]["kind"], "XA_ZERO");
  EXPECT_EQ(e["events"][0]["a"], "0xFFFFFFFF");
  EXPECT_EQ(e["events"][1]["kind"], "?");

  fill_tap(kAudioTapHost, 10);
  const Json s = request_json(R"({"id":2,"cmd":"audio_stats"})");
  EXPECT_EQ(json_keys(s), (Keys{"id", "ok", "taps", "pump_calls", "pump_skips", "underruns", "queue_hiwater",
                                "queue_lowater", "mutes", "unmutes", "events_total", "out"}));
  ASSERT_EQ(s["taps"].size(), 3u);
  EXPECT_EQ(s["taps"][2]["name"], "host");
  EXPECT_EQ(s["taps"][2]["frames"], 10);
  // Ten frames run from (0, 0) to (9, -9), so the largest magnitude is 9.
  EXPECT_EQ(s["taps"][2]["peak"], 9);
  // This count and the high-water mark below come from the render event recorded at the start,
  // whose second value was 0x300.
  EXPECT_EQ(s["pump_calls"], 1);
  EXPECT_EQ(s["queue_hiwater"], 0x300);
  EXPECT_EQ(json_keys(s["out"]),
            (Keys{"active", "mode", "host_rate", "fill_ms", "underruns", "overflow_drops", "correction"}));
  EXPECT_EQ(s["out"]["mode"], "bridge-pull");
}

TEST_F(SoundCommands, WavOfAThousandFramesHasTheHeaderFields) {
  fill_tap(kAudioTapSpuOut, 1000);
  const Json j = request_json(R"({"id":1,"cmd":"audio_wav","path":"a.wav"})");
  EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "tap", "frames", "rate", "tap_total"}));
  EXPECT_EQ(j["frames"], 1000);
  EXPECT_EQ(j["rate"], 44100);
  EXPECT_EQ(j["tap_total"], 1000);
  const std::string wav = file_bytes(dir_.path() / "a.wav");
  // A frame is two 16-bit samples, so 1000 frames take 4000 bytes after the 44-byte header.
  ASSERT_EQ(wav.size(), 4044u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes: 4044 - 8 = 4036.
  EXPECT_EQ(le32(wav, 4), 4036u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 16u);
  // Two 16-bit fields are read as one word: format 1, which is PCM, in the low half and two
  // channels in the high half.
  EXPECT_EQ(le32(wav, 20), 1u | 2u << 16);
  EXPECT_EQ(le32(wav, 24), 44100u);
  // Bytes per second: 44100 frames of 4 bytes each.
  EXPECT_EQ(le32(wav, 28), 176400u);
  // Again two fields in one word: 4 bytes per frame and 16 bits per sample.
  EXPECT_EQ(le32(wav, 32), 4u | 16u << 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), 4000u);
  EXPECT_EQ(le32(wav, 44 + 4 * 7), 7u | 0xFFF9u << 16);  // frame 7: (7, -7)
  EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(SoundCommands, WavFrameSelectionAndErrors) {
  fill_tap(kAudioTapSpuOut, 300);
  struct Case {
    const char* args;
    int frames;        // -1: the dump error
    uint32_t first;    // first frame written
  };
  // A count of 0 means everything from start on, and a start of -1 begins at frame 0. Text numbers
  // follow their prefix, so 0x10 is 16 and 010 is octal 8, leaving 300 - 8 = 292 frames. A count
  // past the end is cut, but a start at the end is an error, as are a tap that does not exist and
  // one that holds nothing.
  const Case cases[] = {
      {R"("start":-1,"count":0)", 300, 0},   {R"("count":100)", 100, 0},      {R"("start":"0x10","count":"10")", 10, 16},
      {R"("start":"010")", 292, 8},          {R"("start":250,"count":99)", 50, 250},
      {R"("start":300)", -1, 0},             {R"("tap":4)", -1, 0},             {R"("tap":1)", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Removes the file of the previous row, which would otherwise defeat the check that a failed
    // dump writes none.
    fs::remove(dir_.path() / "w.wav");
    const std::string reply = request(std::string(R"({"id":7,"cmd":"audio_wav","path":"w.wav",)") + c.args + "}");
    if (c.frames < 0) {
      EXPECT_EQ(reply, "{\"id\":7,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}\n");
      EXPECT_FALSE(fs::exists(dir_.path() / "w.wav"));
      continue;
    }
    EXPECT_EQ(Json::parse(reply)["frames"], c.frames);
    const std::string wav = file_bytes(dir_.path() / "w.wav");
    ASSERT_EQ(wav.size(), 44u + 4u * static_cast<uint32_t>(c.frames));
    // The left sample of frame i is i, so the first sample in the file shows which frame the dump
    // began with.
    EXPECT_EQ(le32(wav, 44) & 0xFFFFu, c.first);
  }
  EXPECT_EQ(request(R"({"id":8,"cmd":"audio_wav"})"), "{\"id\":8,\"ok\":false,\"err\":\"missing path\"}\n");
  // An empty path gets past the check for a missing one and fails in the dump instead, with the
  // other message.
  EXPECT_EQ(request(R"({"id":9,"cmd":"audio_wav","path":""})"),
            "{\"id\":9,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}\n");
}

TEST_F(SoundCommands, WavPathsStayInsideTheFolderAndAFailedWriteLeavesNoFile) {
  fill_tap(kAudioTapSpuOut, 50);
  vtest::TempDir outside;
  fs::create_directory(dir_.path() / "sub");
  const std::string escape = (outside.path() / "x.wav").string();
  // Covers a parent folder, an absolute path, a subfolder that does not exist and a leading dot.
  // All four are refused with the same message, while a plain path into an existing subfolder
  // works below.
  for (const std::string& path : {std::string("../x.wav"), escape, std::string("nope/x.wav"), std::string("./x.wav")}) {
    SCOPED_TRACE(path);
    const Json j = request_json(R"({"id":1,"cmd":"audio_wav","path":")" + path + "\"}");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["err"], "path not allowed");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(request_json(R"({"id":2,"cmd":"audio_wav","path":"sub/in.wav"})")["frames"], 50);
  // The 44-byte header and 50 frames of 4 bytes.
  EXPECT_EQ(fs::file_size(dir_.path() / "sub" / "in.wav"), 244u);

  // The target is a folder: the rename fails and the temporary file goes.
  const Json failed = request_json(R"({"id":3,"cmd":"audio_wav","path":"sub"})");
  EXPECT_EQ(failed["err"], "dump failed (bad tap/path or empty ring)");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "sub"));
  // The only entry is the folder sub, and the next check finds just in.wav inside it, so the
  // failed write left nothing in either place.
  EXPECT_EQ(files_in_folder(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "sub"), fs::directory_iterator()), 1);
}

TEST_F(SoundCommands, HostTapReadWhileTheAudioThreadAppends) {
  std::atomic<bool> stop{false};
  // Frame i of the host tap holds (i, -i) in 16 bits; no wrap of the ring.
  std::thread audio([&stop] {
    std::vector<int16_t> pcm(2 * 512);
    // The cap of 2000 blocks, or 1024000 frames, keeps the ring from wrapping. The content check
    // needs this: frame i of the file is frame i of the tap only while nothing has been
    // overwritten.
    for (int block = 0; block < 2000 && !stop.load(); ++block) {
      for (int i = 0; i < 512; ++i) {
        pcm[2 * i] = static_cast<int16_t>(block * 512 + i);
        pcm[2 * i + 1] = static_cast<int16_t>(-(block * 512 + i));
      }
      audio_trace_pcm(kAudioTapHost, pcm.data(), 512);
    }
  });
  for (int round = 0; round < 20; ++round) {
    // The stats are taken before the dump, and the tap only grows in between, so the file must
    // hold at least as many frames as were seen here.
    const Json stats = request_json(R"({"id":1,"cmd":"audio_stats"})");
    const uint64_t seen = stats["taps"][2]["frames"];
    const Json j = request_json(R"({"id":2,"cmd":"audio_wav","path":"host.wav","tap":2})");
    if (j["ok"] != true) continue;  // nothing appended yet
    const uint32_t frames = j["frames"];
    EXPECT_GE(frames, seen);
    const std::string wav = file_bytes(dir_.path() / "host.wav");
    ASSERT_EQ(wav.size(), 44u + 4u * frames);
    // A sample of the frames is enough. As 97 does not divide the block length of 512, the checks
    // fall at changing places within the blocks.
    for (uint32_t i = 0; i < frames; i += 97) {
      // The high half is -i in 16 bits: for frame 97 that is 0x10000 - 97 = 0xFF9F. The masks keep
      // this right beyond frame 65535, where the samples wrap as well.
      ASSERT_EQ(le32(wav, 44 + 4 * i), (i & 0xFFFFu) | ((0x10000u - i) & 0xFFFFu) << 16) << "frame " << i;
    }
  }
  // The thread notices the flag before its next block. It holds a reference to stop, so it must be
  // joined before that variable goes out of scope.
  stop = true;
  audio.join();
}

}  // namespace
