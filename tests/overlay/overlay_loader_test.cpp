// The overlay loader: cache names and manifests, the preflight, loading of
// cached libraries (built by tests/overlay/overlay_loader.cmake) and the
// dispatch that proves guest bytes before it runs native code.
#include "overlay/overlay_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "devices/crc32.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_hash.h"
#include "overlay/overlay_loader_internal.h"
#include "platform/process.h"
#include "tests/support/fake_devices.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kOvl = 0x00100000;  // where the fixture functions live
constexpr uint32_t kRa = 0x80012340;

// Guest bytes of an overlay: a pattern per seed.
void fill_overlay(uint32_t seed) {
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < 0x400; ++i) ram[kOvl + i] = static_cast<uint8_t>(i * 7 + seed);
}

uint32_t crc_of(uint32_t start, uint32_t length) { return crc32_compute(memory_get_ram_ptr() + start, length); }

// A guest store as the bus makes it: RAM, then the code guard.
void guest_store(uint32_t address, uint32_t value) {
  std::memcpy(memory_get_ram_ptr() + address, &value, 4);
  dirty_ram_note_store(address, value, 4);
}

class OverlayLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_loader_reset();
    code_guard_reset();
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
    saved_cps_ = g_psx_cps_mode;
    saved_floor_ = g_overlay_region_floor;
    g_psx_cps_mode = 1;
    g_overlay_region_floor = 0x98000;
    char tag[32];
    std::snprintf(tag, sizeof tag, "cg5_%08x", kOverlayCodegenHash);
    dir_ = tmp_.path() / "cache" / "game" / "gcc" / "linux-x64" / tag;
    fs::create_directories(dir_);
    ctx_ = {};
    ctx_.gpr[31] = kRa;
  }
  void TearDown() override {
    overlay_loader_reset();
    g_psx_cps_mode = saved_cps_;
    g_overlay_region_floor = saved_floor_;
  }

  // Copies a fixture library into the cache under `name` with a manifest.
  fs::path install(const char* fixture, const std::string& stem, const std::string& manifest) {
    const fs::path so = dir_ / (stem + ".so");
    fs::copy_file(fixture, so, fs::copy_options::overwrite_existing);
    chmod(so.c_str(), 0755);
    tmp_.write_file(fs::relative(dir_ / (stem + ".ranges"), tmp_.path()), manifest);
    return so;
  }
  // Manifest rows of the three fixture functions for the overlay now in RAM.
  std::string rows_for_ram() {
    char text[512];
    std::snprintf(text, sizeof text, "F 80100000 %08X\nR 80100000 100\nF 80100100 %08X\nR 80100100 100\n"
                  "F 80100200 %08X\nR 80100200 100\n",
                  crc_of(kOvl, 0x100), crc_of(kOvl + 0x100, 0x100), crc_of(kOvl + 0x200, 0x100));
    return text;
  }
  void init() { overlay_loader_init((tmp_.path() / "cache").c_str(), "game"); }
  int dispatch(uint32_t target) {
    ctx_.pc = 0;
    ctx_.gpr[2] = 0;
    return overlay_loader_dispatch(&ctx_, target);
  }
  // The compile step on RAM [start, start + bytes) captured as the runtime
  // writes it, with `seeds` as the window's entries.
  void compile_window(uint32_t start, uint32_t bytes, const std::vector<uint32_t>& seeds) {
    dirty_ram_mark_executable_range(start, bytes);
    dirty_ram_interp_reset();
    for (size_t i = 0; i < seeds.size(); ++i) g_dirty_ram_pc_table[i] = {seeds[i] & 0x1FFFFF, 1, 0, 0};
    std::vector<uint32_t> bitmap(16, 0);
    for (uint32_t page = start / 4096; page < (start + bytes) / 4096; ++page) bitmap[page / 32] |= 1u << (page % 32);
    const std::string captures = (tmp_.path() / "overlay_captures.json").string();
    ASSERT_EQ(write_json_snapshot(captures, 16, bitmap.data(), g_dirty_ram_pc_table, g_dirty_ram_exec_pc_table,
                                  memory_get_ram_ptr()),
              1);
    ProcessSpec spec;
    spec.argv = {OVL_OVERLAYC, "--captures", captures, "--out-dir", (tmp_.path() / "cache").string(), "--game-id",
                 "game"};
    spec.env = process_current_environment();
    const ProcessResult r = process_run(spec);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  uint32_t dlls() {
    uint32_t n = 0;
    overlay_loader_get_counters(&n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    return n;
  }

  vtest::TempDir tmp_;
  fs::path dir_;
  CPUState ctx_{};
  int saved_cps_ = 0;
  uint32_t saved_floor_ = 0;
};

TEST(OverlayCacheNames, OnlyTheExactFormIsAccepted) {
  struct Case {
    const char* name;
    int ok;
    uint32_t region, check;
  } cases[] = {
      {"00100000_DEADbeef.so", 1, 0x00100000, 0xDEADBEEF},
      {"0010000A_0000000f.so", 1, 0x0010000A, 0x0000000F},
      {"00100000-deadbeef.so", 0, 0, 0},
      {"00100000_deadbeef.SO", 0, 0, 0},
      {"00100000_deadbeef0.so", 0, 0, 0},
      {"0010000G_deadbeef.so", 0, 0, 0},
      {"00100000_deadbeef.dll", 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t region = 0;
    uint32_t check = 0;
    EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &check), c.ok) << c.name;
    if (c.ok != 0) {
      EXPECT_EQ(region, c.region) << c.name;
      EXPECT_EQ(check, c.check) << c.name;
    }
  }
}

