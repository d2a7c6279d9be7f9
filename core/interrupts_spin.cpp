// Pure polling loops: the observer behind the spin check.
//
// The generator marks loops that only load, compute and branch, and puts the
// spin check at their back-edge and the exit check on every edge out of them
// (tools/recompiler/rc_analyze.cpp). Between two spin checks that find the
// observation armed, then, only the loop's own code ran. Such an iteration
// changes the registers, the clock and the load-delay model and nothing else;
// what it reads is RAM, which nothing changes until the clock reaches its
// limit (every device works in a service there, or at a port access).
//
// Or a drive register whose read changes nothing (the status, the interrupt
// flag; memory_io.cpp notes such a read in g_io_last_read when it needs no
// device sync). What it shows changes only at a service, a port write or a
// DMA transfer, so each further poll reads the same; its only effects are
// the access count, the out-of-line load count and the drive's trace record,
// whose countdowns depend on the read's cycle. An iteration whose one port
// access is that read qualifies too, and a skip repeats it for each skipped
// iteration, q cycles apart (memory_io_repeat_last_read), leaving the counts
// and the records exactly as the reads one by one would. It refuses, and the
// skip with it, whenever something else sees each port read: a shadow watch
// over the I/O window or the debug server's record of port reads.
//
// The observer keeps a copy of the machine's state as the last spin check
// left it. An iteration qualifies when the CPU's registers and load-delay
// model are as before but for the count-down register, which went down by 1
// (or stayed), when no store, other port access, out-of-line load, clock work,
// slow-path check or exception happened, and when the clock and the poll
// countdown moved. Two qualifying
// iterations in a row with the same cycles q, checks k and decrement tell
// what each further one does: add q to the count, k checks to the poll
// countdown, and the decrement to the register. The next n iterations are
// applied at once, n as large as keeps the count strictly below the limit
// (no service, watchdog or sample inside), the countdown at 1 or more (the
// save-state and debug-server poll still comes at its own check) and the
// register at 1 or more (every branch against zero decides as before).
//
// Whatever observes the machine per instruction or per check stops the
// observer: precise slicing and the precise interpreter mode, the load/store
// checker and its replay, the one-cycle clock, the idle skip, any switch that
// sends loads or stores out of line (RAM read and store watches, the overlay
// flush), an interrupt handler or a deferred thread switch, the idle note's
// suppression and a call bail.
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/interrupts_inline.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_cycles_inline.h"
#include "core/psx_dispatch.h"
#include "overlay/dirty_ram_interp.h"

extern int32_t g_precise_slice_switch;

uint32_t g_psx_spin_armed = 0;
uint64_t g_psx_load_cold_count = 0;
uint64_t g_psx_spin_skips = 0;
uint64_t g_psx_spin_iterations = 0;
uint64_t g_psx_spin_cycles = 0;

