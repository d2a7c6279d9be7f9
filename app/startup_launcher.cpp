// The configuration step as a whole, and the launcher's part in it: seeding
// its record, applying a launch and writing the user's choices back.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/run_settings.h"
#include "app/runtime_lookup.h"
#include "app/startup_config.h"
#include "xlate/text_xlate.h"

namespace fs = std::filesystem;

namespace {

// Offered to the launcher when no deadzone is configured (40 % of the stick).
constexpr int kLauncherDefaultDeadzone = 13106;
// At 4:3 this asks for 1280x960 before the window is fitted to the display.
constexpr int kLauncherMinWidth = 1280;
// SDL counts subsystem starts, so the host side can initialise the same two again after the
// launcher has run.
constexpr uint32_t kSdlInitVideoAndControllers = SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;

// Takes a setting from the edited record when the user touched it: its value
// or its set flag differs from what the launcher was given.
template <typename T>
void keep_change(bool& out_set, T& out, bool edited_set, const T& edited, bool seed_set, const T& seed) {
  // Two unset settings count as equal whatever their values hold. With a seed of 2, an edited 2
  // leaves out alone, while an edited 4 is stored with its flag.
  if (edited_set == seed_set && (!edited_set || edited == seed)) return;
  // The flag is copied even when it is false, so clearing a setting in the launcher also clears it
  // in the result.
  out_set = edited_set;
  out = edited;
}

// GL attributes are global to SDL. Without the reset the launcher's 3.3 core request would carry
// over to windows and contexts made later, so each exit after they are set calls this.
void reset_gl_attributes() { SDL_GL_ResetAttributes(); }

// F: runs the launcher; returns its result, or the "unavailable" answer when
// it cannot start.
int run_launcher(VantrelV4::UserSettings& record, const RunValues& run, const fs::path& exe_dir) {
  // The caller treats this answer as neither quit nor launch and starts the game with the values
  // configured so far.
  if (SDL_Init(kSdlInitVideoAndControllers) != 0) return psx_launcher::kLaunchResultUnavailable;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

  // On a usable area of 1920x900 the 1280x960 start is too tall, so width becomes 900 * 4 / 3 =
  // 1200 and height 900.
  int width = std::max(g_video_win_w, kLauncherMinWidth);
  int height = width * 3 / 4;
  SDL_Rect usable;
  // The rectangle starts uninitialised; the order of the tests ensures it is read only after the
  // query succeeded.
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    width = std::min(width, usable.w);
    height = width * 3 / 4;
    if (usable.h < height) {
      width = usable.h * 4 / 3;
      height = width * 3 / 4;
    }
  }
  const std::string title = (run.game_name.empty() ? std::string("PSX") : run.game_name) + " — Launcher";
  SDL_Window* window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                        SDL_WINDOWPOS_CENTERED_DISPLAY(0), width, height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
  if (window == nullptr) {
    reset_gl_attributes();
    return psx_launcher::kLaunchResultUnavailable;
  }
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) {
    SDL_DestroyWindow(window);
    reset_gl_attributes();
    return psx_launcher::kLaunchResultUnavailable;
  }
  SDL_GL_MakeCurrent(window, context);
  // The swap interval belongs to the current context, so this has to follow SDL_GL_MakeCurrent.
  SDL_GL_SetSwapInterval(1);
  const psx_launcher::GameInfo info = startup_game_info(run);
  // The launcher edits record in place; the return value only says how it ended.
  const int result = psx_launcher::run(window, context, record, info, exe_dir.string());
  // The context goes before its window. SDL itself stays initialised for the host side.
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  reset_gl_attributes();
  return result;
}

}  // namespace

