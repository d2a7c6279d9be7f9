#include "app/frame_pacing.h"

#include <SDL.h>

#include <algorithm>

namespace {

// A pacer this many periods behind has lost the cadence (a pause, a long
// load): it restarts from now instead of running a burst of unpaced frames.
constexpr uint64_t kResyncPeriods = 12;

uint64_t sdl_counter() { return SDL_GetPerformanceCounter(); }
uint64_t sdl_frequency() { return SDL_GetPerformanceFrequency(); }
void sdl_delay(uint32_t ms) { SDL_Delay(ms); }

constexpr FramePacingClock kSdlClock = {sdl_counter, sdl_frequency, sdl_delay};
const FramePacingClock* s_clock = &kSdlClock;

}  // namespace

uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap) {
  if (now >= deadline || frequency == 0) return 0;
  const uint64_t ms = std::min(deadline - now, cap) * 1000 / frequency;
  return ms > 1 ? static_cast<uint32_t>(ms - 1) : 0;
}

void frame_pacer_wait(FramePacer* pacer, double period_ms) {
  const uint64_t frequency = s_clock->frequency();
  const auto period = static_cast<uint64_t>(period_ms / 1000.0 * static_cast<double>(frequency));
  const uint64_t now = s_clock->counter();
  const uint64_t d = pacer->next_deadline;
  if (d == 0 || now >= d + kResyncPeriods * period) {
    pacer->next_deadline = now + period;
    return;
  }
  if (now < d) {
    // Sleep in slices that stop a millisecond short of the deadline (the
    // scheduler may oversleep by that much), then spin the remainder.
    for (;;) {
      const uint64_t t = s_clock->counter();
      if (t >= d) break;
      if (frequency == 0) continue;
      const uint64_t ms = std::min(period, d - t) * 1000 / frequency;
      if (ms >= 2) {
        s_clock->delay_ms(static_cast<uint32_t>(ms - 1));
      } else {
        while (s_clock->counter() < d) {
        }
        break;
      }
    }
  }
  pacer->next_deadline = d + period;
}

void frame_pacing_set_clock(const FramePacingClock* clock) { s_clock = clock != nullptr ? clock : &kSdlClock; }

uint64_t frame_clock_counter() { return s_clock->counter(); }
uint64_t frame_clock_frequency() { return s_clock->frequency(); }
