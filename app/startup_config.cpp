/*
 * Builds the settings of one run by letting each layer overwrite the one before it: the command
 * line is parsed into its own record, the game configuration is spread out, then the user's
 * settings file, an aspect check and four environment switches follow. Results land in two places,
 * the RunValues record passed along by reference and the global g_ variables, so the order of
 * calls decides which value wins. Most user settings carry a flag saying whether they were given,
 * and an ungiven one leaves the earlier layer's value standing. The last function reads the
 * finished record to set up persistence of game options.
 */
#include "app/startup_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include "app/host_dialogs.h"
#include "app/run_settings.h"
#include "app/runtime_lookup.h"
#include "config/game_options.h"
#include "core/gte.h"
#include "core/psx_fiber.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "overlay/dirty_ram_interp.h"
#include "xlate/text_xlate.h"
#include "platform/env_switch.h"

namespace fs = std::filesystem;

namespace {

// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and can be
// compared as plain offsets.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
// Game text ending at or below this is no usable overlay floor (the kernel's area).
constexpr uint32_t kMinOverlayFloor = 0x10000;

int count_of(const std::vector<uint32_t>& v) { return static_cast<int>(v.size()); }

}  // namespace

// Walks the arguments once, left to right, so a repeated option keeps its last value. An option
// that needs a value but stands last matches no branch and is dropped silently, because its text
// begins with '-'.
StartupArgs startup_parse_command_line(int argc, char** argv) {
  StartupArgs a;
  bool bare_bios_taken = false;
  for (int i = 1; i < argc; ++i) {
    // A null entry becomes an empty string so that strcmp and arg[0] below always have something
    // to read.
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    // The next argument is taken as the value whatever it looks like: "--game --headless" makes
    // "--headless" the game path and does not switch headless on.
    const bool has_value = i + 1 < argc && argv[i + 1] != nullptr;
    if (std::strcmp(arg, "--bios") == 0 && has_value) {
      a.bios_path = argv[++i];
      a.bios_from_cli = true;
    } else if (std::strcmp(arg, "--game") == 0 && has_value) {
      a.game_given = true;
      a.game_path = argv[++i];
    } else if (std::strcmp(arg, "--disc") == 0 && has_value) {
      a.disc_given = true;
      a.disc_arg = argv[++i];
    } else if (std::strcmp(arg, "--debug-port") == 0 && has_value) {
      (void)std::atoi(argv[++i]);  // accepted; nothing starts the debug server
    } else if (std::strcmp(arg, "--renderer") == 0 && has_value) {
      // An unknown name is still consumed but changes nothing, so renderer_override stays at -1 or
      // at what an earlier "--renderer" chose.
      const char* name = argv[++i];
      if (std::strcmp(name, "software") == 0) {
        a.renderer_override = 0;
      } else if (std::strcmp(name, "opengl") == 0) {
        a.renderer_override = 1;
      } else if (std::strcmp(name, "vulkan") == 0) {
        a.renderer_override = 2;
      }
    } else if (std::strcmp(arg, "--window-title") == 0 && has_value) {
      a.title_given = true;
      a.window_title = argv[++i];
    } else if (std::strcmp(arg, "--launcher") == 0) {
      a.force_launcher = true;
    } else if (std::strcmp(arg, "--no-launcher") == 0) {
      a.no_launcher = true;
    } else if (std::strcmp(arg, "--headless") == 0) {
      a.headless = true;
      // A headless run has nobody to operate the launcher window, so it implies "--no-launcher".
      a.no_launcher = true;
    } else if (arg[0] != '-') {
      // A bare argument counts as the BIOS path only while none has been chosen. With "--bios a
      // b", b is reported and ignored; with "b --bios a", b is taken first and a then replaces it.
      if (!a.bios_from_cli && !bare_bios_taken) {
        a.bios_path = arg;
        a.bios_from_cli = true;
        bare_bios_taken = true;
      } else {
        std::fprintf(stderr, "vantrel: ignoring unexpected positional argument after BIOS selection: %s\n", arg);
      }
    }
    // Any other argument beginning with '-' is ignored.
  }
  return a;
}