// The name and serial are passed as pointers into run's strings, with null standing for empty.
// Those strings must therefore stay alive and unchanged while the result is in use.
psx_launcher::GameInfo startup_game_info(const RunValues& run) {
  psx_launcher::GameInfo info;
  info.name = run.game_name.empty() ? nullptr : run.game_name.c_str();
  info.serial = run.game_id.empty() ? nullptr : run.game_id.c_str();
  info.disc_crc32 = run.disc_crc;
  info.disc_crc_set = run.disc_crc_set;
  info.allow_hybrid = run.allow_hybrid;
  info.lock_mode = run.lock_mode;
  info.default_pad_mode = run.p1_mode;
  info.lock_device = run.lock_device;
  info.widescreen_offered = run.ws_offered;
  info.ultrawide_offered = run.uw_offered;
  info.languages = run.languages;
  return info;
}

// Snapshot of the values in effect now, whichever source they came from. It is both what the
// launcher shows and the baseline that startup_settings_for_write_back compares with, so a new
// setting has to be added here, in startup_apply_launch and in the write-back, or an edit to it
// gets lost.
VantrelV4::UserSettings startup_seed_launcher_settings(const RunValues& run) {
  VantrelV4::UserSettings s;
  s.renderer_set = true;
  s.renderer = g_video_renderer;
  s.supersampling_set = true;
  s.supersampling = g_video_scale;
  s.window_width_set = true;
  s.window_width = g_video_win_w;
  s.antialiasing_set = true;
  s.antialiasing = g_video_aa;
  s.texture_filtering_set = true;
  s.texture_filtering = g_video_texfilter;
  s.crt_filter_set = true;
  s.crt_filter = g_video_screen;
  s.auto_skip_fmv_set = true;
  s.auto_skip_fmv = g_auto_skip_fmv != 0;
  s.turbo_loads_set = true;
  s.turbo_loads = g_turbo_loads_enabled != 0;
  s.fast_boot_set = true;
  s.fast_boot = run.fast_boot;
  s.bios_hle_set = true;
  s.bios_hle = run.bios_hle;
  s.fullscreen_set = true;
  s.fullscreen = g_fullscreen != 0;
  s.low_latency_input_set = true;
  s.low_latency_input = g_low_latency_input != 0;
  s.vsync_set = true;
  s.vsync = g_video_vsync;
  s.frame_interpolation_set = true;
  s.frame_interpolation = g_frame_interpolation != 0;
  s.frame_interpolation_fps_set = true;
  s.frame_interpolation_fps = g_frame_interpolation_fps;
  s.aspect_ratio_set = true;
  s.aspect_num = g_video_aspect_num;
  s.aspect_den = g_video_aspect_den;
  s.spu_hq_set = true;
  s.spu_hq = g_audio_spu_hq;
  s.skip_launcher_set = true;
  s.skip_launcher = run.skip_launcher;
  // An empty path is offered as unset, so startup_apply_launch will not copy it over the run's
  // value unless the user picks one. The disc and the two cards follow the same rule.
  s.bios_path_set = !run.bios_path.empty();
  s.bios_path = run.bios_path;
  s.disc_path_set = !run.disc_path.empty();
  s.disc_path = run.disc_path;
  s.memcard_dir_set = true;
  s.memcard_dir = run.memcard_dir;
  s.enable1_set = true;
  s.enable1 = run.card1_enable;
  s.enable2_set = true;
  s.enable2 = run.card2_enable;
  s.card1_set = !run.card1.empty();
  s.card1 = run.card1;
  s.card2_set = !run.card2.empty();
  s.card2 = run.card2;
  s.language_set = true;
  s.language = run.language;
  s.p1_device_set = true;
  s.p1_device = run.p1_device;
  s.p2_device_set = true;
  s.p2_device = run.p2_device;
  s.p1_mode_set = true;
  s.p1_mode = run.p1_mode;
  s.p2_mode_set = true;
  s.p2_mode = run.p2_mode;
  s.deadzone_set = true;
  // If the user leaves the default alone, 13106 still becomes the run's deadzone, because the flag
  // is set and startup_apply_launch copies it. It is not written to settings.toml, since it equals
  // the seed.
  s.deadzone = run.deadzone_set ? run.deadzone : kLauncherDefaultDeadzone;
  return s;
}

