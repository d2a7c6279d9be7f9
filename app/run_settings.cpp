#include "app/run_settings.h"

int g_video_renderer;
int g_video_scale;
int g_video_win_w;
bool g_video_aa;
int g_video_texfilter;
int g_video_screen;
int g_video_aspect_num;
int g_video_aspect_den;
int g_low_latency_input;
int g_video_vsync;
int g_frame_interpolation;
int g_frame_interpolation_fps;
int g_fullscreen;
int g_gl_fbo_present;
int g_gl_active;
int g_vk_active;
int g_host_refresh_hz;
double g_frame_period_ms;
int g_logical_w;
int g_auto_skip_fmv;
int g_fmv_skip_total_table;
int g_fmv_skip_movie_id;
int g_fmv_skip_end_total;
int g_fmv_skip_no_xa;
int g_fmv_skip_no_xa_hold;
bool g_audio_spu_hq;
int g_turbo_loads_enabled;
int g_audio_host_rate;
uint32_t g_ws_anchor_addr;
bool g_ws_hud_sprt;
int g_ws_native_wide;
bool g_ws_engaged;
int g_headless;
int controller_deadzone;
std::string g_active_config_path;
std::string s_picker_game_name;
SDL_Window* sdl_window;
SDL_Renderer* sdl_renderer;
SDL_Texture* sdl_texture;
uint8_t* sdl_pixel_buf;
int g_staging_w = 640;
uint32_t sdl_audio_device;

namespace {

constexpr double kPsxFramePeriodMs = 1000.0 / 59.94;  // NTSC field rate
constexpr int kDefaultDeadzone = 12000;                // of 32767

// Runs before main so the values hold from the first line of start-up.
struct InitialValues {
  InitialValues() { run_settings_reset(); }
} s_initial_values;

}  // namespace

void run_settings_sane_aspect(int& num, int& den) {
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
}

void run_settings_reset() {
  g_video_renderer = 0;
  g_video_scale = 1;
  g_video_win_w = 1280;
  g_video_aa = true;
  g_video_texfilter = 0;
  g_video_screen = 0;
  g_video_aspect_num = 4;
  g_video_aspect_den = 3;
  g_low_latency_input = 1;
  g_video_vsync = 1;
  g_frame_interpolation = 0;
  g_frame_interpolation_fps = 0;
  g_fullscreen = 0;
  g_gl_fbo_present = 1;
  g_gl_active = 0;
  g_vk_active = 0;
  g_host_refresh_hz = 0;
  g_frame_period_ms = kPsxFramePeriodMs;
  g_logical_w = 0;
  g_auto_skip_fmv = 0;
  g_fmv_skip_total_table = 0;
  g_fmv_skip_movie_id = 0;
  g_fmv_skip_end_total = 3;
  g_fmv_skip_no_xa = 0;
  g_fmv_skip_no_xa_hold = 4;
  g_audio_spu_hq = false;
  g_turbo_loads_enabled = 0;
  g_audio_host_rate = 0;
  g_ws_anchor_addr = 0;
  g_ws_hud_sprt = false;
  g_ws_native_wide = 1;
  g_ws_engaged = true;
  g_headless = 0;
  controller_deadzone = kDefaultDeadzone;
  g_active_config_path.clear();
  s_picker_game_name = "Vantrel";
  sdl_window = nullptr;
  sdl_renderer = nullptr;
  sdl_texture = nullptr;
  sdl_pixel_buf = nullptr;
  g_staging_w = 640;
  sdl_audio_device = 0;
}