TEST(OverlayManifest, RowsRangesAndUnusableLines) {
  vtest::TempDir tmp;
  std::string text =
      "R 100 10\n"                  // before any F: ignored
      "F 0x80100000 1234ABCD\n"     // prefix and CRC
      "R 80100000 0\n"              // length 0: ignored
      "R 0x80100000   0x40\n"       // blanks and prefixes
      "F 80100100\n"                // no CRC
      "R 80100100 10\n"
      "Fzz\n"                       // unparsable entry: ignored
      "F 80100200 1\n"
      "R 801FFFF0 20\n"             // runs past RAM: the row is unusable
      "R 80100200 10\n"
      "F 80100300 2\n";
  for (int i = 0; i < 17; ++i) text += "R 80100300 4\n";  // the 17th is ignored
  text += "F 80100400 3 " + std::string(160, ' ') + "\n";  // over 159 characters: skipped whole
  text += "R 80100400 4\n";                                 // belongs to the row before
  const fs::path path = tmp.write_file("m.ranges", text);
  std::vector<ManifestRow> rows;
  ASSERT_TRUE(ol_manifest_parse(path.string(), &rows));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].entry, 0x80100000u);
  EXPECT_EQ(rows[0].crc, 0x1234ABCDu);
  EXPECT_EQ(rows[0].has_crc, 1);
  ASSERT_EQ(rows[0].nranges, 1);
  EXPECT_EQ(rows[0].start[0], 0x00100000u);
  EXPECT_EQ(rows[0].length[0], 0x40u);
  EXPECT_EQ(rows[1].has_crc, 0);
  EXPECT_EQ(rows[1].nranges, 1);
  EXPECT_EQ(rows[2].nranges, 0);  // unusable
  EXPECT_EQ(rows[2].has_crc, 0);
  EXPECT_EQ(rows[3].nranges, 16);
  EXPECT_FALSE(ol_manifest_parse((tmp.path() / "missing.ranges").string(), &rows));
}

TEST_F(OverlayLoader, InactiveLoaderAnswersNothing) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  EXPECT_EQ(overlay_loader_rescan(), 0);
  EXPECT_EQ(overlay_loader_is_candidate(kOvl), 0);
  EXPECT_EQ(dispatch(0x80100000), 0);
  EXPECT_EQ(overlay_loader_cache_count(), 0);
}

// The status readers: a library loaded lazily for a dispatch shows in both,
// and texts are cut to the caller's buffer, always ended.
TEST_F(OverlayLoader, StatusAndReloadReadersShowALazyLoad) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  dirty_ram_mark_executable_range(kOvl, 0x1000);
  init();
  ASSERT_EQ(dispatch(0x80100000), 1);

  int active = 0, valid = 0, checked = 0, region_count = -1, lazy = 0;
  char root[8] = "xxxxxxx", game[64] = "";
  uint32_t regions[4] = {}, last_crc = 0;
  OverlayLoaderStatusOut out;
  out.active = &active;
  out.valid = &valid;
  out.checked = &checked;
  out.cache_root = root;
  out.cache_root_size = sizeof root;
  out.game_id = game;
  out.game_id_size = sizeof game;
  out.regions = regions;
  out.max_regions = 4;
  out.region_count = &region_count;
  out.last_crc = &last_crc;
  out.lazy_started = &lazy;
  overlay_loader_get_status(out);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(valid, 3) << "the library's three functions match RAM";
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(region_count, 1);
  EXPECT_EQ(regions[0], kOvl);
  EXPECT_EQ(lazy, 1);
  EXPECT_EQ(std::string(root), (tmp_.path() / "cache").string().substr(0, 7));
  EXPECT_STREQ(game, "game");
  overlay_loader_get_status(OverlayLoaderStatusOut{});  // every output skipped

  int candidates = 0, libraries = 0;
  uint32_t selfmod = 1, crc = 0, crc_again = 1, rehashes = 0, misses = 1;
  overlay_loader_get_reload_debug(&valid, &selfmod, &candidates, &libraries, &crc, &rehashes, &misses, &crc_again);
  EXPECT_EQ(candidates, 3);
  EXPECT_EQ(libraries, 1);
  EXPECT_EQ(selfmod, 0u);
  EXPECT_EQ(misses, 0u);
  EXPECT_EQ(crc, last_crc);
  EXPECT_EQ(crc_again, crc);
}

