// Guest RAM and the scratchpad in their snapshot sections. A restore writes
// past the bus, so RAM's code-integrity verdicts are dropped here rather than
// left to each caller.
#include <cstring>

#include "core/code_guard.h"
#include "core/memory.h"

uint32_t memory_ram_snapshot_bytes() { return kRamSize; }

void memory_ram_snapshot_write(uint8_t* out) { std::memcpy(out, memory_get_ram_ptr(), kRamSize); }

int memory_ram_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kRamSize) return 0;
  std::memcpy(memory_get_ram_ptr(), in, kRamSize);
  psx_kernel_bless_note_range(0, kRamSize);
  return 1;
}

uint32_t memory_scratchpad_snapshot_bytes() { return kScratchpadSize; }

void memory_scratchpad_snapshot_write(uint8_t* out) { std::memcpy(out, memory_get_scratchpad_ptr(), kScratchpadSize); }

int memory_scratchpad_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kScratchpadSize) return 0;
  std::memcpy(memory_get_scratchpad_ptr(), in, kScratchpadSize);
  return 1;
}
