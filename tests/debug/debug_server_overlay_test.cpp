// Overlay loader and compile-tier commands through the protocol, over the
// loader tests' cached fixture library (three functions at 0x80100000).
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "devices/crc32.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_compile_worker.h"
#include "overlay/overlay_hash.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using vtest::Json;
using vtest::json_keys;

// Drives the overlay loader, the region dump, the small-function compiler and the external compile
// command through the debug server, and checks each reply against real state. The fixture fills
// RAM with a known pattern, and install_and_init() places a library and a manifest whose checksums
// match that pattern, so dispatch() can run native code. The order matters: RAM is filled first,
// the manifest is computed from it, and the loader is initialised last. Much of the state is
// global or lives in the environment, so it is reset on the way in and out.
constexpr uint32_t kOvl = 0x00100000;
// Value dispatch() puts in register 31, the MIPS return address register.
constexpr uint32_t kRa = 0x80012340;

// Taken over RAM as it is at the moment of the call; start is an offset into RAM, not a
// 0x80000000-based address.
uint32_t crc_of(uint32_t start, uint32_t length) { return crc32_compute(memory_get_ram_ptr() + start, length); }

using vtest::read_file;

class OverlayCommands : public vtest::DebugServer {
 protected:
  // Variables, loader, guard and compile state are cleared before the server starts, because an
  // earlier test in the same process may have left them set.
  void SetUp() override {
    unsetenv("PSX_SLJIT_ENABLE");
    unsetenv("PSX_SLJIT_SYNC");
    overlay_loader_reset();
    code_guard_reset();
    autocompile_reset();
    code_provider_reset();
    sljit_shard_reset();
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
    // Remembered so that TearDown can restore the mode that was set before the test.
    saved_cps_ = g_psx_cps_mode;
    g_psx_cps_mode = 1;
    // Covers the three fixture functions and 0x100 bytes beyond. The byte pattern repeats every
    // 256 bytes (offset 0 and offset 0x100 both give 1), so the three functions have equal content
    // and equal checksums; tell them apart by address, not by CRC.
    for (uint32_t i = 0; i < 0x400; ++i) memory_get_ram_ptr()[kOvl + i] = static_cast<uint8_t>(i * 7 + 1);
    cwd_ = fs::current_path();
    fs::current_path(tmp_.path());
    DebugServer::SetUp();
  }
  // The working directory is restored before tmp_ is destroyed, and the compile worker is stopped
  // before the state of the loader and the shards is reset.
  void TearDown() override {
    DebugServer::TearDown();
    fs::current_path(cwd_);
    overlay_compile_worker_stop();
    autocompile_reset();
    overlay_loader_reset();
    sljit_shard_reset();
    unsetenv("PSX_SLJIT_ENABLE");
    unsetenv("PSX_SLJIT_SYNC");
    g_psx_cps_mode = saved_cps_;
  }
  // The fixture library and its manifest in a cache folder whose name needs
  // escaping in JSON.
  void install_and_init() {
    char tag[32];
    // The folder name carries the code generation hash, so the fixture follows when that constant
    // changes.
    std::snprintf(tag, sizeof tag, "cg5_%08x", kOverlayCodegenHash);
    const fs::path dir = cache_root() / "game" / "gcc" / "linux-x64" / tag;
    fs::create_directories(dir);
    fs::copy_file(OVL_FIXTURE_GOOD, dir / "00100000_00000001.so");
    chmod((dir / "00100000_00000001.so").c_str(), 0755);
    char rows[512];
    // Each F row gives a function address and the checksum of its code, each R row a range as
    // start and length in hex. The checksums come from live RAM, so changing those bytes
    // afterwards would make the candidates stop matching.
    std::snprintf(rows, sizeof rows, "F 80100000 %08X\nR 80100000 100\nF 80100100 %08X\nR 80100100 100\n"
                  "F 80100200 %08X\nR 80100200 100\n",
                  crc_of(kOvl, 0x100), crc_of(kOvl + 0x100, 0x100), crc_of(kOvl + 0x200, 0x100));
    std::ofstream(dir / "00100000_00000001.ranges") << rows;
    // Called once both files are in place, so the loader can find them from its first look at the
    // cache.
    overlay_loader_init(cache_root().c_str(), "game");
  }
  fs::path cache_root() const { return tmp_.path() / "ca\"c\\he"; }
  // Starts from a cleared CPU state each time, so registers from one call cannot affect the next.
  // The result is 1 when native code ran and 0 when the loader declined.
  int dispatch(uint32_t target) {
    ctx_ = {};
    ctx_.gpr[31] = kRa;
    return overlay_loader_dispatch(&ctx_, target);
  }