// The record began as a copy of the seed, so a setting the user left alone carries the value
// already in effect, and assigning it without a check changes nothing.
void startup_apply_launch(const VantrelV4::UserSettings& e, RunValues& run) {
  g_video_renderer = e.renderer;
  g_video_scale = e.supersampling;
  g_video_aa = e.antialiasing;
  g_video_texfilter = e.texture_filtering;
  g_video_screen = e.crt_filter;
  // These switches are held as integers, so the bool is turned into 1 or 0; the seed does the
  // reverse with != 0.
  g_auto_skip_fmv = e.auto_skip_fmv ? 1 : 0;
  g_turbo_loads_enabled = e.turbo_loads ? 1 : 0;
  run.fast_boot = e.fast_boot;
  run.bios_hle = e.bios_hle;
  g_fullscreen = e.fullscreen ? 1 : 0;
  g_frame_interpolation = e.frame_interpolation ? 1 : 0;
  g_frame_interpolation_fps = e.frame_interpolation_fps;
  g_video_aspect_num = e.aspect_num;
  g_video_aspect_den = e.aspect_den;
  g_audio_spu_hq = e.spu_hq;
  // Guarded by the flag, so a path cleared in the launcher leaves this run on its earlier one.
  if (e.bios_path_set) run.bios_path = e.bios_path.string();
  if (e.disc_path_set) run.disc_path = e.disc_path;
  run.card1_enable = e.enable1;
  run.card2_enable = e.enable2;
  if (e.card1_set) run.card1 = e.card1;
  if (e.card2_set) run.card2 = e.card2;
  if (e.language_set) run.language = e.language;
  run.p1_device = e.p1_device;
  run.p2_device = e.p2_device;
  run.p1_mode = e.p1_mode;
  run.p2_mode = e.p2_mode;
  if (e.deadzone_set) {
    run.deadzone_set = true;
    run.deadzone = e.deadzone;
  }
  // Stored as entered; startup_window_size applies the minimum and the display's limits when the
  // game window is made.
  g_video_win_w = e.window_width;
  // Low-latency input, vsync and the card folder take effect from the next run.
}

