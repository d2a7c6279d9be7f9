// The run settings that start-up writes and the host frame loop and the
// presenters read: display, input, movie-skip and widescreen choices, the
// host handles, and the game configuration in use.
#pragma once

#include <cstdint>
#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

// ---- Display and presentation
extern int g_video_renderer;           // 0 software, 1 OpenGL, 2 Vulkan
extern int g_video_scale;              // supersampling factor 1..4
extern int g_video_win_w;              // requested game-window width
extern bool g_video_aa;                // antialiasing / linear scaling
extern int g_video_texfilter;          // 0 nearest, 1 bilinear
extern int g_video_screen;             // 0 raw, 1 crt, 2 composite, 3 trinitron
extern int g_video_aspect_num;
extern int g_video_aspect_den;
extern int g_low_latency_input;
extern int g_video_vsync;              // 1 vsync, 0 immediate, -1 adaptive
extern int g_frame_interpolation;
extern int g_frame_interpolation_fps;  // 0: the display's rate
extern int g_fullscreen;
extern int g_gl_fbo_present;           // 0: OpenGL presents through the CPU path
extern int g_gl_active;
extern int g_vk_active;
extern int g_host_refresh_hz;
extern double g_frame_period_ms;
extern int g_logical_w;

// ---- Movie skipping, loading, sound
extern int g_auto_skip_fmv;
extern int g_fmv_skip_total_table;
extern int g_fmv_skip_movie_id;
extern int g_fmv_skip_end_total;
extern int g_fmv_skip_no_xa;
extern int g_fmv_skip_no_xa_hold;      // vertical blanks
extern bool g_audio_spu_hq;
extern int g_turbo_loads_enabled;
extern int g_audio_host_rate;

// ---- Widescreen
extern uint32_t g_ws_anchor_addr;
extern bool g_ws_hud_sprt;
extern int g_ws_native_wide;
extern bool g_ws_engaged;

// ---- Run
extern int g_headless;
extern int controller_deadzone;
// The game configuration in use; empty when none.
extern std::string g_active_config_path;
// Game name shown by the BIOS and disc pickers.
extern std::string s_picker_game_name;

// ---- Host handles (null / 0 when not made)
extern SDL_Window* sdl_window;
extern SDL_Renderer* sdl_renderer;
extern SDL_Texture* sdl_texture;
extern uint8_t* sdl_pixel_buf;
// Width of the staging buffer and texture at scale 1: wide enough for the
// widest native-wide picture of the display aspect (640 at 4:3). Both hold
// this x scale by 512 x scale pixels.
extern int g_staging_w;
extern uint32_t sdl_audio_device;

// The value of an aspect that can be divided by: 0 or less counts as 4:3.
void run_settings_sane_aspect(int& num, int& den);

// Tests: every setting back to its initial value.
void run_settings_reset();
