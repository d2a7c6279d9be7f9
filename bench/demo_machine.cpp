// The whole machine on the demo's ordinary frames: firmware and demo booted
// headless with the software renderer, as the demo tests run them, and timed
// from the scene's frame kFirstFrame to kFirstFrame + kTimedFrames (after
// the stress phase, the disc, the movie and the sound upload, and well before
// the scene's last frame). One iteration is one whole run; the counters are
// the window's guest cycles per wall second and their multiple of the
// console's clock. Under callgrind only the first run's window is collected
// (start with --collect-atstart=no), so its instruction count per guest cycle
// can be compared between builds whatever the load of the machine.
#include <benchmark/benchmark.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT \
  do {                           \
  } while (0)
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"

namespace {

constexpr uint32_t kFirstFrame = 30;
constexpr uint32_t kTimedFrames = 120;
constexpr double kConsoleCyclesPerSecond = 33868800.0;

using Clock = std::chrono::steady_clock;

struct Window {
  bool collect = false;  // toggle callgrind's collection at the window's ends
  bool started = false;
  bool ended = false;
  Clock::time_point t0, t1;
  uint64_t c0 = 0, c1 = 0;
};

Window s_window;
CPUState s_cpu;

uint32_t scene_frames() {
  uint32_t v;
  std::memcpy(&v, memory_get_ram_ptr() + ((DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * DEMO_R_FRAMES), 4);
  return v;
}

void on_blank(int) {
  Window& w = s_window;
  if (w.ended) return;
  const uint32_t frames = scene_frames();
  if (!w.started && frames >= kFirstFrame) {
    w.started = true;
    w.c0 = psx_get_cycle_count();
    if (w.collect) CALLGRIND_TOGGLE_COLLECT;
    w.t0 = Clock::now();
  } else if (w.started && frames >= kFirstFrame + kTimedFrames) {
    w.ended = true;
    w.t1 = Clock::now();
    if (w.collect) CALLGRIND_TOGGLE_COLLECT;
    w.c1 = psx_get_cycle_count();
  }
}

void BM_DemoMachineFrames(benchmark::State& state) {
  double cycles = 0;
  double seconds = 0;
  bool first = true;
  for (auto _ : state) {
    s_window = {};
    s_window.collect = first;
    first = false;
    vtest::set_demo_frame_hook(on_blank);
    const bool ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false);
    vtest::set_demo_frame_hook(nullptr);
    if (!ran || !s_window.ended) {
      state.SkipWithError("the demo did not reach the timed frames");
      return;
    }
    const double s = std::chrono::duration<double>(s_window.t1 - s_window.t0).count();
    state.SetIterationTime(s);
    seconds += s;
    cycles += static_cast<double>(s_window.c1 - s_window.c0);
  }
  const double rate = seconds > 0 ? cycles / seconds : 0;
  state.counters["guest_cycles_per_s"] = rate;
  state.counters["x_console"] = rate / kConsoleCyclesPerSecond;
  state.counters["frames"] = kTimedFrames;
  state.counters["window_cycles"] = cycles / static_cast<double>(state.iterations());
}
// Three runs unless VANTREL_BENCH_RUNS says otherwise (one is enough under
// callgrind).
int64_t bench_runs() {
  const char* v = std::getenv("VANTREL_BENCH_RUNS");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? n : 3;
}

BENCHMARK(BM_DemoMachineFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench_runs());

}  // namespace