// f is what the settings file held, seed what the launcher was given and e what it returned.
// Starting from f keeps values that came from the game configuration or the environment out of the
// user's file: if the game sets scale 4 and the user changes just vsync, vsync alone is updated.
VantrelV4::UserSettings startup_settings_for_write_back(const VantrelV4::UserSettings& f,
                                                        const VantrelV4::UserSettings& seed,
                                                        const VantrelV4::UserSettings& e) {
  VantrelV4::UserSettings out = f;
  // The copy brings f's flag along, and that flag speaks of reading the old file, not of the
  // record being built.
  out.parse_failed = false;
  // Arguments go in flag and value pairs: result, edited, seed. The edited and seed pairs have the
  // same types, so swapping them would still compile but would store the old value in place of the
  // user's.
  keep_change(out.renderer_set, out.renderer, e.renderer_set, e.renderer, seed.renderer_set, seed.renderer);
  keep_change(out.supersampling_set, out.supersampling, e.supersampling_set, e.supersampling, seed.supersampling_set,
              seed.supersampling);
  keep_change(out.window_width_set, out.window_width, e.window_width_set, e.window_width, seed.window_width_set,
              seed.window_width);
  keep_change(out.antialiasing_set, out.antialiasing, e.antialiasing_set, e.antialiasing, seed.antialiasing_set,
              seed.antialiasing);
  keep_change(out.texture_filtering_set, out.texture_filtering, e.texture_filtering_set, e.texture_filtering,
              seed.texture_filtering_set, seed.texture_filtering);
  keep_change(out.crt_filter_set, out.crt_filter, e.crt_filter_set, e.crt_filter, seed.crt_filter_set,
              seed.crt_filter);
  keep_change(out.auto_skip_fmv_set, out.auto_skip_fmv, e.auto_skip_fmv_set, e.auto_skip_fmv, seed.auto_skip_fmv_set,
              seed.auto_skip_fmv);
  keep_change(out.turbo_loads_set, out.turbo_loads, e.turbo_loads_set, e.turbo_loads, seed.turbo_loads_set,
              seed.turbo_loads);
  keep_change(out.fast_boot_set, out.fast_boot, e.fast_boot_set, e.fast_boot, seed.fast_boot_set, seed.fast_boot);
  keep_change(out.bios_hle_set, out.bios_hle, e.bios_hle_set, e.bios_hle, seed.bios_hle_set, seed.bios_hle);
  keep_change(out.fullscreen_set, out.fullscreen, e.fullscreen_set, e.fullscreen, seed.fullscreen_set,
              seed.fullscreen);
  keep_change(out.low_latency_input_set, out.low_latency_input, e.low_latency_input_set, e.low_latency_input,
              seed.low_latency_input_set, seed.low_latency_input);
  keep_change(out.vsync_set, out.vsync, e.vsync_set, e.vsync, seed.vsync_set, seed.vsync);
  keep_change(out.frame_interpolation_set, out.frame_interpolation, e.frame_interpolation_set, e.frame_interpolation,
              seed.frame_interpolation_set, seed.frame_interpolation);
  keep_change(out.frame_interpolation_fps_set, out.frame_interpolation_fps, e.frame_interpolation_fps_set,
              e.frame_interpolation_fps, seed.frame_interpolation_fps_set, seed.frame_interpolation_fps);
  keep_change(out.skip_launcher_set, out.skip_launcher, e.skip_launcher_set, e.skip_launcher, seed.skip_launcher_set,
              seed.skip_launcher);
  {
    // The ratio is two numbers under one flag, so it is compared and stored as a pair. If the file
    // held 4:3 while the run began at 16:9, handling the numbers one by one would turn a change to
    // 16:10 into 4:10.
    const std::pair<int32_t, int32_t> ed{e.aspect_num, e.aspect_den};
    const std::pair<int32_t, int32_t> sd{seed.aspect_num, seed.aspect_den};
    std::pair<int32_t, int32_t> o{out.aspect_num, out.aspect_den};
    keep_change(out.aspect_ratio_set, o, e.aspect_ratio_set, ed, seed.aspect_ratio_set, sd);
    // Copied back in both cases; without a change, o still holds the numbers out had.
    out.aspect_num = o.first;
    out.aspect_den = o.second;
  }
  keep_change(out.spu_hq_set, out.spu_hq, e.spu_hq_set, e.spu_hq, seed.spu_hq_set, seed.spu_hq);
  keep_change(out.bios_path_set, out.bios_path, e.bios_path_set, e.bios_path, seed.bios_path_set, seed.bios_path);
  keep_change(out.disc_path_set, out.disc_path, e.disc_path_set, e.disc_path, seed.disc_path_set, seed.disc_path);
  // The seed may hold the executable's folder, filled in by startup_configure when none was
  // configured. Left alone it matches the seed and is not written.
  keep_change(out.memcard_dir_set, out.memcard_dir, e.memcard_dir_set, e.memcard_dir, seed.memcard_dir_set,
              seed.memcard_dir);
  keep_change(out.card1_set, out.card1, e.card1_set, e.card1, seed.card1_set, seed.card1);
  keep_change(out.card2_set, out.card2, e.card2_set, e.card2, seed.card2_set, seed.card2);
  keep_change(out.enable1_set, out.enable1, e.enable1_set, e.enable1, seed.enable1_set, seed.enable1);
  keep_change(out.enable2_set, out.enable2, e.enable2_set, e.enable2, seed.enable2_set, seed.enable2);
  keep_change(out.p1_device_set, out.p1_device, e.p1_device_set, e.p1_device, seed.p1_device_set, seed.p1_device);
  keep_change(out.p2_device_set, out.p2_device, e.p2_device_set, e.p2_device, seed.p2_device_set, seed.p2_device);
  keep_change(out.p1_mode_set, out.p1_mode, e.p1_mode_set, e.p1_mode, seed.p1_mode_set, seed.p1_mode);
  keep_change(out.p2_mode_set, out.p2_mode, e.p2_mode_set, e.p2_mode, seed.p2_mode_set, seed.p2_mode);
  keep_change(out.deadzone_set, out.deadzone, e.deadzone_set, e.deadzone, seed.deadzone_set, seed.deadzone);
  keep_change(out.language_set, out.language, e.language_set, e.language, seed.language_set, seed.language);
  return out;
}

