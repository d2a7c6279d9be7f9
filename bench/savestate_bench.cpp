// Whole-machine snapshots: capture into memory, load from memory, and the
// same through a file (the save-state slot path).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/boot_state.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/savestate.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "tests/support/snapshot_machine.h"

namespace {

// Times boot-state capture and load, in memory and through a file, and a slot save requested and
// polled on the calling thread. The benchmarks share one machine and one CPUState, which machine()
// sets up on first use, so state left by one carries over into the next. Images and files to be
// loaded are made before the timed loops, with the same kBios and kEntry that the load is given.
constexpr uint32_t kBios = 1, kEntry = 0x80010000;

// Keeps the lines each save prints on stdout and stderr out of the report.
class Quiet {
 public:
  Quiet() {
    // Flush before the switch, or text still in stdio's buffers would later land in /dev/null
    // instead of the report.
    std::fflush(stdout);
    std::fflush(stderr);
    null_ = open("/dev/null", O_WRONLY);
    // The duplicates keep the original targets of descriptors 1 and 2 open after dup2 replaces
    // them, for the destructor to put back.
    out_ = dup(1);
    err_ = dup(2);
    dup2(null_, 1);
    dup2(null_, 2);
  }
  ~Quiet() {
    // Output of the saves may still be buffered, so it is flushed while 1 and 2 still lead to
    // /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
    close(null_);
  }
  // A copy would restore and close the same descriptors a second time.
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int null_, out_, err_;
};

CPUState& machine() {
  static CPUState cpu = [] {
    vtest::reset_snapshot_machine();
    CPUState c{};
    c.pc = kEntry;
    return c;
  }();
  return cpu;
}

void BM_CaptureInMemory(benchmark::State& state) {
  CPUState& cpu = machine();
  std::string image;
  for (auto _ : state) {
    boot_state_capture(&cpu, kBios, kEntry, &image);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_CaptureInMemory)->Unit(benchmark::kMillisecond);

void BM_LoadFromMemory(benchmark::State& state) {
  CPUState& cpu = machine();
  std::string image;
  boot_state_capture(&cpu, kBios, kEntry, &image);
  for (auto _ : state) {
    const int ok = boot_state_apply(reinterpret_cast<const uint8_t*>(image.data()), image.size(), kBios, kEntry, &cpu);
    if (ok == 0) state.SkipWithError("load refused");
  }
}
BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMillisecond);

void BM_SaveToFile(benchmark::State& state) {
  CPUState& cpu = machine();
  const std::string path = (std::filesystem::temp_directory_path() / "vantrel_bench_savestate.pst").string();
  {
    const Quiet quiet;
    for (auto _ : state) {
      if (boot_state_save(&cpu, kBios, kEntry, path.c_str()) == 0) state.SkipWithError("save failed");
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);

void BM_LoadFromFile(benchmark::State& state) {
  CPUState& cpu = machine();
  const std::string path = (std::filesystem::temp_directory_path() / "vantrel_bench_savestate.pst").string();
  // Writes its own file, since BM_SaveToFile deletes the shared path when it ends.
  boot_state_save(&cpu, kBios, kEntry, path.c_str());
  for (auto _ : state) {
    if (boot_state_load(path.c_str(), kBios, kEntry, &cpu) == 0) state.SkipWithError("load failed");
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

// A slot save as the emulation thread pays for it: the request and the poll
// at the check point, up to where the machine may run on.
void BM_SlotSaveOnEmulationThread(benchmark::State& state) {
  CPUState& cpu = machine();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantrel_bench_slots";
  std::filesystem::create_directories(dir);
  savestate_configure(dir.c_str(), kBios, kEntry);
  {
    const Quiet quiet;
    for (auto _ : state) {
      savestate_request_save(0);
      savestate_poll(&cpu, kEntry);
    }
    // Outside the timed loop, so its cost is not counted, but before the folder is removed.
    savestate_drain();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SlotSaveOnEmulationThread)->Unit(benchmark::kMillisecond);

}  // namespace
