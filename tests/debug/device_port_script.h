// Short scripts that drive the serial port the way the guest does: select a
// slot, exchange pad or card bytes with their acknowledges, deselect.
#pragma once

#include <cstdint>
#include <vector>

#include "core/memory.h"
#include "devices/sio.h"

namespace vtest {

inline constexpr uint32_t kJoyData = 0x1F801040;
inline constexpr uint32_t kJoyCtrl = 0x1F80104A;
inline constexpr uint16_t kJoyTxEn = 0x0001, kJoyDtr = 0x0002, kJoyAckCmd = 0x0010, kJoyAckIrq = 0x1000;
inline constexpr uint16_t kJoySlot1 = 0x2000;

class PortScript {
 public:
  void select(int slot = 0) {
    base_ = static_cast<uint16_t>(kJoyTxEn | kJoyDtr | kJoyAckIrq | (slot != 0 ? kJoySlot1 : 0));
    sio_write(kJoyCtrl, base_);
  }
  void deselect() { sio_write(kJoyCtrl, 0); }
  // One pad byte on the immediate path; returns the byte received.
  uint8_t pad(uint8_t b) {
    sio_write(kJoyData, b);
    const auto rx = static_cast<uint8_t>(sio_read(kJoyData));
    if (sio_cycles_to_irq(0xFFFFFFFFu) != 0xFFFFFFFFu) sio_advance(1300);
    sio_write(kJoyCtrl, base_ | kJoyAckCmd);
    i_stat = 0;
    return rx;
  }
  // One card byte on the paced path: the shift, then room for the acknowledge.
  uint8_t card(uint8_t b) {
    sio_write(kJoyData, b);
    sio_advance(1089);
    const auto rx = static_cast<uint8_t>(sio_read(kJoyData));
    sio_advance(171);
    sio_write(kJoyCtrl, base_ | kJoyAckCmd);
    i_stat = 0;
    return rx;
  }
  // A pad poll of slot `slot`: 0x01, 0x42 and three more bytes.
  std::vector<uint8_t> poll_pad(int slot = 0) {
    select(slot);
    std::vector<uint8_t> rx;
    for (uint8_t b : {0x01, 0x42, 0x00, 0x00, 0x00}) rx.push_back(pad(b));
    deselect();
    return rx;
  }
  // The first `n` bytes of a card read of `sector` (140 bytes make it whole).
  void card_read(uint16_t sector, int n = 140, int slot = 0) {
    select(slot);
    std::vector<uint8_t> tx = {0x81, 'R', 0, 0, static_cast<uint8_t>(sector >> 8), static_cast<uint8_t>(sector)};
    tx.insert(tx.end(), 140 - tx.size(), 0);
    for (int i = 0; i < n; ++i) card(tx[i]);
  }

 private:
  uint16_t base_ = 0;
};

}  // namespace vtest
