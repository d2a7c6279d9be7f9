// State shared by the files of the memory unit (memory.cpp, memory_io.cpp,
// and the inline bus paths of memory_inline.h). Nothing else includes this.
#pragma once

#include <cstdint>

#include "core/memory.h"

struct MemoryState {
  uint8_t ram[kRamSize];
  uint8_t scratchpad[kScratchpadSize];
  uint8_t bios_rom[kBiosRomSize];
  uint32_t mem_ctrl[16];  // 0x1F801000-0x1F80103F, read back as written
  uint32_t ram_size_reg;  // 0x1F801060
  uint32_t cache_ctrl;    // 0xFFFE0130, word access only

  // internal
  uint32_t* sr_ptr;
  uint32_t bios_checksum;
  uint32_t ls_op_active;  // a recorded access is in progress
  ImaskTraceRecord imask_trace[kImaskTraceSize];
  int imask_trace_idx;
  int imask_trace_count;
  uint32_t imask_bit7_set_count;
  uint32_t imask_bit7_clear_count;
};

extern MemoryState g_mem;

inline constexpr uint32_t kSrIsolateCache = 1u << 16;  // SR.IsC
// Cache control register bits: stores to the isolated cache reach the tags,
// and the instruction cache is on.
inline constexpr uint32_t kCacheCtrlTagTest = 1u << 2;
inline constexpr uint32_t kCacheCtrlIcacheOn = 1u << 11;
inline constexpr uint32_t kUncachedBase = 0xA0000000u;  // KSEG1 and above
// The BIOS store that would set an already-fired memory-card event control
// block back to waiting (status 0x2000 over "already occurred").
inline constexpr uint32_t kCardEventRearmPc = 0xBFC117E4;
extern MemoryPorts g_mem_ports;

// The I/O window (physical address, width 1, 2 or 4). Half and byte values
// arrive with only their low bits set.
uint32_t memory_io_read(uint32_t phys, uint32_t width);
void memory_io_write(uint32_t phys, uint32_t value, uint32_t width);