TEST_F(OverlayLoader, PreflightDeletesOnlyAnotherAbiAndSkipsUncheckedFiles) {
  fill_overlay(1);
  const std::string rows = rows_for_ram();
  const fs::path good = install(OVL_FIXTURE_GOOD, "00100000_00000001", rows);
  const fs::path bad = install(OVL_FIXTURE_BADABI, "00100000_00000002", rows);
  const fs::path noflush = install(OVL_FIXTURE_NOFLUSH, "00100000_00000003", rows);
  const fs::path shared = install(OVL_FIXTURE_BADABI, "00100000_00000004", rows);
  chmod(shared.c_str(), 0775);  // group-writable: never opened
  const fs::path link = dir_ / "00100000_00000005.so";
  fs::create_symlink(bad, link);  // a symlink: never opened
  tmp_.write_file(fs::relative(dir_ / "00100000_00000006.so", tmp_.path()), "not an ELF file");
  init();
  EXPECT_TRUE(fs::exists(good));
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_FALSE(fs::exists(dir_ / "00100000_00000002.ranges"));
  EXPECT_TRUE(fs::exists(noflush));
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir_ / "00100000_00000006.so"));
  EXPECT_TRUE(fs::exists(dir_ / ".abi_0000000c.ok"));
  EXPECT_EQ(overlay_loader_cache_count(), 5);

  // With the marker present a stale library copied in later is not swept,
  // but the load rejects and deletes it.
  overlay_loader_reset();
  const fs::path late = install(OVL_FIXTURE_BADABI, "00200000_00000007", rows);
  init();
  EXPECT_TRUE(fs::exists(late));
  EXPECT_EQ(ol_load_one_dll(late.string()), 0);
  EXPECT_FALSE(fs::exists(late));
  EXPECT_NE(std::strstr(overlay_loader_last_msg(), "ABI/flavor mismatch"), nullptr);
}

TEST_F(OverlayLoader, LoadRefusesWhatItCannotTrust) {
  fill_overlay(1);
  const std::string rows = rows_for_ram();
  struct Case {
    const char* fixture;
    const char* stem;
    mode_t mode;
    const char* message;
  } cases[] = {
      {OVL_FIXTURE_NOFLUSH, "00100000_00000011", 0755, "no ABI-v11 cycle flush export"},
      {OVL_FIXTURE_GOOD, "00100000_00000012", 0757, "writable by group or others"},
  };
  init();
  for (const Case& c : cases) {
    const fs::path so = install(c.fixture, c.stem, rows);
    chmod(so.c_str(), c.mode);
    EXPECT_EQ(ol_load_one_dll(so.string()), 0) << c.stem;
    EXPECT_NE(std::strstr(overlay_loader_last_msg(), c.message), nullptr) << overlay_loader_last_msg();
    EXPECT_TRUE(fs::exists(so)) << c.stem;
  }
  const fs::path no_manifest = install(OVL_FIXTURE_GOOD, "00100000_00000013", rows);
  fs::remove(dir_ / "00100000_00000013.ranges");
  EXPECT_EQ(ol_load_one_dll(no_manifest.string()), 0);
  EXPECT_NE(std::strstr(overlay_loader_last_msg(), "no/empty manifest"), nullptr);
  EXPECT_EQ(dlls(), 0u);
}

TEST_F(OverlayLoader, LazyLoadRunsNativeAndUnwrittenPagesReadNoRam) {
  fill_overlay(1);
  const fs::path so = install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  EXPECT_EQ(overlay_loader_lazy_manifest_count(), 3);
  EXPECT_EQ(overlay_loader_is_candidate(kOvl), 1);
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(ctx_.gpr[2], 0x1111u);
  EXPECT_EQ(ctx_.pc, kRa);
  EXPECT_EQ(dlls(), 1u);
  uint32_t no_manifest = 0;
  overlay_loader_get_counters(nullptr, nullptr, &no_manifest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  EXPECT_EQ(no_manifest, 1u);  // func_80100300 has no row

  // A byte changed behind the write watch's back is not seen: the fast path
  // decided without reading RAM.
  const uint32_t rehashes = overlay_loader_rehashes();
  memory_get_ram_ptr()[kOvl] ^= 0xFF;
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(overlay_loader_rehashes(), rehashes);
  EXPECT_GE(overlay_loader_gen_fastpath(), 1u);

  // The library was handed the host table and its flush ran around the call.
  void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto flushes = reinterpret_cast<int (*)()>(dlsym(h, "fixture_flushes"));
  auto host = reinterpret_cast<const OverlayHostTable* (*)()>(dlsym(h, "fixture_host"));
  EXPECT_GE(flushes(), 2);
  EXPECT_EQ(host(), &s_ol.host.table);
  EXPECT_EQ(host()->call_bail, &g_psx_call_bail);
  dlclose(h);
}

TEST_F(OverlayLoader, OverwrittenCodeIsStaleThenNativeAgainWithoutReload) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  ASSERT_EQ(dispatch(0x80100000), 1);
  guest_store(kOvl + 8, 0xDEADBEEF);  // another overlay's bytes
  EXPECT_EQ(dispatch(0x80100000), 0);
  EXPECT_EQ(overlay_loader_candidate_state(kOvl), kCandStale);
  uint32_t value = 0;
  std::memcpy(&value, memory_get_ram_ptr() + kOvl + 8, 4);
  fill_overlay(1);
  std::memcpy(&value, memory_get_ram_ptr() + kOvl + 8, 4);
  guest_store(kOvl + 8, value);  // the first overlay is back
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(ctx_.gpr[2], 0x1111u);
  EXPECT_EQ(dlls(), 1u);
  uint32_t revalidations = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &revalidations);
  EXPECT_EQ(revalidations, 1u);
}

