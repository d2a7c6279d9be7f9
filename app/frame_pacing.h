// The frame pacer: holds the host to the emulated frame period by sleeping
// until just before each deadline and spinning the rest.
#pragma once

#include <cstdint>

struct FramePacer {
  uint64_t next_deadline;  // performance-counter ticks; 0 = not started
};

// Waits for the pacer's deadline and sets the next one a period later. A
// pacer twelve or more periods behind starts again from now instead of
// catching up; one fewer periods behind keeps its cadence without waiting.
void frame_pacer_wait(FramePacer* pacer, double period_ms);

// The sleep rule alone: how many milliseconds to sleep at `now` before
// `deadline` (the wait sleeps at most `cap` ticks' worth), stopping a
// millisecond early so that the rest can be spun; 0 when nothing is to sleep.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap);

// ---- Tests

// The clock the pacer reads and sleeps on; the default is SDL's performance
// counter and SDL_Delay.
struct FramePacingClock {
  uint64_t (*counter)();
  uint64_t (*frequency)();
  void (*delay_ms)(uint32_t ms);
};
// Null goes back to SDL's clock.
void frame_pacing_set_clock(const FramePacingClock* clock);

// The clock in force (the frame loop's title and performance line read it too).
uint64_t frame_clock_counter();
uint64_t frame_clock_frequency();
