// The overlay loader's side of the run-time compile tier: shard reload and
// the checks before compiled code runs, synchronous and worker compiles.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "devices/crc32.h"
#include "overlay/code_provider.h"
#include "overlay/dirty_ram_xprobe.h"
#include "overlay/overlay_compile_worker.h"
#include "overlay/overlay_hash.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_sljit.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_ops.h"
#include "overlay/overlay_sljit_shard.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"
#include "tests/support/rand_mips.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using rand_mips::i_type;

// Low RAM is in the overlay region and below the shadow diff's floor, so a
// live candidate there runs natively at once.
constexpr uint32_t kLow = 0x0000F000;
constexpr uint32_t kRa = 0x80012340;
constexpr uint32_t kJrRa = 0x03E00008;

// addiu v0, zero, value; jr ra; nop
std::vector<uint32_t> leaf(uint16_t value) { return {i_type(9, 0, 2, value), kJrRa, 0}; }

void put(uint32_t at, const std::vector<uint32_t>& words) {
  std::memcpy(memory_get_ram_ptr() + at, words.data(), words.size() * 4);
}

// A guest store as the bus makes it: RAM, then the code guard.
void guest_store(uint32_t address, uint32_t value) {
  std::memcpy(memory_get_ram_ptr() + address, &value, 4);
  dirty_ram_note_store(address, value, 4);
}

int g_calls = 0;
void counting_fn(CPUState* ctx) {
  ++g_calls;
  ctx->gpr[2] = 0x5555;
  ctx->pc = ctx->gpr[31];
}

class OverlayLoaderSljit : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_SLJIT_ENABLE");
    unsetenv("PSX_SLJIT_SYNC");
    overlay_loader_reset();
    code_guard_reset();
    sljit_shard_reset();
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
    g_calls = 0;
    saved_cps_ = g_psx_cps_mode;
    g_psx_cps_mode = 1;  // as in the system: candidates may be found by range
  }
  void TearDown() override {
    overlay_compile_worker_stop();
    overlay_loader_reset();
    sljit_set_host_routines(nullptr, nullptr);
    sljit_shard_reset();
    unsetenv("PSX_SLJIT_ENABLE");
    unsetenv("PSX_SLJIT_SYNC");
    g_psx_cps_mode = saved_cps_;
  }
  void init() { overlay_loader_init((tmp_.path() / "cache").c_str(), "game"); }
  int dispatch(uint32_t target) {
    ctx_ = {};
    ctx_.gpr[31] = kRa;
    return overlay_loader_dispatch(&ctx_, target);
  }
  fs::path shard_dir() {
    return sljit_shard_dir((tmp_.path() / "cache").string(), "game", kOverlayCodegenHash);
  }
  size_t shard_files() {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(shard_dir(), ec)) n += e.path().extension() == ".sljit" ? 1 : 0;
    return n;
  }

  vtest::TempDir tmp_;
  CPUState ctx_{};
  int saved_cps_ = 0;
};

TEST_F(OverlayLoaderSljit, CompiledCodeRunsOnlyWhileLiveAndOnlyFromItsEntry) {
  put(kLow, leaf(7));
  init();
  ASSERT_GE(register_sljit_candidate(0x80000000 | kLow, counting_fn, kLow, 12, 0), 0);
  EXPECT_EQ(dispatch(0x80000000 | kLow), 0) << "tier not live: the candidate stays idle";
  EXPECT_EQ(g_calls, 0);
  overlay_loader_set_sljit_live(1);
  ASSERT_EQ(dispatch(0x80000000 | kLow), 1);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(ctx_.gpr[2], 0x5555u);
  // A target inside the function (the range path) is interpreted.
  for (uint32_t inside : {kLow + 4, kLow + 8}) {
    EXPECT_EQ(dispatch(0x80000000 | inside), 0) << std::hex << inside;
  }
  EXPECT_EQ(g_calls, 1);
}

