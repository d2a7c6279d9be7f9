// The demo's runtime-loaded code through the native tiers, one machine per
// process, each run a CTest entry of its own sharing one folder
// (VANTREL_NATIVE_DIR):
// - Capture: the demo with the overlay configuration's tiers set up as
//   start-up does, no cache yet: everything interpreted; the capture file
//   written at shutdown holds the resident overlay with its entries.
// - Compile: the configured compile step run as the runtime runs it.
// - Native: the demo again: the first overlay runs from the library, the
//   second interpreted, the first again natively without a reload.
// - Sljit: the compile tier live ("PSX_SLJIT_ENABLE"), synchronous or not by
//   the environment, its shards in a folder of its own (VANTREL_SLJIT_DIR);
//   a second run takes the shards.
// Every run's result block equals the interpreted one's.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup_config.h"
#include "config/config_loader.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "guest/demo/demo_result.h"
#include "guest/demo/overlay_code/overlay_leaves.h"
#include "overlay/autocompile.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_compile_worker.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"
#include "tests/support/demo_machine.h"
#include "tests/support/guest_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLeaf0 = DEMO_OVERLAY_ADDR + DEMO_OVERLAY_LEAF_OFFSET;
constexpr uint32_t kLeaf1 = DEMO_OVERLAY_ADDR + 2 * DEMO_OVERLAY_LEAF_OFFSET;
constexpr uint32_t kLeafCallsPerOverlayCall = DEMO_OVERLAY_LEAF_CALLS;

CPUState s_cpu;

uint32_t ram_word(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (address & 0x1FFFFF), 4);
  return w;
}
uint32_t result(int index) { return ram_word(DEMO_RESULT_ADDR + 4 * index); }

std::vector<uint32_t> result_block() {
  std::vector<uint32_t> block(DEMO_RESULT_WORDS);
  for (int i = 0; i < DEMO_RESULT_WORDS; ++i) block[static_cast<size_t>(i)] = result(i);
  return block;
}

// Interpreter entries of a physical address (0: never interpreted).
uint64_t interp_hits(uint32_t address) {
  for (const DirtyPcRow& row : g_dirty_ram_pc_table) {
    if (row.pc == (address & 0x1FFFFF)) return row.hits;
  }
  return 0;
}

size_t traced(uint32_t target) {
  size_t n = 0;
  const uint64_t total = g_fntrace_seq < kFntraceRingSize ? g_fntrace_seq : kFntraceRingSize;
  for (uint64_t i = 0; i < total; ++i) n += g_fntrace_ring[i].target == target ? 1 : 0;
  return n;
}

fs::path native_dir() { return VANTREL_NATIVE_DIR; }
fs::path interpreted_block_path() { return native_dir() / "interpreted_result.bin"; }

void save_block(const fs::path& path, const std::vector<uint32_t>& block) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
}

std::vector<uint32_t> load_block(const fs::path& path) {
  const std::vector<uint8_t> bytes = vtest::read_bytes(path.string().c_str());
  std::vector<uint32_t> block(bytes.size() / 4);
  if (!block.empty()) std::memcpy(block.data(), bytes.data(), block.size() * 4);
  return block;
}

// What the demo's overlay phase must record (demo_result.h, overlay_leaves.h).
struct OverlayExpect {
  uint32_t sum, second, leaves;
};