  vtest::TempDir tmp_;
  fs::path cwd_;
  CPUState ctx_{};
  int saved_cps_ = 0;
};

// The status keys are split in two because "checked" appears between the halves, and just when a
// region has been checked.
const std::vector<std::string> kStatusHead = {"id", "ok", "active", "registered", "regions_checked", "last_crc",
                                              "file_found", "cache_dir", "game_id", "last_msg"};
const std::vector<std::string> kStatusTail = {
    "regions", "loads", "invalidations", "revalidations", "unregistered_funcs", "dispatch_native",
    "dispatch_interp_fallback", "stale_blocked", "last_write_pc", "last_write_addr", "last_write_size", "r0_valid",
    "r0_writes_since_invalid", "r0_fn_lo", "r0_fn_hi", "r0_crc_live", "last_reval_crc", "reval_attempts",
    "reval_crc_miss", "gen_fastpath", "range_links", "range_index_overflow", "lazy_manifests",
    "lazy_manifest_overflow", "irq_need_defer", "irq_need_delivery", "irq_skip_none", "irq_skip_sr",
    "irq_skip_cooldown", "irq_skip_nested", "image_warm_loaded", "image_warm_pending"};

TEST_F(OverlayCommands, StatusBeforeAndAfterALazyLoad) {
  std::vector<std::string> order = kStatusHead;
  order.insert(order.end(), kStatusTail.begin(), kStatusTail.end());
  // Before initialisation the command must still answer with every fixed member, with the folder
  // and game names as empty strings.
  const Json never = request_json(R"({"cmd":"overlay_loader_status","id":1})");
  EXPECT_EQ(json_keys(never), order);
  EXPECT_EQ(never["active"], 0);
  EXPECT_EQ(never["cache_dir"], "");
  EXPECT_EQ(never["game_id"], "");
  EXPECT_EQ(request(R"({"cmd":"overlay_rescan","id":2})"), "{\"id\":2,\"ok\":true}\n\n");

  install_and_init();
  // Initialising alone does not load the library; this first dispatch does.
  ASSERT_EQ(dispatch(0x80100000), 1);
  const std::string text = request(R"({"cmd":"overlay_loader_status","id":3})");
  EXPECT_EQ(text.substr(text.size() - 3), "}\n\n");
  const Json j = Json::parse(text);
  order = kStatusHead;
  order.push_back("checked");
  order.insert(order.end(), kStatusTail.begin(), kStatusTail.end());
  EXPECT_EQ(json_keys(j), order);
  EXPECT_EQ(j["active"], 1);
  // Compares the parsed value, so the quote and backslash in the folder name must have been
  // escaped properly in the reply.
  EXPECT_EQ(j["cache_dir"], cache_root().string());
  EXPECT_EQ(j["game_id"], "game");
  EXPECT_EQ(j["regions"], 1);
  // One library, and so one region, registers all three of its functions.
  EXPECT_EQ(j["registered"], 3);
  EXPECT_EQ(j["r0_fn_lo"], "0x00000003");
  EXPECT_EQ(j["checked"], Json::parse(R"(["0x00100000"])"));
  EXPECT_EQ(j["lazy_manifests"], 3);
}

