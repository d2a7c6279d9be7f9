// The host frame loop, run at every emulated vertical blank: the frame count,
// diagnostics lines, window events and hot keys, pad sampling, turbo and
// movie-skip frames, the audio feed, pacing, widescreen engagement and the
// presentation of the picture.
#pragma once

#include <cstdint>

// The vertical-blank callback (start-up registers it with the GPU).
void sdl_vblank_present();

// Frames that reached the turbo check while a turbo was on.
extern uint64_t g_turbo_loads_frames;

// The native stack-depth profile as compact JSON; returns the length the
// formatter reports.
int stack_profile_json(char* buffer, int size);
// The movie-skip configuration and the game configuration in use ("(null)"
// when none); each pointer may be null.
void debug_get_fmv_config(uint32_t* auto_skip, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path);

// Native-wide (else stretched) widescreen; re-applied at once when engaged.
void psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide();

// ---- Tests

// What the loop calls around it. Start-up leaves the real ones in place; a
// test installs fakes to watch the order and answer for units not built.
struct FrameLoopServices {
  void (*autocapture_tick)();
  void (*code_provider_poll)();
  void (*set_pad_state_slot)(int slot, uint16_t buttons);
  void (*sample_pads)();
  void (*latency_frame_begin)();
  int (*game_started)();
  int (*load_in_progress)();
  int (*boot_turbo_active)();
  int (*mdec_decode_count)();
  int (*xa_stream_active)();
  uint32_t (*read_byte)(uint32_t address);
  void (*write_half)(uint32_t address, uint32_t value);
  void (*audio_update)(int skip);
  void (*pace)();  // waits for the frame deadline
  void (*latency_mark)(int mark);
  void (*refresh_input)();  // controller update and event pump before re-sampling
  void (*latency_restamp_input)();
  void (*set_display_aspect)(int32_t num, int32_t den);
  void (*ws_configure)(int num, int den, uint32_t anchor_addr, bool hud_sprt, int mode);
  void (*present)();
};
// The services in force; null restores the real ones.
void frame_loop_set_services(const FrameLoopServices* services);
const FrameLoopServices& frame_loop_real_services();
// Counters, title, baselines, pacer and stack profile back to their start.
void frame_loop_reset();
