// The frame history ring, its snapshot regions and the fingerprint ring
// through the protocol. The test records frames as the frame loop would:
// the hook, then the frame count advances.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Records frames through the server's hook and reads them back by number, by range and as
// snapshots of memory. One call of record() runs the hook and then advances s_frame_count, so the
// newest history frame is one below the count. The history window follows that count, not the
// number of records made, so a frame can be in the window and still have no record. Starting the
// server allocates the ring; the resets before it in SetUp give each test an empty one.
class FrameHistory : public vtest::DebugServer {
 protected:
  void SetUp() override {
    memory_reset();
    // The display ring's 1 MiB copy per frame is not what these tests look at.
    env_ = std::make_unique<vtest::ScopedEnv>("PSX_DISPLAY_RING", "0");
    debug_display_ring_reset();
    debug_frame_history_reset();
    cpu_ = CPUState{};
    debug_server_set_cpu(&cpu_);
    DebugServer::SetUp();
  }
  // The server is shut down before its CPU pointer is cleared, since cpu_ ends with the fixture.
  void TearDown() override {
    DebugServer::TearDown();
    debug_server_set_cpu(nullptr);
  }
  void record(int frames) {
    for (int i = 0; i < frames; ++i) {
      // Register 12 is the status register. Holding the frame number there marks the record: a
      // reply for frame 41 must show 0x29, and a record from another frame is noticed.
      cpu_.cop0[12] = static_cast<uint32_t>(s_frame_count);
      debug_server_record_frame();
      ++s_frame_count;
    }
  }
  static std::string error_of(const Json& j) { return j.value("error", std::string()); }

  CPUState cpu_{};
  std::unique_ptr<vtest::ScopedEnv> env_;
};

TEST_F(FrameHistory, EmptyRing) {
  EXPECT_EQ(request(R"({"cmd":"history","id":1})"), "{\"id\":1,\"ok\":true,\"count\":0,\"oldest\":0,\"newest\":0}\n");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"get_frame","frame":0})")), "frame not in buffer");
  // Missing frames do not fail a range request. They keep their place, marked unavailable here and
  // as null in the time series.
  const Json range = request_json(R"({"cmd":"frame_range","start":0,"end":1})");
  EXPECT_EQ(range["frames"], Json::parse(R"([{"frame":0,"available":false},{"frame":1,"available":false}])"));
  EXPECT_EQ(request_json(R"({"cmd":"frame_timeseries","start":0,"end":0})")["ts"], Json::parse("[null]"));
  // Frame -1 stands for no failure, since 0 is a real frame number.
  EXPECT_EQ(request(R"({"cmd":"first_failure","id":2})"),
            "{\"id\":2,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}\n");
  const Json fp = request_json(R"({"cmd":"frame_fingerprint"})");
  EXPECT_EQ(fp["total"], 0);
  EXPECT_TRUE(fp["entries"].empty());
}

TEST_F(FrameHistory, RingNotAllocatedBeforeTheServerStarts) {
  // The server is already running here, so this reset takes away the ring that SetUp had it
  // allocate.
  debug_frame_history_reset();
  record(3);  // the hook does nothing without the ring
  EXPECT_EQ(request_json(R"({"cmd":"history"})")["count"], 0);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"read_frame_ram","frame":0,"addr":"0"})")), "ring buffer not allocated");
  // The arguments are checked before the ring: with both the frame and the ring missing, the frame
  // is what gets reported.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"read_frame_ram","addr":"0"})")), "missing frame");
}