// Must run before startup_apply_user_settings, which overwrites many of the same values. Fields
// tested with a _set flag or for emptiness keep their earlier value when the game does not give
// them; the others are copied unconditionally, so the loader's own value replaces whatever was
// there.
void startup_apply_game_config(const VantrelV4::GameConfig& cfg, RunValues& run) {
  const VantrelV4::RuntimeConfig& rc = cfg.runtime;
  // 1. Identity, disc, folders, title.
  run.game_loaded = true;
  run.config_path = cfg.config_path;
  run.project_root = cfg.project_root;
  run.game_name = cfg.name;
  run.game_id = cfg.id;
  // Only the first disc listed is used for the run; an empty list leaves disc_path as it was.
  if (!cfg.discs.empty()) run.disc_path = cfg.discs.front();
  if (rc.memcard_dir_set) run.memcard_dir = rc.memcard_dir;
  if (rc.window_title_set) run.window_title = rc.window_title;
  run.disc_crc_set = cfg.disc_crc_set;
  run.disc_crc = cfg.disc_crc;

  // 2. Translation.
  const std::string root = cfg.project_root.string();
  text_xlate_init(root.c_str(), rc.language.c_str());
  run.language = rc.language;
  // Cleared first so that applying a configuration again replaces the list instead of appending
  // duplicates.
  run.languages.clear();
  for (const auto& l : rc.languages) run.languages.push_back({l.code, l.label});

  // 3, 4. Disc speed and turbo loads.
  run.disc_speed_set = rc.disc_speed_set;
  run.disc_speed = rc.disc_speed;
  run.instant_budget = rc.instant_max_per_frame_set ? static_cast<int>(rc.instant_max_per_frame) : 0;
  // This can only switch the flag on. A false value here leaves the global alone, while the user's
  // setting can later turn it either way.
  if (rc.turbo_loads) {
    g_turbo_loads_enabled = 1;
    std::printf("vantrel: turbo_loads enabled (opt-in)\n");
  }

  // 5. [video].
  g_video_scale = rc.supersampling;
  g_video_aa = rc.antialiasing;
  g_video_texfilter = rc.texture_filtering;
  g_video_renderer = rc.renderer;
  g_video_screen = rc.crt_filter;
  g_video_aspect_num = rc.aspect_num;
  g_video_aspect_den = rc.aspect_den;
  g_low_latency_input = rc.low_latency_input ? 1 : 0;
  g_video_vsync = rc.vsync;
  g_frame_interpolation = rc.frame_interpolation ? 1 : 0;
  g_frame_interpolation_fps = rc.frame_interpolation_fps;
  g_fmv_skip_total_table = rc.fmv_skip_total_table;
  g_fmv_skip_movie_id = rc.fmv_skip_movie_id;
  g_fmv_skip_no_xa = rc.fmv_skip_no_xa ? 1 : 0;
  g_fmv_skip_no_xa_hold = rc.fmv_skip_no_xa_hold;
  // Zero means the game gave no value, so the global keeps the one it already has.
  if (rc.fmv_skip_end_total != 0) g_fmv_skip_end_total = rc.fmv_skip_end_total;

  // 6. Widescreen.
  g_ws_anchor_addr = cfg.sprite_anchor_addr;
  g_ws_hud_sprt = cfg.hud_sprt_squash;
  gpu_ws_set_full_2d(cfg.full_2d ? 1 : 0);
  gpu_ws_bg2d_configure(cfg.layer_base, cfg.ring_base, cfg.map_size_addr, cfg.layer_stride_addr, cfg.ring_cols,
                        cfg.layer_count, cfg.layer_struct_stride, cfg.packet_cap);
  gpu_ws_set_gte_game_mode(cfg.gte_game_mode ? 1 : 0);
  g_ws_native_wide = cfg.native_wide ? 1 : 0;
  gpu_ws_set_nw_hud_corners(cfg.nw_hud_corners ? 1 : 0);
  gpu_ws_set_nw_left_hud_packet_range(cfg.nw_left_hud_packet_lo, cfg.nw_left_hud_packet_hi);
  gpu_ws_set_nw_backdrop(cfg.nw_backdrop ? 1 : 0);
  gpu_ws_set_nw_flat_backdrop(cfg.nw_flat_backdrop ? 1 : 0);
  gpu_ws_set_nw_phase_backdrop(cfg.nw_phase_backdrop ? 1 : 0);
  gpu_ws_set_clear_reveal(cfg.clear_reveal ? 1 : 0);
  gpu_ws_set_cull_guard_pixels(cfg.guard_pixels);
  gpu_ws_set_explicit_cull_sites(cfg.bias_sites.data(), count_of(cfg.bias_sites), cfg.slti_sites.data(),
                                 count_of(cfg.slti_sites));
  gte_ws_configure_dome_sites(cfg.call_sites.data(), count_of(cfg.call_sites));
  gpu_ws_set_auto_hooks(cfg.auto_screen_x ? 1 : 0, cfg.auto_backdrop ? 1 : 0);
  // The call is made when either list has entries; the other one then goes along with a count of
  // 0.
  if (!cfg.screen_w_imms.empty() || !cfg.screen_h_imms.empty()) {
    gpu_ws_set_cull_imms(cfg.screen_w_imms.data(), count_of(cfg.screen_w_imms), cfg.screen_h_imms.data(),
                         count_of(cfg.screen_h_imms));
  }
  run.ws_offered = cfg.offer;
  run.uw_offered = cfg.offer_ultrawide;
  if (!cfg.x_sites.empty()) psx_ws_set_backdrop_sites(cfg.x_sites.data(), count_of(cfg.x_sites));

  // 7. Sound and movies.
  g_audio_spu_hq = rc.spu_hq;
  g_auto_skip_fmv = rc.auto_skip_fmv ? 1 : 0;

  // 8. Controller.
  if (rc.pad_modes_set) {
    run.p1_mode = rc.p1_mode;
    run.p2_mode = rc.p2_mode;
  } else {
    // Without modes from the game both pads start as digital, whatever the loader's p1_mode and
    // p2_mode hold. Those loader values are still kept in the raw fields below.
    run.p1_mode = kPadModeDigital;
    run.p2_mode = kPadModeDigital;
  }
  // Kept apart from p1_mode and p2_mode so that startup_apply_user_settings can put the game's own
  // modes in force for a locked title.
  run.raw_p1_mode = rc.p1_mode;
  run.raw_p2_mode = rc.p2_mode;
  run.allow_hybrid = rc.allow_hybrid;
  run.lock_mode = rc.lock_mode;
  run.lock_device = rc.lock_device;
  run.deadzone_set = rc.deadzone_set;
  if (rc.deadzone_set) run.deadzone = rc.deadzone;
  sio_set_legacy_cfg(rc.legacy_pad_config ? 1 : 0);

  // 9. Read only here, so it needs a game configuration to act.
  if (env_switch_on("PSX_GL_FORCE_CPU_PRESENT")) g_gl_fbo_present = 0;

  // 10. Boot and scheduler.
  run.exe_path = cfg.exe;
  run.keep_intro = rc.bios_hle_keep_intro;
  run.bios_hle = rc.bios_hle;
  run.fast_boot = rc.fast_boot;
  run.entry_pc = cfg.entry_pc;
  run.load_address = cfg.load_address;
  psx_hle_scheduler_set_default(rc.hle_scheduler ? 1 : 0);

  // 11. Everything above the game text may be an overlay.
  const uint32_t text_end = (cfg.load_address + cfg.text_size) & kPhysMask;
  // The comparison is strict, so an end of exactly 0x10000, or the 0 that comes from an empty
  // address and size, leaves the floor unchanged.
  if (text_end > kMinOverlayFloor) g_overlay_region_floor = text_end;
  std::printf("vantrel: overlay_region_floor = 0x%05X (game text end)\n", g_overlay_region_floor);

  // 12. Runtime-loaded code tiers.
  if (rc.overlay_cache) startup_setup_overlay_tiers(cfg, exe_dir_from_argv(nullptr));

  // 13.
  std::printf("vantrel: loaded game config %s (%s, %s)\n", cfg.config_path.string().c_str(), cfg.name.c_str(),
              cfg.id.c_str());
  if (!cfg.name.empty()) s_picker_game_name = cfg.name;
}