TEST_F(OverlayLoaderSljit, StaleShardRunsOnlyOnceItsBytesAreBack) {
  put(kLow, leaf(7));
  const uint32_t crc = crc32_compute(memory_get_ram_ptr() + kLow, 12);
  put(kLow, leaf(9));  // another overlay holds the address now
  init();
  overlay_loader_set_sljit_live(1);
  ASSERT_GE(register_sljit_candidate(kLow, counting_fn, kLow, 12, crc), 0);
  EXPECT_EQ(overlay_loader_candidate_state(kLow), 1);
  EXPECT_EQ(overlay_loader_registered_count(), 0);
  EXPECT_EQ(dispatch(0x80000000 | kLow), 0);
  EXPECT_EQ(g_calls, 0);
  guest_store(kLow, leaf(7)[0]);
  ASSERT_EQ(dispatch(0x80000000 | kLow), 1);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(overlay_loader_candidate_state(kLow), 0);
}

TEST_F(OverlayLoaderSljit, SynchronousCompileRunsPersistsAndReloads) {
  setenv("PSX_SLJIT_ENABLE", "1", 1);
  setenv("PSX_SLJIT_SYNC", "1", 1);
  put(kLow, leaf(7));
  dirty_ram_mark_executable_range(kLow, 12);
  init();
  EXPECT_EQ(overlay_compile_worker_running(), 0);
  overlay_loader_set_sljit_live(1);
  ASSERT_EQ(dispatch(0x80000000 | kLow), 1);
  EXPECT_EQ(ctx_.gpr[2], 7u);
  EXPECT_EQ(overlay_loader_sljit_registered(), 1u);
  EXPECT_EQ(shard_files(), 1u);

  // A later run takes the shard and compiles nothing.
  uint64_t compiles = 0;
  overlay_sljit_get_status(nullptr, nullptr, &compiles, nullptr, nullptr);
  overlay_loader_reset();
  init();
  EXPECT_EQ(overlay_loader_sljit_registered(), 1u);
  overlay_loader_set_sljit_live(1);
  ASSERT_EQ(dispatch(0x80000000 | kLow), 1);
  EXPECT_EQ(ctx_.gpr[2], 7u);
  uint64_t compiles_after = 0;
  overlay_sljit_get_status(nullptr, nullptr, &compiles_after, nullptr, nullptr);
  EXPECT_EQ(compiles_after, compiles);
}