TEST_F(OverlayCommands, CandidateListingsAndTheRangeProbe) {
  install_and_init();
  // 2148532224 is 0x80100000 in decimal. The lazy listing works from the manifest: the library is
  // not loaded yet, but its checksum already matches live RAM.
  const Json lazy = request_json(R"({"cmd":"overlay_candidates","pc":2148532224,"lazy":1})");
  EXPECT_EQ(lazy["candidates"]["recovered_region"], "0x00100000");
  ASSERT_EQ(lazy["candidates"]["entries"].size(), 1u);
  const Json& row = lazy["candidates"]["entries"][0];
  EXPECT_EQ(json_keys(row), (std::vector<std::string>{"li", "ci", "region", "file", "funcs", "indexed", "loaded",
                                                      "crc", "live", "match", "contains"}));
  EXPECT_EQ(row["file"], "00100000_00000001.so");
  EXPECT_EQ(row["loaded"], 0);
  EXPECT_EQ(row["match"], 1);

  ASSERT_EQ(dispatch(0x80100000), 1);
  const Json all = request_json(R"({"cmd":"overlay_candidates","id":4})");
  EXPECT_EQ(json_keys(all), (std::vector<std::string>{"id", "ok", "candidates"}));
  // After the load there is one candidate per function. A pc narrows the list to the function at
  // that address and adds detail such as index and device_touch.
  ASSERT_EQ(all["candidates"].size(), 3u);
  EXPECT_EQ(json_keys(all["candidates"][0]), (std::vector<std::string>{"addr", "state", "nranges", "crc", "live",
                                                                       "match", "val_gen", "gen", "dll",
                                                                       "diff_passes"}));
  const Json at = request_json(R"({"cmd":"overlay_candidates","pc":2148532224})");
  ASSERT_EQ(at["candidates"].size(), 1u);
  EXPECT_EQ(at["candidates"][0]["addr"], "0x00100000");
  EXPECT_EQ(at["candidates"][0]["index"], 0);
  EXPECT_EQ(at["candidates"][0]["device_touch"], 0);

  // The range path for an address inside the first function.
  EXPECT_EQ(request(R"({"cmd":"overlay_cps_probe","id":5,"addr":"0x80100010"})"),
            "{\"id\":5,\"ok\":true,\"probe_pc\":\"0x00100010\",\"count\":0,\"chosen_addr\":\"0x00000000\",\"ci\":-2,"
            "\"chosen_nranges\":-1,\"cands_in_range\":0,\"crc_matched\":-1,\"outcome\":-1}\n\n");
  // 0x80100010 is not a function entry, so it can be found only through the range 0x80100000 to
  // 0x801000FF. The next request gives no address and still sees this lookup, because the probed
  // address is kept.
  dispatch(0x80100010);
  const Json probe = request_json(R"({"cmd":"overlay_cps_probe"})");
  EXPECT_EQ(probe["count"], 1);
  EXPECT_EQ(probe["chosen_addr"], "0x00100000");
  EXPECT_EQ(probe["cands_in_range"], 1);
  EXPECT_EQ(probe["chosen_nranges"], 1);
  EXPECT_EQ(probe["crc_matched"], 1);
}

TEST_F(OverlayCommands, NativeSwitchAndBlocklist) {
  install_and_init();
  // The quoted address is hex without a prefix and is stored in physical form, so it blocks the
  // dispatch to 0x80100000 below.
  EXPECT_EQ(request(R"({"cmd":"overlay_native_block","id":1,"addr":"80100000"})"),
            "{\"id\":1,\"ok\":true,\"count\":1,\"hits\":0,\"blocked\":[\"0x00100000\"]}\n\n");
  EXPECT_EQ(dispatch(0x80100000), 0);
  EXPECT_EQ(request_json(R"({"cmd":"overlay_native_block"})")["hits"], 1);
  // Clearing also sets the hit count back to 0.
  EXPECT_EQ(request(R"({"cmd":"overlay_native_block","id":2,"clear":1})"),
            "{\"id\":2,\"ok\":true,\"count\":0,\"hits\":0,\"blocked\":[]}\n\n");
  EXPECT_EQ(request(R"({"cmd":"overlay_native_off","id":3})"), "{\"id\":3,\"ok\":true,\"native_exec\":0}\n\n");
  EXPECT_EQ(dispatch(0x80100000), 0);
  const Json ring = request_json(R"({"cmd":"overlay_native_ring"})");
  EXPECT_EQ(ring["ring"]["native_exec"], 0);
  // Counts the two refused dispatches, one by the blocklist and one with native execution off;
  // calls_total below counts the single one that ran.
  EXPECT_EQ(ring["ring"]["would_run"], 2);
  EXPECT_EQ(request(R"({"cmd":"overlay_native_on","id":4})"), "{\"id\":4,\"ok\":true,\"native_exec\":1}\n\n");
  EXPECT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(request_json(R"({"cmd":"overlay_native_ring"})")["ring"]["calls_total"], 1);
}

