// Memory-card image files behind the serial port's card protocol.
#pragma once

struct MemcardSlotConfig {
  const char* path;  // null: "card%d.mcd" in the card folder
  int enabled;
};

// Loads both card images; a missing file is formatted and written.
void memcard_init_slots(const char* card_dir, const MemcardSlotConfig slots[2]);
// Rewrites every changed card image.
void memcard_flush_all();
