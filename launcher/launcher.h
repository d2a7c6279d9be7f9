// The launcher: the settings and start screen shown before the machine starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_loader_settings.h"

struct SDL_Window;

namespace psx_launcher {

// What start-up tells the launcher about the game.
struct GameInfo {
  struct Language {
    std::string code;
    std::string label;
  };
  const char* name = nullptr;    // null when the game has no name
  const char* serial = nullptr;  // null when the game has no id
  uint32_t disc_crc32 = 0;
  bool disc_crc_set = false;
  bool allow_hybrid = true;
  bool lock_mode = false;
  int default_pad_mode = 0;  // PadMode
  bool lock_device = false;
  bool widescreen_offered = true;
  bool ultrawide_offered = false;
  std::vector<Language> languages;
};

inline constexpr int kLaunchResultLaunch = 0;
inline constexpr int kLaunchResultQuit = 1;
inline constexpr int kLaunchResultUnavailable = 2;

// Runs the launcher in `window`: 0 launch (`settings` holds the edits), 1 quit,
// 2 unavailable.
int run(SDL_Window* window, void* gl_context, VantrelV4::UserSettings& settings, const GameInfo& game,
        const std::string& exe_dir);

}  // namespace psx_launcher