// A thrown exception and a reported parse failure end in the same branch, which sets the file
// aside, warns the user and applies nothing. The run then continues on the earlier layers' values.
VantrelV4::UserSettings startup_load_user_settings(const fs::path& exe_dir, RunValues& run) {
  const fs::path path = exe_dir / "settings.toml";
  VantrelV4::UserSettings s;
  try {
    s = VantrelV4::load_user_settings(path);
  } catch (const std::exception& e) {
    // A table name holding something else: as unreadable as a syntax error.
    s = VantrelV4::UserSettings{};
    // Marks the exception as a parse failure so that the handling below covers both cases.
    s.parse_failed = true;
    s.parse_error = e.what();
  }
  if (s.parse_failed) {
    // The warning below is the same for every failure; the reason names the line.
    std::fprintf(stderr, "vantrel: settings.toml not read: %s\n", s.parse_error.c_str());
    fs::path bad = path;
    // The += operator appends to the file name without a separator, giving "settings.toml.bad" in
    // the same folder; /= would name an entry below it.
    bad += ".bad";
    std::error_code ec;
    fs::remove(bad, ec);  // an older broken copy gives way
    // This call overwrites the result of the removal, so ec tells only whether the rename worked,
    // and the message below picks its wording from that.
    fs::rename(path, bad, ec);
    std::string text =
        "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
        "paths, everything).\n\n";
    text += ec ? "The broken file was left at:\n" + path.string() : "The broken file was preserved as:\n" + bad.string();
    text +=
        "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
        "settings.toml will be written).";
    launcher_warning("Settings file ignored", text);
    // A fresh record goes back in place of the failed one, so the caller sees no user settings and
    // startup_apply_user_settings is never reached.
    return VantrelV4::UserSettings{};
  }
  startup_apply_user_settings(s, run);
  return s;
}