OverlayExpect expected() {
  OverlayExpect e{};
  e.sum = DEMO_OVERLAY_SEED;
  for (uint32_t i = 0; i < DEMO_OVERLAY_ROUNDS; ++i) e.sum = DEMO_OVERLAY_STEP(e.sum, DEMO_OVERLAY_CALLBACK(i));
  e.second = DEMO_OVERLAY2_SEED;
  for (uint32_t i = 0; i < DEMO_OVERLAY2_ROUNDS; ++i) e.second = demo_leaf_bytes(demo_leaf_mulfold(e.second, i), i);
  using Leaf = unsigned (*)(unsigned, unsigned);
  const Leaf calls[3][2] = {{demo_leaf_rotmix, demo_leaf_stackmix},
                            {demo_leaf_mulfold, demo_leaf_bytes},
                            {demo_leaf_rotmix, demo_leaf_stackmix}};
  e.leaves = DEMO_OVERLAY_SEED;
  for (const auto& overlay : calls) {
    for (uint32_t i = 0; i < DEMO_OVERLAY_LEAF_CALLS; ++i) {
      for (const Leaf leaf : overlay) e.leaves = DEMO_OVERLAY_STEP(e.leaves, leaf(e.leaves, i));
    }
  }
  return e;
}

void expect_overlay_results() {
  const OverlayExpect e = expected();
  EXPECT_EQ(result(DEMO_R_OVERLAY_SUM), e.sum);
  EXPECT_EQ(result(DEMO_R_OVERLAY_AGAIN), e.sum);
  EXPECT_EQ(result(DEMO_R_OVERLAY2_SUM), e.second);
  EXPECT_EQ(result(DEMO_R_OVERLAY_LEAVES), e.leaves);
  EXPECT_EQ(result(DEMO_R_OVERLAY_RUNS), 2u);
  EXPECT_EQ(result(DEMO_R_OVERLAY_LEAF_RUNS), 3u * DEMO_OVERLAY_LEAVES * DEMO_OVERLAY_LEAF_CALLS);
}

// Start-up for the demo's overlay configuration with `dir` as the program's
// folder (its cache and capture file live there): the floor and the tiers.
// Returns the game id.
std::string start_tiers(const fs::path& dir) {
  const VantrelV4::GameConfig cfg = VantrelV4::load_game_config(VANTREL_DEMO_OVERLAY_GAME_TOML);
  EXPECT_TRUE(cfg.runtime.overlay_cache);
  const uint32_t text_end = (cfg.load_address + cfg.text_size) & 0x1FFFFFFF;
  if (text_end > 0x10000) g_overlay_region_floor = text_end;
  startup_setup_overlay_tiers(cfg, dir);
  return cfg.id;
}

// The demo from reset to its end, then what shutdown does with the tiers
// (app/shutdown.cpp): the compile worker stopped, the capture written.
void run_demo() {
  fntrace_arm_clear();
  fntrace_clear();
  for (const uint32_t a : {uint32_t{DEMO_OVERLAY_ADDR}, kLeaf0, kLeaf1}) fntrace_arm(a);
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_ALONE_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_CUE));
  overlay_compile_worker_stop();
  overlay_capture_write_json();
  ASSERT_EQ(result(DEMO_R_DONE), DEMO_DONE);
}

std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(e.path());
  }
  return out;
}