namespace {

// Everything an iteration of a pure loop can change, and the counts of what
// would make it impure. Of the CPU record only the general registers, HI/LO,
// pc and the load-delay model: the loop's own code writes nothing else, and
// nothing else runs without leaving a count or the loop.
struct SpinCpu {
  uint32_t gpr[32];
  uint32_t pc, hi, lo;
  uint32_t pending_load_latency;
  uint8_t load_shadow[33];
  uint8_t load_quiet, shadow_reg, last_load_reg, pending_load_reg;
  uint8_t pad[3];
};
static_assert(sizeof(SpinCpu) == 36 * 4 + 33 + 4 + 3, "SpinCpu has no padding of its own");

struct SpinSnapshot {
  SpinCpu cpu;
  uint64_t cycle;
  uint64_t limit;
  uint64_t stores;
  uint64_t mmio;
  uint64_t cold_loads;
  uint64_t clock_work;
  uint64_t slow_checks;
  uint64_t exceptions;
  uint64_t muldiv_ready, gte_ready;
  uint32_t countdown;
  uint32_t lines;  // I_STAT
  uint32_t mask;   // I_MASK
  uint32_t resume_pc;
  int32_t counter_reg;
};

void spin_cpu_of(const CPUState* ctx, SpinCpu& out) {
  std::memcpy(out.gpr, ctx->gpr, sizeof out.gpr);
  out.pc = ctx->pc;
  out.hi = ctx->hi;
  out.lo = ctx->lo;
  out.pending_load_latency = ctx->pending_load_latency;
  std::memcpy(out.load_shadow, ctx->load_shadow, sizeof out.load_shadow);
  out.load_quiet = ctx->load_quiet;
  out.shadow_reg = ctx->shadow_reg;
  out.last_load_reg = ctx->last_load_reg;
  out.pending_load_reg = ctx->pending_load_reg;
  out.pad[0] = out.pad[1] = out.pad[2] = 0;
}

struct SpinState {
  SpinSnapshot last;
  uint32_t streak;  // qualifying iterations in a row with the same step
  // the step of those iterations
  uint64_t cycles;
  uint32_t checks;
  uint32_t decrement;
  uint32_t reads;  // 1: one repeatable port read (g_io_last_read) each
  uint32_t read_address, read_value;
  uint64_t read_cycle;  // of the last iteration's read
  int32_t off;  // the test switch
};

SpinState s_spin;

// Most loops the generator marks compute something (a sum, a search) and
// never qualify; observing them each iteration would cost more than their
// iteration. A loop that fails to qualify kFailsBeforeRest times in a row
// rests: its next 2^k spin checks (k growing with each rest, up to
// kMaxRestShift) are plain checks. Whether a check observes changes nothing
// but the host work: a skipped iteration is the iteration the guest runs.
constexpr uint32_t kRestSlots = 64;
constexpr uint32_t kFailsBeforeRest = 4;
constexpr uint32_t kMaxRestShift = 12;

struct SpinRest {
  uint32_t pc;
  uint32_t fails;  // failures in a row
  uint32_t shift;  // of the next rest
  uint32_t left;   // spin checks of the rest still to come
};
SpinRest s_rest[kRestSlots];

SpinRest& rest_of(uint32_t resume_pc) {
  SpinRest& r = s_rest[(resume_pc >> 2) & (kRestSlots - 1)];
  if (r.pc != resume_pc) r = {resume_pc, 0, 0, 0};
  return r;
}

void note_failure(SpinRest& r) {
  if (++r.fails < kFailsBeforeRest) return;
  r.fails = 0;
  if (r.shift < kMaxRestShift) ++r.shift;
  r.left = 1u << r.shift;
}

bool spin_allowed() {
  return s_spin.off == 0 && g_precise_slice_switch == 0 && g_precise_mode == 0 && g_ls_mode == 0 &&
         g_ls_replay_active == 0 && g_event_step_conservative == 0 && g_mem_inline_off == 0 &&
         g_psx_load_slow == 0 && g_idle_skip_enabled == 0 && g_psx_irq_fast.busy == 0 &&
         g_idle_note_suppress == 0 && g_psx_call_bail == 0;
}

void spin_take(const CPUState* ctx, uint32_t resume_pc, int32_t counter_reg) {
  SpinSnapshot& s = s_spin.last;
  spin_cpu_of(ctx, s.cpu);
  s.muldiv_ready = ctx->muldiv_ready_cycle;
  s.gte_ready = ctx->gte_ready_cycle;
  s.cycle = psx_cycle_count;
  s.limit = g_psx_cycle_limit;
  s.stores = g_guest_store_count;
  s.mmio = g_mmio_access_count;
  s.cold_loads = g_psx_load_cold_count;
  s.clock_work = g_psx_clock_work_count;
  s.slow_checks = total_checks;
  s.exceptions = exception_entries_total;
  s.countdown = g_psx_irq_fast.poll_countdown;
  s.lines = i_stat;
  s.mask = i_mask;
  s.resume_pc = resume_pc;
  s.counter_reg = counter_reg;
  g_psx_spin_armed = 1;
}

// Whether the iteration since the snapshot is a pure one of the same loop;
// `decrement` is what the count-down register lost (0 or 1).
// `reads` is 1 when the iteration's one port access was a repeatable read.
bool spin_pure(const CPUState* ctx, uint32_t resume_pc, int32_t counter_reg, uint32_t& decrement, uint32_t& reads) {
  const SpinSnapshot& s = s_spin.last;
  if (s.resume_pc != resume_pc || s.counter_reg != counter_reg || s.limit != g_psx_cycle_limit ||
      s.stores != g_guest_store_count || s.clock_work != g_psx_clock_work_count || s.slow_checks != total_checks ||
      s.exceptions != exception_entries_total || s.lines != i_stat || s.mask != i_mask) {
    return false;
  }
  // Port reads leave the inline path: one port access and one out-of-line
  // load are that read, the last access noted.
  const uint64_t mmio = g_mmio_access_count - s.mmio, cold = g_psx_load_cold_count - s.cold_loads;
  reads = 0;
  if (mmio != 0 || cold != 0) {
    if (mmio != 1 || cold != 1 || g_io_last_read.access != g_mmio_access_count) return false;
    reads = 1;
  }
  if (s.muldiv_ready != ctx->muldiv_ready_cycle || s.gte_ready != ctx->gte_ready_cycle) return false;
  SpinCpu now;
  spin_cpu_of(ctx, now);
  decrement = 0;
  if (counter_reg <= 0) return std::memcmp(&s.cpu, &now, sizeof now) == 0;
  const uint32_t r = static_cast<uint32_t>(counter_reg) & 31u;
  now.gpr[r] = s.cpu.gpr[r];
  if (std::memcmp(&s.cpu, &now, sizeof now) != 0) return false;
  const uint32_t before = s.cpu.gpr[r], after = ctx->gpr[r];
  if (after == before) return true;
  // Both values positive: the branches against zero decided as they will.
  if (after != before - 1 || static_cast<int32_t>(after) < 1 || static_cast<int32_t>(before) < 1) return false;
  decrement = 1;
  return true;
}

// The iterations that may be applied at once after the current check.
uint64_t spin_room(const CPUState* ctx) {
  const uint64_t now = psx_cycle_count, limit = g_psx_cycle_limit;
  if (now >= limit) return 0;
  uint64_t n = (limit - 1 - now) / s_spin.cycles;
  const uint64_t by_polls = (g_psx_irq_fast.poll_countdown - 1) / s_spin.checks;
  if (by_polls < n) n = by_polls;
  if (s_spin.decrement != 0) {
    const uint64_t by_counter = ctx->gpr[static_cast<uint32_t>(s_spin.last.counter_reg) & 31u] - 1u;
    if (by_counter < n) n = by_counter;
  }
  return n;
}

}  // namespace

