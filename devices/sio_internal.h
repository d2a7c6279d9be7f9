// State shared by the serial port's files: the port itself (sio.cpp), the pad
// protocol (sio_pad.cpp) and the memory-card protocol (sio_card.cpp).
#pragma once

#include <cstdint>
#include <type_traits>

inline constexpr uint16_t kStatTxReady = 1u << 0;
inline constexpr uint16_t kStatRxPresent = 1u << 1;
inline constexpr uint16_t kStatTxDone = 1u << 2;
inline constexpr uint16_t kStatAck = 1u << 7;
inline constexpr uint16_t kStatIrq = 1u << 9;
inline constexpr uint16_t kStatTxIdle = kStatTxReady | kStatTxDone;
inline constexpr uint16_t kStatInit = kStatTxIdle;

inline constexpr uint16_t kCtrlTxEnable = 1u << 0;
inline constexpr uint16_t kCtrlSelect = 1u << 1;  // DTR
inline constexpr uint16_t kCtrlAck = 1u << 4;
inline constexpr uint16_t kCtrlReset = 1u << 6;
inline constexpr uint16_t kCtrlAckIrqEnable = 1u << 12;
inline constexpr unsigned kCtrlPortShift = 13;

enum SioDevice : int32_t { kDevNone = 0, kDevPad = 1, kDevCard = 2 };

inline constexpr int kCardFrameBytes = 128;
inline constexpr uint16_t kCardLastSector = 0x3FF;
inline constexpr uint8_t kCardFlagFresh = 0x08;

struct SioState {
  uint8_t tx_data;
  uint8_t rx_data;
  uint16_t stat;
  uint16_t mode;
  uint16_t ctrl;
  uint16_t baud;
  // internal
  int32_t active_device;
  int32_t selected_slot;
  int32_t bus_owner;
  int32_t bus_byte_index;
  int32_t shift_active;
  int32_t shift_remaining;
  uint8_t shift_byte;
  int32_t tx_buffered;
  uint8_t tx_buffer;
  int32_t shift_ack_irq_en;
  int32_t tx_buffer_ack_irq_en;
  int32_t pending_ack;
  int32_t ack_remaining;
  int32_t pending_ack_irq_en;
  int32_t timing_active;
  int32_t irq_pending;
  int32_t irq_countdown;
  int32_t ack_visible_reads;
  uint8_t irq_pending_source;
  uint8_t irq_pending_slot;
  uint8_t irq_pending_delay;
  uint8_t irq_pending_mc_state;
  uint32_t irq_pending_byte_seq;
};
static_assert(std::is_trivially_copyable_v<SioState>);

struct PadState {
  uint16_t buttons[2];
  uint8_t stick[2][4];  // left X, left Y, right X, right Y
  uint8_t analog[2];
  uint8_t connected;  // bit n: slot n
  uint8_t supports_config[2];
  uint8_t in_config[2];
  uint8_t analog_locked[2];
  int8_t type_req[2];  // -1 none, 0 digital, 1 analog
  // the transfer in progress
  int32_t state;  // 0 idle, 1 addressed, 2 replying
  uint8_t current_cmd;
  uint8_t response[8];
  uint8_t response_len;
  uint8_t response_idx;
  int32_t legacy_cfg;
};
static_assert(std::is_trivially_copyable_v<PadState>);

struct McSlotState {
  int32_t state;
  uint8_t cmd;
  uint16_t sector;
  uint8_t sector_msb;
  uint8_t sector_lsb;
  uint8_t data[kCardFrameBytes];
  int32_t data_idx;
  uint8_t checksum;
  uint8_t flag;
};
static_assert(sizeof(McSlotState) == 148, "the snapshot keeps the record's in-memory form");

struct McState {
  McSlotState live;  // the transaction in progress
  int32_t slot;      // card slot of that transaction
  McSlotState slots[2];
};
static_assert(std::is_trivially_copyable_v<McState>);

extern SioState s_sio;
extern PadState s_pad;
extern McState s_mc;

// Sets the received byte and the status bits of a reply; with `ack` the
// device also pulls the acknowledge line.
inline void sio_reply(uint8_t byte, bool ack) {
  s_sio.rx_data = byte;
  s_sio.stat |= kStatTxReady | kStatRxPresent | kStatTxDone | (ack ? kStatAck : 0);
}
inline void sio_reply_none() {
  s_sio.rx_data = 0xFF;
  s_sio.stat |= kStatTxIdle;
}
uint32_t sio_trace_seq_now();

// ---- Pad protocol
void pad_process_byte(uint8_t b);
void pad_reset_transfer();
void pad_init();

// ---- Card protocol
void mc_process_byte(uint8_t b);
// First byte 0x81 of a selection (`fresh`) or one after a finished transaction.
void mc_select(uint8_t b, bool fresh);
// A pad select interrupts an unfinished transaction: park it in its slot.
void mc_park();
// A first byte that names no device: resume the slot's parked transaction.
void mc_first_other_byte(uint8_t b);
// DTR cleared while the card owns the selection.
void mc_deselect(bool card_active);
// JOY_CTRL reset.
void mc_reset(uint16_t ctrl);
void mc_init();
// The card counters and transaction ring back to empty.
void mc_diagnostics_reset();
uint32_t mc_abort_count();
