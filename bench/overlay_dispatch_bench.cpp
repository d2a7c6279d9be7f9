// The overlay dispatcher's common case: a valid candidate whose pages were
// not written is proven by the page-generation sum alone (goal: under 100 ns
// a call, native body included), and the autocapture's snapshot copies
// (goal: under 5 ms).
#include <benchmark/benchmark.h>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"

namespace {

void leaf(CPUState* ctx) {
  ctx->gpr[2] += 1;
  ctx->pc = ctx->gpr[31];
}

}  // namespace

static void BM_OverlayDispatchValidCandidate(benchmark::State& state) {
  overlay_loader_reset();
  code_guard_reset();
  overlay_loader_init("/nonexistent-overlay-cache", "bench");
  register_sljit_candidate(0x80100000, leaf, 0x00100000, 0x400, 0);
  CPUState ctx{};
  ctx.gpr[31] = 0x80012340;
  for (auto _ : state) {
    ctx.pc = 0;
    benchmark::DoNotOptimize(overlay_loader_dispatch(&ctx, 0x80100000));
  }
  overlay_loader_reset();
}
BENCHMARK(BM_OverlayDispatchValidCandidate);

// What one autocapture copies on the main thread.
static void BM_OverlayAutocaptureSnapshot(benchmark::State& state) {
  overlay_capture_reset();
  for (auto _ : state) benchmark::DoNotOptimize(overlay_autocapture_snapshot());
  overlay_capture_reset();
}
BENCHMARK(BM_OverlayAutocaptureSnapshot)->Unit(benchmark::kMillisecond);
