// The three root counters (timers 0-2) at 0x1F801100-0x1F80112F. They count
// CPU cycles or a derived clock, compare with a target and raise interrupt
// lines 4-6. The cycle clock advances them lazily and asks how far away their
// next interrupt is.
#pragma once

#include <cstdint>

inline constexpr uint32_t kTimersBase = 0x1F801100u;
inline constexpr uint32_t kTimersEnd = 0x1F80112Fu;  // last port byte
inline constexpr int kTimerCount = 3;

void timers_init();

// Port access (word addresses; the bus maps halves and bytes onto these).
uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);

// Scheduler: advance by elapsed CPU cycles; cycles until the next interrupt of
// a counter whose I_MASK bit (4 + n) is set in `mask`, 0xFFFFFFFF for none.
void timers_advance(uint32_t cycles);
uint32_t timers_cycles_to_irq(uint32_t mask);
// Per-frame stepping variant kept for completeness; nothing calls it.
void timers_tick(int cycles);

// Snapshot section: counts, modes, targets, toggles and clock remainders.
void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3],
                         uint32_t toggles[3], uint32_t fracs[3]);
void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fracs[3]);

// The same as the 52-byte snapshot section: counts at 0, modes at 8, targets
// at 20, toggles at 28, remainders at 40. The reader returns 1 when `length`
// is the section's, else 0 with nothing changed.
uint32_t timers_snapshot_bytes();
void timers_snapshot_write(uint8_t* out);
int timers_snapshot_read(const uint8_t* in, uint32_t length);

// Debug view of counter n (0-2); each output may be null; nothing for n > 2.
void timers_get_debug(int n, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* fired);

// Interrupts fired per counter.
extern uint64_t g_timer_irq_fired[3];
