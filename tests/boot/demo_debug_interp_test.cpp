// Interpreter commands on the demo's runtime-loaded code, booted from its raw
// disc image with a server the test started: asked from a blank while the
// demo runs, and after the run from the statistics and rings it left.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "guest/demo/demo_result.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/debug/debug_server_host.h"
#include "tests/support/demo_machine.h"
#include "tests/support/temp_dir.h"

namespace {

using Json = vtest::DebugServerHost::Json;

// The mask keeps the low 21 bits, the offset inside 2 MB of RAM, so a KSEG0 address such as
// 0x800E0000 becomes 0x000E0000, the form that table rows and replies are compared with.
constexpr uint32_t kOverlayPhys = DEMO_OVERLAY_ADDR & 0x1FFFFF;
// The page bounds are written out as text, so they do not follow kOverlayPhys; if the overlay
// moves, change both, along with the addresses in the tests below.
constexpr const char* kHotInOverlayPage =
    R"({"cmd":"overlay_interp_hot","id":9,"phys_lo":"0xE0000","phys_hi":"0xF0000","sort":"entries"})";

CPUState s_cpu;
bool s_ran = false;
vtest::DebugServerHost s_server;
// Empty until a blank finds the overlay entered; being filled is also what stops the hook from
// asking again.
std::string s_hot_during_run;

bool overlay_entered() {
  for (const DirtyPcRow& row : g_dirty_ram_pc_table) {
    if (row.pc == kOverlayPhys && row.hits != 0) return true;
  }
  return false;
}

class DemoDebugInterp : public ::testing::Test {
 protected:
  // One boot serves both tests. The folder is entered before the server starts, and the static
  // locals live until the process ends, so a relative path in a later request still lands there. A
  // failed start returns early with s_ran false, which SetUp then reports for each test.
  static void SetUpTestSuite() {
    static vtest::TempDir dir;
    static vtest::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(s_server.start());
    vtest::set_demo_frame_hook([](int) {
      if (s_hot_during_run.empty() && overlay_entered()) s_hot_during_run = s_server.request(kHotInOverlayPage);
    });
    s_ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_ALONE_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_CUE);
    vtest::set_demo_frame_hook(nullptr);
  }
  static void TearDownTestSuite() { s_server.stop(); }
  void SetUp() override { ASSERT_TRUE(s_ran); }
};

TEST_F(DemoDebugInterp, HotAddressesNameTheOverlayWhileItRuns) {
  ASSERT_FALSE(s_hot_during_run.empty()) << "no blank after the overlay was entered";
  const Json j = Json::parse(s_hot_during_run);
  EXPECT_EQ(j["id"], 9);
  ASSERT_GE(j["returned"].get<int>(), 1);
  bool named = false;
  for (const Json& e : j["entries"]) {
    const uint32_t phys = static_cast<uint32_t>(std::stoul(e["phys"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(phys & ~0xFFFFu, 0xE0000u);
    named = named || phys == kOverlayPhys;
  }
  EXPECT_TRUE(named);
}

TEST_F(DemoDebugInterp, StatisticsAndRingsAfterTheRun) {
  const Json stats = s_server.request_json(R"({"cmd":"dirty_ram_stats"})");
  bool listed = false;
  for (const Json& row : stats["per_pc"]) listed = listed || row["pc"] == "0x000E0000";
  EXPECT_TRUE(listed);
  EXPECT_GT(stats["blocks_run"].get<uint64_t>(), 0u);

  const Json blocks =
      s_server.request_json(R"({"cmd":"dirty_block_log","target_lo":"0x800E0000","target_hi":"0x800F0000","count":50})");
  ASSERT_GE(blocks["emitted"].get<int>(), 1);
  // Starting at the maximum lets the first row pass; the strict comparison after it also rejects a
  // repeated number.
  uint64_t previous = UINT64_MAX;
  for (const Json& e : blocks["entries"]) {
    const uint64_t seq = e["seq"];
    EXPECT_LT(seq, previous) << "newest first";
    previous = seq;
  }
  const Json misses = s_server.request_json(R"({"cmd":"static_text_misses","class":"all","min_hits":0})");
  // The reply holds at most 256 rows: a total of 300 must return 256, a total of 40 all 40.
  EXPECT_EQ(misses["returned"], std::min(misses["total"].get<int>(), 256));

  const Json dump = s_server.request_json(R"({"cmd":"dirty_block_dump_file","path":"blocks.json"})");
  EXPECT_EQ(dump["entries"], blocks["total"]);
  EXPECT_TRUE(std::filesystem::exists("blocks.json"));
}

}  // namespace
