// The user's "settings.toml": read leniently (a bad key is skipped, a file
// that does not parse only sets `parse_failed`) and written back in one fixed
// form. Every setting carries a flag telling whether it is set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config_loader.h"

namespace VantrelV4 {

struct UserSettings {
  bool parse_failed = false;  // the file exists but does not parse
  std::string parse_error;    // why, when it does not: the file, the line and the problem
  bool renderer_set = false;
  int32_t renderer = 0;  // RendererKind
  bool supersampling_set = false;
  int32_t supersampling = 1;
  bool window_width_set = false;
  int32_t window_width = 1280;  // pixels
  bool antialiasing_set = false;
  bool antialiasing = true;
  bool texture_filtering_set = false;
  int32_t texture_filtering = 0;
  bool crt_filter_set = false;
  int32_t crt_filter = 0;  // ScreenKind
  bool auto_skip_fmv_set = false;
  bool auto_skip_fmv = false;
  bool turbo_loads_set = false;
  bool turbo_loads = true;
  bool fast_boot_set = false;
  bool fast_boot = false;
  bool bios_hle_set = false;
  bool bios_hle = false;
  bool fullscreen_set = false;
  bool fullscreen = false;
  bool low_latency_input_set = false;
  bool low_latency_input = true;
  bool vsync_set = false;
  int32_t vsync = 1;  // 1 on, 0 immediate, -1 adaptive
  bool frame_interpolation_set = false;
  bool frame_interpolation = false;
  bool frame_interpolation_fps_set = false;
  int32_t frame_interpolation_fps = 0;
  bool skip_launcher_set = false;
  bool skip_launcher = false;
  bool aspect_ratio_set = false;
  int32_t aspect_num = 4;
  int32_t aspect_den = 3;
  bool spu_hq_set = false;
  bool spu_hq = false;
  bool bios_path_set = false;
  std::filesystem::path bios_path;
  bool disc_path_set = false;
  std::filesystem::path disc_path;
  bool memcard_dir_set = false;
  std::filesystem::path memcard_dir;
  bool card1_set = false;
  std::filesystem::path card1;
  bool card2_set = false;
  std::filesystem::path card2;
  bool enable1_set = false;
  bool enable1 = true;
  bool enable2_set = false;
  bool enable2 = true;
  bool p1_device_set = false;
  std::string p1_device = "keyboard";
  bool p2_device_set = false;
  std::string p2_device = "none";
  bool p1_mode_set = false;
  int32_t p1_mode = kPadModeHybrid;
  bool p2_mode_set = false;
  int32_t p2_mode = kPadModeHybrid;
  bool deadzone_set = false;
  int32_t deadzone = 12000;
  bool language_set = false;
  std::string language = "en";
};

// Missing file: defaults. Throws only when a table name of the file holds
// something that is not a table (the TOML library's type error).
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes every set setting through a temporary file in the same folder and a
// rename, creating the folder first. False (and the old file untouched) when
// anything fails; never throws for I/O.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& s);

}  // namespace VantrelV4
