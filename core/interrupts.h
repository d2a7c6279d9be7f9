// The interrupt controller: devices raise their lines into I_STAT (held by the
// bus, see core/memory.h); the check point turns a pending, enabled line into
// a MIPS exception.
//
// Lines: 0 vertical blank, 1 GPU, 2 CD-ROM, 3 DMA, 4-6 root counters 0-2,
// 7 serial port 0 (pads and cards), 8 serial port 1, 9 SPU, 10 expansion port.
#pragma once

#include <cstdint>

inline constexpr int kIrqVblank = 0;
inline constexpr int kIrqGpu = 1;
inline constexpr int kIrqCdrom = 2;
inline constexpr int kIrqDma = 3;
inline constexpr int kIrqTimer0 = 4;
inline constexpr int kIrqSio0 = 7;
inline constexpr int kIrqSio1 = 8;
inline constexpr int kIrqSpu = 9;
inline constexpr int kIrqExpansion = 10;

// A device sets its interrupt line (bit line & 31 of I_STAT); `detail` only
// goes to the device trace.
void psx_irq_raise(int line, int detail);

// 1 while a guest exception handler runs.
int psx_get_in_exception();

// ---- Snapshot section: u32 I_STAT, u32 I_MASK (8 bytes)
uint32_t interrupts_snapshot_bytes();
void interrupts_snapshot_write(uint8_t* out);
// Restores both as the registers would hold them (only the eleven lines
// exist); 1 when `length` is the section's, else 0 with nothing changed.
int interrupts_snapshot_read(const uint8_t* in, uint32_t length);
// The vertical blank's phase: u32 cycles since the last blank (4 bytes).
// Without it a loaded state takes its blanks at the phase of the run it was
// loaded into. The reader refuses (0, nothing changed) another length.
uint32_t interrupts_vblank_snapshot_bytes();
void interrupts_vblank_snapshot_write(uint8_t* out);
int interrupts_vblank_snapshot_read(const uint8_t* in, uint32_t length);

// ---- Vertical blank, for the cycle clock

// Adds n cycles towards the next vertical blank, notes serial progress and,
// outside a handler, services the blank.
void interrupts_advance_cycles(uint32_t n);
// The same without adding cycles.
void interrupts_service_scheduled_events();
// Cycles until the vertical blank needs service: 0 when due. While a blank
// that has come due is held, the cycles until the hold can end: kPsxNoEvent
// while a handler runs (its end forces a service), the rest of a card
// transfer's hold otherwise.
uint32_t interrupts_cycles_to_vblank();

// ---- Check points (generated code calls psx_check_interrupts_at, declared in
// core/psx_abi.h; it may not return: an exception escape or a thread switch)

struct CPUState;

// The check point proper, with the continuation set by the caller (0 here).
void psx_check_interrupts(CPUState* ctx);
// As psx_check_interrupts_at, but skipped when a slow-path check already ran
// at the current cycle for the same physical address; made before a compiled
// game function is entered.
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
// 1 when the last slow-path check ran at the current cycle for pc's physical address.
int psx_interrupts_checked_at_current_cycle(uint32_t pc);
// 1 when a check now would do something: a deferred thread switch is pending,
// or an enabled line pends, SR lets it through, no cooldown runs and a running
// handler may still be nested. Changes nothing but its outcome counters.
int psx_interrupt_delivery_needed(CPUState* ctx);

// ---- Exception escapes

// Called by the dispatcher after every step: when the running handler executed
// its RFE on the fiber that entered the exception, ends the handler (no return).
void psx_rfe_escape_check(CPUState* ctx);
// Ends the running handler with escape code 1 (the sentinel EPC was reached,
// or a system call reloaded thread state). Never returns.
[[noreturn]] void psx_exception_longjmp();
// On the fiber that owns the running exception, performs an escape that
// another fiber handed over; does nothing when none is pending here.
void psx_exception_take_handed_escape();

