// The configuration layers in process: the command line, game.toml,
// settings.toml, the switches, the launcher's record and its write-back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/run_settings.h"
#include "app/startup.h"
#include "app/startup_config.h"
#include "config/config_loader.h"
#include "config/config_loader_settings.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

StartupArgs parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vantrel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return startup_parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(StartupCommandLine, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    std::string bios;
    bool bios_from_cli;
    int renderer;
  };
  const Case cases[] = {
      {{}, "bios/SCPH1001.BIN", false, -1},
      {{"a.bin"}, "a.bin", true, -1},
      {{"a.bin", "b.bin"}, "a.bin", true, -1},
      {{"--bios", "a.bin", "b.bin"}, "a.bin", true, -1},
      {{"b.bin", "--bios", "a.bin"}, "a.bin", true, -1},  // replaced without a message
      {{"--renderer", "opengl"}, "bios/SCPH1001.BIN", false, 1},
      {{"--renderer", "vulkan"}, "bios/SCPH1001.BIN", false, 2},
      {{"--renderer", "software"}, "bios/SCPH1001.BIN", false, 0},
      {{"--renderer", "metal", "x.bin"}, "x.bin", true, -1},  // the name is consumed
      {{"--renderer"}, "bios/SCPH1001.BIN", false, -1},       // last: ignored
      {{"--bios"}, "bios/SCPH1001.BIN", false, -1},
      {{"--debug-port", "4531", "--frobnicate"}, "bios/SCPH1001.BIN", false, -1},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const StartupArgs a = parse(c.args);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.bios_path, c.bios) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a.bios_from_cli, c.bios_from_cli) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a.renderer_override, c.renderer) << ::testing::PrintToString(c.args);
  }
}

TEST(StartupCommandLine, FlagsAndValues) {
  const StartupArgs a = parse({"--game", "g.toml", "--disc", "d.cue", "--window-title", "T", "--launcher",
                               "--headless"});
  EXPECT_TRUE(a.game_given);
  EXPECT_EQ(a.game_path, "g.toml");
  EXPECT_TRUE(a.disc_given);
  EXPECT_EQ(a.disc_arg, "d.cue");
  EXPECT_TRUE(a.title_given);
  EXPECT_EQ(a.window_title, "T");
  EXPECT_TRUE(a.force_launcher);
  EXPECT_TRUE(a.headless);
  EXPECT_TRUE(a.no_launcher);
  EXPECT_TRUE(parse({"--no-launcher"}).no_launcher);
  EXPECT_FALSE(parse({"--no-launcher"}).headless);
}

// A game configuration in a temporary project, loaded and applied.
class StartupLayers : public ::testing::Test {
 protected:
  void SetUp() override { run_settings_reset(); }
  void TearDown() override { run_settings_reset(); }

  void apply_game(const std::string& extra) {
    dir_.write_file(".gitignore", "");
    const fs::path path = dir_.write_file(
        "game.toml", "[game]\nname = \"Morlit\"\nid = \"SLUS-00001\"\nexe = \"GAME.EXE\"\n"
                     "load_address = \"0x80010000\"\ntext_size = \"0x2000\"\n[recompiler]\nseeds = \"s.txt\"\n" +
                         extra);
    testing::internal::CaptureStdout();
    startup_apply_game_config(VantrelV4::load_game_config(path), run_);
    game_out_ = testing::internal::GetCapturedStdout();
  }
  VantrelV4::UserSettings apply_settings(const std::string& text) {
    dir_.write_file("settings.toml", text);
    return startup_load_user_settings(dir_.path(), run_);
  }
  std::string clamp() {
    testing::internal::CaptureStdout();
    startup_clamp_aspect_offers(run_);
    return testing::internal::GetCapturedStdout();
  }

  vtest::TempDir dir_;
  RunValues run_;
  std::string game_out_;
};

