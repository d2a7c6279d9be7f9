// Execution-phase sampler: about once a millisecond a background thread
// counts what the emulation thread is doing, per wall-clock second in a
// 64-second ring. The counts are statistical: the phase is read unlocked.
#pragma once

#include <cstdint>

inline constexpr uint32_t kPhaseSeconds = 64;
inline constexpr uint32_t kPhaseHotSize = 4096;

// One slot of the per-second ring as read at one moment.
struct PhaseSecond {
  uint64_t second;
  uint32_t total, interp, native, statics, gpu, exc;
};
PhaseSecond phase_sampler_second(uint32_t slot);
uint64_t phase_sampler_samples_all();
uint64_t phase_sampler_interp_all();
uint64_t phase_sampler_native_total();
uint64_t phase_sampler_hot_drops();
// Hot-address slot i: guest address (0 = empty) and samples.
uint32_t phase_sampler_hot_addr(uint32_t i);
uint64_t phase_sampler_hot_count(uint32_t i);

// One sample at `now_ms` (milliseconds since system start) of the given
// phase (1 interpreter, 2 native overlay code, 3 generated code, 4 GPU),
// exception flag and native function in progress (0 none).
void phase_sampler_sample(uint64_t now_ms, int phase, int in_exception, uint32_t native_addr);
// Tests: every count back to 0 (the thread must not run).
void phase_sampler_reset();
