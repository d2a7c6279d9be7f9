// Cycle clock, event-stepped device service and idle-loop skip.
//
// The common charge is one add and one compare against a limit (inline, in
// psx_cycles_inline.h). When the count reaches the device deadline, the
// service winds the clock back to where the devices were last stepped and
// walks forward from device event to device event, so every device sees the
// clock at exactly its own event times. The deadline is the nearest event,
// never more than kPsxMaxServiceAhead cycles away. A port access brings the
// devices to the present first and forces a service at the next charge, so a
// deadline the access changed is picked up at once.
//
// The limit is the earliest of the deadline and the points at which the
// watchdog and PC-sample throttles fill up. The inline charge does not add to
// the throttles: they are brought up to date from the count (every cycle the
// inline path charged since they were last updated) whenever clock work
// starts, and the limit is recomputed when it ends. While clock work runs the
// limit is 0, so every charge made meanwhile takes the slow path and is
// counted exactly as before.
//
// The idle skip watches, at each interrupt check point, for a loop that only
// waits (same PC, no stores, no port accesses, registers unchanged but for one
// counting down) and after four identical iterations jumps the clock to the
// next interrupt the guest can take.
#include "core/psx_cycles.h"

#include <cstdlib>

#include "core/psx_cycles_inline.h"

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "debug/starvation_ring.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "overlay/dirty_ram_interp.h"

uint64_t psx_cycle_count = 0;
int32_t g_event_step_conservative = 0;
uint64_t g_psx_cycle_limit = 0;
uint64_t g_psx_clock_work_count = 0;

int32_t g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;