uint32_t hex_address(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

TEST(DemoNativeOverlay, CaptureRunInterpretsAndCapturesTheResidentOverlay) {
  std::error_code ec;
  fs::remove_all(native_dir(), ec);
  fs::create_directories(native_dir());
  start_tiers(native_dir());
  run_demo();
  expect_overlay_results();

  uint32_t dlls = 0, native = 0;
  overlay_loader_get_counters(&dlls, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(dlls, 0u);
  EXPECT_EQ(native, 0u) << "nothing cached yet: everything interpreted";
  EXPECT_EQ(interp_hits(DEMO_OVERLAY_ADDR), 3u) << "three overlay calls, all interpreted";
  EXPECT_EQ(interp_hits(kLeaf0), 3u * kLeafCallsPerOverlayCall);
  save_block(interpreted_block_path(), result_block());

  // The capture holds the overlay resident at the end, the first, as it is
  // on the disc, with its entry and leaves among the seeds.
  const std::vector<uint8_t> overlay = vtest::read_bytes(VANTREL_DEMO_OVERLAY);
  ASSERT_FALSE(overlay.empty());
  std::ifstream in(native_dir() / "overlay_captures.json");
  ASSERT_TRUE(in.good()) << "no capture file";
  const nlohmann::json windows = nlohmann::json::parse(in);
  const nlohmann::json* window = nullptr;
  for (const nlohmann::json& w : windows) {
    const uint32_t lo = hex_address(w.at("load_addr").get<std::string>());
    if (lo <= DEMO_OVERLAY_ADDR && DEMO_OVERLAY_ADDR - lo < w.at("size").get<uint32_t>()) window = &w;
  }
  ASSERT_NE(window, nullptr) << "no window holds the overlay";
  const uint32_t offset = DEMO_OVERLAY_ADDR - hex_address(window->at("load_addr").get<std::string>());
  const std::string b64 = window->at("bytes_b64").get<std::string>();
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : b64) {
    const char* at = std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
    if (c == '=' || at == nullptr) break;
    acc = acc << 6 | static_cast<uint32_t>(at - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  ASSERT_GE(bytes.size(), offset + overlay.size());
  EXPECT_EQ(std::memcmp(bytes.data() + offset, overlay.data(), overlay.size()), 0)
      << "the window holds the first overlay's disc bytes";
  std::vector<uint32_t> seeds;
  for (const nlohmann::json& s : window->at("seeds")) seeds.push_back(hex_address(s.get<std::string>()));
  for (const uint32_t entry : {uint32_t{DEMO_OVERLAY_ADDR}, kLeaf0, kLeaf1}) {
    EXPECT_NE(std::find(seeds.begin(), seeds.end(), entry), seeds.end()) << std::hex << entry;
  }
}

TEST(DemoNativeOverlay, CompileStepCachesALibraryAndRescans) {
  const std::string game = start_tiers(native_dir());
  ASSERT_EQ(autocompile_configured(), 1) << "the configuration names the compile step";
  ASSERT_EQ(autocompile_request(), 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (autocompile_busy() != 0 && std::chrono::steady_clock::now() < give_up) {
    autocompile_poll_main();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  autocompile_poll_main();
  char status[32768];
  autocompile_status_json(status, sizeof status);
  const nlohmann::json s = nlohmann::json::parse(status);
  EXPECT_EQ(s.at("runs"), 1) << status;
  EXPECT_EQ(s.at("fails"), 0) << status;
  EXPECT_EQ(s.at("last_exit"), 0) << status;
  EXPECT_EQ(s.at("rescans"), 1) << status;

  const fs::path cache = native_dir() / "cache" / game / "gcc";
  // A library per captured window (the overlay's, the kernel area's and the
  // page of the demo's rewritten function), each with its manifest.
  const std::vector<fs::path> libraries = files_ending(cache, ".so");
  EXPECT_EQ(files_ending(cache, ".ranges").size(), libraries.size());
  int overlay_libraries = 0;
  for (const fs::path& library : libraries) {
    uint32_t region = 0, check = 0;
    EXPECT_EQ(psx_overlay_cache_name_parse(library.filename().c_str(), &region, &check), 1) << library;
    EXPECT_TRUE(fs::exists(fs::path(library).replace_extension(".ranges"))) << library;
    overlay_libraries += region == (DEMO_OVERLAY_ADDR & 0x1FFFFF) ? 1 : 0;
  }
  EXPECT_EQ(overlay_libraries, 1) << "one library for the overlay's window";
  EXPECT_EQ(overlay_loader_cache_count(), static_cast<int>(libraries.size())) << "the rescan indexed them";
}

TEST(DemoNativeOverlay, NativeRunUsesTheLibraryForTheFirstOverlayOnly) {
  start_tiers(native_dir());
  run_demo();
  expect_overlay_results();
  EXPECT_EQ(result_block(), load_block(interpreted_block_path())) << "the result block of the interpreted run";

  uint32_t dlls = 0, invalidations = 0, native = 0, reloads = 0, revalidations = 0;
  overlay_loader_get_counters(&dlls, &invalidations, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &reloads, &revalidations);
  // Each captured window's library loaded once (the kernel area's and the
  // rewritten demo function's run natively too).
  const std::vector<fs::path> libraries = files_ending(native_dir() / "cache", ".so");
  EXPECT_EQ(dlls, libraries.size());
  EXPECT_EQ(reloads, 0u) << "the first overlay again without loading its library again";
  EXPECT_GE(invalidations, 1u) << "the second overlay made the first one's code stale";
  EXPECT_GE(revalidations, 1u) << "and the first one's return made it valid again";

  // The entry was called three times; only the second overlay's call was
  // interpreted, so the first ran natively as often as the demo counts.
  const uint32_t runs = result(DEMO_R_OVERLAY_RUNS);
  EXPECT_EQ(traced(DEMO_OVERLAY_ADDR), runs + 1);
  EXPECT_EQ(interp_hits(DEMO_OVERLAY_ADDR), 1u);
  EXPECT_EQ(interp_hits(kLeaf0), kLeafCallsPerOverlayCall) << "the second overlay's leaf calls only";
  EXPECT_EQ(interp_hits(kLeaf1), kLeafCallsPerOverlayCall);
  EXPECT_GE(native, runs * (1 + DEMO_OVERLAY_LEAVES * kLeafCallsPerOverlayCall));
}

// The compile tier live; "PSX_SLJIT_SYNC" chooses the synchronous form.
// A first run (empty folder) compiles, a second takes the shards.
TEST(DemoSljit, CompiledLeavesMatchTheInterpreter) {
  const char* dir_text = std::getenv("VANTREL_SLJIT_DIR");
  ASSERT_NE(dir_text, nullptr);
  const fs::path dir = dir_text;
  const bool again = std::getenv("VANTREL_SLJIT_AGAIN") != nullptr;
  std::error_code ec;
  if (!again) fs::remove_all(dir, ec);
  fs::create_directories(dir);
  start_tiers(dir);
  ASSERT_EQ(overlay_loader_sljit_tier_enabled(), 1);
  ASSERT_EQ(overlay_loader_get_sljit_live(), 1);
  const std::vector<fs::path> shards_before = files_ending(dir, ".sljit");
  EXPECT_EQ(shards_before.empty(), !again);
  run_demo();
  expect_overlay_results();
  EXPECT_EQ(result_block(), load_block(interpreted_block_path())) << "the result block of the interpreted run";

  uint64_t compiles = 0;
  overlay_sljit_get_status(nullptr, nullptr, &compiles, nullptr, nullptr);
  uint64_t shadowed = 0, divergences = 0, skipped_device = 0, skipped_async = 0;
  overlay_loader_shadow_counts(&shadowed, &divergences, &skipped_device, &skipped_async);
  uint32_t native = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(divergences, 0u);
  if (again) {
    EXPECT_EQ(compiles, 0u) << "every function came from its shard";
    EXPECT_GE(overlay_loader_sljit_registered(), 2u);
    EXPECT_EQ(files_ending(dir, ".sljit").size(), shards_before.size()) << "no shard written anew";
  } else {
    EXPECT_GE(compiles, 2u) << "both leaves of the first overlay";
    EXPECT_GE(files_ending(dir, ".sljit").size(), 2u);
  }
  // Each leaf of the first overlay is shadowed 32 times, then runs natively.
  EXPECT_GE(shadowed, 2u * 32u);
  for (const uint32_t leaf : {kLeaf0, kLeaf1}) {
    EXPECT_EQ(overlay_loader_candidate_state(leaf), 0) << std::hex << leaf;
  }
  const bool sync = std::getenv("PSX_SLJIT_SYNC") != nullptr;
  if (sync || again) {
    // Compiled at its first call: 32 passes, then native for the rest of
    // the first overlay's 96 calls of each leaf.
    EXPECT_EQ(native, 2u * (2u * kLeafCallsPerOverlayCall - 32u));
  } else {
    EXPECT_GT(native, 0u);
  }
}

}  // namespace