namespace {

[[gnu::noinline]] int spin_observe(CPUState* ctx, uint32_t resume_pc, int32_t counter_reg) {
  if (!spin_allowed()) {
    g_psx_spin_armed = 0;
    return 0;
  }
  SpinRest& rest = rest_of(resume_pc);
  const bool fresh = g_psx_spin_armed == 0 || s_spin.last.resume_pc != resume_pc;
  uint32_t decrement = 0, reads = 0;
  const bool pure = !fresh && spin_pure(ctx, resume_pc, counter_reg, decrement, reads);
  const uint64_t cycles = psx_cycle_count - s_spin.last.cycle;
  const uint32_t checks = s_spin.last.countdown - g_psx_irq_fast.poll_countdown;
  if (!pure || cycles == 0 || checks == 0 || checks > s_spin.last.countdown) {
    s_spin.streak = 0;
    if (!fresh) note_failure(rest);
  } else if (s_spin.streak == 0 || cycles != s_spin.cycles || checks != s_spin.checks ||
             decrement != s_spin.decrement || reads != s_spin.reads ||
             (reads != 0 && (g_io_last_read.address != s_spin.read_address ||
                             g_io_last_read.value != s_spin.read_value ||
                             g_io_last_read.cycle - s_spin.read_cycle != cycles))) {
    rest.fails = 0;
    rest.shift = 0;
    s_spin.streak = 1;
    s_spin.cycles = cycles;
    s_spin.checks = checks;
    s_spin.decrement = decrement;
    s_spin.reads = reads;
    s_spin.read_address = g_io_last_read.address;
    s_spin.read_value = g_io_last_read.value;
  } else {
    rest.fails = 0;
    rest.shift = 0;
    const uint64_t n = spin_room(ctx);
    // The skipped iterations' reads, each q cycles after the one before.
    if (n != 0 && (reads == 0 || memory_io_repeat_last_read(s_spin.cycles, n) != 0)) {
      if (reads != 0) g_psx_load_cold_count += n;
      psx_cycle_count += n * s_spin.cycles;
      g_psx_irq_fast.poll_countdown -= static_cast<uint32_t>(n * s_spin.checks);
      if (decrement != 0) ctx->gpr[static_cast<uint32_t>(counter_reg) & 31u] -= static_cast<uint32_t>(n);
      ++g_psx_spin_skips;
      g_psx_spin_iterations += n;
      g_psx_spin_cycles += n * s_spin.cycles;
    }
  }
  if (reads != 0) s_spin.read_cycle = g_io_last_read.cycle;
  spin_take(ctx, resume_pc, counter_reg);
  return 0;
}

}  // namespace

// The common case, a loop at rest, without the observer's frame.
int psx_spin_observe(CPUState* ctx, uint32_t resume_pc, int32_t counter_reg) {
  SpinRest& r = s_rest[(resume_pc >> 2) & (kRestSlots - 1)];
  if (__builtin_expect(r.pc == resume_pc && r.left != 0, 1)) {
    --r.left;
    g_psx_spin_armed = 0;
    return 0;
  }
  return spin_observe(ctx, resume_pc, counter_reg);
}

// The out-of-line copies never skip: only the inline mapping counts the loads
// that leave the inline path, which the observer needs.
int psx_check_interrupts_spin(CPUState* ctx, uint32_t resume_pc, int32_t) {
  g_psx_spin_armed = 0;
  return psx_check_interrupts_at_inline(ctx, resume_pc);
}

int psx_check_interrupts_spin_exit(CPUState* ctx, uint32_t resume_pc) {
  g_psx_spin_armed = 0;
  return psx_check_interrupts_at_inline(ctx, resume_pc);
}

void interrupts_spin_reset() {
  const int32_t off = s_spin.off;
  s_spin = {};
  s_spin.off = off;
  for (SpinRest& r : s_rest) r = {};
  g_psx_spin_armed = 0;
  g_psx_spin_skips = 0;
  g_psx_spin_iterations = 0;
  g_psx_spin_cycles = 0;
}

void interrupts_spin_set_off_for_tests(int off) {
  s_spin.off = off;
  g_psx_spin_armed = 0;
}
