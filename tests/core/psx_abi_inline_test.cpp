// Generated units built with VANTREL_INLINE_STEP reach the step, the
// interrupt check, the instruction cache, the loads and the stores through
// core/psx_abi.h's inline mapping. Its effect must be the out-of-line call's:
// the same instruction stream, run both ways, charges the same cycles at the
// same instructions and leaves the same timing record, memory and bookkeeping.
#define VANTREL_INLINE_STEP
#include "core/psx_abi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/code_guard.h"
#include "core/interrupts.h"
#include "debug/card_data_writes.h"
#include "debug/debug_server.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_rtrace.h"
#include "debug/parity_trace.h"
#include "tests/support/fake_devices.h"

namespace {

struct Trace {
  std::vector<uint64_t> cycles;  // the count after every instruction
  std::vector<uint32_t> lines;   // I_STAT at every check (then acknowledged)
  CPUState cpu;
};

void fresh_machine(CPUState* cpu) {
  memory_reset();
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  interrupts_reset();
  code_guard_reset();
  const CpuBusEntries bus{psx_read_word, psx_write_word, psx_read_half, psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(cpu, bus);  // the instruction cache too
  cpu->cop0[kPsxCop0SR] = 0x401;
  i_mask = 0;  // the blanks come, but nothing pends: every check is the common case
}

// A loop body of ALU instructions, RAM and I/O loads, a RAM store and a
// branch, long enough to cross many device deadlines and vertical blanks.
template <typename Step, typename Check>
Trace run(Step step, Check check) {
  Trace t;
  fresh_machine(&t.cpu);
  for (uint32_t i = 0; i < 60000; ++i) {
    step(&t.cpu, (1u << 4) | (1u << 5));
    psx_cyc_load_word(&t.cpu, 0x80010000u + 4 * (i & 255), 8, 1u << 29);
    step(&t.cpu, 1u << 9);                       // runs in the load's shadow
    step(&t.cpu, (1u << 8) | (1u << 9));         // uses the target: ends it
    if ((i & 7) == 0) psx_cyc_load_half(&t.cpu, 0x1F801800u, 10, 1u << 4);  // CD-ROM port
    step(&t.cpu, (1u << 10) | (1u << 2));
    step(&t.cpu, (1u << 10) | (1u << 11));
    t.cpu.write_word(0x80100000u + 4 * (i & 1023), i);
    step(&t.cpu, (1u << 10) | (1u << 2));
    check(&t.cpu, 0x80010000u + 8 * (i & 63));
    t.cycles.push_back(psx_get_cycle_count());
    t.lines.push_back(i_stat);
    i_stat = 0;
  }
  return t;
}

TEST(PsxAbiInline, MappedCallsHaveTheEffectOfTheRealOnes) {
  const Trace inline_form = run([](CPUState* c, uint32_t m) { psx_cyc_step(c, m); },
                                [](CPUState* c, uint32_t pc) { psx_check_interrupts_at(c, pc); });
  // A parenthesised name is not a macro call: these are the out-of-line copies.
  const Trace called = run([](CPUState* c, uint32_t m) { (psx_cyc_step)(c, m); },
                           [](CPUState* c, uint32_t pc) { (psx_check_interrupts_at)(c, pc); });
  // Every service at the step that reaches its deadline, as a step that
  // tested the limit itself would run it: the guest sees the same lines at
  // the same checks.
  const Trace at_once = run(
      [](CPUState* c, uint32_t m) {
        psx_cyc_step(c, m);
        psx_clock_catch_up_inline();
      },
      [](CPUState* c, uint32_t pc) { psx_check_interrupts_at(c, pc); });
  EXPECT_GT(inline_form.cycles.back(), uint64_t{kVblankPeriodCycles});
  EXPECT_EQ(inline_form.cycles, called.cycles);
  EXPECT_EQ(inline_form.cycles, at_once.cycles);
  EXPECT_EQ(inline_form.lines, called.lines);
  EXPECT_EQ(inline_form.lines, at_once.lines);
  EXPECT_NE(std::count(inline_form.lines.begin(), inline_form.lines.end(), 0u), 60000);
  EXPECT_EQ(std::memcmp(inline_form.cpu.load_shadow, called.cpu.load_shadow, sizeof called.cpu.load_shadow), 0);
  EXPECT_EQ(inline_form.cpu.shadow_reg, called.cpu.shadow_reg);
  EXPECT_EQ(inline_form.cpu.last_load_reg, called.cpu.last_load_reg);
  EXPECT_EQ(inline_form.cpu.pending_load_reg, called.cpu.pending_load_reg);
  EXPECT_EQ(inline_form.cpu.pending_load_latency, called.cpu.pending_load_latency);
  i_stat = 0;
}

// A store is a catch-up point: a device that reads RAM in the service the
// quiet steps before it left for later still reads RAM before the store.
TEST(PsxAbiInline, StoresRunTheServiceQuietStepsLeft) {
  for (const uint32_t width : {4u, 2u, 1u}) {
    CPUState cpu;
    fresh_machine(&cpu);
    vtest::FakeClockDevices dev;
    psx_advance_cycles(1);  // service: the next deadline is 16,384 cycles away
    dev.log.clear();
    for (int i = 0; i < 16384; ++i) psx_cyc_step(&cpu, 1u << 4);
    EXPECT_TRUE(dev.log.empty()) << width;
    if (width == 4) cpu.write_word(0x80100000u, 1);
    if (width == 2) cpu.write_half(0x80100000u, 1);
    if (width == 1) cpu.write_byte(0x80100000u, 1);
    EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{16384}) << width;
  }
}

// ---- Loads and stores: every case the inline paths take or hand on

constexpr uint32_t kTextLo = 0x20000;  // registered game text, 8 KiB
constexpr uint32_t kTextSize = 0x2000;
constexpr uint32_t kWatchedPage = 0x30000;  // under the overlay write watch
constexpr uint32_t kSrIsolate = 1u << 16;

// Everything a load or store may change.
struct BusOutcome {
  std::vector<uint8_t> ram;
  std::vector<uint8_t> scratchpad;
  uint32_t value = 0;
  uint64_t cycles = 0;
  uint64_t stores = 0;
  uint32_t dirty[kPageBitmapWords] = {};
  uint32_t text_modified[kPageBitmapWords] = {};
  uint32_t watch_gen = 0;
  uint32_t code_gen = 0;
  uint32_t mask = 0;
  uint8_t timing[40] = {};

