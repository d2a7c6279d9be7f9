// Audio taps and the audio trace ring.
#pragma once

#include <cstdint>

// Appends an audio trace event; DMA uses kind 8 (SPU DMA) with the word count
// and the start address.
void audio_trace_event(uint32_t kind, uint32_t a, uint32_t b);

// Clears the audio taps.
void audio_trace_init();
// Sample rate of a tap (start-up sets tap 2 to the audio device's rate).
void audio_trace_set_tap_rate(int tap, int rate);

// ---- Statistics
struct AudioTraceStats {
  uint64_t frames[4];   // per tap; tap 0 is the SPU's output
  uint64_t nonzero[4];
  uint64_t audible[4];
  int32_t peak[4];
  uint64_t pump_calls;
  uint64_t pump_skips;
  uint64_t underruns;
  uint32_t queue_high_water;
  uint32_t queue_low_water;
  uint64_t mutes;
  uint64_t unmutes;
  uint64_t events_total;
};
// Fills `out`; nothing for null.
void audio_trace_get_stats(AudioTraceStats* out);
