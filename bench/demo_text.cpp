// The demo's whole run on the real machine, without translation tables (the
// hook capturing only, as by default) and with the demo's own (build/demo/translations), redirecting its strings
// and patching its title. Goal: the run with tables within 2 % of the one
// without. Reported per scene frame (the run time over DEMO_FRAMES).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/cpu_state.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace {

CPUState s_cpu;

void BM_DemoRun(benchmark::State& state) {
  unsetenv("PSX_LANG");
  text_xlate_reset();
  if (state.range(0) != 0) {
    text_xlate_init(VANTREL_DEMO_DIR, "en");
    if (g_xlate.apply_armed.load() == 0) {
      state.SkipWithError("the demo's tables did not load");
      return;
    }
  }
  for (auto _ : state) {
    if (!vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, true)) {
      state.SkipWithError("the demo did not run");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * DEMO_FRAMES);
  state.SetLabel(state.range(0) != 0 ? "tables, items = scene frames" : "no tables, items = scene frames");
  text_xlate_reset();
}
BENCHMARK(BM_DemoRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
