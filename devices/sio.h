// The serial port: pads and memory cards on port 0 (0x1F801040-0x1F80104F);
// port 1 (0x1F801050-0x1F80105F) answers through the same entry points.
#pragma once

#include <cstdint>

// ---- Ports

// 32-bit value of a register (JOY_DATA, JOY_STAT, JOY_MODE, JOY_CTRL,
// JOY_BAUD); reading advances the legacy interrupt countdown.
uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
// Shift and acknowledge timing for `cycles`, plus one step of the legacy
// access-counted interrupt countdown (the bus calls it with 0 before every
// I_STAT read).
void sio_tick(uint32_t cycles);

// ---- Scheduling (the cycle clock steps the port by elapsed cycles)

// Byte shift completion and delayed acknowledge interrupt; at most 8 events per call.
void sio_advance(uint32_t cycles);
// Cycles until the next timed event; 0xFFFFFFFF when bit 7 of mask is clear
// or nothing is pending.
uint32_t sio_cycles_to_irq(uint32_t mask);

// ---- Progress, for the vertical-blank hold during card transfers

// Activity sequence number; changes whenever the port makes progress.
uint32_t sio_get_seq();
// 1 while a memory-card transaction is in progress.
int sio_card_protocol_active();

// ---- Start-up and pads
void sio_init();
void sio_set_pad_connected(int slot, int connected);
// Analog or digital pad with its four stick bytes (128 = centred).
void sio_set_pad_analog(int slot, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
// Whether the pad answers the configuration commands (off: leaves them too).
void sio_set_pad_config_capable(int slot, int capable);
// Legacy pad-configuration replies on or off.
void sio_set_legacy_cfg(int on);

// ---- Pads, every frame
// Active-low button word.
void sio_set_pad_state_slot(int slot, uint16_t buttons);
void sio_set_pad_sticks(int slot, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
// Asks for an analog (1) or digital (0) pad; it takes effect at the next idle byte.
void sio_request_pad_type(int slot, int analog);
void sio_set_pad_state(uint16_t buttons);  // slot 0
void sio_connect_pad(int slot);

// ---- Pad queries (a slot outside 0..1 answers as an empty slot)
int sio_get_legacy_cfg();
uint16_t sio_get_pad_buttons();  // slot 0
int sio_get_pad_buttons_slot(int slot);  // -1 outside 0..1
int sio_get_pad_connected(int slot);
int sio_get_pad_analog(int slot);
void sio_get_pad_sticks(int slot, uint8_t out[4]);

// ---- Save-state section
int sio_snapshot_bytes();  // 549
void sio_snapshot_write(uint8_t* out);
// 0 (and nothing changed) for another size or a section whose indexes or
// lengths do not fit the port's arrays; 1 when restored.
int sio_snapshot_read(const uint8_t* in, int length);

// ---- Debug view
// Tests: the diagnostic counters and the byte, interrupt and card-transaction
// rings back to empty (start-up leaves them running across a reset).
void sio_diagnostics_reset();
struct SioTraceEntry {
  uint32_t seq;
  uint8_t tx, rx;
  uint8_t card_state_before, card_state_after;
  uint8_t device_before, device_after;
  uint16_t ctrl;
  uint32_t guest_func;
  uint8_t abort;
  uint8_t countdown;
  uint8_t in_exception;
  uint8_t guest_byte;
  uint32_t sr;
  uint8_t slot_state[2];
};
struct SioIrqEntry {
  uint32_t seq;
  uint32_t byte_seq;
  uint32_t istat_before, istat_after;
  uint32_t card_state;
  uint32_t active_device;
  uint32_t ctrl;
  uint32_t guest_func;
  uint32_t guest_byte;
  uint8_t source, slot, delay;
};
struct CardTransaction {
  uint32_t txn_seq;
  uint32_t start_byte_seq, end_byte_seq;
  uint32_t start_func, end_func;
  uint8_t slot;
  uint8_t command;
  uint16_t sector;  // 0xFFFF until known
  uint16_t acks;
  uint8_t terminal_state;
  // 0 open, 1 success, 2 abort_reselect, 3 abort_reset, 4 abort_slot,
  // 5 abort_bad_cmd, 6 abort_other
  uint8_t end_reason;
  uint16_t bytes;
  uint8_t tx[256];
  uint8_t rx[256];
};
inline constexpr uint32_t kSioTraceSize = 1u << 20;
inline constexpr uint32_t kSioIrqRingSize = 1u << 20;
inline constexpr uint32_t kSioTxnRingSize = 1u << 16;

// Each out pointer may be null; the result is the count ever recorded.
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* next_index);
uint32_t sio_get_irq_ring(const SioIrqEntry** ring, uint32_t* next_index);
uint32_t sio_get_card_txns(const CardTransaction** ring, uint32_t* next_index, int* open);
const CardTransaction* sio_get_card_txn_live();  // null when none is open
uint16_t sio_peek_stat();
uint16_t sio_peek_ctrl();
uint8_t sio_peek_rx_data();
uint32_t sio_get_tx_writes();
uint32_t sio_get_tx_gated();
uint32_t sio_get_mc_abort_count();
uint32_t sio_get_mc_read_done();
uint32_t sio_get_last_ctrl_on_tx();
uint64_t sio_get_advance_called();
uint64_t sio_get_advance_with_work();
// 21 values: for card, pad and none in this order: writes, armed, no_ack,
// ack_irq_disabled, last ctrl, last stat before, last stat after.
void sio_get_card_arm_audit(uint32_t out[21]);
uint32_t sio_get_card_arm_countdown_after();
struct SioPaceState {
  int64_t model;  // 1 "cycle_paced", 0 "access_legacy"
  int64_t quantum_cycles;
  int64_t shift_active, shift_remaining, tx_buffered, ack_active, ack_remaining;
  int64_t bus_owner, bus_byte_index;
  int64_t tx_writes_buffered, tx_writes_dropped_busy, tx_writes_dropped_cross_device;
  int64_t tx_buffer_promoted, tx_buffer_promoted_during_card, pad_byte_processed_in_card_data;
  int64_t cross_device_pad_during_card;
};
void sio_get_pace_state(SioPaceState* out);
// 1 while a byte shift or an acknowledge is being timed.
int sio_get_timing_active();
// Bursts are not tracked: every field is zero.
struct SioBurstStats {
  uint64_t calls, iterations_total, iterations_max, breaks_idle, breaks_mode_clear, breaks_cap;
  uint64_t fires_in_burst, last_iterations, last_break_reason, spare;
};
void sio_get_burst_stats(SioBurstStats* out);
// Each out pointer may be null.
void sio_get_freeze_diag(int* pending, int* countdown, uint16_t* stat, uint16_t* ctrl, int* card_active);
// `sio_tick(64)`.
void sio_tick_quantum();

// ---- Card protocol counters
uint32_t sio_get_mc_probe_count();
uint32_t sio_get_mc_ack_count();
uint32_t sio_get_mc_cmd_count();
uint32_t sio_get_mc_read_count();
uint32_t sio_get_mc_last_caller();
uint32_t sio_get_mc_abort_state();
uint16_t sio_get_mc_abort_ctrl();
uint32_t sio_get_mc_max_state();
