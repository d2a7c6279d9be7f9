// The whole demo headless, from power-on to its exit, through the program's
// own start-up (what `vantrel --headless` runs): boot, disc reads, XA
// streaming, the movie, pads and card, the overlays, the scene and its text
// all count. The start-up keeps process-wide state, so a process runs the
// demo once (run the benchmark again for more samples). Counters:
//   x_console          console seconds per wall second (the cycles emulated
//                      over 33.8688 MHz, over the run's wall time)
//   host_insns_per_cycle  host instructions per guest cycle, from the
//                      processor's instruction counter where the kernel
//                      offers one (0 where it does not, as in a VM without
//                      counters: run under callgrind then and divide its
//                      "Collected" by `cycles`)
//   interp_insns       guest instructions run by the interpreter (dirty RAM)
//   spin_iterations    iterations of pure polling loops applied at once, and
//   spin_cycles        the cycles they took
// The program's own output (its headless result line among it) goes to
// stdout as usual; its files land in the program's folder.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "overlay/dirty_ram_interp.h"

extern "C" int SDL_main(int argc, char* argv[]);

namespace {

constexpr double kConsoleCyclesPerSecond = 33868800.0;

// -1 when the kernel has no instruction counter for this process.
int open_instruction_counter() {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

void BM_DemoWhole(benchmark::State& state) {
  std::string program = VANTREL_PROGRAM;
  std::string bios = VANTREL_BIOS_IMAGE;
  std::string game = VANTREL_DEMO_GAME_TOML;
  std::string headless = "--headless", no_launcher = "--no-launcher", bios_flag = "--bios", game_flag = "--game";
  char* argv[] = {program.data(), headless.data(), no_launcher.data(), bios_flag.data(),
                  bios.data(),    game_flag.data(), game.data(),       nullptr};
  std::filesystem::current_path(std::filesystem::path(program).parent_path());
  const int counter = open_instruction_counter();
  for (auto _ : state) {
    if (counter >= 0) {
      ioctl(counter, PERF_EVENT_IOC_RESET, 0);
      ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = SDL_main(7, argv);
    const auto t1 = std::chrono::steady_clock::now();
    if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_DISABLE, 0);
    if (rc != 0) {
      state.SkipWithError("the demo's run failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const double cycles = static_cast<double>(psx_get_cycle_count());
    uint64_t insns = 0;
    if (counter >= 0 && read(counter, &insns, sizeof insns) != sizeof insns) insns = 0;
    state.counters["cycles"] = cycles;
    state.counters["console_s"] = cycles / kConsoleCyclesPerSecond;
    state.counters["x_console"] = seconds > 0 ? cycles / kConsoleCyclesPerSecond / seconds : 0;
    state.counters["host_insns_per_cycle"] = cycles > 0 ? static_cast<double>(insns) / cycles : 0;
    state.counters["interp_insns"] = static_cast<double>(g_dirty_ram_insns_run);
    state.counters["spin_iterations"] = static_cast<double>(g_psx_spin_iterations);
    state.counters["spin_cycles"] = static_cast<double>(g_psx_spin_cycles);
  }
  if (counter >= 0) close(counter);
}

BENCHMARK(BM_DemoWhole)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
