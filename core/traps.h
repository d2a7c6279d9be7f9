// System calls and guest traps.
//
// SYSCALL 1-3 (EnterCriticalSection, ExitCriticalSection, ChangeThread) are
// served natively; every other number enters the BIOS handler as a Syscall
// exception. BREAK, arithmetic overflow and misaligned accesses are guest
// faults: each writes a one-line report to "psx_crash.txt" and stops the run.
// psx_syscall, psx_break, psx_arith_overflow and psx_unaligned_access are
// declared in core/psx_abi.h (generated code calls them).
//
// The unit also keeps two diagnostics of the dispatcher's call-return
// protocol: the bail ledger and the return-address tripwire.
#pragma once

#include <cstdint>

struct CPUState;

// Writes msg and a newline to "psx_crash.txt" (replacing it; skipped when it
// cannot be opened), then makes the fatal stop with msg.
[[noreturn]] void trap_crash(const char* msg);

// One guest word through the bus: the reader handed to the parity trace.
uint32_t traps_parity_rw(CPUState* ctx, uint32_t addr);

// ---- Bail ledger

struct BailLedgerEntry {
  uint32_t site_ra;
  uint32_t wild_pc;
  uint32_t site_sp;
  uint32_t guest_sp;
  uint64_t hits;
  uint32_t first_frame;
  uint8_t used;
};
inline constexpr uint32_t kBailLedgerSize = 1024;
inline constexpr uint32_t kBailLedgerProbe = 16;

// A call that came back to wild_pc/guest_sp instead of site_ra/site_sp.
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
// The used row with the most hits (the first when tied); all zero when empty.
// Each output may be null.
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* hits, uint32_t* used_rows);
const BailLedgerEntry* psx_bail_ledger();

// First bail, latched once.
extern uint32_t g_bail_first_wild_pc;
extern uint32_t g_bail_first_site_ra;
extern uint32_t g_bail_first_site_sp;
extern uint32_t g_bail_first_guest_sp;
extern uint32_t g_bail_first_frame;
extern uint32_t g_bail_first_in_exc;

// ---- Return-address tripwire

// After an interpreted instruction that made ra equal to 1: the first time ra
// becomes 1 from another value, latches where.
void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site);
extern uint32_t g_ra_tw_site;
extern uint32_t g_ra_tw_prev_ra;
extern uint32_t g_ra_tw_pc;
extern uint32_t g_ra_tw_frame;
extern uint32_t g_ra_tw_in_exc;
extern uint32_t g_ra_tw_sp;
extern uint32_t g_ra_tw_latched;

// Tests: ledger, first-bail record and tripwire back to zero.
void traps_reset();
