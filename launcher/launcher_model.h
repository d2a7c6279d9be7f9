// The launcher's data: working copies of the user's settings, the labels
// derived from them, the disc verdict, both players' pads and the card views.
// No toolkit and no window: the screens read and write these fields directly.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "config/config_loader_settings.h"
#include "launcher/launcher.h"

namespace psx_launcher {

inline constexpr int kInterpFps[] = {0, 90, 120, 144, 165, 240};
inline constexpr int kWinWidths[] = {960, 1280, 1600, 1920};
struct AspectPair {
  int w;
  int h;
};
inline constexpr AspectPair kAspects[] = {{4, 3}, {16, 9}, {21, 9}};

enum DeviceKind { kDeviceNone = 0, kDeviceKeyboard = 1, kDeviceController = 2 };

// One choosable input device.
struct DeviceOption {
  int kind = kDeviceNone;
  std::string guid;  // SDL joystick GUID text of a controller, else empty
  std::string name;
};

struct LauncherModel {
  int renderer = 0;
  int supersampling = 1;
  bool antialiasing = true;
  int texture_filter = 0;
  int crt_filter = 0;
  bool auto_skip_fmv = false;
  bool turbo_loads = true;
  bool spu_hq = false;
  int aspect_index = 0;
  int window_width = 1280;
  bool widescreen = false;
  bool ws_eligible = false;
  bool ultrawide = false;
  bool uw_eligible = false;
  bool fullscreen = false;
  bool frame_interpolation = false;
  int interpolation_fps = 0;
  bool opengl_renderer = false;
  bool interpolation_target_visible = false;
  bool skip_launcher = false;
  bool show_skip_modal = false;
  std::string bios_path;
  std::string disc_path;
  std::string renderer_label, crt_label, texfilter_label, aspect_label, winsize_label, interpolation_fps_label;
  std::string disc_file, disc_region, disc_serial;
  bool v_header = false;
  bool v_crc = false;
  bool v_verified = false;
  std::string verdict_title, verdict_detail, verdict_state;
  std::string view = "dashboard";
  int cfg_player = 0;
  std::string cfg_player_label = "1";
  int p1_device_index = 1;
  int p2_device_index = 0;
  int p1_mode = 2;
  int p2_mode = 2;
  bool allow_hybrid = true;
  bool mode_selectable = true;
  bool device_locked = false;
  int deadzone_pct = 40;
  std::string p1_dev_label = "Keyboard";
  std::string p2_dev_label = "None";
  std::string p1_status, p2_status, p1_dot, p2_dot, p1_options, p2_options;
  std::string dd_open;
  bool lang_menu = false;
  int lang_index = 0;
  std::string lang_label;
  bool mc1_enabled = true;
  bool mc2_enabled = true;
  std::string mc1_path, mc2_path;
  std::string mc1_name, mc2_name, mc1_size, mc2_size, mc1_used, mc2_used, mc1_foot, mc2_foot, mc1_grid, mc2_grid;
  bool launch_requested = false;
  bool quit_requested = false;

  // internal
  std::string game_name = "PSX";  // what the read-only "game_name" shows
  std::string dialog_note;        // why a file dialog could not be shown; the dashboard shows it
  int seeded_deadzone_pct = 40;   // lets an untouched dead zone keep its exact value
};

// ---- Variables: the 65 names the screens show, in binding order
struct ModelVariable {
  const char* name;
  std::variant<std::string LauncherModel::*, int LauncherModel::*, bool LauncherModel::*> field;
  bool read_only;
};
inline constexpr int kModelVariableCount = 65;
const ModelVariable* launcher_model_variables();  // kModelVariableCount entries
const ModelVariable* launcher_model_variable(const std::string& name);  // null when unknown

// ---- Devices
// Entry 0 none, entry 1 keyboard, then the controllers SDL lists now (its
// joystick subsystem must be up for any to appear).
std::vector<DeviceOption> launcher_device_list();
// Index of the saved device text; an absent controller is appended as offline.
int find_or_add_device_index(std::vector<DeviceOption>& devices, const std::string& saved);

// ---- Seeding and derived views
// Fills the model from the settings and the game, in the fixed order: the
// disc check and card summaries run here; `devices` may gain offline entries.
void seed_model(LauncherModel& m, std::vector<DeviceOption>& devices, const VantrelV4::UserSettings& s,
                const GameInfo& game);
void refresh_labels(LauncherModel& m);
void refresh_player(LauncherModel& m, int player, const std::vector<DeviceOption>& devices);
std::string rml_escape(const std::string& text);
// The width of kWinWidths nearest to `width`, the smaller on a tie.
int nearest_win_width_index(int width);

// ---- Launch
// Stores the model's choices into `s` (which holds what the launcher was
// given); touches nothing else.
void write_back(const LauncherModel& m, const std::vector<DeviceOption>& devices, const GameInfo& game,
                VantrelV4::UserSettings& s);

}  // namespace psx_launcher