// Why the running handler's dispatch ends.
inline constexpr int32_t kExcEscapeNone = 0;
inline constexpr int32_t kExcEscapeRfe = 1;
inline constexpr int32_t kExcEscapeReload = 2;    // thread state reloaded by a system call
inline constexpr int32_t kExcEscapeSentinel = 3;  // the sentinel EPC is in use
extern int32_t g_exc_escape_reason;
// Set when the running handler executed its RFE.
extern int32_t g_rfe_escape_pending;

// EPC used when the interrupted code has no RAM resume address (ROM code);
// dispatching it inside the handler ends the handler.
inline constexpr uint32_t kPsxSentinelEpc = 0x80000048u;

// ---- Vertical blank and scheduling

inline constexpr uint32_t kVblankPeriodCycles = 564480;
// The smallest of the cycles to the vertical blank (when I_MASK enables it)
// and to the next interrupt of the root counters, CD-ROM, DMA and serial port.
uint32_t cycles_to_next_event();

// ---- Life cycle

// Clears the controller's state, the dispatch depth and the counters; takes
// the serial port's sequence number and the current cycle as last progress.
void interrupts_init();
// Tests: everything above back to zero, the latched switches forgotten.
void interrupts_reset();

// ---- Diagnostics

uint64_t psx_exception_setjmp_epoch();
// Each output may be null.
void psx_get_freeze_diag(uint64_t* total_checks, uint32_t* dispatch_count, int32_t* in_exception,
                         uint32_t* cooldown_left, uint64_t* entries, uint64_t* reentry_blocks);
// Outcome counts of psx_interrupt_delivery_needed, in order: deferred switch,
// nothing pending, SR closed, cooldown, nesting refused, delivery needed.
void psx_interrupt_delivery_diag(uint64_t out[6]);
uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(int* cycles_since_vblank, int* in_exception);

// One record per delivery, written at entry and completed after the handler.
struct IrqContextRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t i_stat;
  uint32_t i_mask;
  uint32_t sr_before;
  uint32_t watch_word;        // the guest word at 0x80079D44
  uint32_t cdrom_dma_active;
  uint32_t vblank_pending;    // line 0 pending and enabled
  uint32_t dma_exec_depth;
  uint32_t resume_found;      // before any sentinel replacement, 0 for none
  uint32_t epc;
  uint32_t pc_after;
  uint32_t escape_reason_after;
  uint32_t restore_by_epc;
  uint32_t regs_restored;
  uint32_t v1_after, v1_before;
  uint32_t ra_after, ra_before;
  uint32_t restore_escapes;
  uint32_t sp_at_entry;
  uint32_t pump_site;
  uint32_t reserved;
};
static_assert(sizeof(IrqContextRecord) == 104, "IRQ context records are 104 bytes");
inline constexpr uint32_t kIrqContextRingSize = 4096;
extern IrqContextRecord g_irqctx_ring[kIrqContextRingSize];
extern uint64_t g_irqctx_seq;

extern uint64_t total_checks;
extern uint64_t exception_entries_total;
extern uint64_t exception_reentry_blocks;
extern uint64_t g_irq_deliver_count;
extern uint64_t g_vblank_deliver_count;
extern uint64_t g_cdrom_deliver_count;
extern uint64_t g_vblank_raise_count;
extern uint64_t g_irq_poll_count;  // save-state and debug-server polls of the check's fast path
extern uint64_t g_nestgate_depth;
extern uint64_t g_nestgate_rfepend;
extern uint64_t g_nestgate_escreason;
extern uint64_t g_nestgate_iec;

// ---- Pure polling loops (interrupts_spin.cpp)

// Iterations of polling loops applied at once, the skips that applied them and
// the cycles they took.
extern uint64_t g_psx_spin_skips;
extern uint64_t g_psx_spin_iterations;
extern uint64_t g_psx_spin_cycles;
// Forgets the loop under observation and zeroes the statistics.
void interrupts_spin_reset();
// Tests only: non-zero makes every spin check a plain check.
void interrupts_spin_set_off_for_tests(int off);