TEST_F(OverlayLoader, RangeLookupMismatchMakesTheCandidateStale) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  ASSERT_EQ(dispatch(0x80100000), 1);  // loads the library
  ASSERT_EQ(overlay_find_by_range(kOvl + 0x10), 0);
  guest_store(kOvl + 0x20, 0x12345678);
  EXPECT_EQ(dispatch(0x80100010), 0);  // mid-function target: the range path
  EXPECT_EQ(overlay_loader_candidate_state(kOvl), kCandStale);
  EXPECT_EQ(overlay_loader_registered_count(), 2);
  // Changed code stays out: still interpreted on the next call.
  EXPECT_EQ(dispatch(0x80100010), 0);
  EXPECT_EQ(dispatch(0x80100000), 0);
}

TEST_F(OverlayLoader, SelfModifyingStoreMakesTheRunningFunctionObsolete) {
  fill_overlay(1);
  const fs::path so = install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  ASSERT_EQ(dispatch(0x80100000), 1);
  void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  reinterpret_cast<void (*)(void (*)(uint32_t, uint32_t))>(dlsym(h, "fixture_set_store"))(guest_store);
  dlclose(h);
  ASSERT_EQ(dispatch(0x80100200), 1);  // ran to its end
  EXPECT_EQ(ctx_.gpr[2], 0x3333u);
  EXPECT_EQ(overlay_loader_candidate_state(kOvl + 0x200), kCandObsolete);
  uint32_t addr = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &addr, nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(addr, kOvl + 0x200);
  EXPECT_EQ(dispatch(0x80100200), 0);
}

TEST_F(OverlayLoader, BadEntryReportIsInterpreted) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  ASSERT_EQ(dispatch(0x80100000), 1);
  uint32_t native = 0;
  uint32_t interp = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, &interp, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(dispatch(0x80100104), 0);
  uint32_t native2 = 0;
  uint32_t interp2 = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native2, &interp2, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  EXPECT_EQ(native2, native);
  EXPECT_EQ(interp2, interp + 1);
  uint32_t owner = 0;
  uint64_t count = 0;
  overlay_loader_bad_entry_stats(&owner, nullptr, &count);
  EXPECT_EQ(owner, 0x80100100u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(g_native_bad_entry, 0);
}

TEST_F(OverlayLoader, TwoOverlaysAtOneAddressEachRunTheirOwnLibrary) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  fill_overlay(2);
  install(OVL_FIXTURE_SECOND, "00100000_00000002", rows_for_ram());
  fill_overlay(1);
  init();
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(ctx_.gpr[2], 0x1111u);
  // The game loads the second overlay over the first (a CD-ROM DMA marks
  // the pages; the store path is not involved).
  fill_overlay(2);
  dirty_ram_mark_executable_range(kOvl, 0x400);
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(ctx_.gpr[2], 0x1121u);
  EXPECT_EQ(dlls(), 2u);
  fill_overlay(1);
  dirty_ram_mark_executable_range(kOvl, 0x400);
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(ctx_.gpr[2], 0x1111u);
  EXPECT_EQ(dlls(), 2u);  // no reload
}

TEST_F(OverlayLoader, RegionStartsAtTheFirstDirtyPageBelowTheTarget) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "000FE000_00000001", rows_for_ram());
  dirty_ram_mark_executable_range(0xFE000, 0x2000);
  dirty_ram_mark_executable_range(kOvl, 0x1000);
  g_overlay_region_floor = 0x80000;
  init();
  ASSERT_EQ(dispatch(0x80100000), 1);
  uint32_t regions[4] = {};
  ASSERT_EQ(overlay_loader_checked_regions(regions, 4), 1);
  EXPECT_EQ(regions[0], 0xFE000u);
}

