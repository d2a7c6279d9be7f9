// The demo's overlay natively against the interpreter: calls per second of
// each of its two leaf functions (overlay_code/overlay_leaves.h) run through
// the dirty-RAM dispatcher, interpreted, from the library the compile step
// (vantrel_overlayc) built from a capture of the overlay, and compiled by the
// compile tier. Goal: native at ten times the interpreted rate or more.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "guest/demo/demo_result.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_sljit.h"
#include "platform/process.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRa = 0x80012340;
constexpr uint32_t kSp = 0x801FFF00;
constexpr uint32_t kOverlayPhys = DEMO_OVERLAY_ADDR & 0x1FFFFF;
constexpr uint32_t kLeaf[2] = {DEMO_OVERLAY_ADDR + DEMO_OVERLAY_LEAF_OFFSET,
                               DEMO_OVERLAY_ADDR + 2 * DEMO_OVERLAY_LEAF_OFFSET};

// The overlay in RAM as the demo loads it, its page marked as loaded code.
bool place_overlay(CPUState* ctx) {
  vtest::reset_machine(ctx);
  const std::vector<uint8_t> image = vtest::read_bytes(VANTREL_DEMO_OVERLAY);
  if (image.empty() || image.size() > 0x1000) return false;
  std::memcpy(memory_get_ram_ptr() + kOverlayPhys, image.data(), image.size());
  dirty_ram_mark_executable_range(kOverlayPhys, 0x1000);
  return true;
}

// The capture file as the runtime writes it, with the two leaves as the
// window's entries, compiled into a cache under `root`.
bool compile_overlay(const fs::path& root) {
  dirty_ram_interp_reset();
  for (int i = 0; i < 2; ++i) g_dirty_ram_pc_table[i] = {kLeaf[i] & 0x1FFFFF, 1, 0, 0};
  std::vector<uint32_t> bitmap(16, 0);
  bitmap[kOverlayPhys / 4096 / 32] |= 1u << (kOverlayPhys / 4096 % 32);
  const std::string captures = (root / "overlay_captures.json").string();
  if (write_json_snapshot(captures, 16, bitmap.data(), g_dirty_ram_pc_table, g_dirty_ram_exec_pc_table,
                          memory_get_ram_ptr()) == 0) {
    return false;
  }
  ProcessSpec spec;
  spec.argv = {VANTREL_OVERLAYC, "--captures", captures, "--out-dir", (root / "cache").string(), "--game-id", "bench"};
  spec.env = process_current_environment();
  const ProcessResult r = process_run(spec);
  if (r.exit_code != 0) std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// arg 0: 0 interpreted, 1 the compile step's library, 2 the compile tier;
// arg 1: the leaf.
void BM_DemoOverlayLeaf(benchmark::State& state) {
  // Nothing here beats the frame loop's heartbeat: the starvation watchdog
  // would end a long interpreted run.
  setenv("PSX_STARVATION_TIMEOUT_US", "0", 1);
  const int tier = static_cast<int>(state.range(0));
  const uint32_t leaf = kLeaf[state.range(1)];
  vtest::TempDir tmp;
  CPUState ctx{};
  overlay_loader_reset();
  code_guard_reset();
  const int saved_cps = g_psx_cps_mode;
  const uint32_t saved_floor = g_overlay_region_floor;
  g_psx_cps_mode = 1;
  g_overlay_region_floor = 0x100000;
  if (!place_overlay(&ctx) || (tier == 1 && !compile_overlay(tmp.path()))) {
    state.SkipWithError("no overlay or no library");
    return;
  }
  overlay_loader_init((tmp.path() / "cache").c_str(), "bench");
  overlay_loader_set_native_exec(tier != 0 ? 1 : 0);
  SljitCompileResult compiled{};
  if (tier == 2) {
    if (overlay_sljit_try_compile(leaf, memory_get_ram_ptr() + kOverlayPhys, 0x1000, DEMO_OVERLAY_ADDR, &compiled) ==
        0) {
      state.SkipWithError("refused");
      return;
    }
    register_sljit_candidate(leaf, compiled.function, compiled.region_start, compiled.region_length, 0);
    overlay_loader_set_sljit_live(1);
    // Past the comparison passes a new candidate starts with.
    for (int i = 0; i < 40; ++i) {
      ctx.gpr[29] = kSp;
      ctx.gpr[31] = kRa;
      ctx.pc = 0;
      overlay_loader_dispatch(&ctx, leaf);
    }
  }
  uint32_t a = 0x12345678;
  uint32_t i = 0;
  for (auto _ : state) {
    ctx.gpr[4] = a;
    ctx.gpr[5] = i++ & 63;
    ctx.gpr[29] = kSp;
    ctx.gpr[31] = kRa;
    ctx.pc = 0;
    dirty_ram_dispatch(&ctx, leaf, kRa);
    for (int hops = 0; hops < 1000 && (ctx.pc & 0x1FFFFFFF) != (kRa & 0x1FFFFFFF); ++hops) {
      dirty_ram_dispatch(&ctx, ctx.pc, kRa);
    }
    a = ctx.gpr[2];
  }
  benchmark::DoNotOptimize(a);
  uint32_t native = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
  if ((tier != 0) != (native != 0)) state.SkipWithError("ran in the wrong tier");
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  overlay_loader_reset();
  if (compiled.function != nullptr) overlay_sljit_free_code(compiled.function);
  overlay_sljit_free_serialized(compiled.serialized);
  g_psx_cps_mode = saved_cps;
  g_overlay_region_floor = saved_floor;
}
BENCHMARK(BM_DemoOverlayLeaf)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace
