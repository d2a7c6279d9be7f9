// The interrupt check point as generated code calls it at every branch, with
// nothing pending: the common case, which must stay a compare and a countdown.
// Then a guest handler (guest/tests/irq_rom.S) that runs on across a frame
// boundary, holding the vertical blank, beside the same handler within a frame.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/interrupts_inline.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "tests/support/guest_files.h"

namespace {

void BM_CheckNothingPending(benchmark::State& state) {
  interrupts_reset();
  CPUState ctx{};
  ctx.read_word = psx_read_word;
  ctx.write_word = psx_write_word;
  ctx.cop0[kPsxCop0SR] = 0x401;  // interrupts enabled, nothing raised
  i_mask = 0x7FF;
  i_stat = 0;
  uint32_t pc = 0x80030000;
  for (auto _ : state) {
    psx_check_interrupts_at(&ctx, pc);
    pc += 4;
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_CheckNothingPending);

// The same check in the form generated code for the real core inlines.
void BM_CheckNothingPendingInline(benchmark::State& state) {
  interrupts_reset();
  CPUState ctx{};
  ctx.read_word = psx_read_word;
  ctx.write_word = psx_write_word;
  ctx.cop0[kPsxCop0SR] = 0x401;
  i_mask = 0x7FF;
  i_stat = 0;
  uint32_t pc = 0x80030000;
  for (auto _ : state) {
    psx_check_interrupts_at_inline(&ctx, pc);
    pc += 4;
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_CheckNothingPendingInline);

// A line pends but the guest has interrupts disabled: every check takes the
// slow path and the gate refuses.
void BM_CheckPendingButDisabled(benchmark::State& state) {
  interrupts_reset();
  CPUState ctx{};
  ctx.read_word = psx_read_word;
  ctx.write_word = psx_write_word;
  ctx.cop0[kPsxCop0SR] = 0x400;
  i_mask = 0x7FF;
  i_stat = 1u << kIrqCdrom;
  for (auto _ : state) psx_check_interrupts_at(&ctx, 0x80030000);
  i_stat = 0;
}
BENCHMARK(BM_CheckPendingButDisabled);

constexpr uint32_t kLineCd = 1u << kIrqCdrom;
constexpr uint32_t kSpinCount = 0x80000220;  // the long handler's loop count
constexpr uint32_t kReturnHere = 0x80001230;   // never dispatched

uint32_t long_handler_address() {
  const auto symbols = vtest::read_symbols(IRQ_ROM_ENTRIES);
  const auto it = symbols.find("long_handler");
  if (it == symbols.end()) std::abort();
  return it->second;
}

// One CD-ROM interrupt per iteration, delivered `lead` cycles before the next
// vertical blank (or, with lead 0, right after one); its handler spins about
// eleven cycles per count of state.range(0). Reported per charged cycle.
void run_long_handler(benchmark::State& state, uint32_t lead) {
  memory_init(IRQ_ROM_IMAGE);
  code_guard_reset();
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  interrupts_reset();
  psx_dispatch_reset();
  CPUState ctx{};
  const CpuBusEntries bus = {psx_read_word, psx_write_word, psx_read_half,
                             psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(&ctx, bus);
  memory_set_sr_ptr(&ctx.cop0[kPsxCop0SR]);
  ctx.gpr[kPsxRegSP] = 0x801FFF00;
  const uint32_t handler = long_handler_address();
  const uint32_t lo = handler & 0xFFFFu;
  const uint32_t hi = (handler >> 16) + ((lo & 0x8000u) != 0 ? 1u : 0u);
  psx_write_word(0x80000080, 0x3C1A0000u | hi);  // LUI k0 / ADDIU k0 / JR k0 / NOP
  psx_write_word(0x80000084, 0x275A0000u | lo);
  psx_write_word(0x80000088, 0x03400008u);
  psx_write_word(0x8000008C, 0);
  psx_write_word(kSpinCount, static_cast<uint32_t>(state.range(0)));
  i_mask = kLineCd;  // the blank is raised but never taken

  uint64_t cycles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    psx_advance_cycles(200);  // past the last handler's cooldown
    psx_devices_mmio_sync();
    const uint32_t to_blank = interrupts_cycles_to_vblank();
    psx_advance_cycles(lead != 0 ? to_blank - lead : to_blank + 1);
    psx_devices_mmio_sync();
    i_stat = kLineCd;
    ctx.cop0[kPsxCop0SR] = 0x401;
    const uint64_t start = psx_cycle_count;
    state.ResumeTiming();
    psx_check_interrupts_at(&ctx, kReturnHere);
    psx_advance_cycles(1);  // the blank the handler held comes after it
    cycles += psx_cycle_count - start;
  }
  memory_set_sr_ptr(nullptr);
  state.SetItemsProcessed(static_cast<int64_t>(cycles));
  state.counters["cycles_per_handler"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
}

void BM_HandlerAcrossFrameBoundary(benchmark::State& state) { run_long_handler(state, 300); }
BENCHMARK(BM_HandlerAcrossFrameBoundary)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_HandlerWithinFrame(benchmark::State& state) { run_long_handler(state, 0); }
BENCHMARK(BM_HandlerWithinFrame)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
