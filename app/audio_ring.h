// Audio output: the resampling ring between the SPU's frames and the host
// device's callback.
#pragma once

#include <cstdint>

struct RabConfig {
  int channels;
  double source_rate;  // Hz of the pushed frames
  double device_rate;  // Hz of the pulled frames
  int taps;            // even, at least 4
  int phases;          // at least 16
  double target_fill_ms;
  double max_fill_ms;
  double p_gain;
  double i_gain;
  double max_deviation;
  double fill_smoothing_ms;
  double slew_pct_per_s;
  double dead_band_ms;
  double reserved_a;  // carried, not read by the ring
  double reserved_b;
};

struct RabState;

// The ring of the callback path and whether rab_init succeeded on it.
extern RabState* const s_drc;
extern bool s_drc_ready;

// 0 on success; 1 to 7 for the configuration or memory error.
int rab_init(RabState* state, const RabConfig* config);
// Frees table and ring; a null state is ignored.
void rab_free(RabState* state);

// The SDL audio callback: pulls from s_drc, silence while it is not ready.
void sdl_drc_callback(void* userdata, uint8_t* stream, int len);

// "VANTREL_AUDIO_LEGACY" (read once): samples are queued instead of pulled.
bool audio_legacy_mode();

// ---- The frame loop's side

// Per-frame audio step: mute handling for movie-skip frames (`skip`) and the
// pump from the SPU into the ring. Nothing while no device is open.
void sdl_audio_update(int skip);
// The output's statistics: ring fill in ms, underruns, overflows, the ring's
// rate correction, the legacy flag and the device rate. 1 when the figures
// are live. The audio thread writes them: call it with the audio device
// locked (SDL_LockAudioDevice) while a device is open.
int psx_audio_out_stats(double* fill_ms, uint64_t* underruns, uint64_t* overflows, double* correction,
                        int* legacy, int* host_rate);