// Layers the sources so that a later step overrides an earlier one: arguments, game configuration,
// user settings, environment, launcher, final overrides. Moving a step changes which source wins.
// A game configuration that fails to load is the one error that stops the start.
ConfigOutcome startup_configure(const StartupArgs& args, const std::string& config_path, const char* argv0,
                                RunValues& run) {
  run.bios_path = args.bios_path;
  run.bios_from_cli = args.bios_from_cli;
  run.disc_given = args.disc_given;
  const fs::path exe_dir = exe_dir_from_argv(argv0);

  // A. game.toml (B: without it every value keeps its built-in start).
  if (!config_path.empty()) {
    // Covers applying the configuration as well as loading it, so an exception from either ends in
    // kFailed.
    try {
      const VantrelV4::GameConfig cfg = VantrelV4::load_game_config(config_path);
      startup_apply_game_config(cfg, run);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vantrel: failed to load --game %s: %s\n", config_path.c_str(), e.what());
      return ConfigOutcome::kFailed;
    }
  }

  // C. settings.toml, the aspect offers, the switches, the card folder.
  const VantrelV4::UserSettings from_file = startup_load_user_settings(exe_dir, run);
  startup_clamp_aspect_offers(run);
  // Done before the launcher is seeded, so it shows the values after these overrides.
  startup_apply_env_overrides();
  // Must also come before the seed, which marks the card folder as set without checking for an
  // empty one.
  if (run.memcard_dir.empty()) run.memcard_dir = exe_dir;

  // E. Persisted game options.
  if (!config_path.empty()) startup_arm_game_options(run);

  // F. The launcher.
  const bool launcher_wanted =
      args.force_launcher || (std::getenv("PSX_NO_LAUNCHER") == nullptr && !args.no_launcher && !run.skip_launcher);
  // force_launcher beats the three ways of skipping. PSX_NO_LAUNCHER counts by being present, so
  // setting it to 0 skips the launcher too.
  if (launcher_wanted) {
    const VantrelV4::UserSettings seed = startup_seed_launcher_settings(run);
    // Two copies are needed: record gets edited while seed stays as the baseline for finding the
    // changes.
    VantrelV4::UserSettings record = seed;
    const int result = run_launcher(record, run, exe_dir);
    // Quitting returns before anything is applied or saved, so edits made in the launcher are
    // dropped.
    if (result == psx_launcher::kLaunchResultQuit) {
      std::printf("vantrel: launcher closed; exiting.\n");
      return ConfigOutcome::kQuit;
    }
    if (result == psx_launcher::kLaunchResultLaunch) {
      startup_apply_launch(record, run);
      // Built from from_file, not from run, which by now mixes values from all sources.
      const VantrelV4::UserSettings keep = startup_settings_for_write_back(from_file, seed, record);
      // A failed save is reported but does not stop the run, as the choices were applied above.
      if (!VantrelV4::save_user_settings(exe_dir / "settings.toml", keep)) {
        std::fprintf(stderr, "vantrel: could not write %s; the launcher's choices last for this run only\n",
                     (exe_dir / "settings.toml").string().c_str());
      }
    }
  }

  // G. Final overrides.
  text_xlate_set_language(run.language.c_str());
  // Comes after the launcher and the save, so the override wins for this run without reaching
  // settings.toml. Negative means none was given; 0 is a valid choice.
  if (args.renderer_override >= 0) g_video_renderer = args.renderer_override;
  if (args.title_given) run.window_title = args.window_title;
  // An aspect that cannot be divided by (a launcher edit, a hand-made file) is 4:3.
  run_settings_sane_aspect(g_video_aspect_num, g_video_aspect_den);
  return ConfigOutcome::kContinue;
}