  bool operator==(const BusOutcome&) const = default;
};

struct BusCase {
  const char* what;
  uint32_t address;
  uint32_t width;  // 1, 2 or 4
  bool store;
  bool isolated;
};

// Shows the same fault in both forms: a RAM store into the first 64 KiB marks
// the page dirty, one into game text with a new value marks it modified, an
// isolated cache drops the store, I/O goes to its register, misaligned and
// KSEG2 addresses take the entry points' own rules.
constexpr BusCase kBusCases[] = {
    {"RAM word above 64 KiB", 0x80100010u, 4, true, false},
    {"RAM half through KSEG1", 0xA0100012u, 2, true, false},
    {"RAM byte in KUSEG mirror", 0x00700013u, 1, true, false},
    {"first 64 KiB marks the page dirty", 0x8000C000u, 4, true, false},
    {"kernel copy", 0x80000600u, 4, true, false},
    {"game text with a new value", 0x80020100u, 4, true, false},
    {"overlay-watched page", 0x80030040u, 2, true, false},
    {"RAM word watch", 0x80079D44u, 4, true, false},
    {"isolated cache", 0x80100010u, 4, true, true},
    {"isolated cache, scratchpad", 0x1F800010u, 1, true, true},
    {"scratchpad word", 0x1F8003FCu, 4, true, false},
    {"I_MASK", 0x1F801074u, 4, true, false},
    {"misaligned word at the end of RAM", 0x801FFFFEu, 4, true, false},
    {"misaligned half in the scratchpad", 0x1F8003FFu, 2, true, false},
    {"cache control", 0xFFFE0130u, 4, true, false},
    {"ROM", 0xBFC00100u, 4, true, false},
    {"load RAM word", 0x80100010u, 4, false, false},
    {"load RAM byte in KSEG1", 0xA0100013u, 1, false, false},
    {"load scratchpad half", 0x1F800022u, 2, false, false},
    {"load I_STAT", 0x1F801070u, 4, false, false},
    {"load CD-ROM status", 0x1F801800u, 1, false, false},
    {"load misaligned word", 0x801FFFFEu, 4, false, false},
    {"load misaligned half", 0x80100011u, 2, false, false},
    {"load ROM", 0xBFC00100u, 4, false, false},
    {"load KSEG2", 0xFFFE0130u, 4, false, false},
};

template <bool kInline>
BusOutcome run_access(const BusCase& c) {
  static std::vector<uint8_t> text(kTextSize, 0);
  CPUState cpu;
  fresh_machine(&cpu);
  memory_set_sr_ptr(&cpu.cop0[kPsxCop0SR]);
  EXPECT_TRUE(dirty_ram_register_text_image(kTextLo, text.data(), kTextSize));
  overlay_watch_set_range(kWatchedPage, 0x1000);
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < kRamSize; i += 97) ram[i] = static_cast<uint8_t>(i >> 3);
  for (uint32_t i = 0; i < kScratchpadSize; ++i) memory_get_scratchpad_ptr()[i] = static_cast<uint8_t>(i * 5);
  if (c.isolated) cpu.cop0[kPsxCop0SR] |= kSrIsolate;
  // A load before the access, so the access commits it.
  (psx_cyc_load_word)(&cpu, 0x80100400u, 9, 1u << 4);
  constexpr uint32_t kValue = 0xC3A55A3Cu;
  BusOutcome out;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass sees the first's bookkeeping
    if (c.store) {
      g_debug_last_store_pc = 0x80101000u;
      if constexpr (kInline) {
        if (c.width == 4) cpu.write_word(c.address, kValue);
        if (c.width == 2) cpu.write_half(c.address, kValue);
        if (c.width == 1) cpu.write_byte(c.address, kValue);
      } else {
        if (c.width == 4) (cpu.write_word)(c.address, kValue);
        if (c.width == 2) (cpu.write_half)(c.address, kValue);
        if (c.width == 1) (cpu.write_byte)(c.address, kValue);
      }
    } else if constexpr (kInline) {
      if (c.width == 4) out.value ^= psx_cyc_load_word(&cpu, c.address, 9, 1u << 9);
      if (c.width == 2) out.value ^= psx_cyc_load_half(&cpu, c.address, 10, 1u << 9);
      if (c.width == 1) out.value ^= psx_cyc_load_byte(&cpu, c.address, 9, 1u << 10);
    } else {
      if (c.width == 4) out.value ^= (psx_cyc_load_word)(&cpu, c.address, 9, 1u << 9);
      if (c.width == 2) out.value ^= (psx_cyc_load_half)(&cpu, c.address, 10, 1u << 9);
      if (c.width == 1) out.value ^= (psx_cyc_load_byte)(&cpu, c.address, 9, 1u << 10);
    }
  }
  (psx_cyc_step)(&cpu, 1u << 9);
  out.ram.assign(ram, ram + kRamSize);
  out.scratchpad.assign(memory_get_scratchpad_ptr(), memory_get_scratchpad_ptr() + kScratchpadSize);
  out.cycles = psx_get_cycle_count();
  out.stores = g_guest_store_count;
  for (uint32_t i = 0; i < kPageBitmapWords; ++i) {
    out.dirty[i] = dirty_ram_get_bitmap_word(i);
    out.text_modified[i] = dirty_ram_text_modified_bitmap_word(i);
  }
  out.watch_gen = overlay_watch_pagegen_sum(kWatchedPage, 0x1000);
  out.code_gen = g_dirty_ram_code_gen;
  out.mask = i_mask;
  std::memcpy(out.timing, cpu.load_shadow, sizeof cpu.load_shadow);
  out.timing[33] = cpu.shadow_reg;
  out.timing[34] = cpu.last_load_reg;
  out.timing[35] = cpu.pending_load_reg;
  out.timing[36] = static_cast<uint8_t>(cpu.pending_load_latency);
  memory_set_sr_ptr(nullptr);
  code_guard_reset();
  return out;
}