namespace {

constexpr uint32_t kWatchdogPeriodMask = 65535;    // check every 64 Ki cycles
constexpr uint32_t kPcSamplePeriodMask = 1048575;  // sample every 1 Mi cycles
constexpr uint32_t kIdleMinStreak = 4;             // identical iterations before a skip
constexpr uint32_t kIdleStreakCap = 1000000;
constexpr uint32_t kIdleMaxQuantum = 32768;
constexpr uint64_t kIdleMaxSkip = 1200000;
constexpr int32_t kIdleRegUnknown = -2;
constexpr int32_t kIdleRegNone = -1;

struct ClockState {
  uint64_t devices_synced_cycle;
  uint64_t next_service_cycle;
  int32_t in_device_service;
  // internal
  uint32_t watchdog_throttle;   // cycles charged since the last watchdog check, as of `throttle_base`
  uint32_t pc_sample_throttle;  // the same for the PC sample
  uint64_t throttle_base;       // the count at which both throttles were last brought up to date
  int32_t work_depth;           // clock work in progress (a service may charge from inside)
  uint64_t sync_serial;         // port syncs so far
  uint64_t plannable_sync;      // the sync a port read may plan after; 0 for none
  uint64_t replay_count;        // the count when the replay switch was set
};

struct IdleState {
  uint32_t pc;
  uint32_t streak;
  uint32_t quantum;
  int32_t progress_reg;
  int32_t progress_delta;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint64_t last_cycle;
  uint64_t last_stores;
  uint64_t last_mmio;
};

constexpr PsxClockDevices kMachineDevices = {
    sio_advance,
    cdrom_advance,
    dma_advance,
    timers_advance,
    interrupts_advance_cycles,
    interrupts_service_scheduled_events,
    interrupts_cycles_to_vblank,
    timers_cycles_to_irq,
    cdrom_cycles_to_irq,
    dma_cycles_to_irq,
    dma_cycles_to_deliverable_irq,
    sio_cycles_to_irq,
};

ClockState s_clock;
IdleState s_idle = {0, 0, 0, kIdleRegUnknown, 0, {}, 0, 0, 0, 0, 0};
PsxClockDevices s_dev = kMachineDevices;
void (*s_watchdog_check)() = starvation_watchdog_check;
void (*s_pc_sample)() = starvation_ring_pc_sample;

void step_devices(uint32_t k) {
  s_dev.sio_advance(k);
  s_dev.cdrom_advance(k);
  s_dev.dma_advance(k);
  s_dev.timers_advance(k);
  s_dev.interrupts_advance_cycles(k);
  s_dev.interrupts_service_scheduled_events();
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The nearest device event with every interrupt line counted; never 0.
uint32_t cycles_to_next_event() {
  constexpr uint32_t kAll = 0xFFFFFFFFu;
  uint32_t d = s_dev.interrupts_cycles_to_vblank();
  d = min_u32(d, s_dev.timers_cycles_to_irq(kAll));
  d = min_u32(d, s_dev.cdrom_cycles_to_irq(kAll));
  d = min_u32(d, s_dev.dma_cycles_to_irq(kAll));
  d = min_u32(d, s_dev.sio_cycles_to_irq(kAll));
  return d == 0 ? 1 : d;
}

// The nearest event the guest can take now (only lines enabled in I_MASK).
uint32_t cycles_to_next_deliverable_event() {
  const uint32_t mask = i_mask;
  uint32_t d = s_dev.interrupts_cycles_to_vblank();
  d = min_u32(d, s_dev.timers_cycles_to_irq(mask));
  d = min_u32(d, s_dev.cdrom_cycles_to_irq(mask));
  d = min_u32(d, s_dev.dma_cycles_to_deliverable_irq(mask));
  d = min_u32(d, s_dev.sio_cycles_to_irq(mask));
  return d == 0 ? 1 : d;
}

// The cycles the inline paths charged since the last clock work ended. They
// never take the count further from there than the service stride and the
// quiet steps of a block past the limit; a count further away was moved by
// something else and charged nothing.
uint32_t charged_inline() {
  constexpr uint64_t kMostChargedInline = 1u << 20;
  const uint64_t now = psx_cycle_count;
  const uint64_t base = s_clock.throttle_base;
  return now >= base && now - base < kMostChargedInline ? static_cast<uint32_t>(now - base) : 0;
}

// Adds those cycles to the throttles.
void throttles_catch_up() {
  const uint32_t charged = charged_inline();
  s_clock.watchdog_throttle += charged;
  s_clock.pc_sample_throttle += charged;
  s_clock.throttle_base = psx_cycle_count;
}

// The earliest count at which a charge needs the slow path; 0 while clock
// work runs, a service is forced or a switch is on.
void update_limit() {
  const int32_t switches = g_ls_replay_active | g_event_step_conservative;
  if (s_clock.work_depth != 0 || s_clock.in_device_service != 0 || switches != 0) {
    g_psx_cycle_limit = 0;
    return;
  }
  const uint64_t base = s_clock.throttle_base;
  uint64_t limit = s_clock.next_service_cycle;
  // A throttle fires when its sum exceeds its period mask: the charge that
  // reaches base + (mask + 1 - sum) must take the slow path.
  const uint64_t watchdog_at = base + (kWatchdogPeriodMask + 1ull) - s_clock.watchdog_throttle;
  const uint64_t sample_at = base + (kPcSamplePeriodMask + 1ull) - s_clock.pc_sample_throttle;
  if (watchdog_at < limit) limit = watchdog_at;
  if (sample_at < limit) limit = sample_at;
  g_psx_cycle_limit = limit;
}

// Brackets every piece of clock work that may move the count, the deadline or
// the throttles. Nested brackets (a device charging from inside a service)
// only count.
void clock_work_begin() {
  if (s_clock.work_depth++ == 0) {
    throttles_catch_up();
    ++g_psx_clock_work_count;
  }
  g_psx_cycle_limit = 0;
}

// Ends a stretch of clock work and works the limit out again; with the
// deadline known to be forced the limit can only be 0.
void clock_work_end(bool deadline_forced = false) {
  if (--s_clock.work_depth > 0) return;
  s_clock.work_depth = 0;
  s_clock.throttle_base = psx_cycle_count;
  if (deadline_forced) {
    g_psx_cycle_limit = 0;
  } else {
    update_limit();
  }
}

// The next service: at the devices' nearest event, at most the service
// stride ahead.
void plan_next_service() {
  uint32_t d = cycles_to_next_event();
  if (d > kPsxMaxServiceAhead) d = kPsxMaxServiceAhead;
  s_clock.next_service_cycle = psx_cycle_count + d;
}

// Brings the devices from where they were last stepped up to the count and,
// unless the caller forces the next service itself, plans it.
void run_service(bool plan = true) {
  const uint64_t target = psx_cycle_count;
  s_clock.in_device_service = 1;
  if (s_clock.devices_synced_cycle < target) {
    psx_cycle_count = s_clock.devices_synced_cycle;
    s_dev.interrupts_service_scheduled_events();
    while (psx_cycle_count < target) {
      uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
      if (remaining == 0) remaining = 1;
      const uint32_t step = min_u32(cycles_to_next_event(), remaining);
      psx_cycle_count += step;
      step_devices(step);
    }
    s_clock.devices_synced_cycle = target;
  }
  s_clock.in_device_service = 0;
  if (plan) plan_next_service();
}

// Debug mode: every device sees every cycle (the vertical blank excepted when
// the mode is switched off in the middle of a charge).
void advance_one_cycle_mode(uint32_t n) {
  if (s_clock.in_device_service) {
    // A device charging cycles while it is stepped must not step the devices
    // again underneath itself; its cycles only add to the count.
    psx_cycle_count += n;
    return;
  }
  s_clock.in_device_service = 1;
  s_dev.interrupts_service_scheduled_events();
  uint32_t remaining = n;
  for (;;) {
    while (g_event_step_conservative != 0 && remaining > 1) {
      psx_cycle_count += 1;
      step_devices(1);
      --remaining;
    }
    const uint32_t v = s_dev.interrupts_cycles_to_vblank();
    if (v == 0 || v >= remaining) break;
    psx_cycle_count += v;
    step_devices(v);
    remaining -= v;
  }
  psx_cycle_count += remaining;
  step_devices(remaining);
  s_clock.in_device_service = 0;
  s_clock.next_service_cycle = 0;
  s_clock.devices_synced_cycle = psx_cycle_count;
}

void idle_take_snapshot(const CPUState* ctx) {
  for (int r = 1; r < 32; ++r) s_idle.gpr[r] = ctx->gpr[r];
  s_idle.hi = ctx->hi;
  s_idle.lo = ctx->lo;
  s_idle.last_cycle = psx_cycle_count;
  s_idle.last_stores = g_guest_store_count;
  s_idle.last_mmio = g_mmio_access_count;
}

void idle_forget() {
  s_idle.pc = 0;
  s_idle.streak = 0;
}

}  // namespace

// ---- Clock ----------------------------------------------------------------

// The switches are read here too, so a switch written directly still acts
// at the next out-of-line charge.
void psx_advance_cycles(uint32_t n) {
  if ((g_ls_replay_active | g_event_step_conservative) != 0) return psx_advance_cycles_slow(n);
  psx_advance_cycles_inline(n);
}

namespace {

void switches_changed() {
  clock_work_begin();
  clock_work_end();
}

}  // namespace

void psx_cycles_set_conservative(int32_t on) {
  g_event_step_conservative = on;
  switches_changed();
}

void psx_cycles_set_replay(int32_t on) {
  // Quiet steps still add their cycles during a replay: the clock goes back
  // when it ends.
  if (on != 0 && g_ls_replay_active == 0) s_clock.replay_count = psx_cycle_count;
  if (on == 0 && g_ls_replay_active != 0) psx_cycle_count = s_clock.replay_count;
  g_ls_replay_active = on;
  switches_changed();
}

namespace {

// A charge of n cycles out of line; n is 0 when quiet steps took the count to
// the limit.
void charge_out_of_line(uint32_t n) {
  if (g_event_step_conservative != 0 && s_clock.work_depth == 0 && s_clock.in_device_service == 0) {
    // Quiet steps added their cycles without the devices; they see each of
    // them now, as part of this charge.
    const uint32_t quiet = charged_inline();
    psx_cycle_count -= quiet;
    n += quiet;
    if (n == 0) return;
  }
  clock_work_begin();
  if (g_event_step_conservative == 0) {
    psx_cycle_count += n;
    if (s_clock.in_device_service == 0 && psx_cycle_count >= s_clock.next_service_cycle) {
      run_service();
    }
  } else {
    advance_one_cycle_mode(n);
  }

  s_clock.watchdog_throttle += n;
  if (s_clock.watchdog_throttle > kWatchdogPeriodMask) {
    s_clock.watchdog_throttle = 0;
    s_watchdog_check();
  }
  s_clock.pc_sample_throttle += n;
  if (s_clock.pc_sample_throttle > kPcSamplePeriodMask) {
    s_clock.pc_sample_throttle = 0;
    s_pc_sample();
  }
  clock_work_end();
}

}  // namespace

void psx_advance_cycles_slow(uint32_t n) {
  // Time does not pass while the load/store checker replays.
  if (g_ls_replay_active != 0 || n == 0) return;
  charge_out_of_line(n);
}

void psx_clock_catch_up() {
  if (g_ls_replay_active != 0) return;
  charge_out_of_line(0);
}

uint64_t psx_get_cycle_count() { return psx_cycle_count; }

void psx_devices_mmio_sync() {
  clock_work_begin();
  // With a service planned, nothing but this access asks for one at the next
  // charge.
  const bool planned = s_clock.next_service_cycle != 0 && s_clock.in_device_service == 0;
  if (psx_cycle_count != s_clock.devices_synced_cycle && s_clock.in_device_service == 0) {
    run_service(false);
  }
  s_clock.next_service_cycle = 0;
  ++s_clock.sync_serial;
  s_clock.plannable_sync = planned ? s_clock.sync_serial : 0;
  clock_work_end(true);
}

void psx_devices_mmio_plan() {
  const bool own_sync = s_clock.plannable_sync != 0 && s_clock.plannable_sync == s_clock.sync_serial;
  s_clock.plannable_sync = 0;
  // Anything in between (a nested access, a charge, a force) keeps the
  // service at the next charge.
  if (!own_sync || s_clock.next_service_cycle != 0 || s_clock.work_depth != 0 || s_clock.in_device_service != 0 ||
      psx_cycle_count != s_clock.devices_synced_cycle) {
    return;
  }
  // Clock work of its own, without the bracket: no other work is in
  // progress, and right after the sync the throttles have nothing to add.
  throttles_catch_up();
  ++g_psx_clock_work_count;
  plan_next_service();
  update_limit();
}

int psx_devices_quiet_until_now() {
  const int32_t busy = s_clock.work_depth | s_clock.in_device_service | g_ls_replay_active | g_event_step_conservative;
  return busy == 0 && psx_cycle_count < s_clock.next_service_cycle ? 1 : 0;
}

uint32_t psx_devices_cycles_behind() { return psx_devices_cycles_behind_at(psx_cycle_count); }

uint32_t psx_devices_cycles_behind_at(uint64_t cycle) {
  const int32_t busy = s_clock.work_depth | s_clock.in_device_service | g_ls_replay_active | g_event_step_conservative;
  if (busy != 0 || cycle >= s_clock.next_service_cycle || cycle < s_clock.devices_synced_cycle) return 0;
  // Quiet means before the planned service, at most the service stride ahead.
  return static_cast<uint32_t>(cycle - s_clock.devices_synced_cycle);
}

uint64_t psx_devices_quiet_end() {
  const int32_t busy = s_clock.work_depth | s_clock.in_device_service | g_ls_replay_active | g_event_step_conservative;
  return busy == 0 ? s_clock.next_service_cycle : 0;
}

namespace {

// Also ends any clock work that an escape (a snapshot load from inside a
// device step) left unfinished.
void resync_devices_at_count() {
  s_clock.next_service_cycle = 0;
  s_clock.in_device_service = 0;
  s_clock.devices_synced_cycle = psx_cycle_count;
  s_clock.work_depth = 0;
  s_clock.throttle_base = psx_cycle_count;
  update_limit();
}

}  // namespace

void psx_cycles_resync_after_restore() {
  throttles_catch_up();
  resync_devices_at_count();
}

void psx_cycles_restore_clock(CPUState* ctx, uint64_t restored_count) {
  // The ready cycles live in the CPU record, outside the snapshot, and still
  // count on the timeline being left. Carried over unchanged, loading an
  // earlier state would make the next MFLO or GTE access wait for the whole
  // distance between the two timelines.
  const uint64_t now = psx_cycle_count;
  if (ctx != nullptr) {
    const uint64_t muldiv_left = ctx->muldiv_ready_cycle > now ? ctx->muldiv_ready_cycle - now : 0;
    const uint64_t gte_left = ctx->gte_ready_cycle > now ? ctx->gte_ready_cycle - now : 0;
    ctx->muldiv_ready_cycle = restored_count + muldiv_left;
    ctx->gte_ready_cycle = restored_count + gte_left;
  }
  throttles_catch_up();
  psx_cycle_count = restored_count;
  resync_devices_at_count();
}

// ---- Idle-loop skip -------------------------------------------------------

int32_t psx_idle_skip_is_enabled() {
  if (g_idle_skip_enabled < 0) {
    const char* v = std::getenv("PSX_IDLE_SKIP");
    g_idle_skip_enabled = (v != nullptr && v[0] == '1') ? 1 : 0;
  }
  return g_idle_skip_enabled;
}

void psx_idle_note_check(CPUState* ctx, uint32_t pc) {
  if (psx_idle_skip_is_enabled() == 0 || g_idle_note_suppress != 0) return;

  if (pc == 0 || psx_get_in_exception() != 0 || g_precise_mode != 0 || g_psx_call_bail != 0 ||
      g_ls_mode != 0 || g_ls_replay_active != 0) {
    idle_forget();
    return;
  }

  // A loop that stores or touches any port is never skipped.
  if (pc != s_idle.pc || g_guest_store_count != s_idle.last_stores || g_mmio_access_count != s_idle.last_mmio) {
    s_idle.pc = pc;
    s_idle.streak = 0;
    s_idle.quantum = 0;
    s_idle.progress_reg = kIdleRegUnknown;
    s_idle.progress_delta = 0;
    idle_take_snapshot(ctx);
    return;
  }

  int changed = 0;
  int changed_reg = kIdleRegNone;
  for (int r = 1; r < 32; ++r) {
    if (ctx->gpr[r] != s_idle.gpr[r]) {
      ++changed;
      changed_reg = r;
    }
  }

  const bool hilo_same = ctx->hi == s_idle.hi && ctx->lo == s_idle.lo;
  const bool counts_down = changed == 1 && ctx->gpr[changed_reg] == s_idle.gpr[changed_reg] - 1;
  const uint32_t q = static_cast<uint32_t>(psx_cycle_count - s_idle.last_cycle);
  const bool qualifies = hilo_same && (changed == 0 || counts_down) && q >= 1 && q <= kIdleMaxQuantum;
  if (qualifies) {
    const int32_t reg = changed == 0 ? kIdleRegNone : changed_reg;
    const int32_t delta = changed == 0 ? 0 : -1;
    if (q == s_idle.quantum && reg == s_idle.progress_reg && delta == s_idle.progress_delta) {
      if (s_idle.streak < kIdleStreakCap) ++s_idle.streak;
    } else {
      s_idle.quantum = q;
      s_idle.progress_reg = reg;
      s_idle.progress_delta = delta;
      s_idle.streak = 1;
    }
  } else {
    s_idle.progress_reg = kIdleRegUnknown;
    s_idle.streak = 0;
    s_idle.quantum = 0;
    s_idle.progress_delta = 0;
  }

  idle_take_snapshot(ctx);
  if (s_idle.streak < kIdleMinStreak) return;

  // The devices may lag the count by up to a service period; measured from
  // there the skip would overshoot the event by that lag.
  if (psx_cycle_count != s_clock.devices_synced_cycle && s_clock.in_device_service == 0) {
    clock_work_begin();
    run_service();
    clock_work_end();
  }
  const uint32_t quantum = s_idle.quantum;
  const uint32_t d = cycles_to_next_deliverable_event();
  if (quantum >= d) return;  // the event is less than one iteration away

  uint64_t iterations = (static_cast<uint64_t>(d) + quantum - 1) / quantum;
  const int32_t reg = s_idle.progress_reg;
  if (reg > 0) {
    const uint32_t v = ctx->gpr[reg];
    if (v <= 1) return;
    if (iterations > v - 1) iterations = v - 1;
  }
  if (iterations == 0) return;
  const uint64_t skip = iterations * quantum;
  if (skip > kIdleMaxSkip) return;

  if (reg > 0) ctx->gpr[reg] -= static_cast<uint32_t>(iterations);
  ++g_idle_skip_count;
  g_idle_skip_cycles += skip;
  g_idle_skip_last_pc = pc;
  g_idle_skip_last_quantum = quantum;
  psx_advance_cycles(static_cast<uint32_t>(skip));
  s_idle.streak = 0;
  idle_take_snapshot(ctx);
}

// ---- Tests ----------------------------------------------------------------

void psx_cycles_set_devices(const PsxClockDevices* devices) { s_dev = devices != nullptr ? *devices : kMachineDevices; }

void psx_cycles_set_throttle_hooks(void (*watchdog_check)(), void (*pc_sample)()) {
  s_watchdog_check = watchdog_check != nullptr ? watchdog_check : starvation_watchdog_check;
  s_pc_sample = pc_sample != nullptr ? pc_sample : starvation_ring_pc_sample;
}

void psx_cycles_reset() {
  psx_cycle_count = 0;
  g_event_step_conservative = 0;
  s_clock = {};
  g_psx_cycle_limit = 0;
  s_idle = {};
  s_idle.progress_reg = kIdleRegUnknown;
  g_idle_note_suppress = 0;
  g_idle_skip_count = 0;
  g_idle_skip_cycles = 0;
  g_idle_skip_last_pc = 0;
  g_idle_skip_last_quantum = 0;
}
