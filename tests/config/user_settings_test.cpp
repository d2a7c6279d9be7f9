// "settings.toml": lenient reader, fixed-form writer, and the round trip.
#include <gtest/gtest.h>

#include <toml.hpp>

#include "config/config_loader_settings.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using VantrelV4::load_user_settings;
using VantrelV4::save_user_settings;
using VantrelV4::UserSettings;

namespace {

// Writes small settings.toml files, loads them into UserSettings and saves them back, comparing
// values, flags and exact bytes. Each setting is a value paired with a _set flag: the reader
// raises the flag only for a key it accepts, and the writer goes by the flag, not the value. That
// pairing lets defaults stay out of the file and lets a load followed by a save reproduce it. The
// text below opens every saved file, so the writer tests put it before the tables they expect.
constexpr const char* kHeader =
    "# vantrel user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n";

// Each call overwrites the same settings.toml, so a test can load several texts in turn from one
// folder.
UserSettings read_text(const vtest::TempDir& dir, const std::string& text) {
  return load_user_settings(dir.write_file("settings.toml", text));
}

TEST(UserSettings, MissingFileGivesDefaults) {
  vtest::TempDir dir;
  // An empty path and a path to no file are both an ordinary first start, not a failed parse.
  for (const fs::path& p : {fs::path(), dir.path() / "none.toml"}) {
    const UserSettings s = load_user_settings(p);
    EXPECT_FALSE(s.parse_failed);
    // The values below are filled in all the same. The flags are what tells a default from a
    // choice made in the file.
    EXPECT_FALSE(s.renderer_set || s.window_width_set || s.deadzone_set || s.language_set);
    EXPECT_EQ(s.window_width, 1280);
    EXPECT_EQ(s.deadzone, 12000);
    EXPECT_EQ(s.p1_device, "keyboard");
    EXPECT_EQ(s.p2_device, "none");
    EXPECT_EQ(s.language, "en");
  }
}

TEST(UserSettings, UnparsableFileSetsOnlyTheFlag) {
  vtest::TempDir dir;
  // The renderer line is valid and comes before the broken one, but parsing is all or nothing, so
  // it must not be applied.
  UserSettings s = read_text(dir, "[video]\nrenderer = \"opengl\"\nbroken = \n");
  EXPECT_TRUE(s.parse_failed);
  EXPECT_FALSE(s.renderer_set);  // not even the keys before the error
  EXPECT_NE(s.parse_error.find("broken"), std::string::npos) << s.parse_error;
  // The bad byte sits in a comment and still fails the whole file. It is the third byte of the
  // fourth line, after "#" and a space, which is the position the message gives.
  s = read_text(dir, "[video]\nrenderer = \"opengl\"\n[launcher]\n# \xFF\n");
  EXPECT_TRUE(s.parse_failed);
  EXPECT_FALSE(s.renderer_set);
  EXPECT_EQ(s.parse_error, (dir.path() / "settings.toml").string() +
                               ":4: invalid UTF-8 (byte 0xFF at column 3); a TOML file must be UTF-8 text");
  // A folder now stands at the path. It exists but cannot be read as a file, so it counts as a
  // failure, unlike a missing file.
  fs::remove(dir.path() / "settings.toml");
  fs::create_directories(dir.path() / "settings.toml");
  EXPECT_TRUE(load_user_settings(dir.path() / "settings.toml").parse_failed);
  // A table name holding a non-table is the library's type error.
  EXPECT_THROW(load_user_settings(dir.write_file("other.toml", "video = 5\n")), toml::type_error);
}

// Each line is one key; `taken` tells whether its flag must be set.
TEST(UserSettings, LenientKeys) {
  // The flag is a pointer to member, so one loop can check a different _set field for each row.
  // Window widths are tested on both sides of each limit: 640 and 3840 are in, 639 and 3841 are
  // out. Names must match in case, so "OpenGL" is skipped, and empty strings count as not given. A
  // frame rate of 0 is accepted although 60 is not.
  const struct {
    const char* table;
    const char* line;
    bool taken;
    bool UserSettings::*flag;
  } cases[] = {
      {"video", "window_width = 639", false, &UserSettings::window_width_set},
      {"video", "window_width = 3841", false, &UserSettings::window_width_set},
      {"video", "window_width = 640", true, &UserSettings::window_width_set},
      {"video", "window_width = 3840", true, &UserSettings::window_width_set},
      {"video", "supersampling = 5", false, &UserSettings::supersampling_set},
      {"video", "renderer = \"OpenGL\"", false, &UserSettings::renderer_set},
      {"video", "renderer = 1", false, &UserSettings::renderer_set},
      {"video", "frame_interpolation_fps = 60", false, &UserSettings::frame_interpolation_fps_set},
      {"video", "frame_interpolation_fps = 0", true, &UserSettings::frame_interpolation_fps_set},
      {"video", "frame_interpolation_fps = 120", true, &UserSettings::frame_interpolation_fps_set},
      {"video", "aspect_ratio = \"5:4\"", false, &UserSettings::aspect_ratio_set},
      {"video", "vsync = \"sometimes\"", false, &UserSettings::vsync_set},
      {"video", "fullscreen = \"yes\"", false, &UserSettings::fullscreen_set},
      {"controller", "deadzone = -1", false, &UserSettings::deadzone_set},
      {"controller", "deadzone = 32768", false, &UserSettings::deadzone_set},
      {"controller", "deadzone = 0", true, &UserSettings::deadzone_set},
      {"controller", "p1_device = \"\"", false, &UserSettings::p1_device_set},
      {"bios", "path = \"\"", false, &UserSettings::bios_path_set},
      {"memcard", "card1 = 3", false, &UserSettings::card1_set},
      {"localization", "language = \"\"", false, &UserSettings::language_set},
  };
  vtest::TempDir dir;
  for (const auto& c : cases) {
    // A skipped key never stops the next one from being read.
    const UserSettings s = read_text(dir, std::string("[") + c.table + "]\n" + c.line + "\nzz_after = 1\n[audio]\nspu_hq = true\n");
    EXPECT_EQ(s.*(c.flag), c.taken) << c.line;
    // This key stands in a later table, after both the tested line and the unknown key zz_after,
    // so it is set only if reading went on past them.
    EXPECT_TRUE(s.spu_hq_set) << c.line;
  }
  // The same holds within one table: a renderer of the wrong type does not cost the supersampling
  // value below it.
  UserSettings s = read_text(dir, "[video]\nrenderer = 2\nsupersampling = 3\n");
  EXPECT_FALSE(s.renderer_set);
  EXPECT_EQ(s.supersampling, 3);
}

TEST(UserSettings, PadModes) {
  vtest::TempDir dir;
  // p1_mode wins over the boolean p1_analog when both are present. Mode names ignore case, unlike
  // renderer names.
  UserSettings s = read_text(dir, "[controller]\np1_analog = true\np1_mode = \"hybrid\"\np2_mode = \"Digital\"\n");
  EXPECT_EQ(s.p1_mode, kPadModeHybrid);
  EXPECT_EQ(s.p2_mode, kPadModeDigital);
  // With no p1_mode, the boolean is turned into a mode and raises the mode's flag, so a later save
  // would write it as p1_mode. The second pad is not affected.
  s = read_text(dir, "[controller]\np1_analog = false\n");
  EXPECT_TRUE(s.p1_mode_set);
  EXPECT_EQ(s.p1_mode, kPadModeDigital);
  EXPECT_FALSE(s.p2_mode_set);
}

TEST(UserSettings, WriterEmptyAndSingleTables) {
  vtest::TempDir dir;
  const fs::path p = dir.path() / "new/folder/settings.toml";  // folder created on the way
  UserSettings s;
  ASSERT_TRUE(save_user_settings(p, s));
  // With no flag raised, [video] and [audio] are still written as empty tables, while the other
  // tables are left out.
  EXPECT_EQ(vtest::read_file(p), std::string(kHeader) + "[video]\n\n[audio]\n");

  s.enable2_set = true;
  // False is a real choice here. The raised flag gets it written, and this single key is enough to
  // bring in the [memcard] table.
  s.enable2 = false;
  ASSERT_TRUE(save_user_settings(p, s));
  EXPECT_EQ(vtest::read_file(p), std::string(kHeader) + "[video]\n\n[audio]\n\n[memcard]\nenable2 = false\n");
}

TEST(UserSettings, WriterFullFormAndRoundTrip) {
  vtest::TempDir dir;
  const fs::path p = dir.path() / "settings.toml";
  UserSettings s;
  // Nearly every flag is raised so that the full layout is written; enable2 is left out on purpose
  // and checked after the reload. Choices are numbers in memory and names in the file: renderer 1
  // becomes "opengl" and crt_filter 2 becomes "composite".
  s.renderer_set = true, s.renderer = 1;
  s.supersampling_set = true, s.supersampling = 2;
  s.window_width_set = true, s.window_width = 1920;
  s.antialiasing_set = true, s.antialiasing = false;
  s.texture_filtering_set = true, s.texture_filtering = 1;
  s.crt_filter_set = true, s.crt_filter = 2;
  s.auto_skip_fmv_set = true, s.auto_skip_fmv = true;
  s.turbo_loads_set = true, s.turbo_loads = false;
  s.fast_boot_set = true, s.fast_boot = true;
  s.bios_hle_set = true, s.bios_hle = true;
  s.fullscreen_set = true, s.fullscreen = true;
  s.low_latency_input_set = true, s.low_latency_input = false;
  // Adaptive sync is stored as -1, so vsync cannot be treated as a plain boolean.
  s.vsync_set = true, s.vsync = -1;
  s.frame_interpolation_set = true, s.frame_interpolation = true;
  s.frame_interpolation_fps_set = true, s.frame_interpolation_fps = 144;
  // One flag covers both numbers, which are joined into the single string "21:9".
  s.aspect_ratio_set = true, s.aspect_num = 21, s.aspect_den = 9;
  s.spu_hq_set = true, s.spu_hq = true;
  s.skip_launcher_set = true, s.skip_launcher = true;
  s.bios_path_set = true, s.bios_path = "/bios/SCPH1001.BIN";
  s.disc_path_set = true, s.disc_path = "/discs/game.cue";
  s.memcard_dir_set = true, s.memcard_dir = "/cards";
  s.card1_set = true, s.card1 = "/cards/card1.mcd";
  s.card2_set = true, s.card2 = "/cards/card2.mcd";
  s.enable1_set = true, s.enable1 = true;
  s.p1_device_set = true, s.p1_device = "keyboard";
  s.p1_mode_set = true, s.p1_mode = 1;
  s.p2_device_set = true, s.p2_device = "03000000de280000ff11000001000000";
  s.p2_mode_set = true, s.p2_mode = 2;
  s.deadzone_set = true, s.deadzone = 8000;
  s.language_set = true, s.language = "ja";
  ASSERT_TRUE(save_user_settings(p, s));
  // The comparison is byte for byte, so table order, key order and padding are all fixed. Video
  // keys are padded to 17 characters, the length of texture_filtering; the longer
  // frame_interpolation keys just get one space.
  EXPECT_EQ(vtest::read_file(p), std::string(kHeader) +
                                     "[video]\n"
                                     "renderer          = \"opengl\"\n"
                                     "supersampling     = 2\n"
                                     "window_width      = 1920\n"
                                     "antialiasing      = false\n"
                                     "texture_filtering = \"bilinear\"\n"
                                     "crt_filter        = \"composite\"\n"
                                     "auto_skip_fmv     = true\n"
                                     "turbo_loads       = false\n"
                                     "fast_boot         = true\n"
                                     "bios_hle          = true\n"
                                     "fullscreen        = true\n"
                                     "low_latency_input = false\n"
                                     "vsync             = \"adaptive\"\n"
                                     "frame_interpolation = true\n"
                                     "frame_interpolation_fps = 144\n"
                                     "aspect_ratio      = \"21:9\"\n"
                                     "\n[audio]\nspu_hq = true\n"
                                     "\n[launcher]\nskip_launcher = true\n"
                                     "\n[bios]\npath = \"/bios/SCPH1001.BIN\"\n"
                                     "\n[disc]\npath = \"/discs/game.cue\"\n"
                                     "\n[memcard]\n"
                                     "dir     = \"/cards\"\n"
                                     "card1   = \"/cards/card1.mcd\"\n"
                                     "card2   = \"/cards/card2.mcd\"\n"
                                     "enable1 = true\n"
                                     "\n[controller]\n"
                                     "p1_device = \"keyboard\"\n"
                                     "p1_mode   = \"analog\"\n"
                                     "p2_device = \"03000000de280000ff11000001000000\"\n"
                                     "p2_mode   = \"digital\"\n"
                                     "deadzone  = 8000\n"
                                     "\n[localization]\nlanguage = \"ja\"\n");

  const UserSettings r = load_user_settings(p);
  EXPECT_FALSE(r.parse_failed);
  EXPECT_TRUE(r.renderer_set && r.vsync_set && r.aspect_ratio_set && r.card2_set && r.deadzone_set);
  // A key missing from the file must come back as unset and not as a chosen default, or the second
  // save would gain a line.
  EXPECT_FALSE(r.enable2_set);
  EXPECT_EQ(r.renderer, 1);
  EXPECT_EQ(r.crt_filter, 2);
  EXPECT_EQ(r.vsync, -1);
  EXPECT_EQ(r.frame_interpolation_fps, 144);
  EXPECT_EQ(r.aspect_num, 21);
  EXPECT_EQ(r.bios_path, s.bios_path);
  EXPECT_EQ(r.card2, s.card2);
  EXPECT_EQ(r.p2_device, s.p2_device);
  EXPECT_EQ(r.p2_mode, 2);
  EXPECT_EQ(r.deadzone, 8000);
  EXPECT_EQ(r.language, "ja");
  // Written again, the file is the same bytes.
  ASSERT_TRUE(save_user_settings(dir.path() / "again.toml", r));
  // Equal bytes also cover the settings not compared one by one above: a value lost or changed in
  // loading would show here.
  EXPECT_EQ(vtest::read_file(dir.path() / "again.toml"), vtest::read_file(p));
}

TEST(UserSettings, QuotesBackslashesAndControlCharactersSurvive) {
  vtest::TempDir dir;
  const fs::path p = dir.path() / "settings.toml";
  UserSettings s;
  // Written raw, the inner quote would end the TOML string early and the backslash would start an
  // escape, so the writer must escape both.
  s.bios_path_set = true, s.bios_path = "/bios/my \"best\" \\ bios.bin";
  s.card1_set = true, s.card1 = "C:\\cards\\card1.mcd";
  // TOML does not allow a raw 0x01 byte in a string, so it can survive only as an escape.
  s.p1_device_set = true, s.p1_device = "pad\t\"x\"\x01";
  // A backslash just before a newline checks that each is escaped by itself; a raw line break is
  // not allowed in a one-line TOML string.
  s.language_set = true, s.language = "en\\\n";
  ASSERT_TRUE(save_user_settings(p, s));
  const UserSettings r = load_user_settings(p);
  ASSERT_FALSE(r.parse_failed) << vtest::read_file(p);
  EXPECT_EQ(r.bios_path, s.bios_path);
  EXPECT_EQ(r.card1, s.card1);
  EXPECT_EQ(r.p1_device, s.p1_device);
  EXPECT_EQ(r.language, s.language);
}

TEST(UserSettings, FailedWriteKeepsOldFileAndReports) {
  vtest::TempDir dir;
  // The parent is a file: no folder, no open.
  dir.write_file("blocker", "x");
  EXPECT_FALSE(save_user_settings(dir.path() / "blocker/settings.toml", UserSettings{}));
  // A folder where the file should be: the rename fails, nothing is left behind.
  fs::create_directories(dir.path() / "taken/settings.toml/inner");
  // The target folder is not empty, so a file cannot be renamed over it. The save must report
  // false and leave the folder alone.
  EXPECT_FALSE(save_user_settings(dir.path() / "taken/settings.toml", UserSettings{}));
  int entries = 0;
  // Each entry that exists adds 1. Only the settings.toml folder should be there, so a leftover
  // temporary file would make the count 2.
  for (const auto& e : fs::directory_iterator(dir.path() / "taken")) entries += e.exists();
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(fs::exists(dir.path() / "taken/settings.toml/inner"));
  // An existing file is replaced as a whole.
  const fs::path p = dir.write_file("settings.toml", "old");
  UserSettings s;
  // Only the flag is raised, so the default value false is written. The old content is not even
  // valid TOML, and the save succeeds without needing it.
  s.spu_hq_set = true;
  ASSERT_TRUE(save_user_settings(p, s));
  EXPECT_EQ(vtest::read_file(p), std::string(kHeader) + "[video]\n\n[audio]\nspu_hq = false\n");
}

}  // namespace
