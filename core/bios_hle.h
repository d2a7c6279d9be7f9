// BIOS high-level hooks: the kernel's event services (B0 functions 7-9 and
// 11-13) served natively, and the skip of the boot shell's first call so the
// game starts without the console's intro. The dispatcher offers every target
// to the hook first; a handled call returns to the caller's ra as if the BIOS
// function had run. Every BIOS call the hook sees is kept in a ring.
#pragma once

#include <cstdint>

#include "core/psx_dispatch.h"

// Stores both flags and installs the hook in the dispatcher when either is
// on; returns the hook or null.
PsxBiosHleHook psx_bios_hle_configure(int call_hle, int boot_skip);
// The hook: nonzero when the call at physical address `addr` was handled.
int bios_hle_dispatch(CPUState* ctx, uint32_t addr);

int psx_bios_hle_enabled();
int psx_bios_hle_boot_skip_enabled();
// 1 while the shell skip is on and the game has not started.
int psx_bios_hle_boot_turbo_active();
// "HLE (LLE fallback)" or "LLE (recompiled BIOS)".
const char* psx_bios_hle_backend_name();

// ---- Call ring (read by the debug server)

inline constexpr uint8_t kHleOutcomePassed = 0;
inline constexpr uint8_t kHleOutcomeHandled = 1;
inline constexpr uint8_t kHleOutcomeShellSkipped = 2;
inline constexpr uint32_t kHleVectorShell = 0x30000;

struct BiosCallRecord {
  uint64_t seq;
  uint64_t first_cycle;
  uint64_t last_cycle;
  uint32_t vector;  // 0xA0, 0xB0, 0xC0 or 0x30000 for the shell
  uint32_t function;
  uint32_t a0, a1, a2, a3;
  uint32_t ra;
  uint32_t result;
  uint32_t count;
  uint32_t tcb;
  uint8_t outcome;
  uint8_t in_exception;
};
static_assert(sizeof(BiosCallRecord) == 72, "BIOS call records are 72 bytes");
inline constexpr uint32_t kHleRingSize = 16384;

uint64_t psx_hle_ring_seq();
// Record n; null when n is not below the count or has been overwritten.
const BiosCallRecord* psx_hle_ring_entry(uint64_t n);

// Tests: flags, skip, ring back to zero and the hook removed.
void bios_hle_reset();
