// Audio output: the resampling ring between the SPU's frames and the host
// device's callback, the SDL callback, and the frame loop's per-frame pump.
//
// The ring has no lock of its own. rab_pull runs on SDL's audio thread;
// rab_push and every read of the ring's figures on the main thread happen
// between SDL_LockAudioDevice and SDL_UnlockAudioDevice, which keeps the
// callback out.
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

struct RabState {
  RabConfig config;
  int half_taps;
  float* table;  // phases rows of taps coefficients
  float* ring;   // capacity frames of channels floats, interleaved
  int64_t capacity;
  uint64_t write_count;  // frame n lives at ring index n mod capacity
  double read_pos;       // fractional frame position of the next output frame
  double step;           // read-position advance per output frame
  double filtered_error;
  double correction;
  double integrator;
  double gain;  // 0..1, ramped over 3 ms
  int started;  // the fill reached the target once; never cleared
  float last_left, last_right;
  uint64_t pushed, pulled;
  uint64_t underruns;  // output frames that found no input after the start
  uint64_t overflows;  // input frames that dropped the oldest frame
  double fill_ms;      // at the last pull
  double correction_out;
};

struct RabStats {
  uint64_t pushed;
  uint64_t pulled;
  uint64_t underruns;
  uint64_t overflows;
  double fill_ms;
  double correction;
};

// The ring of the callback path and whether rab_init succeeded on it.
extern RabState* const s_drc;
extern bool s_drc_ready;

// Generic defaults (48 kHz both ways).
void rab_config_defaults(RabConfig* config);
// 0 on success; 1 null argument, 2 channels, 3 taps, 4 phases, 5 a rate,
// 6 no memory for the table, 7 no memory for the ring.
int rab_init(RabState* state, const RabConfig* config);
// Frees table and ring; a null state is ignored.
void rab_free(RabState* state);
// Buffered input in ms of source audio.
double rab_fill_ms(const RabState* state);
// Appends count interleaved int16 frames; a full ring drops its oldest.
void rab_push(RabState* state, const int16_t* frames, int count);
// Produces count interleaved frames at the device rate; returns count.
int rab_pull(RabState* state, int16_t* out, int count);
// Frames that can be pushed before the oldest would be dropped.
int64_t rab_room(const RabState* state);
void rab_get_stats(const RabState* state, RabStats* out);

// The SDL audio callback: pulls from s_drc, silence while it is not ready.
void sdl_drc_callback(void* userdata, uint8_t* stream, int len);

// "VANTREL_AUDIO_LEGACY" (read once): samples are queued instead of pulled.
bool audio_legacy_mode();

// ---- The frame loop's side

// Per-frame audio step: mute handling for movie-skip frames (`skip`) and the
// pump from the SPU into the ring. The SPU renders the frame's emulated time
// in every case: with no device open the frames are dropped, while muted they
// are silence.
void sdl_audio_update(int skip);
// The output's statistics: ring fill in ms, underruns, overflows, the ring's
// rate correction, the legacy flag and the device rate. 1 when the figures
// are live. The audio thread writes them: call it with the audio device
// locked (SDL_LockAudioDevice) while a device is open.
int psx_audio_out_stats(double* fill_ms, uint64_t* underruns, uint64_t* overflows, double* correction,
                        int* legacy, int* host_rate);
// Tests: the pump's and mute cycle's own state back to start.
void sdl_audio_reset();
