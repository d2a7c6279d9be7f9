// Memory-card data-write watch: catches where the byte just received from a
// card is stored in guest RAM.
#pragma once

#include <cstdint>

struct CardDataWriteRecord {
  uint64_t seq;
  uint64_t cyc;
  uint32_t addr;
  uint32_t store_pc;
  uint32_t func;
  uint32_t value;
  uint16_t mc_state;
  uint8_t mc_idx;
  uint8_t width;
  uint8_t slot;
};
inline constexpr uint32_t kCardDataWritesSize = 4096;

// Arms the watch with the byte just received (a new arm replaces the last).
void card_data_writes_arm(uint8_t value, uint16_t mc_state, uint8_t mc_idx, uint8_t slot);
// Records the store when armed and the stored value's low byte equals the
// armed byte, then disarms: 1 when recorded, else 0.
int card_data_writes_check(uint32_t address, uint32_t value, uint32_t width);
// Records held (at most 4,096); each output may be null.
uint32_t card_data_writes_get(const CardDataWriteRecord** ring, uint64_t* total, uint32_t* head);
// Clears the records and the arming.
void card_data_writes_reset();
