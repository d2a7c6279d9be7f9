// Native overlay diagnostics and the event ring through the protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "debug/debug_files.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/event_ring.h"
#include "overlay/overlay_irq.h"
#include "overlay/overlay_loader.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;

using vtest::read_file;

// Sends the native overlay switches, the fingerprint dump and the event ring commands through the
// server, and checks both the exact replies and what they change in the loader or on disk. Each
// test works inside its own temporary folder, which becomes the working directory and then the
// diagnostics folder, so the file names in requests resolve there. Loader state, the event ring
// and the stepping flag are global, so they are reset around the tests. files() then shows exactly
// which files a command left.
class NativeCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    overlay_loader_reset();
    event_ring_clear();
    g_event_step_conservative = 0;
    cwd_ = std::filesystem::current_path();
    // The working directory must change before debug_files_set_folder_to_cwd below, which takes
    // the folder from it.
    std::filesystem::current_path(dir_.path());
    DebugServer::SetUp();
    debug_files_set_folder_to_cwd();
  }
  void TearDown() override {
    DebugServer::TearDown();
    // Leaves the temporary folder before the fixture, and with it dir_, is destroyed, so the
    // process is not left in a deleted directory.
    std::filesystem::current_path(cwd_);
    overlay_loader_reset();
    g_event_step_conservative = 0;
    g_call_unit_depth = 0;
  }
  // Files in the diagnostics folder, temporary ones included.
  std::vector<std::string> files() const {
    // Folders are listed too. The names are sorted because directory iteration has no fixed order.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      out.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  vtest::TempDir dir_;
  std::filesystem::path cwd_;
};

TEST_F(NativeCommands, SwitchRepliesAreExactAndTakeEffect) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // The cases run in order and build on each other: suppression is switched on by the third, so
  // the rate limit replies show irq_suppress 1. Limits of 0 and -5 are raised to 1. The mode is
  // matched by exact case, so "Conservative" selects normal, while leaving it out is an error.
  const Case cases[] = {
      {R"({"cmd":"overlay_diff_on","id":1})", "{\"id\":1,\"ok\":true,\"diff_mode\":1}\n\n"},
      {R"({"cmd":"overlay_diff_off","id":2})", "{\"id\":2,\"ok\":true,\"diff_mode\":0}\n\n"},
      {R"({"cmd":"overlay_irq_suppress_on","id":3})", "{\"id\":3,\"ok\":true,\"irq_suppress\":1}\n\n"},
      {R"({"cmd":"overlay_irq_ratelimit","id":4,"n":0})",
       "{\"id\":4,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n\n"},
      {R"({"cmd":"overlay_irq_ratelimit","id":5,"n":-5})",
       "{\"id\":5,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n\n"},
      {R"({"cmd":"overlay_irq_ratelimit","id":6,"n":7})",
       "{\"id\":6,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":7}\n\n"},
      {R"({"cmd":"overlay_native_event_granularity","id":7,"mode":"conservative"})",
       "{\"id\":7,\"ok\":true,\"event_granularity\":\"conservative\"}\n\n"},
      {R"({"cmd":"overlay_native_event_granularity","id":8,"mode":"Conservative"})",
       "{\"id\":8,\"ok\":true,\"event_granularity\":\"normal\"}\n\n"},
      {R"({"cmd":"overlay_native_event_granularity","id":9})",
       "{\"id\":9,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n"},
      {R"({"cmd":"event_ring_clear","id":10})", "{\"id\":10,\"ok\":true,\"cleared\":true}\n\n"},
      {R"({"cmd":"overlay_native_ring","id":11})",
       "{\"id\":11,\"ok\":true,\"ring\":{\"native_exec\":1,\"calls_total\":0,\"would_run\":0,"
       "\"in_progress\":\"0x00000000\",\"recent\":[]}}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // Reads the settings from the loader itself, since a reply could echo a value that was never
  // stored. The last accepted limit was 7.
  uint32_t rate = 0;
  int on = 0;
  overlay_loader_get_irq_suppress(&on, &rate, nullptr);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(rate, 7u);
  EXPECT_EQ(overlay_loader_get_diff_mode(), 0);
  EXPECT_EQ(g_event_step_conservative, 0);
  // The table ended in normal mode, so this request shows the flag really moving from 0 to 1.
  request(R"({"cmd":"overlay_native_event_granularity","mode":"conservative"})");
  EXPECT_EQ(g_event_step_conservative, 1);
}

TEST_F(NativeCommands, SuppressOffReportsTheChecksSkippedOnce) {
  request(R"({"cmd":"overlay_irq_suppress_on"})");
  CPUState ctx{};
  // Each call made while suppression is on adds to the skipped count, which the first "off"
  // reports and resets; the second one therefore reports 0.
  for (int i = 0; i < 1000; ++i) overlay_ci_wrapper(&ctx);
  EXPECT_EQ(request(R"({"cmd":"overlay_irq_suppress_off","id":3})"),
            "{\"id\":3,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":1000}\n\n");
  EXPECT_EQ(request_json(R"({"cmd":"overlay_irq_suppress_off"})")["was_suppressed"], 0);
}

TEST_F(NativeCommands, ShadowRepliesEmbedTheLoadersJson) {
  const Json detail = request_json(R"({"cmd":"overlay_shadow_detail","id":2})");
  EXPECT_EQ(json_keys(detail), (std::vector<std::string>{"id", "ok", "detail"}));
  // The loader's text has to be nested as an object, not quoted as a string.
  EXPECT_TRUE(detail["detail"].is_object());
  const Json shadow = request_json(R"({"cmd":"overlay_shadow_dump","id":3})");
  EXPECT_EQ(json_keys(shadow), (std::vector<std::string>{"id", "ok", "shadow"}));
  EXPECT_TRUE(shadow["shadow"].is_object());
}

TEST_F(NativeCommands, FingerprintDumpStaysInsideTheDiagnosticsFolder) {
  std::filesystem::create_directory(dir_.path() / "sub");
  struct Case {
    const char* request;
    const char* file;
    int entries;
  };
  // entries is -1 when the file could not be written, either because its folder is missing or
  // because the path leads outside; 0 means an empty list was written. The path text is used
  // without decoding JSON escapes, so a\b.json keeps its backslash in the file name, and the reply
  // has to escape it.
  const Case cases[] = {
      {R"({"cmd":"overlay_fp_dump","id":1})", "overlay_fp.json", 0},
      {R"({"cmd":"overlay_fp_dump","id":1,"path":"sub/fp.json"})", "sub/fp.json", 0},
      {R"({"cmd":"overlay_fp_dump","id":1,"path":"missing/fp.json"})", "missing/fp.json", -1},
      {R"({"cmd":"overlay_fp_dump","id":1,"path":"../fp.json"})", "../fp.json", -1},
      {R"({"cmd":"overlay_fp_dump","id":1,"path":"/tmp/fp.json"})", "/tmp/fp.json", -1},
      // An echoed name stays valid JSON.
      {R"({"cmd":"overlay_fp_dump","id":1,"path":"a\b.json"})", "a\\b.json", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Json j = request_json(c.request);
    EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "file", "entries"}));
    EXPECT_EQ(j["file"], c.file);
    EXPECT_EQ(j["entries"], c.entries);
  }
  EXPECT_EQ(read_file(dir_.path() / "overlay_fp.json"), "[]\n");
  // The full listing shows that the refused requests created nothing here, not even the "missing"
  // folder, and that no temporary file stayed behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"a\\b.json", "overlay_fp.json", "sub", "sub/fp.json"}));
}

