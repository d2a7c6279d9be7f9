// Native compile tier: compile time per guest instruction (recording and
// lowering, and lowering alone) on random leaves of 16 to 2,048
// instructions, and compiled code against the interpreter in guest
// instructions per second on the same leaf. Goals: under 1 us per
// instruction to compile; ten times the interpreter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_ops.h"
#include "tests/overlay/overlay_sljit_leaves.h"
#include "tests/support/guest_machine.h"

namespace {

constexpr uint32_t kCode = 0x80100000;
constexpr uint32_t kData = 0x80180000;
constexpr uint32_t kStop = 0x80000F00;

std::vector<uint32_t> leaf_of(int size) {
  // Loops and load padding make a leaf longer than its body: shrink the
  // body until the leaf fits.
  rand_mips::Gen g;
  for (int body = size;; body = body * 7 / 8) {
    std::vector<uint32_t> w = vtest::random_leaf(g, body > 1 ? body : 1);
    if (w.size() <= static_cast<size_t>(size) || body <= 1) return w;
  }
}

void BM_CompileLeaf(benchmark::State& state) {
  const std::vector<uint32_t> w = leaf_of(static_cast<int>(state.range(0)));
  const uint32_t bytes = static_cast<uint32_t>(w.size() * 4);
  for (auto _ : state) {
    SljitCompileResult r{};
    if (overlay_sljit_try_compile(kCode, reinterpret_cast<const uint8_t*>(w.data()), bytes, kCode, &r) == 0) {
      state.SkipWithError("refused");
      break;
    }
    overlay_sljit_free_code(r.function);
    overlay_sljit_free_serialized(r.serialized);
  }
  state.counters["ns_per_insn"] = benchmark::Counter(static_cast<double>(w.size()) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompileLeaf)->RangeMultiplier(4)->Range(16, 2048);

void BM_LowerOnly(benchmark::State& state) {
  const std::vector<uint32_t> w = leaf_of(static_cast<int>(state.range(0)));
  SljitCompileResult r{};
  overlay_sljit_try_compile(kCode, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size() * 4),
                            kCode, &r);
  SljitProgram p;
  if (!sljit_body_read(r.serialized, r.body_length, &p)) {
    state.SkipWithError("no body");
    return;
  }
  for (auto _ : state) sljit_free_code(sljit_lower(p, nullptr));
  state.counters["ns_per_insn"] = benchmark::Counter(static_cast<double>(w.size()) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  overlay_sljit_free_code(r.function);
  overlay_sljit_free_serialized(r.serialized);
}
BENCHMARK(BM_LowerOnly)->RangeMultiplier(4)->Range(16, 2048);

// Straight leaves of 256 instructions: register-only ALU work, or every
// other instruction a load or store.
std::vector<uint32_t> straight_leaf(bool memory) {
  rand_mips::Gen g;
  std::vector<uint32_t> w;
  static const unsigned kAlu[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B};
  while (w.size() < 254) {
    if (memory && w.size() % 2 == 1) {
      const bool load = g.pick(2) == 0;
      w.push_back(rand_mips::i_type(load ? 0x23 : 0x2B, rand_mips::kData, load ? g.dst() : g.src(), 4 * g.pick(256)));
    } else {
      w.push_back(rand_mips::r_type(g.src(), g.src(), g.dst(), 0, kAlu[g.pick(8)]));
    }
  }
  w.push_back(rand_mips::r_type(31, 0, 0, 0, 0x08));
  w.push_back(0);
  return w;
}

// Guest instructions per second: arg 0 the interpreter, 1 compiled code;
// arg 1 the leaf: 0 random (branches, loops, every width), 1 register-only,
// 2 memory-heavy.
void BM_RunLeaf(benchmark::State& state) {
  CPUState ctx{};
  vtest::reset_machine(&ctx);
  const std::vector<uint32_t> w = state.range(1) == 0 ? leaf_of(256) : straight_leaf(state.range(1) == 2);
  std::memcpy(memory_get_ram_ptr() + (kCode & kRamMask), w.data(), w.size() * 4);
  SljitCompileResult r{};
  overlay_sljit_try_compile(kCode, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size() * 4),
                            kCode, &r);
  uint64_t steps = 0;
  for (auto _ : state) {
    ctx.gpr[rand_mips::kData] = kData;
    ctx.gpr[31] = kStop;
    ctx.pc = 0;
    uint32_t pc = kCode;
    if (state.range(0) == 1) {
      r.function(&ctx);
      steps += w.size();
      continue;
    }
    while (pc != kStop) {
      uint32_t next = 0;
      pc = exec_one(&ctx, pc, &next) != 0 ? ctx.pc : next;
      ++steps;
    }
  }
  state.counters["guest_insn_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  overlay_sljit_free_code(r.function);
  overlay_sljit_free_serialized(r.serialized);
}
BENCHMARK(BM_RunLeaf)->ArgsProduct({{0, 1}, {0, 1, 2}});

}  // namespace
