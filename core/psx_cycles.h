// The cycle clock, device scheduling, idle-loop skip and the instruction
// timing model (load shadows, wait states, multiply/divide and GTE stalls).
//
// Time is one 64-bit count of CPU cycles. Every charge goes through
// psx_advance_cycles; the devices are stepped only when the count reaches a
// deadline (at most kPsxMaxServiceAhead cycles ahead) or before a port access.
// The steps of generated code add their cycles without that test; the
// deadline they reach is served at the next point where the guest can see
// the devices (see core/psx_cycles_inline.h).
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t kPsxMaxServiceAhead = 16384;
inline constexpr uint32_t kPsxNoEvent = 0xFFFFFFFFu;

// ---- Clock --------------------------------------------------------------

// The cycle count. Written only by this unit (and by psx_cycles_restore_clock).
extern uint64_t psx_cycle_count;
// Non-zero selects one-cycle device stepping (a debug-server switch).
extern int32_t g_event_step_conservative;
// Stretches of clock work so far (services, port syncs, switch changes): an
// interval in which it stays the same ran no device.
extern uint64_t g_psx_clock_work_count;

// Charges n cycles; steps the devices when the deadline is reached.
void psx_advance_cycles(uint32_t n);
// Set the one-cycle stepping and the checker's replay switch (the latter is
// g_ls_replay_active): the inline charges (psx_cycles_inline.h) read neither
// switch, only a limit these keep at 0 while either is on.
void psx_cycles_set_conservative(int32_t on);
void psx_cycles_set_replay(int32_t on);
uint64_t psx_get_cycle_count();
// Brings every device up to the present; the bus calls it before each port
// access. The devices are serviced again at the next charge, so that what the
// access changed takes effect from there.
void psx_devices_mmio_sync();
// After a port read that changes the devices only in ways their next events
// report (the serial port's and the interrupt controller's registers): plans
// the next service at the nearest event instead of the next charge, which
// steps the devices the same way. Does nothing unless the last sync was that
// read's own, left the devices at the count, and no other service was due at
// the next charge.
void psx_devices_mmio_plan();
// 1 while a planned service still lies ahead of the count: no device event
// falls between the devices' last step and now, so a register they change only
// at their events (the serial ports' status, I_STAT, I_MASK, the drive's status
// and interrupt registers) reads the same without the sync, and the planned
// service steps them the same way later.
int psx_devices_quiet_until_now();
// The cycles the devices' last step lies behind the count while such a read
// leaves them there (0 otherwise, and always while a service steps them): what
// a countdown shown at the read still has to lose.
uint32_t psx_devices_cycles_behind();
// The same for a read at `cycle` with the clock as it stands: what a status
// read the polling-loop skip replays would have shown.
uint32_t psx_devices_cycles_behind_at(uint64_t cycle);
// The count below which psx_devices_quiet_until_now answers 1 with the clock
// as it stands (0 while a service or a switch keeps every access synced).
uint64_t psx_devices_quiet_end();
// Declares the devices synchronised at the current count (after a snapshot set it).
void psx_cycles_resync_after_restore();
// Snapshot load: moves the clock to `restored_count`, rebases the CPU's
// multiply/divide and GTE ready cycles onto the new timeline (keeping their
// distance from now, never negative) and resynchronises the devices. Use this
// instead of writing psx_cycle_count directly.
void psx_cycles_restore_clock(CPUState* ctx, uint64_t restored_count);
// The clock's snapshot section: the count as a u64. The reader restores it
// through psx_cycles_restore_clock (rebasing ctx's ready cycles); 1 when
// `length` is the section's, else 0 with nothing changed.
uint32_t psx_cycles_snapshot_bytes();
void psx_cycles_snapshot_write(uint8_t* out);
int psx_cycles_snapshot_read(CPUState* ctx, const uint8_t* in, uint32_t length);

// ---- Idle-loop skip -----------------------------------------------------

// -1 until latched from "PSX_IDLE_SKIP", then 0 or 1. A field of the
// interrupt check's fast-path record, which reads it with the handler flag.
extern int32_t& g_idle_skip_enabled;
// Non-zero while native overlay code runs its interrupt-check wrapper.
extern int32_t g_idle_note_suppress;
extern uint64_t g_idle_skip_count;
extern uint64_t g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;

// Latches and returns g_idle_skip_enabled.
int32_t psx_idle_skip_is_enabled();
// One observation of the idle-loop detector at an interrupt check point.
void psx_idle_note_check(CPUState* ctx, uint32_t pc);

// ---- Instruction timing (called by generated code and the interpreter) ----

// The step of one instruction; mask has bit r set for each register it uses.
// Returns the committed register & 31 (callers ignore it).
uint32_t psx_cyc_step(CPUState* ctx, uint32_t mask);
// A whole load instruction: its step, its wait states and the bus read.
uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
// The memory part of LWC2 (the caller has made the step).
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr);

// Multiply/divide unit.
uint32_t psx_mult_latency_s(int32_t x);
uint32_t psx_mult_latency_u(uint32_t x);
void psx_muldiv_set(CPUState* ctx, uint32_t n);
void psx_muldiv_stall(CPUState* ctx);

// GTE timing.
void psx_gte_read(CPUState* ctx, uint32_t rt);
uint32_t psx_gte_cmd_latency(uint32_t command);
void psx_gte_set(CPUState* ctx, uint32_t n);
void psx_gte_stall(CPUState* ctx);

// ---- Tests --------------------------------------------------------------

// The device entry points the scheduler steps and queries, in step order.
struct PsxClockDevices {
  void (*sio_advance)(uint32_t cycles);
  void (*cdrom_advance)(uint32_t cycles);
  void (*dma_advance)(uint32_t cycles);
  void (*timers_advance)(uint32_t cycles);
  void (*interrupts_advance_cycles)(uint32_t cycles);
  void (*interrupts_service_scheduled_events)();
  uint32_t (*interrupts_cycles_to_vblank)();
  uint32_t (*timers_cycles_to_irq)(uint32_t mask);
  uint32_t (*cdrom_cycles_to_irq)(uint32_t mask);
  uint32_t (*dma_cycles_to_irq)(uint32_t mask);
  uint32_t (*dma_cycles_to_deliverable_irq)(uint32_t mask);
  uint32_t (*sio_cycles_to_irq)(uint32_t mask);
};

// Replaces the machine's devices with `devices` (copied); null restores them.
void psx_cycles_set_devices(const PsxClockDevices* devices);
// Replaces the starvation watchdog check and the PC sample that the clock's
// throttles call; null restores each.
void psx_cycles_set_throttle_hooks(void (*watchdog_check)(), void (*pc_sample)());
// Clock, deadlines, throttles and idle-skip state back to zero (the latched
// switches are kept: they are read once per process).
void psx_cycles_reset();