TEST_F(FrameHistory, HookRecordsTheFrameWithoutCountingItTwice) {
  // Stands for a server that starts late, with 40 frames already gone by unrecorded.
  s_frame_count = 40;
  cpu_.gpr[4] = 0x1234u;
  i_stat = 0x4u;
  i_mask = 0x5u;
  record(2);
  EXPECT_EQ(s_frame_count, 42u);
  EXPECT_EQ(request_json(R"({"cmd":"frame"})")["frame"], 42);
  const Json h = request_json(R"({"cmd":"history"})");
  // The count comes from the frame counter: 42 frames are in the window although the hook ran
  // twice.
  EXPECT_EQ(h["count"], 42);
  EXPECT_EQ(h["newest"], 41);

  const Json j = request_json(R"({"cmd":"get_frame","frame":41})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "frame", "verify_pass", "diff_count", "cop0_sr",
                                                    "cop0_cause", "cop0_epc", "i_stat", "i_mask", "display",
                                                    "pad_buttons", "sio_stat", "sio_ctrl", "dispatch_count",
                                                    "total_dispatches", "last_func", "gpr"}));
  // -1 means the frame was not verified, as distinct from 0 for failed and 1 for passed.
  EXPECT_EQ(j["verify_pass"], -1);
  EXPECT_EQ(j["cop0_sr"], "0x00000029");
  EXPECT_EQ(j["i_stat"], "0x00000004");
  EXPECT_EQ(j["total_dispatches"], 41);
  EXPECT_EQ(j["last_func"], "(no tracking)");
  EXPECT_EQ(j["gpr"][4], "0x00001234");
  // Frames before the server's first record are inside the window but were
  // never recorded: not taken for frame 0 (zeroed slot) nor reported failed.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"get_frame","frame":0})")), "frame record mismatch");
  EXPECT_EQ(request_json(R"({"cmd":"first_failure"})")["frame"], -1);
  EXPECT_EQ(request_json(R"({"cmd":"frame_range","start":0,"end":0})")["frames"][0]["available"], false);
}

TEST_F(FrameHistory, WindowWrapsAfter36000Frames) {
  // Frames 0 to 36000 are one more than the window holds, so frame 0 drops out and frame 1 becomes
  // the oldest.
  record(36001);
  const Json h = request_json(R"({"cmd":"history"})");
  EXPECT_EQ(h["oldest"], 1);
  EXPECT_EQ(h["newest"], 36000);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"get_frame","frame":0})")), "frame not in buffer");
  // 36000 is 0x8CA0, so this is the record of the newest frame and not an older one left in the
  // ring.
  EXPECT_EQ(request_json(R"({"cmd":"get_frame","frame":36000})")["cop0_sr"], "0x00008CA0");
  EXPECT_EQ(request_json(R"({"cmd":"get_frame","frame":1})")["cop0_sr"], "0x00000001");
}

TEST_F(FrameHistory, RangesAndTimeseries) {
  record(100);
  struct Case {
    const char* line;
    const char* error;  // null: an array of `size`
    size_t size;
  };
  // The limit of 200 counts both ends: 10 to 209 is 200 frames and passes, while 10 to 210 and 0
  // to 200 are 201 and fail. An end below the start gives an empty list, not an error. With 100
  // frames recorded, the accepted ranges also reach past the newest one and still return an
  // element for each frame asked for.
  const Case cases[] = {
      {R"({"cmd":"frame_range","start":10,"end":209})", nullptr, 200},
      {R"({"cmd":"frame_range","start":10,"end":210})", "max 200 frames per request", 0},
      {R"({"cmd":"frame_range","start":5,"end":3})", nullptr, 0},
      {R"({"cmd":"frame_range","start":5})", "missing start/end", 0},
      {R"({"cmd":"frame_timeseries","start":90,"end":109})", nullptr, 20},
      {R"({"cmd":"frame_timeseries","end":3})", "missing start/end", 0},
      {R"({"cmd":"frame_timeseries","start":0,"end":200})", "max 200 frames per request", 0},
  };
  for (const Case& c : cases) {
    const Json j = request_json(c.line);
    if (c.error != nullptr) {
      EXPECT_EQ(error_of(j), c.error) << c.line;
    } else {
      // The two commands name their array differently.
      const Json& list = j.contains("frames") ? j["frames"] : j["ts"];
      EXPECT_EQ(list.size(), c.size) << c.line;
    }
  }
  const Json range = request_json(R"({"cmd":"frame_range","start":99,"end":100})");
  // 99 is 0x63. The pad word is active low, so 0xFFFF means that no button is held.
  EXPECT_EQ(range["frames"][0], Json::parse(R"({"frame":99,"verify":-1,"sr":"0x00000063","i_stat":"0x00000000","pad":"0xFFFF"})"));
  // Frame 100 is the current frame; the hook has not recorded it yet.
  EXPECT_EQ(range["frames"][1], Json::parse(R"({"frame":100,"available":false})"));
  const Json ts = request_json(R"({"cmd":"frame_timeseries","start":99,"end":100})");
  EXPECT_EQ(json_keys(ts["ts"][0]), (std::vector<std::string>{"f", "v", "sr", "ist", "imk", "pad", "dc"}));
  EXPECT_TRUE(ts["ts"][1].is_null());
}