TEST(PsxAbiInline, LoadsAndStoresMatchTheEntryPointsInEveryCase) {
  for (const BusCase& c : kBusCases) {
    SCOPED_TRACE(c.what);
    const BusOutcome fast = run_access<true>(c);
    const BusOutcome called = run_access<false>(c);
    EXPECT_TRUE(fast == called);
    EXPECT_EQ(fast.value, called.value);
    EXPECT_EQ(fast.cycles, called.cycles);
    EXPECT_EQ(fast.stores, called.stores);
  }
  // The cases do reach the bookkeeping they are meant to show.
  const BusOutcome text = run_access<true>(kBusCases[5]);
  EXPECT_NE(text.text_modified[kTextLo >> 17] & (1u << ((kTextLo >> 12) & 31)), 0u);
  const BusOutcome low = run_access<true>(kBusCases[3]);
  EXPECT_NE(low.dirty[0] & (1u << 12), 0u);
  const BusOutcome watched = run_access<true>(kBusCases[6]);
  EXPECT_EQ(watched.watch_gen, 2u);
  const BusOutcome isolated = run_access<true>(kBusCases[8]);
  EXPECT_EQ(isolated.stores, 2u);
  EXPECT_EQ(isolated.ram, run_access<true>({"load", 0x80100010u, 4, false, false}).ram);
}