// Needs the command-line fields of `run` filled in and the game configuration already applied,
// since it tests bios_from_cli, disc_given and lock_mode.
void startup_apply_user_settings(const VantrelV4::UserSettings& s, RunValues& run) {
  // Unlike most settings here, this one is assigned even when absent: no entry means the launcher
  // is not skipped.
  run.skip_launcher = s.skip_launcher_set && s.skip_launcher;
  if (s.renderer_set) g_video_renderer = s.renderer;
  if (s.supersampling_set) g_video_scale = s.supersampling;
  if (s.window_width_set) g_video_win_w = s.window_width;
  if (s.antialiasing_set) g_video_aa = s.antialiasing;
  if (s.texture_filtering_set) g_video_texfilter = s.texture_filtering;
  if (s.crt_filter_set) g_video_screen = s.crt_filter;
  if (s.auto_skip_fmv_set) g_auto_skip_fmv = s.auto_skip_fmv ? 1 : 0;
  if (s.turbo_loads_set) g_turbo_loads_enabled = s.turbo_loads ? 1 : 0;
  if (s.fast_boot_set) run.fast_boot = s.fast_boot;
  if (s.bios_hle_set) run.bios_hle = s.bios_hle;
  if (s.fullscreen_set) g_fullscreen = s.fullscreen ? 1 : 0;
  if (s.aspect_ratio_set) {
    g_video_aspect_num = s.aspect_num;
    g_video_aspect_den = s.aspect_den;
  }
  if (s.spu_hq_set) g_audio_spu_hq = s.spu_hq;
  // A BIOS path from the command line outranks the file's; the disc path on the next line follows
  // the same rule through disc_given.
  if (s.bios_path_set && !run.bios_from_cli) run.bios_path = s.bios_path.string();
  if (s.disc_path_set && !run.disc_given) run.disc_path = s.disc_path;
  if (s.memcard_dir_set) run.memcard_dir = s.memcard_dir;
  if (s.card1_set) run.card1 = s.card1;
  if (s.card2_set) run.card2 = s.card2;
  // An absent setting enables the card, replacing any earlier value in the record rather than
  // keeping it.
  run.card1_enable = s.enable1_set ? s.enable1 : true;
  run.card2_enable = s.enable2_set ? s.enable2 : true;
  if (s.language_set) run.language = s.language;
  if (s.p1_device_set) run.p1_device = s.p1_device;
  if (s.p2_device_set) run.p2_device = s.p2_device;
  if (s.deadzone_set) {
    // The flag is raised along with the value because the game configuration may have left it
    // false.
    run.deadzone_set = true;
    run.deadzone = s.deadzone;
  }
  if (s.low_latency_input_set) g_low_latency_input = s.low_latency_input ? 1 : 0;
  if (s.vsync_set) g_video_vsync = s.vsync;
  if (s.frame_interpolation_set) g_frame_interpolation = s.frame_interpolation ? 1 : 0;
  if (s.frame_interpolation_fps_set) g_frame_interpolation_fps = s.frame_interpolation_fps;

  // C3: a locked title keeps its own modes whatever the user set.
  if (run.lock_mode) {
    // Copies the raw modes because p1_mode may hold the digital fallback instead of what the
    // loader gave.
    run.p1_mode = run.raw_p1_mode;
    run.p2_mode = run.raw_p2_mode;
  } else {
    if (s.p1_mode_set) run.p1_mode = s.p1_mode;
    if (s.p2_mode_set) run.p2_mode = s.p2_mode;
  }
}

