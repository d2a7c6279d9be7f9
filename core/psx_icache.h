// Instruction cache model of the timing layer: 1,024 one-word tags (4 KiB of
// code in 16-byte lines). A miss charges the line refill to the cycle clock.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t kPsxIcacheTagCount = 1024;
// One tag per word slot: the PC of the word held, or a value with bit 1 set
// for an empty or invalid word. Read by the inline hit test only.
extern uint32_t g_psx_icache_tags[kPsxIcacheTagCount];

// Invalidates every cache line.
void psx_icache_reset();
// Invalidates the line that the cacheable address `addr` maps to: a store the
// bus received with the cache isolated and its tags selected (a flush).
void psx_icache_invalidate_line(uint32_t addr);
// The probe generated code makes at each line start and block leader.
void psx_icache_fetch(CPUState* ctx, uint32_t pc);
// The probe after a failed hit test: the switches, the replay and the refill.
void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc);
// The latched "PSX_ICACHE" switch (on unless it begins with '0').
int psx_icache_enabled();

// Snapshot section: the 1,024 tags, u32 each. A miss costs cycles, so a
// loaded state replays its timing only with the cache it was saved with. The
// reader returns 1 when `length` is the section's, else 0 with nothing changed.
uint32_t psx_icache_snapshot_bytes();
void psx_icache_snapshot_write(uint8_t* out);
int psx_icache_snapshot_read(const uint8_t* in, uint32_t length);