// The inline hit test and the out-of-line probe charge the same refills over
// a walk that crosses lines, revisits words before the missed one and fetches
// uncached code.
TEST(PsxAbiInline, InstructionCacheHitTestMatchesTheProbe) {
  const uint32_t walk[] = {0x80001008u, 0x8000100Cu, 0x80001010u, 0x80001000u, 0x80001004u, 0x80001008u,
                           0x80002008u, 0x80001008u, 0xBFC00000u, 0xBFC00000u, 0xA0001000u, 0x80001014u};
  std::vector<uint64_t> fast;
  std::vector<uint64_t> called;
  CPUState cpu;
  fresh_machine(&cpu);
  for (uint32_t pc : walk) {
    psx_icache_fetch(&cpu, pc);
    fast.push_back(psx_get_cycle_count());
  }
  fresh_machine(&cpu);
  for (uint32_t pc : walk) {
    (psx_icache_fetch)(&cpu, pc);
    called.push_back(psx_get_cycle_count());
  }
  EXPECT_EQ(fast, called);
  EXPECT_EQ(called[0], 5u);  // word 2 of its line
  EXPECT_EQ(called[1], 5u);  // hit
}

// MFHI and MFLO at every distance from a multiply's end: the same waits, the
// same shadow left.
TEST(PsxAbiInline, MultiplyWaitMatchesTheCall) {
  for (uint32_t gap = 0; gap < 16; ++gap) {
    SCOPED_TRACE(gap);
    uint64_t cycles[2];
    uint8_t shadow[2];
    for (int form = 0; form < 2; ++form) {
      CPUState cpu;
      fresh_machine(&cpu);
      cpu.load_shadow[0] = 9;  // an open shadow the wait shrinks
      if (form == 0) psx_muldiv_set(&cpu, 10);
      if (form == 1) (psx_muldiv_set)(&cpu, 10);
      psx_advance_cycles(gap);
      if (form == 0) psx_muldiv_stall(&cpu);
      if (form == 1) (psx_muldiv_stall)(&cpu);
      cycles[form] = psx_get_cycle_count();
      shadow[form] = cpu.load_shadow[0];
    }
    EXPECT_EQ(cycles[0], cycles[1]);
    EXPECT_EQ(shadow[0], shadow[1]);
  }
}

