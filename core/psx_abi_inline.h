// Generated units built for the real machine core (VANTREL_INLINE_STEP) map
// the calls they make most onto inline forms whose effect is identical to the
// call: the per-instruction step, the interrupt check point, the instruction
// cache's hit test, the cycle-accounted loads that hit RAM or the scratchpad,
// the stores through the CPU record's bus entry points, the multiply/divide
// timing and the block-leader slice call while precise slicing is off. Every case that is
// not common goes to the out-of-line function as before.
// Included by core/psx_abi.h after its declarations, only under the define, so
// a test runtime that stands in for the core still receives real calls.
#pragma once

#include "core/interrupts_inline.h"
#include "core/memory_inline.h"
#include "core/psx_cycles_inline.h"
#include "core/psx_icache_inline.h"

// A whole general-register load: its timing inline and the read direct when
// the address is RAM or the scratchpad and no checker or watch must see it.
// `Slow` is the out-of-line load (everything else).
using PsxCycLoad = uint32_t (*)(CPUState*, uint32_t, uint32_t, uint32_t);

// The call to the out-of-line load, through a function marked cold: the
// compiler then treats the branch to it as rarely taken when it lays out and
// duplicates the code that follows.
// Each such call is counted: a polling loop whose load left the inline path
// (a port, the ROM, a watch) is never skipped (see interrupts_spin.cpp).
template <PsxCycLoad Slow>
[[gnu::cold, gnu::noinline]] uint32_t psx_cyc_load_cold(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  ++g_psx_load_cold_count;
  return Slow(ctx, addr, rt, mask);
}

template <uint32_t W, PsxCycLoad Slow>
PSX_CYC_ALWAYS_INLINE uint32_t psx_cyc_load_inline(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  const MemoryFastRegion region = memory_fast_region<W>(addr);
  if (__builtin_expect((g_mem_inline_off & kMemInlineLoadsOff) != 0 || region == kMemoryFastNone, 0)) {
    return psx_cyc_load_cold<Slow>(ctx, addr, rt, mask);
  }
  uint32_t pay;
  const uint8_t committed = psx_cyc_load_begin(ctx, rt, mask, pay);
  if (region == kMemoryFastRam) {
    psx_cyc_load_wait(ctx, committed, rt, kPsxRamLoadWait, 0, pay);
  } else {
    psx_cyc_load_scratchpad(ctx, rt, pay);
  }
  // After the charge, as the out-of-line load reads: a device stepped by it
  // may have written RAM.
  return memory_read_fast<W>(region, addr);
}

// "PSX_PRECISE_SLICE" as the slice service latched it: -1 until its first
// call, then 0 or 1. While it is 0 every call answers 0 at once, touching
// nothing, so the block start needs no call.
extern int32_t g_precise_slice_switch;

inline __attribute__((always_inline)) int psx_slice_block_inline(CPUState* ctx, uint32_t leader, uint32_t count,
                                                                 int force) {
  if (__builtin_expect(g_precise_slice_switch == 0, 1)) return 0;
  return psx_slice_block(ctx, leader, count, force);
}

// The bus entry points of the record are the machine's own in every run; a
// test may install others, which then receive the call. A store is a
// catch-up point of the clock: a device that reads RAM in a service the quiet
// steps left for later must still read it before the store. The services
// never set the store PC, so it is read first, where it is still known.
template <uint32_t W>
PSX_CYC_ALWAYS_INLINE void psx_store_inline(void (*entry)(uint32_t, uint32_t), void (*bus)(uint32_t, uint32_t),
                                            uint32_t address, uint32_t value) {
  const uint32_t store_pc = g_debug_last_store_pc;
  psx_clock_catch_up_inline();
  if (__builtin_expect(entry != bus, 0)) return entry(address, value);
  memory_write_inline<W>(address, value, bus, store_pc);
}
PSX_CYC_ALWAYS_INLINE void CPUState::write_word_inline(uint32_t address, uint32_t value) {
  psx_store_inline<4>(this->write_word, psx_write_word, address, value);
}
PSX_CYC_ALWAYS_INLINE void CPUState::write_half_inline(uint32_t address, uint32_t value) {
  psx_store_inline<2>(this->write_half, psx_write_half, address, value);
}
PSX_CYC_ALWAYS_INLINE void CPUState::write_byte_inline(uint32_t address, uint32_t value) {
  psx_store_inline<1>(this->write_byte, psx_write_byte, address, value);
}

#define psx_cyc_step(ctx, mask) psx_cyc_step_inline((ctx), (mask))
#define psx_check_interrupts_at(ctx, resume_pc) psx_check_interrupts_at_inline((ctx), (resume_pc))
#define psx_check_interrupts_spin(ctx, resume_pc, reg) psx_check_interrupts_spin_inline((ctx), (resume_pc), (reg))
#define psx_check_interrupts_spin_exit(ctx, resume_pc) psx_check_interrupts_spin_exit_inline((ctx), (resume_pc))
#define psx_muldiv_set(ctx, n) psx_muldiv_set_inline((ctx), (n))
#define psx_muldiv_stall(ctx) psx_muldiv_stall_inline((ctx))
#define psx_slice_block(ctx, leader, count, force) psx_slice_block_inline((ctx), (leader), (count), (force))
#define psx_icache_fetch(ctx, pc) psx_icache_fetch_inline((ctx), (pc))
#define psx_cyc_load_word(ctx, a, rt, mask) \
  psx_cyc_load_inline<4, psx_cyc_load_word>((ctx), (a), (rt), (mask))
#define psx_cyc_load_half(ctx, a, rt, mask) \
  psx_cyc_load_inline<2, psx_cyc_load_half>((ctx), (a), (rt), (mask))
#define psx_cyc_load_byte(ctx, a, rt, mask) \
  psx_cyc_load_inline<1, psx_cyc_load_byte>((ctx), (a), (rt), (mask))
// Generated code stores through `ctx->write_word(...)`: the member call.
#define write_word(address, value) write_word_inline((address), (value))
#define write_half(address, value) write_half_inline((address), (value))
#define write_byte(address, value) write_byte_inline((address), (value))
