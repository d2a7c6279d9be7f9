// The launcher's model without a window: seeding from the settings and the
// game, the derived labels and player views, the device list and the
// write-back on launch.
#include "launcher/launcher_model.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace psx_launcher;
using VantrelV4::UserSettings;

// The fixed entries take index 0 and 1, so a controller or a saved device starts at index 2 in the
// tests below.
const std::vector<DeviceOption> kBaseDevices = {{kDeviceNone, "", "None"}, {kDeviceKeyboard, "", "Keyboard"}};

// The model stores device indexes, which mean something only together with the list they point
// into. Seeding can lengthen that list, so both are kept as a pair.
struct Seeded {
  LauncherModel m;
  std::vector<DeviceOption> devices = kBaseDevices;
};

// The list is taken by value, so entries added while seeding stay in this result and kBaseDevices
// is unchanged for the next test.
Seeded seed(const UserSettings& s, const GameInfo& g = {}, std::vector<DeviceOption> devices = kBaseDevices) {
  Seeded out;
  out.devices = std::move(devices);
  seed_model(out.m, out.devices, s, g);
  return out;
}

TEST(LauncherSeed, TableOfSettings) {
  // Each row edits default settings and a default game, and then checks the seeded result. The
  // lambdas capture nothing and so fit into function pointers.
  struct Case {
    const char* what;
    void (*edit)(UserSettings&, GameInfo&);
    void (*check)(const Seeded&);
  };
  // A width snaps to the nearest offered one: 1120 lies 160 from both 960 and 1280 and takes the
  // lower, and widths above the largest stop at 1920. A value whose "set" flag is false is
  // ignored, so 1920 without the flag gives 1280. The label's height follows the aspect ratio,
  // 1280 × 3 / 4 = 960.
  const std::vector<Case> cases = {
      {"width 1440 snaps to 1280, ties go down",
       [](UserSettings& s, GameInfo&) { s.window_width_set = true; s.window_width = 1440; },
       [](const Seeded& r) { EXPECT_EQ(r.m.window_width, 1280); EXPECT_EQ(r.m.winsize_label, "1280 × 960"); }},
      {"width 1120 snaps to 960", [](UserSettings& s, GameInfo&) { s.window_width_set = true; s.window_width = 1120; },
       [](const Seeded& r) { EXPECT_EQ(r.m.window_width, 960); }},
      {"width 2560 snaps to 1920", [](UserSettings& s, GameInfo&) { s.window_width_set = true; s.window_width = 2560; },
       [](const Seeded& r) { EXPECT_EQ(r.m.window_width, 1920); }},
      {"unset width is 1280", [](UserSettings& s, GameInfo&) { s.window_width = 1920; },
       [](const Seeded& r) { EXPECT_EQ(r.m.window_width, 1280); }},
      {"21:9 on a widescreen-only game is 16:9",
       [](UserSettings& s, GameInfo& g) {
         s.aspect_ratio_set = true; s.aspect_num = 21; s.aspect_den = 9;
         // The saved 21:9 is not offered, so the seed steps down to the next widest shape this
         // game allows. Index 0 is 4:3, 1 is 16:9 and 2 is 21:9.
         g.widescreen_offered = true; g.ultrawide_offered = false;
       },
       [](const Seeded& r) {
         EXPECT_EQ(r.m.aspect_index, 1);
         EXPECT_TRUE(r.m.widescreen);
         EXPECT_EQ(r.m.aspect_label, "16:9 (Widescreen)");
       }},
      {"21:9 offered gives 21:9 and a 548 high window",
       [](UserSettings& s, GameInfo& g) {
         // The height is cut, not rounded: 1280 × 9 / 21 is 548.57 and the label shows 548.
         s.aspect_ratio_set = true; s.aspect_num = 21; s.aspect_den = 9; g.ultrawide_offered = true;
       },
       [](const Seeded& r) { EXPECT_EQ(r.m.aspect_index, 2); EXPECT_EQ(r.m.winsize_label, "1280 × 548"); }},
      {"16:9 without widescreen is 4:3",
       [](UserSettings& s, GameInfo& g) {
         s.aspect_ratio_set = true; s.aspect_num = 16; s.aspect_den = 9; g.widescreen_offered = false;
       },
       [](const Seeded& r) { EXPECT_EQ(r.m.aspect_index, 0); }},
      {"locked mode 1 wins over the settings",
       [](UserSettings& s, GameInfo& g) {
         // The two saved modes differ from each other and from the locked one, so both players
         // ending on 1 can come only from the lock.
         s.p1_mode_set = s.p2_mode_set = true; s.p1_mode = 2; s.p2_mode = 0;
         g.lock_mode = true; g.default_pad_mode = 1;
       },
       [](const Seeded& r) {
         EXPECT_EQ(r.m.p1_mode, 1);
         EXPECT_EQ(r.m.p2_mode, 1);
         EXPECT_FALSE(r.m.mode_selectable);
         EXPECT_EQ(r.m.p1_status, "Keyboard — DualShock (analog)");
       }},
      {"hybrid not allowed becomes analog",
       [](UserSettings& s, GameInfo& g) { s.p1_mode_set = true; s.p1_mode = 0; g.allow_hybrid = false; },
       [](const Seeded& r) { EXPECT_EQ(r.m.p1_mode, 1); EXPECT_EQ(r.m.p2_mode, 2); EXPECT_FALSE(r.m.allow_hybrid); }},
      {"100 fps is not a target: display refresh",
       [](UserSettings& s, GameInfo&) {
         // An unlisted frame rate is not snapped to a neighbour as the width is. It falls back to
         // 0, which is labelled as the display's refresh rate.
         s.frame_interpolation_fps_set = true; s.frame_interpolation_fps = 100;
         s.frame_interpolation_set = true; s.frame_interpolation = true; s.renderer = 1;
       },
       [](const Seeded& r) {
         EXPECT_EQ(r.m.interpolation_fps, 0);
         EXPECT_EQ(r.m.interpolation_fps_label, "Display refresh");
         EXPECT_TRUE(r.m.interpolation_target_visible);
       }},
      {"144 fps kept", [](UserSettings& s, GameInfo&) { s.frame_interpolation_fps_set = true; s.frame_interpolation_fps = 144; },
       [](const Seeded& r) { EXPECT_EQ(r.m.interpolation_fps_label, "144 FPS"); EXPECT_FALSE(r.m.frame_interpolation); }},
      {"deadzone 12000 shows 37 %", [](UserSettings& s, GameInfo&) { s.deadzone_set = true; s.deadzone = 12000; },
       [](const Seeded& r) { EXPECT_EQ(r.m.deadzone_pct, 37); }},
      {"no deadzone shows 40 %", [](UserSettings&, GameInfo&) {},
       [](const Seeded& r) {
         // The percentage is rounded from a full scale of 32767: in the row above, 12000 is 36.62
         // % and shows as 37. Without a saved value the default of 40 applies.
         EXPECT_EQ(r.m.deadzone_pct, 40);
         // With no controller in the list player 1 gets the keyboard and player 2 an empty port.
         EXPECT_EQ(r.m.p1_status, "Keyboard — digital pad");
         EXPECT_EQ(r.m.p2_status, "No device — port empty");
         EXPECT_EQ(r.m.p2_dot, "off");
         EXPECT_EQ(r.m.game_name, "PSX");
         EXPECT_FALSE(r.m.lang_menu);
       }},
      {"offline controller on both players is one entry",
       [](UserSettings& s, GameInfo&) {
         // Both players name the same absent GUID. Player 1's lookup adds the offline entry and
         // player 2's must find it instead of adding a second one.
         s.p1_device_set = s.p2_device_set = true; s.p1_device = "030000005e040000"; s.p2_device = "030000005e040000";
       },
       [](const Seeded& r) {
         // Fatal on purpose, since devices[2] below would read past the end of a shorter list.
         ASSERT_EQ(r.devices.size(), 3u);
         EXPECT_EQ(r.devices[2].name, "Saved controller (offline)");
         EXPECT_EQ(r.m.p1_device_index, 2);
         EXPECT_EQ(r.m.p2_device_index, 2);
         EXPECT_EQ(r.m.p1_status, "Saved controller (offline) — digital pad");
       }},
      {"a word that is not a device is a GUID",
       [](UserSettings& s, GameInfo&) { s.p2_device_set = true; s.p2_device = "auto"; },
       [](const Seeded& r) { EXPECT_EQ(r.devices.back().guid, "auto"); EXPECT_EQ(r.m.p2_device_index, 2); }},
      {"vulkan seeds as it is, labelled Software",
       [](UserSettings& s, GameInfo&) { s.renderer = 2; s.crt_filter = 3; s.texture_filtering = 1; },
       [](const Seeded& r) {
         // The renderer code is kept at 2 although its label reads the same as for software, so
         // the label cannot be used to tell which renderer is set.
         EXPECT_EQ(r.m.renderer, 2);
         EXPECT_EQ(r.m.renderer_label, "Software");
         EXPECT_EQ(r.m.crt_label, "Trinitron");
         EXPECT_EQ(r.m.texfilter_label, "Bilinear");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New settings and a new game for each row, so one row's flags cannot reach the next.
    UserSettings s;
    GameInfo g;
    c.edit(s, g);
    c.check(seed(s, g));
  }
}

TEST(LauncherSeed, FirstControllerIsPlayerOnesDefaultAndLanguagesMatchExactly) {
  GameInfo g;
  g.name = "Demo";
  g.languages = {{"en", "English"}, {"jp", "日本語"}};
  UserSettings s;
  s.language = "jp";  // used even though not marked as set
  std::vector<DeviceOption> devices = kBaseDevices;
  // The angle brackets in the name show where escaping takes place: the label keeps them as they
  // are, while the option list, which is markup, has them as entities.
  devices.push_back({kDeviceController, "abc", "Pad <1>"});
  const Seeded r = seed(s, g, devices);
  // Player 1 has no saved device, so the first controller is preferred to the keyboard at index 1.
  EXPECT_EQ(r.m.p1_device_index, 2);
  EXPECT_EQ(r.m.p1_dev_label, "Pad <1>");
  // The arguments of pick_device are the player and the entry's index in the device list, both
  // from 0, so the markup must be rebuilt whenever that list changes.
  EXPECT_EQ(r.m.p1_options,
            "<p class=\"dd-opt\" data-event-click=\"pick_device(0,0)\">None</p>"
            "<p class=\"dd-opt\" data-event-click=\"pick_device(0,1)\">Keyboard</p>"
            "<p class=\"dd-opt\" data-event-click=\"pick_device(0,2)\">Pad &lt;1&gt;</p>");
  EXPECT_EQ(r.m.lang_index, 1);
  EXPECT_EQ(r.m.lang_label, "日本語");
  EXPECT_EQ(r.m.game_name, "Demo");

  // A code that matches no language selects entry 0 rather than failing.
  s.language = "JP";
  EXPECT_EQ(seed(s, g).m.lang_index, 0) << "codes compare exactly";
}

TEST(LauncherModel, RefreshPlayerResetsAnIndexOutsideTheList) {
  LauncherModel m;
  // The list has two entries, so 9 is out of range and must be reset to 0 before it is used to
  // read a name.
  m.p2_device_index = 9;
  m.p2_mode = 0;
  refresh_player(m, 1, kBaseDevices);
  EXPECT_EQ(m.p2_device_index, 0);
  EXPECT_EQ(m.p2_dev_label, "None");
  m.p2_device_index = 1;
  refresh_player(m, 1, kBaseDevices);
  EXPECT_EQ(m.p2_status, "Keyboard — hybrid (auto analog/d-pad)");
  // The dot's state is empty for a port in use and "off" for an empty one.
  EXPECT_EQ(m.p2_dot, "");
}

TEST(LauncherModel, EscapeAndVariableTable) {
  // The ampersand in the input is escaped once, and those of the entities already produced are not
  // escaped again. Characters without a meaning in markup, such as % and #, pass through.
  EXPECT_EQ(rml_escape("a\"b&c'd<e>f%##"), "a&quot;b&amp;c&#39;d&lt;e&gt;f%##");
  const ModelVariable* vars = launcher_model_variables();
  // These positions are part of the table's contract: a variable inserted in the middle shifts
  // verdict_state from 32 and fails here. The loop below adds that game_name is the sole read-only
  // entry.
  EXPECT_STREQ(vars[0].name, "game_name");
  EXPECT_TRUE(vars[0].read_only);
  EXPECT_STREQ(vars[32].name, "verdict_state");
  EXPECT_STREQ(vars[kModelVariableCount - 1].name, "mc2_grid");
  for (int i = 1; i < kModelVariableCount; ++i) EXPECT_FALSE(vars[i].read_only) << vars[i].name;

  LauncherModel m;
  m.deadzone_pct = 25;
  const ModelVariable* dz = launcher_model_variable("deadzone_pct");
  ASSERT_NE(dz, nullptr);
  // The field is a variant of member pointers. std::get names the expected type and throws if the
  // table holds another one.
  EXPECT_EQ(m.*std::get<int LauncherModel::*>(dz->field), 25);
  EXPECT_EQ(launcher_model_variable("renderer"), nullptr) << "the renderer code is not a variable";
}

TEST(LauncherWriteBack, KeepsWhatWasNotTouched) {
  GameInfo g;
  g.languages = {{"en", "English"}, {"jp", "Japanese"}};
  UserSettings given;
  given.deadzone_set = true;
  given.deadzone = 12000;
  given.disc_path_set = true;
  given.disc_path = "/games/old.cue";
  given.memcard_dir_set = true;
  given.memcard_dir = "/cards";
  given.language_set = true;
  given.language = "jp";
  Seeded r = seed(given, g);

  // The record is updated in place, so it starts as a copy of what was loaded, and whatever
  // write_back leaves alone keeps its saved value.
  UserSettings out = given;
  write_back(r.m, r.devices, g, out);
  // Converting the shown 37 % back would give 12123. The value is therefore written only when the
  // percentage differs from the one the saved value shows as.
  EXPECT_EQ(out.deadzone, 12000) << "an untouched 37 % keeps the exact value";
  EXPECT_EQ(out.disc_path, "/games/old.cue");
  EXPECT_FALSE(out.card1_set) << "the folder's default card stays unpinned";
  EXPECT_EQ(out.language, "jp");
  EXPECT_EQ(out.p1_device, "keyboard");
  EXPECT_EQ(out.p2_device, "none");
  EXPECT_EQ(out.aspect_num, 4);
  EXPECT_EQ(out.aspect_den, 3);

  // These edits stand for a user's changes on the screen, mixed with an empty path and indexes
  // past the end of their lists, which must not harm the record.
  r.m.deadzone_pct = 40;
  r.m.disc_path.clear();
  r.m.mc2_path = "/elsewhere/b.mcd";
  r.m.lang_index = 5;
  r.m.p2_device_index = 7;
  r.m.aspect_index = 2;
  // Starting again from the given record keeps the first write-back out of these results.
  out = given;
  write_back(r.m, r.devices, g, out);
  // 40 % of 32767 is 13106.8, cut to 13106. That value rounds back to 40 %, so it stays stable
  // over later runs.
  EXPECT_EQ(out.deadzone, 13106);
  EXPECT_EQ(out.disc_path, "/games/old.cue") << "an empty path leaves the record's";
  EXPECT_TRUE(out.card2_set);
  EXPECT_EQ(out.card2, "/elsewhere/b.mcd");
  EXPECT_EQ(out.language, "jp") << "an index outside the list writes nothing";
  EXPECT_EQ(out.p2_device, "none") << "an index outside the list is entry 0";
  // The chosen index is written as it stands, without a check on whether the game offers 21:9;
  // that limit is applied when the model is seeded.
  EXPECT_EQ(out.aspect_num, 21);
  EXPECT_EQ(out.aspect_den, 9);

  r.m.lang_index = 0;
  r.m.p1_device_index = 0;
  out = given;
  write_back(r.m, r.devices, g, out);
  EXPECT_EQ(out.language, "en");
  EXPECT_EQ(out.p1_device, "none");
}

TEST(LauncherWriteBack, UnsetDeadzoneAndNoLanguages) {
  const Seeded r = seed(UserSettings{});
  UserSettings out;
  // A game without languages has no choice to write, so a language already in the record must
  // survive, with its flag still unset.
  out.language = "fr";
  write_back(r.m, r.devices, GameInfo{}, out);
  EXPECT_EQ(out.deadzone, 13106) << "what the screen showed: 40 %";
  EXPECT_FALSE(out.language_set);
  EXPECT_EQ(out.language, "fr");
}

// SDL's virtual joysticks stand in for plugged-in controllers.
TEST(LauncherDevices, ListsVirtualGameControllers) {
  ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  // Six axes, fifteen buttons and one hat, attached before the list is built so that it can be
  // found.
  const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 1);
  ASSERT_GE(index, 0) << SDL_GetError();
  std::vector<DeviceOption> devices = launcher_device_list();
  // The two fixed entries plus the virtual controller. Another controller connected to the machine
  // would raise the count.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "None");
  EXPECT_EQ(devices[1].name, "Keyboard");
  EXPECT_EQ(devices[2].kind, kDeviceController);
  // SDL writes the GUID as 32 hex digits and a closing zero, so 40 bytes hold it whole.
  char guid[40] = {};
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
  EXPECT_EQ(devices[2].guid, guid);
  EXPECT_FALSE(devices[2].name.empty());
  // A connected controller must be found by its GUID. Appending an offline entry for it would show
  // the same device twice.
  EXPECT_EQ(find_or_add_device_index(devices, guid), 2);
  EXPECT_EQ(devices.size(), 3u);
  SDL_JoystickDetachVirtual(index);
  SDL_Quit();
}

}  // namespace
