// The run's configuration: the layers built-in values, "game.toml",
// "settings.toml", four display and input switches, the command line's BIOS
// and disc paths, the launcher's edits and last "--renderer" and
// "--window-title", and the values handed out to each component on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "config/config_loader_settings.h"
#include "launcher/launcher.h"

// What the command line asked for.
struct StartupArgs {
  std::string bios_path = "bios/SCPH1001.BIN";
  bool bios_from_cli = false;
  bool game_given = false;
  std::string game_path;
  bool disc_given = false;
  std::string disc_arg;
  int renderer_override = -1;  // 0 software, 1 opengl, 2 vulkan
  bool title_given = false;
  std::string window_title;
  bool force_launcher = false;
  bool no_launcher = false;  // --no-launcher, --headless, "PSX_HEADLESS"
  bool headless = false;
};

// Reads the arguments after the program name; a bare argument after the BIOS
// choice is reported on stderr and ignored.
StartupArgs startup_parse_command_line(int argc, char** argv);

// The values one run uses that stay with the start-up.
struct RunValues {
  std::string bios_path = "bios/SCPH1001.BIN";
  bool bios_from_cli = false;
  std::filesystem::path disc_path;
  bool disc_given = false;
  std::filesystem::path memcard_dir;
  std::filesystem::path card1;
  std::filesystem::path card2;
  bool card1_enable = true;
  bool card2_enable = true;
  std::string p1_device = "keyboard";
  std::string p2_device = "none";
  int p1_mode = 2;  // digital unless something names a mode
  int p2_mode = 2;
  bool deadzone_set = false;
  int deadzone = 0;
  std::string language = "en";
  std::string window_title = "HalvenbrookRecomp";
  std::string game_name;
  std::string game_id;
  bool disc_speed_set = false;
  std::string disc_speed;
  int instant_budget = 0;
  bool fast_boot = false;
  bool bios_hle = false;
  bool keep_intro = false;
  uint32_t entry_pc = 0;
  uint32_t load_address = 0;
  bool skip_launcher = false;
  bool allow_hybrid = true;
  bool lock_mode = false;
  bool lock_device = false;
  bool ws_offered = true;
  bool uw_offered = false;
  bool disc_crc_set = false;
  uint32_t disc_crc = 0;
  std::vector<psx_launcher::GameInfo::Language> languages;
  // Held from game.toml for the later steps.
  bool game_loaded = false;
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  std::filesystem::path exe_path;
  int raw_p1_mode = 0;
  int raw_p2_mode = 0;
};

// How the configuration step ended.
enum class ConfigOutcome {
  kContinue,  // go on with the image choice
  kQuit,      // the launcher was closed: exit code 0
  kFailed,    // game.toml could not be loaded (reported): exit code 1
};

// The whole step, A to G, in order. `config_path` is empty when no game
// configuration is in use.
ConfigOutcome startup_configure(const StartupArgs& args, const std::string& config_path, const char* argv0,
                                RunValues& run);

// ---- The layers, one by one (the step above calls them in this order)

// A: hands out what "game.toml" says; the loader's errors pass through.
void startup_apply_game_config(const VantrelV4::GameConfig& cfg, RunValues& run);
// D: the runtime-loaded code tiers, when the game turns the overlay cache on.
void startup_setup_overlay_tiers(const VantrelV4::GameConfig& cfg, const std::filesystem::path& exe_dir);
// C: reads "settings.toml" from `exe_dir` (a file that does not parse is moved
// to its ".bad" name with a warning) and applies it. Returns what the file set.
VantrelV4::UserSettings startup_load_user_settings(const std::filesystem::path& exe_dir, RunValues& run);
// C2, C3: every setting the record sets.
void startup_apply_user_settings(const VantrelV4::UserSettings& s, RunValues& run);
// C4: the aspect the game does not offer is clamped.
void startup_clamp_aspect_offers(const RunValues& run);
// C5: "PSX_LOW_LATENCY_INPUT", "PSX_VSYNC", "PSX_FRAME_INTERPOLATION", "PSX_FRAME_INTERPOLATION_FPS".
void startup_apply_env_overrides();
// E: "game_options.toml" beside the configuration.
void startup_arm_game_options(const RunValues& run);
// F2: the launcher's record, every field set from the values in force.
VantrelV4::UserSettings startup_seed_launcher_settings(const RunValues& run);
// F6: a launched record's values replace the run values.
void startup_apply_launch(const VantrelV4::UserSettings& edited, RunValues& run);
// What a launch writes to "settings.toml": the file's own settings plus what
// the user changed in the launcher, so one-run overrides (switches, command
// line) never become permanent.
VantrelV4::UserSettings startup_settings_for_write_back(const VantrelV4::UserSettings& from_file,
                                                        const VantrelV4::UserSettings& seed,
                                                        const VantrelV4::UserSettings& edited);
// The launcher's description of the game.
psx_launcher::GameInfo startup_game_info(const RunValues& run);

// The bundled tcc toolchain's compile command as an argument vector; empty
// when its interpreter is missing.
std::vector<std::string> startup_tcc_compile_argv(const std::filesystem::path& exe_dir,
                                                  const std::filesystem::path& config_path, bool cps_mode);