TEST_F(FrameHistory, FirstFailureIsTheOldestFailedFrame) {
  record(10);
  // Marked out of order on purpose. Frame 4 must win over frame 7, which was marked first, frame 5
  // passed, and the unverified frames at -1 must not be taken for failures.
  debug_frame_history_set_verify(7, 0, 3);
  debug_frame_history_set_verify(4, 0, 9);
  debug_frame_history_set_verify(5, 1, 0);
  EXPECT_EQ(request(R"({"cmd":"first_failure","id":1})"), "{\"id\":1,\"ok\":true,\"frame\":4,\"diff_count\":9}\n");
}

TEST_F(FrameHistory, SnapshotRegions) {
  uint8_t* ram = memory_get_ram_ptr();
  // Each byte equals its offset in the region, so the hex in a reply tells which address was read.
  for (int i = 0; i < 128; ++i) ram[0x1000 + i] = static_cast<uint8_t>(i);
  EXPECT_EQ(request(R"({"cmd":"set_snapshot","id":1,"slot":2,"addr":"80001000"})"),
            "{\"id\":1,\"ok\":true,\"slot\":2,\"addr\":\"0x80001000\"}\n");
  record(1);  // frame 0
  // Changed after frame 0 was recorded. A later read of frame 0 must still give 00, which proves
  // that it comes from the snapshot and not from live memory.
  ram[0x1000] = 0xEE;
  // Address 0 switches the slot off for the frames that follow; the copy already taken with frame
  // 0 stays readable.
  EXPECT_EQ(request_json(R"({"cmd":"set_snapshot","slot":2,"addr":"0"})")["ok"], true);
  record(1);  // frame 1: slot 2 off

  struct Case {
    const char* line;
    const char* hex;  // null: the error
    const char* error;
  };
  // A len that is missing or 0 reads one byte. Two bytes from offset 0x7E end exactly at the
  // region's 128 and are served; two from 0x7F would pass the end by one, and the whole read is
  // refused instead of shortened.
  const Case cases[] = {
      {R"({"cmd":"read_frame_ram","frame":0,"addr":"80001000"})", "00", nullptr},
      {R"({"cmd":"read_frame_ram","frame":0,"addr":"80001010","len":0})", "10", nullptr},
      {R"({"cmd":"read_frame_ram","frame":0,"addr":"8000107E","len":2})", "7e7f", nullptr},
      {R"({"cmd":"read_frame_ram","frame":0,"addr":"8000107F","len":2})", nullptr,
       "address not in any snapshot region for this frame"},
      {R"({"cmd":"read_frame_ram","frame":1,"addr":"80001000"})", nullptr,
       "address not in any snapshot region for this frame"},
      {R"({"cmd":"read_frame_ram","frame":2,"addr":"80001000"})", nullptr, "frame not in buffer"},
      {R"({"cmd":"read_frame_ram","frame":0})", nullptr, "missing addr"},
  };
  for (const Case& c : cases) {
    const Json j = request_json(c.line);
    if (c.hex != nullptr) {
      EXPECT_EQ(j["hex"], c.hex) << c.line;
    } else {
      EXPECT_EQ(error_of(j), c.error) << c.line;
    }
  }
  // The length is cut to 128 before it is compared with the region, so 500 from the region's start
  // still fits.
  const Json whole = request_json(R"({"cmd":"read_frame_ram","frame":0,"addr":"80001000","len":500})");
  EXPECT_EQ(json_keys(whole), (std::vector<std::string>{"id", "ok", "frame", "addr", "len", "hex"}));
  EXPECT_EQ(whole["len"], 128);

  EXPECT_EQ(error_of(request_json(R"({"cmd":"set_snapshot","slot":4,"addr":"1"})")), "invalid slot (0-3)");
  // A missing slot gets the same error as one out of range and does not fall back to slot 0.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"set_snapshot","addr":"1"})")), "invalid slot (0-3)");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"set_snapshot","slot":0})")), "missing addr");
  // A region over device ports would drain them every frame.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"set_snapshot","slot":0,"addr":"1F8017C0"})")),
            "address range reads device registers");

  // The scratchpad is plain memory, so reading it each frame has no side effect and the region is
  // accepted.
  EXPECT_EQ(request_json(R"({"cmd":"set_snapshot","slot":1,"addr":"1F800000"})")["ok"], true);
  const Json snaps = request_json(R"({"cmd":"get_snapshots"})");
  EXPECT_EQ(snaps["snapshots"][1], Json::parse(R"({"slot":1,"addr":"0x1F800000","active":1})"));
  EXPECT_EQ(snaps["snapshots"][2], Json::parse(R"({"slot":2,"addr":"0x00000000","active":0})"));
}