TEST_F(StartupLayers, GameConfigHandsOutItsValues) {
  apply_game("[runtime]\nturbo_loads = true\nwindow_title = \"Morlit Recomp\"\n[video]\nsupersampling = 3\n"
             "aspect_ratio = \"16:9\"\nfmv_skip_end_total = 0\n");
  EXPECT_EQ(g_video_scale, 3);
  EXPECT_EQ(g_video_aspect_num, 16);
  EXPECT_EQ(g_video_aspect_den, 9);
  EXPECT_EQ(g_fmv_skip_end_total, 3);  // 0 leaves the built-in value
  EXPECT_EQ(g_turbo_loads_enabled, 1);
  EXPECT_EQ(run_.window_title, "Morlit Recomp");
  EXPECT_EQ(s_picker_game_name, "Morlit");
  EXPECT_EQ(run_.p1_mode, kPadModeDigital);  // no mode named anywhere
  EXPECT_NE(game_out_.find("vantrel: turbo_loads enabled (opt-in)\n"), std::string::npos);
  // Text end 0x80012000 masked: above the kernel area, so it is the floor.
  EXPECT_NE(game_out_.find("vantrel: overlay_region_floor = 0x12000 (game text end)\n"), std::string::npos);
}

TEST_F(StartupLayers, SettingsOverrideTheGameAndSwitchesOverrideSettings) {
  apply_game("[runtime]\n[video]\nvsync = \"off\"\nrenderer = \"opengl\"\nlow_latency_input = false\n");
  apply_settings("[video]\nrenderer = \"software\"\nvsync = \"adaptive\"\nframe_interpolation_fps = 120\n");
  EXPECT_EQ(g_video_renderer, 0);
  EXPECT_EQ(g_video_vsync, -1);
  EXPECT_EQ(g_low_latency_input, 0);  // untouched by the settings
  {
    vtest::ScopedEnv vsync("PSX_VSYNC", "0");
    vtest::ScopedEnv lli("PSX_LOW_LATENCY_INPUT", "1");
    vtest::ScopedEnv fps("PSX_FRAME_INTERPOLATION_FPS", "60");  // not a high-refresh target: ignored
    startup_apply_env_overrides();
  }
  EXPECT_EQ(g_video_vsync, 0);
  EXPECT_EQ(g_low_latency_input, 1);
  EXPECT_EQ(g_frame_interpolation_fps, 120);
  for (const char* taken : {"0", "120"}) {
    vtest::ScopedEnv fps("PSX_FRAME_INTERPOLATION_FPS", taken);
    startup_apply_env_overrides();
    EXPECT_EQ(g_frame_interpolation_fps, std::atoi(taken));
  }
}

TEST_F(StartupLayers, CommandLineBiosAndDiscBeatTheSettings) {
  const char* settings = "[bios]\npath = \"/s/bios.bin\"\n[disc]\npath = \"/s/disc.cue\"\n";
  run_.bios_path = "cli.bin";
  run_.bios_from_cli = true;
  run_.disc_given = true;
  apply_settings(settings);
  EXPECT_EQ(run_.bios_path, "cli.bin");
  EXPECT_TRUE(run_.disc_path.empty());

  RunValues plain;
  run_ = plain;
  apply_settings(settings);
  EXPECT_EQ(run_.bios_path, "/s/bios.bin");
  EXPECT_EQ(run_.disc_path, "/s/disc.cue");
}

TEST_F(StartupLayers, PadModes) {
  // Locked title without a mode: hybrid for both, whatever the settings say.
  apply_game("[runtime]\n[controller]\nlock_mode = true\n");
  apply_settings("[controller]\np1_mode = \"analog\"\np2_mode = \"digital\"\n");
  EXPECT_EQ(run_.p1_mode, kPadModeHybrid);
  EXPECT_EQ(run_.p2_mode, kPadModeHybrid);

  // Unlocked: the settings' mode where set, the game's (digital) otherwise.
  run_ = RunValues{};
  apply_game("");
  apply_settings("[controller]\np1_mode = \"analog\"\n");
  EXPECT_EQ(run_.p1_mode, kPadModeAnalog);
  EXPECT_EQ(run_.p2_mode, kPadModeDigital);
}

