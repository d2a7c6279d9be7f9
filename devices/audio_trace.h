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