TEST_F(OverlayLoader, RunTimeCandidatesIgnoreRepeatsAndYieldToLibraries) {
  fill_overlay(1);
  auto fn = +[](CPUState* ctx) { ctx->gpr[2] = 0x5555; ctx->pc = ctx->gpr[31]; };
  init();
  const int first = register_sljit_candidate(0x80100000, fn, kOvl, 0x100, 0);
  EXPECT_GE(first, 0);
  EXPECT_EQ(register_sljit_candidate(0x80100000, fn, kOvl, 0x100, 0), first);
  EXPECT_EQ(overlay_loader_candidate_count(), 1);
  EXPECT_EQ(overlay_loader_sljit_registered(), 1u);
  EXPECT_EQ(dispatch(0x80100000), 0);  // the compile tier is not live
  // A library of the same entry makes it obsolete.
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  ASSERT_EQ(overlay_loader_rescan(), 1);
  ASSERT_GT(ol_load_one_dll((dir_ / "00100000_00000001.so").string()), 0);
  EXPECT_EQ(overlay_loader_sljit_obsoleted(), 1u);
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(ctx_.gpr[2], 0x1111u);
}

TEST_F(OverlayLoader, BlocklistAndNativeSwitch) {
  fill_overlay(1);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  {
    vtest::ScopedEnv env("PSX_NATIVE_BLOCK", "0x80100000, 0x80100000,,0\t");
    init();
  }
  uint32_t list[2] = {};
  ASSERT_EQ(overlay_loader_native_block_list(list, 2), 1);
  EXPECT_EQ(list[0], kOvl);
  EXPECT_NE(std::strstr(overlay_loader_last_msg(), "seeded 1 native-block entry from"), nullptr);
  EXPECT_EQ(dispatch(0x80100000), 0);
  EXPECT_EQ(overlay_loader_native_block_hits(), 1u);
  overlay_loader_native_block_clear();
  overlay_loader_set_native_exec(0);
  EXPECT_EQ(dispatch(0x80100000), 0);
  overlay_loader_set_native_exec(1);
  EXPECT_EQ(dispatch(0x80100000), 1);
  for (uint32_t i = 0; i < 64; ++i) overlay_loader_native_block_add(0x1000 + i * 4);
  EXPECT_EQ(overlay_loader_native_block_add(0x2000), -1);
  EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 64);
}

// The shadow diff: the guest code at 0x80100000 is ADDIU v0, zero, 0x1111;
// SB v0, 0(a0); JR ra; NOP. The native function sets v0 alike but stores
// nothing: one byte differs.
TEST_F(OverlayLoader, ShadowDiffKeepsTheInterpretedResultAndRecordsTheByte) {
  vtest::reset_machine(&ctx_);
  ctx_.gpr[31] = kRa;
  const uint32_t code[] = {0x24021111, 0xA0820000, 0x03E00008, 0};
  fill_overlay(1);
  std::memcpy(memory_get_ram_ptr() + kOvl, code, sizeof code);
  dirty_ram_mark_executable_range(kOvl, 0x1000);  // loaded from disc
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  overlay_loader_set_diff_mode(1);
  ctx_.gpr[4] = 0x80180010;
  const uint64_t cycles0 = psx_get_cycle_count();
  ASSERT_EQ(dispatch(0x80100000), 1);
  EXPECT_EQ(ctx_.gpr[2], 0x1111u);
  EXPECT_EQ(memory_get_ram_ptr()[0x180010], 0x11u) << "the interpreted store stands";
  EXPECT_GT(psx_get_cycle_count(), cycles0);
  uint64_t calls = 0;
  uint64_t divs = 0;
  overlay_loader_shadow_counts(&calls, &divs, nullptr, nullptr);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(divs, 1u);
  char json[4096];
  overlay_loader_dump_shadow(json, sizeof json);
  EXPECT_NE(std::strstr(json, "\"reg\":-1,\"reg_native\":\"0x00000000\",\"reg_interp\":\"0x00000000\",\"hi\":0,"
                              "\"lo\":0,\"ram_off\":1572880,\"ram_native\":\"0x00000000\",\"ram_interp\":\"0x00000011\""),
            nullptr)
      << json;
  EXPECT_EQ(overlay_loader_get_native_exec(), 1);
  EXPECT_EQ(ol_shadow_running(), 0);

  // Without the store both halves agree: the passes count up.
  const uint32_t plain[] = {0x24021111, 0, 0x03E00008, 0};
  std::memcpy(memory_get_ram_ptr() + kOvl, plain, sizeof plain);
  install(OVL_FIXTURE_GOOD, "00100000_00000002", rows_for_ram());
  overlay_loader_rescan();
  ASSERT_EQ(dispatch(0x80100000), 1);
  overlay_loader_shadow_counts(&calls, &divs, nullptr, nullptr);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(divs, 1u);
}