// The probe compiles, registers and persists one address; the writer's
// outcome and the counters follow each case.
TEST_F(OverlayLoaderSljit, ProbeRegistersAndPersistsWithItsOutcome) {
  put(kLow, leaf(9));
  init();  // tier off: persistence off
  SljitCompileResult r{};
  r.serialized = reinterpret_cast<uint8_t*>(&r);  // zeroed by the probe, never freed
  ASSERT_EQ(overlay_loader_sljit_probe(0x80000000 | kLow, &r), 1);
  EXPECT_EQ(r.serialized, nullptr);
  EXPECT_EQ(r.body_length, 0u);
  EXPECT_EQ(r.region_start, kLow);
  EXPECT_EQ(overlay_loader_sljit_persist_on(), 0);
  EXPECT_EQ(overlay_loader_sljit_persist_dbg(), kSljitPersistOff);
  EXPECT_EQ(overlay_loader_sljit_persist_calls(), 1u);
  EXPECT_EQ(shard_files(), 0u);
  EXPECT_EQ(overlay_loader_sljit_probe(0x80000000 | kLow, &r), 0) << "a repeat is not registered again";
  EXPECT_EQ(r.function, nullptr);

  overlay_loader_reset();
  setenv("PSX_SLJIT_ENABLE", "1", 1);
  setenv("PSX_SLJIT_SYNC", "1", 1);
  init();
  ASSERT_EQ(overlay_loader_sljit_probe(0x80000000 | kLow, &r), 1);
  EXPECT_EQ(overlay_loader_sljit_persist_dbg(), kSljitPersistWritten);
  EXPECT_EQ(overlay_loader_sljit_persist_writes(), 1u);
  EXPECT_EQ(shard_files(), 1u);
  EXPECT_NE(std::strstr(overlay_loader_last_msg(), "sljit shard persisted"), nullptr);
  overlay_loader_set_sljit_live(1);
  ASSERT_EQ(dispatch(0x80000000 | kLow), 1);
  EXPECT_EQ(ctx_.gpr[2], 9u);

  const uint8_t body[4] = {1, 2, 3, 4};
  struct Case {
    const uint8_t* body;
    uint32_t body_length, region_length;
    int outcome;
  } cases[] = {{nullptr, 4, 12, kSljitPersistNoBody},
               {body, 0, 12, kSljitPersistNoBody},
               {body, 4, 0, kSljitPersistNoRegion},
               {body, 4, kRamSize, kSljitPersistNoRam}};
  for (const Case& c : cases) {
    EXPECT_EQ(persist_sljit_shard(kLow, kLow, c.region_length, c.body, c.body_length), c.outcome);
    EXPECT_EQ(overlay_loader_sljit_persist_dbg(), c.outcome);
  }
  EXPECT_EQ(overlay_loader_sljit_persist_calls(), 5u);

  char dir[512];
  overlay_loader_sljit_cache_dir(dir, sizeof dir);
  EXPECT_EQ(fs::path(dir), shard_dir());
  char cut[4] = "xyz";
  overlay_loader_sljit_cache_dir(cut, 2);
  EXPECT_EQ(std::string(cut), shard_dir().string().substr(0, 1));
  overlay_loader_sljit_cache_dir(nullptr, 8);

  // A damaged shard beside the good one: the next run sees both, counts the
  // damaged one and registers the other.
  std::vector<char> damaged(40, 0);
  std::memcpy(damaged.data(), "SLJS", 4);
  tmp_.write_file(fs::relative(shard_dir() / "0000F100_00000000.sljit", tmp_.path()),
                  std::string(damaged.begin(), damaged.end()));
  sljit_shard_reset();
  overlay_loader_reset();
  init();
  EXPECT_EQ(overlay_loader_sljit_reload_seen(), 2u);
  EXPECT_EQ(overlay_loader_sljit_reload_hdrbad(), 1u);
  EXPECT_EQ(overlay_loader_sljit_reload_deserfail(), 0u);
  EXPECT_EQ(overlay_loader_sljit_reloaded(), 1u);
}

TEST_F(OverlayLoaderSljit, FullAttemptListStopsSynchronousCompiles) {
  setenv("PSX_SLJIT_ENABLE", "1", 1);
  setenv("PSX_SLJIT_SYNC", "1", 1);
  // 513 dirty targets whose code never returns: each attempt is refused.
  dirty_ram_mark_executable_range(0x20000, 513 * 4);
  init();
  overlay_loader_set_sljit_live(1);
  uint64_t declines = 0;
  for (uint32_t i = 0; i < 512; ++i) EXPECT_EQ(dispatch(0x80020000 + 4 * i), 0);
  overlay_sljit_get_status(nullptr, nullptr, nullptr, &declines, nullptr);
  EXPECT_EQ(dispatch(0x80020000 + 4 * 512), 0);
  uint64_t declines_after = 0;
  overlay_sljit_get_status(nullptr, nullptr, nullptr, &declines_after, nullptr);
  EXPECT_EQ(declines_after, declines);
  EXPECT_NE(std::strstr(overlay_loader_last_msg(), "synchronous compiles stop"), nullptr);
}

TEST_F(OverlayLoaderSljit, WorkerPublishIsTakenByTheNextDispatch) {
  setenv("PSX_SLJIT_ENABLE", "1", 1);
  put(kLow, leaf(7));
  dirty_ram_mark_executable_range(kLow, 12);
  init();
  ASSERT_EQ(overlay_compile_worker_running(), 1);
  overlay_loader_set_sljit_live(1);
  EXPECT_EQ(dispatch(0x80000000 | kLow), 0);  // queued, interpreted meanwhile
  uint64_t compiled = 0;
  for (int i = 0; i < 500 && compiled == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    overlay_compile_worker_stats(nullptr, &compiled, nullptr, nullptr);
  }
  ASSERT_EQ(compiled, 1u);
  ASSERT_EQ(dispatch(0x80000000 | kLow), 1);
  EXPECT_EQ(ctx_.gpr[2], 7u);
  EXPECT_EQ(overlay_loader_sljit_registered(), 1u);
}