TEST_F(FrameHistory, FingerprintWalk) {
  // The same hook call stores history frame 0 and fingerprint frame 1; the two rings number a
  // frame one apart.
  record(5);  // entries carry frames 1..5
  const Json all = request_json(R"({"cmd":"frame_fingerprint"})");
  EXPECT_EQ(json_keys(all), (std::vector<std::string>{"id", "ok", "total", "available", "entries"}));
  EXPECT_EQ(all["available"], 5);
  ASSERT_EQ(all["entries"].size(), 5u);
  EXPECT_EQ(json_keys(all["entries"][0]),
            (std::vector<std::string>{"frame", "wr", "pc", "wc", "mmio", "mc", "sp", "sc", "cyc"}));
  EXPECT_EQ(all["entries"][0]["frame"], 1);
  EXPECT_EQ(all["entries"][0]["wr"], "0xcbf29ce484222325");
  struct Case {
    const char* line;
    std::vector<int> frames;
  };
  // The walk goes from the oldest entry up, so a count of 0, raised to 1, returns frame 1. Both
  // bounds are inclusive and either may be left out; a lower bound above the upper one gives an
  // empty list.
  const Case cases[] = {
      {R"({"cmd":"frame_fingerprint","frame_lo":100,"frame_hi":50})", {}},
      {R"({"cmd":"frame_fingerprint","count":0})", {1}},
      {R"({"cmd":"frame_fingerprint","frame_lo":2,"frame_hi":3})", {2, 3}},
      {R"({"cmd":"frame_fingerprint","frame_lo":4})", {4, 5}},
      {R"({"cmd":"frame_fingerprint","frame_hi":2})", {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<int> frames;
    const Json reply = request_json(c.line);
    for (const Json& e : reply["entries"]) frames.push_back(e["frame"]);
    EXPECT_EQ(frames, c.frames) << c.line;
  }
  // Past a full ring the walk starts at the oldest entry.
  record(32768);
  const Json wrapped = request_json(R"({"cmd":"frame_fingerprint","count":2})");
  EXPECT_EQ(wrapped["total"], 32773);
  EXPECT_EQ(wrapped["available"], 32768);
  EXPECT_EQ(wrapped["entries"][0]["frame"], 6);
}

}  // namespace