// A CD-ROM transfer in flight moves words while the interpreted half runs
// (its loop passes a device service); the native half, with the clock held,
// would not see them. The run ends after the interpreted half, counted as
// skipped, and what the transfer wrote stays, whether it finished within the
// call or is still running. Without a transfer the halves are compared.
TEST_F(OverlayLoader, ShadowDiffEndsAfterAnInterpretedHalfThatSawADma) {
  vtest::reset_machine_with_image(&ctx_, OVL_SHADOW_IMAGE, 0x80100000);
  dirty_ram_mark_executable_range(kOvl, 0x1000);  // loaded from disc
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  overlay_loader_set_diff_mode(1);
  constexpr uint32_t kDest = 0x140000;
  constexpr uint32_t kChcr3 = kDmaBase + 16 * 3 + 8;
  const struct {
    const char* name;
    uint32_t words;  // 0: no transfer
    bool finishes;
  } cases[] = {
      {"no transfer", 0, false},
      {"finishes in the call", 64, true},
      {"still running after the call", 0xC000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::FakeDmaDevices dev;
    std::memset(memory_get_ram_ptr() + kDest, 0, 0xC000 * 4);
    if (c.words != 0) {
      for (uint32_t i = 0; i < c.words; ++i) dev.cdrom_words.push_back(0xD0000000u + i);
      dma_write(kDmaDpcrPort, 0x0FEDCBA9u);  // every channel enabled
      dma_write(kDmaBase + 16 * 3, kDest);
      dma_write(kDmaBase + 16 * 3 + 4, c.words);
      dma_write(kChcr3, (1u << 24) | (1u << 28));  // busy, started: device to RAM
      ASSERT_EQ(dma_cdrom_transfer_active(), 1);
    }
    uint64_t calls0 = 0, divs0 = 0, skipped0 = 0;
    overlay_loader_shadow_counts(&calls0, &divs0, nullptr, &skipped0);
    ctx_.gpr[8] = 0;  // t0: the loop counter starts where the library leaves it
    ASSERT_EQ(dispatch(0x80100000), 1);
    EXPECT_EQ(ctx_.gpr[2], 0x1111u);
    uint64_t calls = 0, divs = 0, skipped = 0;
    overlay_loader_shadow_counts(&calls, &divs, nullptr, &skipped);
    EXPECT_EQ(calls - calls0, 1u);
    EXPECT_EQ(divs - divs0, 0u);
    EXPECT_EQ(skipped - skipped0, c.words != 0 ? 1u : 0u);
    EXPECT_EQ(ol_shadow_running(), 0);
    EXPECT_EQ(overlay_loader_get_native_exec(), 1);

    const uint32_t moved = c.words - static_cast<uint32_t>(dev.cdrom_words.size());
    if (c.words != 0) {
      EXPECT_GT(moved, 0u) << "the call ran past a device service";
      EXPECT_EQ(moved == c.words, c.finishes);
      EXPECT_EQ(dma_cdrom_transfer_active(), c.finishes ? 0 : 1);
    }
    for (uint32_t i = 0; i < c.words; ++i) {
      uint32_t w = 0;
      std::memcpy(&w, memory_get_ram_ptr() + kDest + 4 * i, 4);
      ASSERT_EQ(w, i < moved ? 0xD0000000u + i : 0u) << "word " << i << " of " << moved << " moved";
    }
    dma_write(kChcr3, 0);  // a transfer still running ends here
  }
}

// An earlier run left pc inside the function. The native half still runs
// from the target (the library reports any other resume point as a bad
// entry), so both halves agree and the interpreted result stands.
TEST_F(OverlayLoader, ShadowDiffRunsTheNativeHalfFromTheTarget) {
  vtest::reset_machine_with_image(&ctx_, OVL_SHADOW_IMAGE, 0x80100000);
  dirty_ram_mark_executable_range(kOvl, 0x1000);
  install(OVL_FIXTURE_GOOD, "00100000_00000001", rows_for_ram());
  init();
  overlay_loader_set_diff_mode(1);
  const uint32_t leftovers[] = {0x80100104, 0x80100000, 0xA0100100, kRa};
  for (uint32_t leftover : leftovers) {
    ctx_.gpr[2] = 0;
    ctx_.gpr[31] = kRa;
    ctx_.pc = leftover;
    ASSERT_EQ(overlay_loader_dispatch(&ctx_, 0x80100100), 1) << std::hex << leftover;
    EXPECT_EQ(ctx_.gpr[2], 0x2222u) << std::hex << leftover;
    EXPECT_EQ(ctx_.pc, kRa) << std::hex << leftover;
  }
  uint64_t calls = 0, divs = 0;
  overlay_loader_shadow_counts(&calls, &divs, nullptr, nullptr);
  EXPECT_EQ(calls, std::size(leftovers));
  EXPECT_EQ(divs, 0u);
  char detail[512];
  overlay_loader_dump_shadow_detail(detail, sizeof detail);
  EXPECT_NE(std::strstr(detail, "{\"captured\":0,"), nullptr) << detail;
}

// The compile step on a captured window: the library it writes runs the
// guest code with the same registers, RAM and cycles as the interpreter, from
// one state, with interrupts masked.
TEST_F(OverlayLoader, CompileStepLibraryMatchesTheInterpreter) {
  vtest::reset_machine_with_image(&ctx_, OVL_GAME_IMAGE, 0x80101000);
  const auto symbols = vtest::read_symbols(OVL_GAME_ENTRIES);
  const uint32_t leaf = symbols.at("g_leaf");
  compile_window(0x101000, 0x1000, {leaf});
  init();
  ASSERT_EQ(overlay_loader_is_candidate(leaf & 0x1FFFFFFF), 1);

  ctx_.gpr[31] = kRa;
  const CPUState start = ctx_;
  ASSERT_EQ(psx_get_cycle_count(), 0u);
  const uint64_t c0 = psx_get_cycle_count();
  ctx_.gpr[2] = 41;
  overlay_loader_set_native_exec(0);
  ASSERT_EQ(dirty_ram_dispatch(&ctx_, leaf, kRa), 1);
  const CPUState interpreted = ctx_;
  const uint64_t interp_cycles = psx_get_cycle_count() - c0;

  // The same start for the native run: a fresh machine (clock, instruction
  // cache) with the same image and registers.
  vtest::reset_machine_with_image(&ctx_, OVL_GAME_IMAGE, 0x80101000);
  dirty_ram_mark_executable_range(0x101000, 0x1000);
  ctx_ = start;
  ctx_.gpr[2] = 41;
  overlay_loader_set_native_exec(1);
  ASSERT_EQ(psx_get_cycle_count(), 0u);
  const uint64_t c1 = psx_get_cycle_count();
  ASSERT_EQ(overlay_loader_dispatch(&ctx_, leaf), 1);
  EXPECT_EQ(psx_get_cycle_count() - c1, interp_cycles);
  EXPECT_EQ(ctx_.gpr[2], 42u);
  EXPECT_EQ(std::memcmp(ctx_.gpr, interpreted.gpr, sizeof ctx_.gpr), 0);
  EXPECT_EQ(ctx_.hi, interpreted.hi);
  EXPECT_EQ(ctx_.lo, interpreted.lo);
  EXPECT_EQ(ctx_.pc & 0x1FFFFFFF, kRa & 0x1FFFFFFF);
  EXPECT_EQ(dlls(), 1u);
}

// Compiled C with loops (branches back to loop heads, multiplies, divides,
// byte loads, stores into data on the code's own pages): each function run
// natively from the state it was interpreted from ends with the same
// registers, HI/LO, RAM and cycles, and ran natively to its return. The bus
// saw the same stores: the same count, the same dirty pages and the same
// generations of the watched code pages, whether a store took the library's
// inline path or the bus.
TEST_F(OverlayLoader, CompileStepLibraryMatchesTheInterpreterOnLoops) {
  constexpr uint32_t kLoad = 0x80101000;
  const auto symbols = vtest::read_symbols(OVL_LOOPS_ENTRIES);
  const uint32_t code_bytes = 0x11000;
  constexpr uint32_t kBuf = 0x101BC0;  // rc_buf, on the code's last page (see ovl_loops.nm)
  struct Case {
    const char* name;
    uint32_t a0, a1;
  };
  const Case cases[] = {{"rc_fill", 0x1234, 16384}, {"rc_checksum", 16384, 0}, {"rc_sort", 300, 0},
                        {"rc_narrow", 77, 0},      {"rc_mulhi", 0xDEADBEEF, 12345}};
  std::vector<uint32_t> seeds;
  for (const Case& k : cases) seeds.push_back(symbols.at(k.name));
  vtest::reset_machine_with_image(&ctx_, OVL_LOOPS_IMAGE, kLoad);
  compile_window(kLoad & 0x1FFFFF, code_bytes, seeds);
  init();

  struct Run {
    CPUState cpu;
    uint64_t cycles;
    std::vector<uint8_t> ram;
    uint32_t native_calls;
    uint64_t stores;
    uint32_t pagegen;
    std::vector<uint32_t> dirty;
  };
  uint64_t stores = 0;
  uint32_t pagegens = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t fn = symbols.at(k.name);
    auto run = [&](int native) {
      vtest::reset_machine_with_image(&ctx_, OVL_LOOPS_IMAGE, kLoad);
      dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, code_bytes);
      uint32_t x = 0x9E3779B9u;  // the buffer the checksum and sort read
      for (uint32_t i = 0; i < 4096; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(memory_get_ram_ptr() + kBuf + 4 * i, &x, 4);
      }
      // What an earlier run left in pc: an address inside the function
      // (rc_checksum's loop head). An entry call still starts at the entry.
      ctx_.pc = fn + 0x28;
      ctx_.gpr[4] = k.a0;
      ctx_.gpr[5] = k.a1;
      ctx_.gpr[29] = 0x801FFF00;
      ctx_.gpr[31] = kRa;
      overlay_loader_set_native_exec(native);
      const uint32_t native0 = s_ol.disp_native;
      const uint64_t stores0 = g_guest_store_count;
      const uint32_t pagegen0 = overlay_watch_pagegen_sum(kLoad & 0x1FFFFF, code_bytes);
      const uint64_t c0 = psx_get_cycle_count();
      // The dispatcher's loop: calls out of the function come back through it.
      EXPECT_EQ(dirty_ram_dispatch(&ctx_, fn, kRa), 1);
      for (int hops = 0; hops < 100000 && (ctx_.pc & 0x1FFFFFFF) != (kRa & 0x1FFFFFFF); ++hops) {
        EXPECT_EQ(dirty_ram_dispatch(&ctx_, ctx_.pc, kRa), 1);
      }
      const uint8_t* ram = memory_get_ram_ptr();
      std::vector<uint32_t> dirty;
      for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count(); ++i) dirty.push_back(dirty_ram_get_bitmap_word(i));
      return Run{ctx_, psx_get_cycle_count() - c0, std::vector<uint8_t>(ram, ram + kRamSize),
                 s_ol.disp_native - native0, g_guest_store_count - stores0,
                 overlay_watch_pagegen_sum(kLoad & 0x1FFFFF, code_bytes) - pagegen0, dirty};
    };
    const Run interpreted = run(0);
    const Run native = run(1);
    EXPECT_EQ(interpreted.native_calls, 0u);
    EXPECT_GE(native.native_calls, 1u);
    EXPECT_GT(interpreted.cycles, 800u);
    EXPECT_EQ(native.cycles, interpreted.cycles);
    EXPECT_EQ(std::memcmp(native.cpu.gpr, interpreted.cpu.gpr, sizeof native.cpu.gpr), 0);
    EXPECT_EQ(native.cpu.hi, interpreted.cpu.hi);
    EXPECT_EQ(native.cpu.lo, interpreted.cpu.lo);
    EXPECT_EQ(native.cpu.pc & 0x1FFFFFFF, kRa & 0x1FFFFFFF);
    EXPECT_TRUE(native.ram == interpreted.ram);
    stores += interpreted.stores;
    pagegens += interpreted.pagegen;
    EXPECT_EQ(native.stores, interpreted.stores);
    EXPECT_EQ(native.pagegen, interpreted.pagegen);
    EXPECT_EQ(native.dirty, interpreted.dirty);
  }
  EXPECT_GT(stores, 0u);
  EXPECT_GT(pagegens, 0u);  // some store landed on a watched code page
  EXPECT_EQ(dlls(), 1u);
}