// Call after the layers that write the aspect globals, as a later write would bring back a ratio
// the title does not offer.
void startup_clamp_aspect_offers(const RunValues& run) {
  const int num = g_video_aspect_num;
  const int den = g_video_aspect_den;
  // Cross-multiplying compares ratios without division: 16:9 gives 48 against 36 and is clamped,
  // while 8:6 gives 24 against 24 and counts as 4:3.
  if (!run.ws_offered && num * 3 != den * 4) {
    std::printf("vantrel: widescreen not offered for this title; clamping display aspect %d:%d -> 4:3\n", num, den);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
  } else if (!run.uw_offered && num * 9 == den * 21) {
    std::printf("vantrel: 21:9 is not offered for this title; clamping to %s\n", "16:9");
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
  }
}

// A variable that is present wins over the files, and one that is absent changes nothing. atoi
// reads text without a leading number as 0, so an empty value also acts as 0.
void startup_apply_env_overrides() {
  if (const char* v = std::getenv("PSX_LOW_LATENCY_INPUT")) g_low_latency_input = std::atoi(v) != 0 ? 1 : 0;
  if (const char* v = std::getenv("PSX_VSYNC")) g_video_vsync = std::atoi(v);
  if (const char* v = std::getenv("PSX_FRAME_INTERPOLATION")) g_frame_interpolation = std::atoi(v) != 0 ? 1 : 0;
  if (const char* v = std::getenv("PSX_FRAME_INTERPOLATION_FPS")) {
    // 0 means the display's own rate; a target must be a high-refresh one.
    const int fps = std::atoi(v);
    // 90 is the lowest target accepted: 120 is stored, while 60 or a negative number leaves the
    // earlier rate in force.
    if (fps == 0 || fps > 89) g_frame_interpolation_fps = fps;
  }
}

// Reads config_path, memcard_dir and game_id, so the layers that set them must have been applied.
// Any standard exception is reported and leaves the run going, since option persistence is not
// needed to play.
void startup_arm_game_options(const RunValues& run) {
  try {
    const fs::path options_toml = run.config_path.parent_path() / "game_options.toml";
    const std::vector<VantrelV4::GameOption> options = VantrelV4::load_game_options(options_toml);
    // No options means nothing to persist, so game_options_configure is not called.
    if (options.empty()) return;
    // Five parallel arrays: the same index describes one option in each, so every pass of the loop
    // must push to all of them.
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    std::vector<const char*> names;
    std::vector<int32_t> mins;
    std::vector<int32_t> maxs;
    constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
    constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
    for (const VantrelV4::GameOption& o : options) {
      addrs.push_back(o.addr);
      sizes.push_back(static_cast<uint8_t>(o.size));
      // Borrows the text held by `options`, which must stay unmodified and alive while these
      // pointers are in use; it lives to the end of the try block.
      names.push_back(o.name.c_str());
      // The limits are clamped in 64 bits before narrowing, so a maximum of 4294967295 becomes
      // 2147483647 instead of wrapping to -1. An option without a range gets the full 32-bit
      // signed span.
      mins.push_back(static_cast<int32_t>(o.has_range ? std::clamp(o.min, kLow, kHigh) : kLow));
      maxs.push_back(static_cast<int32_t>(o.has_range ? std::clamp(o.max, kLow, kHigh) : kHigh));
    }
    const std::string file = game_options_file_path(run.memcard_dir, run.game_id).string();
    const int count = static_cast<int>(options.size());
    game_options_configure(file.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(), count);
    std::printf("vantrel: game options persistence armed (%d field(s)) -> %s\n", count, file.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel: game_options.toml ignored: %s\n", e.what());
  }
}