// Each worker publish is reloaded during play: the loader keeps the message
// with the count of every shard reloaded so far, and prints nothing.
TEST_F(OverlayLoaderSljit, ReloadMessageIsKeptWithTheRunningCount) {
  setenv("PSX_SLJIT_ENABLE", "1", 1);
  // Windows apart, with code no other test has the worker compile (it
  // compiles a code image once per run).
  const uint32_t entries[] = {kLow, 0x8000};
  put(entries[0], leaf(0x123));
  put(entries[1], leaf(0x124));
  for (uint32_t at : entries) dirty_ram_mark_executable_range(at, 12);
  init();
  ASSERT_EQ(overlay_compile_worker_running(), 1);
  overlay_loader_set_sljit_live(1);
  testing::internal::CaptureStderr();
  for (uint32_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const uint32_t at = 0x80000000 | entries[n - 1];
    EXPECT_EQ(dispatch(at), 0);  // queued, interpreted meanwhile
    int ran = 0;
    for (int i = 0; i < 500 && ran == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ran = dispatch(at);  // the publish is taken here
    }
    ASSERT_EQ(ran, 1);
    EXPECT_EQ(overlay_loader_sljit_reloaded(), n);
    EXPECT_STREQ(overlay_loader_last_msg(), ("sljit cache: reloaded " + std::to_string(n) + " shard(s)").c_str());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("sljit cache"), std::string::npos) << err;
}