TEST_F(OverlayLoader, BadCaptureFilesLeaveTheCacheUntouched) {
  const char* bad[] = {
      "",
      "{}",
      "[{\"schema\": \"other\"}]",
      "[{\"load_addr\": \"0x80100000\", \"size\": 4096, \"bytes_b64\": \"AAAA\", \"seeds\": []}]",
      "[{\"load_addr\": \"0x80300000\", \"size\": 3, \"bytes_b64\": \"AAAA\", \"seeds\": []}]",
      "[{\"load_addr\": \"0x80100000\", \"size\": 3, \"bytes_b64\": \"AAAA\", \"seeds\": [\"0x80200000\"]}]",
      "[] trailing",
  };
  for (const char* text : bad) {
    const auto path = tmp_.write_file("bad.json", text);
    ProcessSpec spec;
    spec.argv = {OVL_OVERLAYC, "--captures", path.string(), "--out-dir", (tmp_.path() / "cache").string(),
                 "--game-id", "game"};
    spec.env = process_current_environment();
    const ProcessResult r = process_run(spec);
    EXPECT_NE(r.exit_code, 0) << text;
    EXPECT_FALSE(r.err.empty()) << text;
    EXPECT_TRUE(fs::is_empty(dir_)) << text;
  }
}

std::atomic<uint64_t> s_fake_ms{0};
uint64_t fake_clock() { return s_fake_ms.load(); }