// A divide's wait and waits longer than the inline form takes, each against
// a shadow open on another register.
TEST(PsxAbiInline, LongMultiplyDivideWaitsMatchTheCall) {
  for (uint32_t latency : {37u, 0xFFFFu, 0x10000u, 0x12345u}) {
    SCOPED_TRACE(latency);
    uint64_t cycles[2];
    uint8_t shadow[2];
    for (int form = 0; form < 2; ++form) {
      CPUState cpu;
      fresh_machine(&cpu);
      cpu.shadow_reg = 7;
      cpu.load_shadow[7] = 40;
      psx_muldiv_set(&cpu, latency);
      psx_advance_cycles(3);
      if (form == 0) psx_muldiv_stall(&cpu);
      if (form == 1) (psx_muldiv_stall)(&cpu);
      cycles[form] = psx_get_cycle_count();
      shadow[form] = cpu.load_shadow[7];
    }
    EXPECT_EQ(cycles[0], cycles[1]);
    EXPECT_EQ(shadow[0], shadow[1]);
  }
}

// While precise slicing is off the block start answers 0 without a call.
TEST(PsxAbiInline, SliceCallAnswersZeroWhileSlicingIsOff) {
  CPUState cpu;
  fresh_machine(&cpu);
  cpu.pc = 0;
  EXPECT_EQ(psx_slice_block(&cpu, 0x80101000u, 4, 0), 0);
  EXPECT_EQ(psx_slice_block(&cpu, 0x80101000u, 4, 1), 0);
  EXPECT_EQ(cpu.pc, 0u);
}

// The idle skip's switch reaches the inline check beside the handler flag:
// while it is on, the checks of a wait loop go out of line and the loop is
// skipped; while it is off they stay inline and nothing is skipped.
TEST(PsxAbiInline, IdleSkipSwitchSendsChecksOutOfLine) {
  for (const int32_t on : {0, 1}) {
    CPUState cpu;
    fresh_machine(&cpu);
    g_idle_skip_enabled = on;
    const uint64_t skips = g_idle_skip_count;
    for (int i = 0; i < 20; ++i) {
      psx_advance_cycles(30);
      psx_check_interrupts_at(&cpu, 0x80010000u);
    }
    EXPECT_EQ(g_idle_skip_count > skips, on == 1) << "switch " << on;
  }
  g_idle_skip_enabled = -1;
}

}  // namespace

// The store hooks of the bus are skipped by the inline store only while none
// is armed: an armed parity watch and card data watch see the stores that
// generated code makes through the inline mapping.
uint32_t read_ram_word(CPUState*, uint32_t address) {
  uint32_t v;
  std::memcpy(&v, memory_get_ram_ptr() + (address & (kRamSize - 1)), 4);
  return v;
}

TEST(PsxAbiInline, ArmedStoreHooksSeeInlineStores) {
  CPUState cpu;
  fresh_machine(&cpu);
  const uint32_t watch[] = {0x80100020u};
  parity_trace_reset();
  parity_trace_config(0, 0, 136, 0, watch, 1);
  card_data_writes_reset();
  EXPECT_EQ(g_debug_store_watch, 0);
  g_debug_last_store_pc = 0x80012340u;
  cpu.write_word(0x80100020u, 0x11);  // unarmed: nothing noted
  parity_trace_arm(1);
  card_data_writes_arm(0x5A, 10, 3, 0);
  EXPECT_NE(g_debug_store_watch, 0);
  g_debug_last_store_pc = 0x80045670u;
  cpu.write_half(0xA0100022u, 0x125A);  // upper half of the watched word, low byte 0x5A
  parity_trace_record(0, 0x80001000u, 0, 0, 0, read_ram_word, &cpu);
  ParityRecord r{};
  ASSERT_EQ(parity_trace_get(&r, 1), 1);
  EXPECT_EQ(r.w[0], 0x125A0011u);
  EXPECT_EQ(r.wwpc[0], 0x80045670u);
  const CardDataWriteRecord* ring = nullptr;
  ASSERT_EQ(card_data_writes_get(&ring, nullptr, nullptr), 1u);
  EXPECT_EQ(ring[0].addr, 0x00100022u);
  EXPECT_EQ(ring[0].width, 2u);
  EXPECT_EQ(ring[0].store_pc, 0x80045670u);
  // Disarmed again, the stores take the inline path once more.
  parity_trace_arm(0);
  EXPECT_EQ(g_debug_store_watch, 0);  // the card watch disarmed itself on its match
  parity_trace_reset();
  card_data_writes_reset();
}