TEST_F(StartupLayers, AspectOffers) {
  struct Case {
    const char* game;
    const char* aspect;
    int num, den;
    const char* line;
  };
  const Case cases[] = {
      {"[widescreen]\noffer = false\n", "16:9", 4, 3,
       "vantrel: widescreen not offered for this title; clamping display aspect 16:9 -> 4:3\n"},
      {"", "21:9", 16, 9, "vantrel: 21:9 is not offered for this title; clamping to 16:9\n"},
      {"", "32:9", 32, 9, ""},
      {"[widescreen]\noffer_ultrawide = true\n", "21:9", 21, 9, ""},
  };
  for (const Case& c : cases) {
    run_settings_reset();
    run_ = RunValues{};
    apply_game(c.game);
    apply_settings(std::string("[video]\naspect_ratio = \"") + c.aspect + "\"\n");
    EXPECT_EQ(clamp(), c.line) << c.aspect;
    EXPECT_EQ(g_video_aspect_num, c.num) << c.aspect;
    EXPECT_EQ(g_video_aspect_den, c.den) << c.aspect;
  }
}

TEST_F(StartupLayers, LauncherSeedMarksEverythingAndOffersTheDefaultDeadzone) {
  run_.bios_path = "b.bin";
  const VantrelV4::UserSettings seed = startup_seed_launcher_settings(run_);
  EXPECT_TRUE(seed.renderer_set && seed.vsync_set && seed.aspect_ratio_set && seed.p2_mode_set);
  EXPECT_TRUE(seed.bios_path_set);
  EXPECT_FALSE(seed.disc_path_set);  // empty: not offered
  EXPECT_EQ(seed.deadzone, 13106);
  EXPECT_EQ(controller_deadzone, 12000);  // the game keeps its own unless launched
}

TEST_F(StartupLayers, LaunchAppliesEditsButNotVsyncLatencyOrCardFolder) {
  run_.memcard_dir = "/cards";
  const VantrelV4::UserSettings seed = startup_seed_launcher_settings(run_);
  VantrelV4::UserSettings edited = seed;
  edited.vsync = 0;
  edited.low_latency_input = false;
  edited.memcard_dir = "/elsewhere";
  edited.renderer = 1;
  edited.window_width = 1920;
  edited.aspect_num = 0;  // a record the launcher left without an aspect
  edited.aspect_den = 0;
  startup_apply_launch(edited, run_);
  EXPECT_EQ(g_video_renderer, 1);
  EXPECT_EQ(g_video_win_w, 1920);
  EXPECT_EQ(g_video_vsync, 1);
  EXPECT_EQ(g_low_latency_input, 1);
  EXPECT_EQ(run_.memcard_dir, "/cards");
  // An aspect of 0 is never divided by: it counts as 4:3.
  run_settings_sane_aspect(g_video_aspect_num, g_video_aspect_den);
  EXPECT_EQ(g_video_aspect_num, 4);
  EXPECT_EQ(g_video_aspect_den, 3);
}