TEST_F(NativeCommands, EmptyEventRingTailAndDump) {
  // Zero, negative and oversized lengths must all give a well-formed reply, here with an empty
  // ring.
  for (const char* n : {"0", "-3", "10000", "64"}) {
    SCOPED_TRACE(n);
    const Json j = request_json(std::string(R"({"cmd":"event_ring_tail","id":4,"n":)") + n + "}");
    EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "ring"}));
    EXPECT_EQ(j["ring"]["total"], 0);
    EXPECT_TRUE(j["ring"]["events"].empty());
  }
  // Without a path the dump goes to event_ring.json in the diagnostics folder.
  EXPECT_EQ(request(R"({"cmd":"event_ring_dump","id":5})"),
            "{\"id\":5,\"ok\":true,\"file\":\"event_ring.json\",\"entries\":0}\n\n");
  EXPECT_EQ(read_file(dir_.path() / "event_ring.json"), "[]\n");
  for (const char* path : {"../e.json", "none/e.json"}) {
    const Json j = request_json(std::string(R"({"cmd":"event_ring_dump","path":")") + path + "\"}");
    EXPECT_FALSE(j["ok"].get<bool>()) << path;
  }
  // A dump that cannot be renamed into place leaves what was there whole and
  // no temporary file behind.
  std::filesystem::create_directories(dir_.path() / "held" / "keep");
  // "held" is a folder with something in it, so a file cannot be renamed over it.
  EXPECT_EQ(request(R"({"cmd":"event_ring_dump","id":6,"path":"held"})"),
            "{\"id\":6,\"ok\":false,\"error\":\"event_ring file open failed\"}\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"event_ring.json", "held", "held/keep"}));
}

}  // namespace