TEST_F(OverlayCommands, RegionFilesNamedByCrcInsideTheDiagnosticsFolder) {
  dirty_ram_mark_executable_range(kOvl, 0x2000);
  // 0x1FF000 + 0x1000 is 0x200000, the end of the 2 MB of RAM.
  dirty_ram_mark_executable_range(0x1FF000, 0x1000);  // a run still open at the end of RAM
  const uint32_t crc = crc_of(kOvl, 0x2000);
  const uint32_t last = crc_of(0x1FF000, 0x1000);
  char name[32], name2[32];
  std::snprintf(name, sizeof name, "%08X.bin", crc);
  std::snprintf(name2, sizeof name2, "%08X.bin", last);
  // None of the three folder levels exists yet, so the dump has to create them all.
  const Json j = request_json(R"({"cmd":"overlay_dump","id":1,"dir":"a/b/c"})");
  ASSERT_EQ(j["regions"].size(), 2u);
  EXPECT_EQ(json_keys(j["regions"][0]), (std::vector<std::string>{"addr", "size", "crc32", "file"}));
  EXPECT_EQ(j["regions"][0]["addr"], "0x00100000");
  EXPECT_EQ(j["regions"][0]["size"], 0x2000);
  EXPECT_EQ(j["regions"][0]["file"], std::string("a/b/c/") + name);
  EXPECT_EQ(j["regions"][1]["file"], std::string("a/b/c/") + name2);
  EXPECT_EQ(read_file(tmp_.path() / "a/b/c" / name).size(), 0x2000u);

  // Folders outside, through a link that leads out, or through a file are
  // refused with an error before any level is made.
  fs::create_directory_symlink(fs::temp_directory_path(), tmp_.path() / "out");
  tmp_.write_file("plain", "x");
  // The table pairs each folder with its expected error. not_made is given where "n" is a first
  // level that does not exist yet; "a" was already made by the dump above, so its absence could
  // not be checked.
  const struct {
    const char* dir;
    const char* error;
    const char* not_made;  // a leading level that must not be left behind
  } refused[] = {
      {"../escape", "path not allowed", nullptr},
      {"/tmp/escape", "path not allowed", nullptr},
      {"out/escape", "cannot create folder", nullptr},  // a link, not a folder of ours
      {"a/../../escape", "path not allowed", nullptr},
      {"n/../../escape", "path not allowed", "n"},
      {"n/m/./x", "path not allowed", "n"},
      {"n//x", "path not allowed", "n"},
      {"plain/x", "cannot create folder", nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.dir);
    const Json r = request_json(std::string(R"({"cmd":"overlay_dump","id":7,"dir":")") + c.dir + "\"}");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_FALSE(r.contains("regions"));
    if (c.not_made != nullptr) {
      EXPECT_FALSE(fs::exists(tmp_.path() / c.not_made));
    }
  }
  // One character more than a single file name may have. The short level "n" before it must not be
  // created either, so the length is checked ahead of making folders.
  const std::string long_level(NAME_MAX + 1, 'l');
  const Json too_long = request_json(R"({"cmd":"overlay_dump","dir":"n/)" + long_level + "\"}");
  EXPECT_EQ(too_long["error"], "path too long");
  EXPECT_FALSE(fs::exists(tmp_.path() / "n"));
  // An unquoted value keeps its quote characters: each level is checked as
  // the text it is, not as a JSON string made of it again.
  const Json unquoted = request_json(R"({"cmd":"overlay_dump","dir":a"/../../escape})");
  EXPECT_EQ(unquoted["error"], "path not allowed");
  EXPECT_FALSE(fs::exists(tmp_.path() / "a\""));
  // A path that got out would leave "escape" beside the temporary folder or in the system one, so
  // both places are checked.
  EXPECT_FALSE(fs::exists(tmp_.path().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escape"));
  // "lo" past the first run lists only the second.
  EXPECT_EQ(request_json(R"({"cmd":"overlay_dump","lo":"0x102000","dir":"x"})")["regions"].size(), 1u);
}

TEST_F(OverlayCommands, CdReadLogWithNothingRead) {
  // The line break inside the empty array belongs to the reply format, so the whole text is
  // compared.
  EXPECT_EQ(request(R"({"cmd":"cd_read_log","id":1,"tail":0})"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"count\":0,\"entries\":[\n]}\n\n");
}

TEST_F(OverlayCommands, CompileOneLeafAndReportTheTier) {
  // The address must be a bare number: quoted it counts as missing, while the unquoted 0xF000
  // further down is accepted.
  EXPECT_EQ(request(R"({"cmd":"sljit_try","id":1,"addr":"0x0000F000"})"),
            "{\"id\":1,\"ok\":false,\"err\":\"need addr\"}\n\n");
  const Json idle = request_json(R"({"cmd":"sljit_async","id":2})");
  EXPECT_EQ(json_keys(idle), (std::vector<std::string>{"id", "ok", "tier_enabled", "worker_running", "async_on",
                                                       "enqueued", "compiled", "failed", "queued_now",
                                                       "last_compile_ms", "max_compile_ms", "cache_dir", "recent"}));
  EXPECT_EQ(idle["tier_enabled"], 0);
  EXPECT_EQ(idle["worker_running"], 0);
  EXPECT_TRUE(idle["recent"].empty());

  // Set before the loader is initialised, and after the idle report above, which has to show the
  // tier off. SetUp removed both variables, and TearDown does so again.
  setenv("PSX_SLJIT_ENABLE", "1", 1);
  setenv("PSX_SLJIT_SYNC", "1", 1);
  install_and_init();
  // addiu v0, zero, 5; jr ra; nop at 0xF000.
  const uint32_t leaf[] = {0x24020005, 0x03E00008, 0};
  // The words are MIPS instructions in guest RAM at 0xF000, well away from the overlay pattern, so
  // the fixture functions keep their checksums.
  std::memcpy(memory_get_ram_ptr() + 0xF000, leaf, sizeof leaf);
  const Json tried = request_json(R"({"cmd":"sljit_try","id":3,"addr":0xF000})");
  EXPECT_EQ(json_keys(tried), (std::vector<std::string>{"id", "ok", "addr", "compiled", "insns", "code_lo", "code_len"}));
  EXPECT_EQ(tried["compiled"], 1);
  EXPECT_EQ(tried["code_lo"], "0x0000F000");
  EXPECT_GT(tried["insns"].get<int>(), 0);

  const Json status = request_json(R"({"cmd":"sljit_status","id":4})");
  EXPECT_EQ(json_keys(status),
            (std::vector<std::string>{"id", "ok", "backend", "available", "selftest_ok", "live", "compiles", "declines",
                                      "bytes_emitted", "shards_registered", "obsoleted", "reloaded", "reload_seen",
                                      "reload_hdrbad", "reload_deserfail", "persist_on", "persist_calls",
                                      "persist_writes", "persist_dbg"}));
  EXPECT_EQ(status["selftest_ok"], 1);
  // The one successful compile is registered as a shard and also written to disk once, as
  // persist_writes shows.
  EXPECT_EQ(status["shards_registered"], 1);
  EXPECT_EQ(status["persist_on"], 1);
  EXPECT_EQ(status["persist_writes"], 1);
  EXPECT_EQ(status["persist_dbg"], 6);
  const Json async = request_json(R"({"cmd":"sljit_async"})");
  // The shard folder is derived from the cache root, the game name and the code generation hash;
  // the reply must name that same folder, and it must exist after the write.
  EXPECT_EQ(async["cache_dir"],
            sljit_shard_dir(cache_root().string(), "game", kOverlayCodegenHash));
  EXPECT_TRUE(fs::exists(sljit_shard_dir(cache_root().string(), "game", kOverlayCodegenHash)));
}

TEST_F(OverlayCommands, AutocompileRunsOnlyTheConfiguredCommand) {
  const fs::path record = tmp_.path() / "calls.txt";
  // With sh -c, the argument after the script becomes $0, so the script gets the record file's
  // path without quoting it into the text. The sleep keeps the job busy long enough for the second
  // request to find it running.
  autocompile_configure_argv({"/bin/sh", "-c", "echo called >> \"$0\"; sleep 1", record.string()}, nullptr);
  // The "command" member of the request is ignored: the configured program starts, and no file
  // named "hacked" appears.
  EXPECT_EQ(request(R"({"cmd":"autocompile_run","id":1,"command":"touch hacked"})"),
            "{\"id\":1,\"ok\":true,\"started\":1,\"backend\":\"gcc\"}\n\n");
  EXPECT_EQ(request(R"({"cmd":"autocompile_run","id":2})"), "{\"id\":2,\"ok\":true,\"started\":0,\"backend\":\"gcc\"}\n\n");
  const Json status = request_json(R"({"cmd":"autocompile_status","id":3})");
  EXPECT_EQ(json_keys(status), (std::vector<std::string>{"id", "ok", "autocapture_enabled", "triggers", "futile_skips",
                                                         "backoff_mult", "last_pressure", "last_insns_pressure",
                                                         "compile"}));
  EXPECT_TRUE(status["compile"].is_object());
  // Waits up to 2000 * 5 ms, ten seconds, for the job to end before its output is read.
  for (int i = 0; i < 2000 && autocompile_busy() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A single line shows that the script ran once, so the second request started nothing.
  EXPECT_EQ(read_file(record), "called\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "hacked"));
  // The expected count is read from the capture module, so the check does not depend on what
  // earlier tests captured.
  EXPECT_EQ(request(R"({"cmd":"overlay_capture_dump","id":4})"),
            "{\"id\":4,\"ok\":true,\"capture_entries\":" + std::to_string(overlay_capture_count()) + "}\n\n");
}

}  // namespace