TEST_F(StartupLayers, WriteBackKeepsOnlyWhatTheUserSetOrChanged) {
  // The file sets vsync on; this run overrides it by switch and names a BIOS
  // on the command line.
  const VantrelV4::UserSettings from_file = apply_settings("[video]\nvsync = \"on\"\n");
  run_.bios_path = "/tmp/cli.bin";
  {
    vtest::ScopedEnv vsync("PSX_VSYNC", "0");
    startup_apply_env_overrides();
  }
  const VantrelV4::UserSettings seed = startup_seed_launcher_settings(run_);
  EXPECT_EQ(seed.vsync, 0);
  VantrelV4::UserSettings edited = seed;
  edited.renderer = 1;    // changed by the user
  edited.language = "ja";

  const VantrelV4::UserSettings out = startup_settings_for_write_back(from_file, seed, edited);
  EXPECT_TRUE(out.renderer_set);
  EXPECT_EQ(out.renderer, 1);
  EXPECT_TRUE(out.language_set);
  EXPECT_EQ(out.language, "ja");
  EXPECT_TRUE(out.vsync_set);
  EXPECT_EQ(out.vsync, 1);          // the file's value, not the switch's
  EXPECT_FALSE(out.bios_path_set);  // the command line's BIOS stays a one-run choice
  EXPECT_FALSE(out.supersampling_set);
  EXPECT_FALSE(out.deadzone_set);

  // A vsync change made in the launcher is written (it takes effect next run).
  edited.vsync = -1;
  EXPECT_EQ(startup_settings_for_write_back(from_file, seed, edited).vsync, -1);

  // Written and read back, only those settings are in the file.
  ASSERT_TRUE(VantrelV4::save_user_settings(dir_.path() / "settings.toml", out));
  const VantrelV4::UserSettings again = VantrelV4::load_user_settings(dir_.path() / "settings.toml");
  EXPECT_TRUE(again.renderer_set);
  EXPECT_FALSE(again.bios_path_set);
  EXPECT_FALSE(again.p1_device_set);
}

TEST_F(StartupLayers, GameOptionsErrorsAreReportedAndIgnored) {
  apply_game("");
  dir_.write_file("game_options.toml", "[[option]\n");
  testing::internal::CaptureStderr();
  startup_arm_game_options(run_);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("vantrel: game_options.toml ignored: ", 0), 0u);
}

TEST(StartupWindow, SizeFollowsTheAspectAndTheUsableArea) {
  struct Case {
    int req, num, den, uw, uh, w, h;
  };
  const Case cases[] = {
      {1280, 4, 3, 0, 0, 1280, 960},       // no usable bounds
      {320, 4, 3, 0, 0, 640, 480},         // at least 640 wide
      {1280, 4, 3, 1000, 2000, 1000, 750},  // narrower display
      {1280, 4, 3, 3000, 600, 800, 600},    // lower display: width from the height
      {1280, 16, 9, 0, 0, 1280, 720},
      {1280, 0, 0, 0, 0, 1280, 960},        // aspect 0 counts as 4:3
      {1280, -4, 3, 1000, 700, 933, 699},
  };
  for (const Case& c : cases) {
    int w = 0;
    int h = 0;
    startup_window_size(c.req, c.num, c.den, c.uw, c.uh, w, h);
    EXPECT_EQ(w, c.w) << c.req << " " << c.num << ":" << c.den;
    EXPECT_EQ(h, c.h) << c.req << " " << c.num << ":" << c.den;
  }
}

TEST(StartupOverlay, BundledToolchainCommandKeepsEveryPathOneArgument) {
  vtest::TempDir dir;
  const fs::path exe_dir = dir.path() / "my games; $(rm -rf x)";
  EXPECT_TRUE(startup_tcc_compile_argv(exe_dir, "/g/game.toml", false).empty());  // no interpreter yet
  dir.write_file("my games; $(rm -rf x)/overlay_toolchain/python/python.exe", "");
  const fs::path tc = exe_dir / "overlay_toolchain";
  const std::vector<std::string> expected = {
      (tc / "python" / "python.exe").string(),
      (tc / "compile_overlays.py").string(),
      "--captures", (exe_dir / "overlay_captures.json").string(),
      "--game-toml", "/g/game toml's.toml",
      "--recompiler", (tc / "vantrel-game.exe").string(),
      "--runtime-include", (tc / "include").string(),
      "--out-dir", (exe_dir / "cache").string(),
      "--cps",
      "--compiler", "tcc",
      "--tcc", (tc / "tcc" / "tcc.exe").string(),
  };
  EXPECT_EQ(startup_tcc_compile_argv(exe_dir, "/g/game toml's.toml", true), expected);
  std::vector<std::string> without_cps = expected;
  without_cps.erase(without_cps.begin() + 12);
  EXPECT_EQ(startup_tcc_compile_argv(exe_dir, "/g/game toml's.toml", false), without_cps);
}

}  // namespace
