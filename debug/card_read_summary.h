// The first 32 completed memory-card sector reads with their first 16 bytes.
#pragma once

#include <cstdint>

struct CardReadRecord {
  uint64_t seq;
  uint64_t cyc;
  uint32_t current_func;
  uint32_t last_store_pc;
  uint16_t sector;
  uint8_t slot;
  uint8_t cmd;
  uint8_t checksum;
  uint8_t data_idx;
  uint32_t dest_ram;
  uint8_t data[16];
};
inline constexpr uint32_t kCardReadSummarySize = 32;

// Records a completed read while fewer than 32 are held; data may be null.
void card_read_summary_record(uint8_t slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data);
// Records held; `ring` (may be null) receives the records.
uint32_t card_read_summary_get(const CardReadRecord** ring);
void card_read_summary_reset();
// Stores the guest address as the latest record's destination.
void card_read_summary_set_dest(uint32_t address);