// The inline loads and stores test one word for every switch that sends them
// to the bus; each switch's owner keeps that word current.
TEST(PsxAbiInline, SwitchOwnersKeepTheInlineWordCurrent) {
  CPUState cpu;
  fresh_machine(&cpu);
  psx_cyc_load_word(&cpu, 0x80010000u, 8, 0);  // latches the load switches
  EXPECT_EQ((g_mem_inline_off & kMemInlineLoadsSlow) != 0, g_psx_load_slow != 0);

  setenv("PSX_READ_WATCH", "0x80010000,0x80010010", 1);
  debug_read_watch_start();
  unsetenv("PSX_READ_WATCH");
  EXPECT_NE(g_mem_inline_off & kMemInlineReadWatch, 0u);
  debug_read_watch_reset();
  EXPECT_EQ(g_mem_inline_off & kMemInlineReadWatch, 0u);

  card_data_writes_reset();
  card_data_writes_arm(0x5A, 10, 3, 0);
  EXPECT_NE(g_mem_inline_off & kMemInlineStoreWatch, 0u);
  card_data_writes_reset();
  EXPECT_EQ(g_mem_inline_off & kMemInlineStoreWatch, 0u);
}

// Where the inline paths place an access: RAM and its mirrors in every
// segment below KSEG2, the scratchpad, and everything else (I/O, KSEG2,
// misaligned) for the bus.
TEST(PsxAbiInline, FastRegionsOfAddresses) {
  struct Case {
    uint32_t addr;
    MemoryFastRegion word, half, byte;
  };
  const Case cases[] = {
      {0x80001000u, kMemoryFastRam, kMemoryFastRam, kMemoryFastRam},
      {0xA0001000u, kMemoryFastRam, kMemoryFastRam, kMemoryFastRam},
      {0x00001000u, kMemoryFastRam, kMemoryFastRam, kMemoryFastRam},
      {0x807FFFFCu, kMemoryFastRam, kMemoryFastRam, kMemoryFastRam},  // the last mirror
      {0x80001002u, kMemoryFastNone, kMemoryFastRam, kMemoryFastRam},
      {0x80001001u, kMemoryFastNone, kMemoryFastNone, kMemoryFastRam},
      {0x80800000u, kMemoryFastNone, kMemoryFastNone, kMemoryFastNone},
      {0x1F800010u, kMemoryFastScratchpad, kMemoryFastScratchpad, kMemoryFastScratchpad},
      {0x9F8003FCu, kMemoryFastScratchpad, kMemoryFastScratchpad, kMemoryFastScratchpad},
      {0x1F800402u, kMemoryFastNone, kMemoryFastNone, kMemoryFastNone},
      {0x1F801070u, kMemoryFastNone, kMemoryFastNone, kMemoryFastNone},
      {0xC0001000u, kMemoryFastNone, kMemoryFastNone, kMemoryFastNone},
      {0xE0001000u, kMemoryFastNone, kMemoryFastNone, kMemoryFastNone},
      {0xFFFE0130u, kMemoryFastNone, kMemoryFastNone, kMemoryFastNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_fast_region<4>(c.addr), c.word) << std::hex << c.addr;
    EXPECT_EQ(memory_fast_region<2>(c.addr), c.half) << std::hex << c.addr;
    EXPECT_EQ(memory_fast_region<1>(c.addr), c.byte) << std::hex << c.addr;
  }
}