// Compiled code calling compiled code (tests/overlay/overlay_loader_sljit.cmake):
// the caller calls through t9 and then sets v1 = v0 + 100. After a callee
// that kept the call contract it goes on; after one that came back with
// another stack pointer or to another address it returns at once, with the
// bail raised, one violation counted and pc at the callee's return address
// for the dispatcher.
TEST_F(OverlayLoaderSljit, CompiledCallerGoesOnOnlyAfterACalleeKeepingTheContract) {
  constexpr uint32_t kLoad = 0x8000F000;
  constexpr uint32_t kSp = 0x801FFF00;
  vtest::reset_machine(&ctx_);
  const std::vector<uint8_t> image = vtest::read_bytes(SLJIT_CALLS_IMAGE);
  ASSERT_FALSE(image.empty());
  const auto sym = vtest::read_symbols(SLJIT_CALLS_ENTRIES);
  uint8_t* window = memory_get_ram_ptr() + (kLoad & 0x1FFFFFFF);
  std::memcpy(window, image.data(), image.size());
  g_psx_cps_mode = 0;  // calls are compiled only where a return leaves pc alone
  init();
  overlay_loader_set_sljit_live(1);
  auto compile = [&](uint32_t entry) {
    SljitCompileResult r{};
    EXPECT_EQ(overlay_sljit_try_compile(entry, window, static_cast<uint32_t>(image.size()), kLoad, &r), 1);
    overlay_sljit_free_serialized(r.serialized);
    return r;
  };
  const uint32_t caller_at = sym.at("_start");
  const SljitCompileResult caller = compile(caller_at);
  ASSERT_NE(caller.function, nullptr);
  const struct {
    const char* callee;
    bool kept;
    uint32_t sp, pc;
  } cases[] = {
      {"keeps", true, kSp, 0},
      {"moves_sp", false, kSp - 16, caller_at + 8},
      {"skips_return", false, kSp, caller_at + 12},
  };
  for (const auto& c : cases) {
    const uint32_t at = sym.at(c.callee);
    const SljitCompileResult callee = compile(at);
    ASSERT_NE(callee.function, nullptr) << c.callee;
    ASSERT_GE(register_sljit_candidate(at, callee.function, callee.region_start, callee.region_length,
                                       crc32_compute(memory_get_ram_ptr() + callee.region_start,
                                                     callee.region_length)),
              0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callee);
    psx_dispatch_reset();
    ctx_.pc = 0;
    ctx_.gpr[2] = 40;
    ctx_.gpr[3] = 0xDEAD;
    ctx_.gpr[25] = sym.at(c.callee);
    ctx_.gpr[29] = kSp;
    ctx_.gpr[31] = kRa;
    caller.function(&ctx_);
    EXPECT_EQ(ctx_.gpr[2], 41u) << "the callee ran once";
    EXPECT_EQ(ctx_.gpr[3], c.kept ? 141u : 0xDEADu);
    EXPECT_EQ(ctx_.gpr[29], c.sp);
    EXPECT_EQ(ctx_.pc, c.pc);
    EXPECT_EQ(g_psx_call_bail, c.kept ? 0 : 1);
    EXPECT_EQ(g_psx_bail_first, c.kept ? 0u : 1u);
  }
  // Without the check (a link register other than ra) a moved stack pointer
  // is the callee's business.
  psx_dispatch_reset();
  ctx_.pc = 0;
  ctx_.gpr[29] = kSp;
  ctx_.gpr[31] = caller_at + 8;
  EXPECT_EQ(psx_sljit_call(&ctx_, sym.at("moves_sp"), caller_at + 8, 0), 0);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(g_psx_bail_first, 0u);

  // A call to a target the boundary probe watches is noted going in (with
  // a0) and coming out (with v0), whatever runs between.
  constexpr uint32_t kWatched = 0x8004DFA0;
  for (uint32_t i = 0; i < 8; i += 4) {
    uint32_t word = 0;
    std::memcpy(&word, window + (sym.at("keeps") - kLoad) + i, 4);
    guest_store((kWatched & 0x1FFFFF) + i, word);
  }
  SljitCompileResult watched{};
  ASSERT_EQ(overlay_sljit_try_compile(kWatched, memory_get_ram_ptr() + (kWatched & 0x1FFFFF), 8, kWatched, &watched),
            1);
  overlay_sljit_free_serialized(watched.serialized);
  ASSERT_GE(register_sljit_candidate(kWatched, watched.function, watched.region_start, watched.region_length,
                                     crc32_compute(memory_get_ram_ptr() + watched.region_start,
                                                   watched.region_length)),
            0);
  dirty_ram_xprobe_reset();
  psx_dispatch_reset();
  ctx_.pc = 0;
  ctx_.gpr[4] = 0x44;
  ctx_.gpr[29] = kSp;
  ctx_.gpr[31] = caller_at + 8;
  ctx_.gpr[2] = 7;
  EXPECT_EQ(psx_sljit_call(&ctx_, kWatched, caller_at + 8, 1), 0);
  std::vector<std::pair<int, uint32_t>> notes;
  for (uint64_t i = 0; i < g_xdet_seq; ++i) {
    if (g_xdet[i].kind == 6 && g_xdet[i].target == kWatched) notes.emplace_back(g_xdet[i].sub_kind, g_xdet[i].word);
  }
  EXPECT_EQ(notes, (std::vector<std::pair<int, uint32_t>>{{20, 0x44u}, {21, ctx_.gpr[2]}}));
  overlay_sljit_free_code(caller.function);
}

TEST_F(OverlayLoaderSljit, WithoutTheSwitchNothingCompilesOrLoads) {
  // A shard on disk and dirty code: neither is touched.
  put(kLow, leaf(7));
  SljitCompileResult r{};
  ASSERT_EQ(overlay_sljit_try_compile(kLow, memory_get_ram_ptr() + kLow, 12, kLow, &r), 1);
  ASSERT_TRUE(sljit_shard_write(shard_dir().string(), kLow, kLow, 12, crc32_compute(memory_get_ram_ptr() + kLow, 12),
                                r.serialized, r.body_length));
  overlay_sljit_free_code(r.function);
  overlay_sljit_free_serialized(r.serialized);
  dirty_ram_mark_executable_range(kLow, 12);
  init();
  overlay_loader_set_sljit_live(1);
  EXPECT_EQ(overlay_compile_worker_running(), 0);
  EXPECT_EQ(dispatch(0x80000000 | kLow), 0);
  EXPECT_EQ(overlay_loader_sljit_registered(), 0u);
  EXPECT_EQ(sljit_shard_counters().seen, 0u);
}

}  // namespace
