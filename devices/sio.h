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