// Pre-loading and the dispatcher racing for one library leave exactly one
// reference, whoever wins.
TEST_F(OverlayLoader, PreloadingLeavesOneReference) {
  for (int preload_first = 0; preload_first < 2; ++preload_first) {
    SCOPED_TRACE(preload_first);
    overlay_loader_reset();
    code_guard_reset();
    fill_overlay(1);
    const std::string stem = preload_first != 0 ? "00010000_00000001" : "00010000_00000002";
    const fs::path so = install(OVL_FIXTURE_GOOD, stem, rows_for_ram());
    // Region 0x10000: every page from 0x10000 up to the overlay is dirty.
    g_overlay_region_floor = 0x200000;
    dirty_ram_mark_executable_range(0x10000, kOvl + 0x1000 - 0x10000);
    s_fake_ms = 0;
    overlay_image_warm_set_clock(fake_clock);
    init();
    EXPECT_EQ(overlay_image_warm_state(0), 1);
    if (preload_first != 0) {
      s_fake_ms = 1'000'000;
      while (overlay_image_warm_pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(overlay_image_warm_loaded(), 1);
    }
    ASSERT_EQ(dispatch(0x80100000), 1);
    s_fake_ms = 1'000'000;
    while (overlay_image_warm_pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken by the dispatcher (the thread then leaves it), or handed back idle
    // once the dispatcher released the pre-loaded extra handle.
    EXPECT_EQ(overlay_image_warm_state(0), preload_first != 0 ? 0 : 3);
    // One reference: one close unloads it.
    void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    dlclose(h);
    overlay_loader_reset();  // forget the candidates before their code goes
    dlclose(h);
    EXPECT_EQ(dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    fs::remove(so);
  }
}

}  // namespace
