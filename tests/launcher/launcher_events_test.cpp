// Every launcher event by name: the model before, the arguments, the model
// after and the variables it reports as changed.
#include "launcher/launcher_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/psx_keybinds.h"

namespace {

using namespace psx_launcher;
using Names = std::vector<std::string>;

// Builds a session with one device of each kind and two languages. No file dialogs are supplied,
// so the browse and new card events behave as if the user had cancelled. The order of the lists
// matters: the table below addresses devices and languages by their index.
LauncherSession session() {
  LauncherSession s;
  s.devices = {{kDeviceNone, "", "None"}, {kDeviceKeyboard, "", "Keyboard"}, {kDeviceController, "g", "Pad"}};
  s.languages = {{"en", "English"}, {"jp", "Japanese"}};
  refresh_labels(s.model);
  // The device list must be filled first, since the player labels and status texts are made from
  // it.
  refresh_player(s.model, 0, s.devices);
  refresh_player(s.model, 1, s.devices);
  return s;
}

// One row of the event table. Either callback may be empty when a row has nothing to prepare or to
// check beyond the reported names.
struct Case {
  const char* event;
  std::vector<int> args;
  std::function<void(LauncherModel&)> before;
  std::function<void(const LauncherModel&)> after;
  // Compared as a whole list, so the order of the names counts as well, and a missing or
  // additional one fails. An empty list means that nothing is reported, even if the model did
  // change, as with launch and quit.
  Names dirty;
};

// Rows do not depend on each other, because every one starts from a new session. An event appears
// twice or more where it has several outcomes, such as wrapping, switching off again or lacking
// its arguments.
TEST(LauncherEvents, EveryEventChangesTheModelAsNamed) {
  // Cycles are tested at their ends: window width 1920 returns to 960, supersampling 4 to 1, and
  // dead zone 47 to 0, while 37 simply gains 5. Missing arguments differ by event: open_dd falls
  // back to the first player, whereas pick_device with one argument and set_mode_p1 with none
  // change nothing. Choosing mode 2 for player 1 moves a dead zone of 15 to 40, but mode 0 for
  // player 2 leaves it at 15.
  const std::vector<Case> cases = {
      {"show_controls", {}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.view, "controls"); }, {"view"}},
      {"cfg_player_2", {}, nullptr,
       [](const LauncherModel& m) { EXPECT_EQ(m.cfg_player, 1); EXPECT_EQ(m.cfg_player_label, "2"); },
       {"cfg_player", "cfg_player_label"}},
      {"cfg_player_1", {}, [](LauncherModel& m) { m.cfg_player = 1; },
       [](const LauncherModel& m) { EXPECT_EQ(m.cfg_player, 0); EXPECT_EQ(m.cfg_player_label, "1"); },
       {"cfg_player", "cfg_player_label"}},
      {"cycle_renderer", {}, [](LauncherModel& m) { m.renderer = 2; },
       [](const LauncherModel& m) { EXPECT_EQ(m.renderer, 1); EXPECT_TRUE(m.opengl_renderer); },
       {"renderer_label", "opengl_renderer", "interpolation_target_visible"}},
      {"cycle_ss", {}, [](LauncherModel& m) { m.supersampling = 4; },
       [](const LauncherModel& m) { EXPECT_EQ(m.supersampling, 1); }, {"supersampling"}},
      {"toggle_aa", {}, nullptr, [](const LauncherModel& m) { EXPECT_FALSE(m.antialiasing); }, {"antialiasing"}},
      {"cycle_texfilter", {}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.texfilter_label, "Bilinear"); },
       {"texfilter_label"}},
      {"cycle_crt", {}, [](LauncherModel& m) { m.crt_filter = 3; },
       [](const LauncherModel& m) { EXPECT_EQ(m.crt_label, "Raw (off)"); }, {"crt_label"}},
      {"cycle_aspect", {}, [](LauncherModel& m) { m.aspect_index = 2; },
       [](const LauncherModel& m) { EXPECT_EQ(m.aspect_index, 0); EXPECT_EQ(m.winsize_label, "1280 × 960"); },
       {"aspect_label", "winsize_label"}},
      {"toggle_widescreen", {}, [](LauncherModel& m) { m.aspect_index = 2; },
       [](const LauncherModel& m) { EXPECT_TRUE(m.widescreen); EXPECT_FALSE(m.ultrawide); },
       {"widescreen", "ultrawide", "aspect_label", "winsize_label"}},
      {"toggle_ultrawide", {}, [](LauncherModel& m) { m.aspect_index = 1; },
       [](const LauncherModel& m) { EXPECT_EQ(m.aspect_index, 2); EXPECT_EQ(m.aspect_label, "21:9 (Ultrawide)"); },
       {"widescreen", "ultrawide", "aspect_label", "winsize_label"}},
      {"toggle_ultrawide", {}, [](LauncherModel& m) { m.aspect_index = 2; },
       [](const LauncherModel& m) { EXPECT_EQ(m.aspect_index, 0); },
       {"widescreen", "ultrawide", "aspect_label", "winsize_label"}},
      {"cycle_winsize", {}, [](LauncherModel& m) { m.window_width = 1920; },
       [](const LauncherModel& m) { EXPECT_EQ(m.window_width, 960); EXPECT_EQ(m.winsize_label, "960 × 720"); },
       {"winsize_label"}},
      {"cycle_winsize", {}, [](LauncherModel& m) { m.window_width = 1440; },
       [](const LauncherModel& m) { EXPECT_EQ(m.window_width, 1600); }, {"winsize_label"}},
      {"toggle_spu", {}, nullptr, [](const LauncherModel& m) { EXPECT_TRUE(m.spu_hq); }, {"spu_hq"}},
      {"toggle_skip_fmv", {}, nullptr, [](const LauncherModel& m) { EXPECT_TRUE(m.auto_skip_fmv); },
       {"auto_skip_fmv"}},
      {"toggle_turbo_loads", {}, nullptr, [](const LauncherModel& m) { EXPECT_FALSE(m.turbo_loads); },
       {"turbo_loads"}},
      {"toggle_fullscreen", {}, nullptr, [](const LauncherModel& m) { EXPECT_TRUE(m.fullscreen); }, {"fullscreen"}},
      {"toggle_frame_interpolation", {}, [](LauncherModel& m) { m.renderer = 1; },
       [](const LauncherModel& m) { EXPECT_TRUE(m.interpolation_target_visible); },
       {"frame_interpolation", "interpolation_target_visible"}},
      {"cycle_interpolation_fps", {}, [](LauncherModel& m) { m.interpolation_fps = 60; },
       [](const LauncherModel& m) { EXPECT_EQ(m.interpolation_fps, 90); }, {"interpolation_fps_label"}},
      {"cycle_interpolation_fps", {}, [](LauncherModel& m) { m.interpolation_fps = 240; },
       [](const LauncherModel& m) { EXPECT_EQ(m.interpolation_fps_label, "Display refresh"); },
       {"interpolation_fps_label"}},
      {"toggle_skip_launcher", {}, nullptr,
       [](const LauncherModel& m) { EXPECT_FALSE(m.skip_launcher); EXPECT_TRUE(m.show_skip_modal); },
       {"show_skip_modal"}},
      {"toggle_skip_launcher", {}, [](LauncherModel& m) { m.skip_launcher = true; },
       [](const LauncherModel& m) { EXPECT_FALSE(m.skip_launcher); EXPECT_FALSE(m.show_skip_modal); },
       {"skip_launcher"}},
      {"skip_modal_confirm", {}, [](LauncherModel& m) { m.show_skip_modal = true; },
       [](const LauncherModel& m) { EXPECT_TRUE(m.skip_launcher); EXPECT_FALSE(m.show_skip_modal); },
       {"skip_launcher", "show_skip_modal"}},
      {"skip_modal_cancel", {}, [](LauncherModel& m) { m.show_skip_modal = true; },
       [](const LauncherModel& m) { EXPECT_FALSE(m.skip_launcher); EXPECT_FALSE(m.show_skip_modal); },
       {"show_skip_modal"}},
      {"show_settings", {}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.view, "settings"); }, {"view"}},
      {"show_dashboard", {}, [](LauncherModel& m) { m.view = "controls"; },
       [](const LauncherModel& m) { EXPECT_EQ(m.view, "dashboard"); }, {"view"}},
      {"open_dd", {}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.dd_open, "p1"); }, {"dd_open"}},
      {"open_dd", {1}, [](LauncherModel& m) { m.dd_open = "p2"; },
       [](const LauncherModel& m) { EXPECT_EQ(m.dd_open, ""); }, {"dd_open"}},
      {"open_dd", {0}, [](LauncherModel& m) { m.dd_open = "p2"; },
       [](const LauncherModel& m) { EXPECT_EQ(m.dd_open, "p1"); }, {"dd_open"}},
      {"close_dd", {}, [](LauncherModel& m) { m.dd_open = "p1"; },
       [](const LauncherModel& m) { EXPECT_EQ(m.dd_open, ""); }, {"dd_open"}},
      {"pick_device", {1}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.p2_device_index, 0); }, {}},
      {"pick_device", {1, 2}, [](LauncherModel& m) { m.dd_open = "p2"; },
       [](const LauncherModel& m) {
         // Index 2 is the controller in the list built by session(). Picking it also closes the
         // open drop-down, which is why dd_open is reported last in this row.
         EXPECT_EQ(m.p2_device_index, 2);
         EXPECT_EQ(m.p2_status, "Pad — digital pad");
         EXPECT_EQ(m.dd_open, "");
       },
       {"p2_dev_label", "p2_status", "p2_dot", "p2_options", "p2_mode", "dd_open"}},
      {"pick_device", {0, 0}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.p1_dot, "off"); },
       {"p1_dev_label", "p1_status", "p1_dot", "p1_options", "p1_mode", "dd_open"}},
      {"cycle_language", {}, [](LauncherModel& m) { m.lang_index = 1; },
       [](const LauncherModel& m) { EXPECT_EQ(m.lang_index, 0); EXPECT_EQ(m.lang_label, "English"); },
       {"lang_label"}},
      {"set_mode_p1", {}, [](LauncherModel& m) { m.p1_mode = 1; },
       [](const LauncherModel& m) { EXPECT_EQ(m.p1_mode, 1); }, {}},
      {"set_mode_p1", {2}, [](LauncherModel& m) { m.p1_mode = 1; m.p2_mode = 1; m.deadzone_pct = 15; },
       [](const LauncherModel& m) { EXPECT_EQ(m.deadzone_pct, 40); EXPECT_EQ(m.p1_status, "Keyboard — digital pad"); },
       {"p1_dev_label", "p1_status", "p1_dot", "p1_options", "p1_mode", "deadzone_pct"}},
      {"set_mode_p2", {0}, [](LauncherModel& m) { m.deadzone_pct = 15; },
       [](const LauncherModel& m) { EXPECT_EQ(m.p2_mode, 0); EXPECT_EQ(m.deadzone_pct, 15); },
       {"p2_dev_label", "p2_status", "p2_dot", "p2_options", "p2_mode"}},
      {"cycle_deadzone", {}, [](LauncherModel& m) { m.deadzone_pct = 47; },
       [](const LauncherModel& m) { EXPECT_EQ(m.deadzone_pct, 0); }, {"deadzone_pct"}},
      {"cycle_deadzone", {}, [](LauncherModel& m) { m.deadzone_pct = 37; },
       [](const LauncherModel& m) { EXPECT_EQ(m.deadzone_pct, 42); }, {"deadzone_pct"}},
      {"toggle_mc1", {}, nullptr, [](const LauncherModel& m) { EXPECT_FALSE(m.mc1_enabled); }, {"mc1_enabled"}},
      {"toggle_mc2", {}, nullptr, [](const LauncherModel& m) { EXPECT_FALSE(m.mc2_enabled); }, {"mc2_enabled"}},
      {"browse_bios", {}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.bios_path, ""); }, {}},
      {"browse_disc", {}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.disc_path, ""); }, {}},
      {"change_iso", {}, nullptr, [](const LauncherModel& m) { EXPECT_EQ(m.disc_path, ""); }, {}},
      {"browse_mc1", {}, nullptr, nullptr, {}},
      {"browse_mc2", {}, nullptr, nullptr, {}},
      {"new_mc1", {}, nullptr, nullptr, {}},
      {"new_mc2", {}, nullptr, nullptr, {}},
      {"launch", {}, nullptr,
       [](const LauncherModel& m) { EXPECT_TRUE(m.launch_requested); EXPECT_FALSE(m.quit_requested); }, {}},
      {"quit", {}, nullptr, [](const LauncherModel& m) { EXPECT_TRUE(m.quit_requested); }, {}},
  };
  // Collects the events that ran, for the coverage check after the loop.
  Names seen;
  for (const Case& c : cases) {
    // The rows share the same assertions, so the trace is what identifies the failing one. The
    // argument count tells apart rows that fire the same event.
    SCOPED_TRACE(std::string(c.event) + " with " + std::to_string(c.args.size()) + " arguments");
    LauncherSession s = session();  // no dialogs: every dialog is "cancelled"
    // The preparation writes to the model directly and so leaves no entries in the list of
    // changes.
    if (c.before) c.before(s.model);
    // An unknown name makes this false and ends the test at once, as the checks that follow would
    // be judging an event that never ran.
    ASSERT_TRUE(launcher_fire(s, c.event, c.args));
    if (c.after) c.after(s.model);
    // The session is new, so the list holds what this one event reported and nothing older.
    EXPECT_EQ(s.dirty, c.dirty);
    seen.push_back(c.event);
  }
  // The table covers every event but the reset, which the rebinding tests own.
  for (int i = 0; i < kLauncherEventCount; ++i) {
    const std::string name = launcher_events()[i].name;
    if (name == "rebind_reset") continue;
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
  }
}

// Switching the view or the configured player has to end a running key capture, otherwise the next
// key press would still be taken as a binding.
TEST(LauncherEvents, UnknownNamesAndCapturesEndedByViews) {
  LauncherSession s = session();
  // A name has to match in full: "launch" exists, but a longer name beginning with it is refused.
  EXPECT_FALSE(launcher_fire(s, "launch_now"));
  for (const char* ev : {"show_controls", "cfg_player_1", "cfg_player_2", "show_settings", "show_dashboard"}) {
    // Started again for each event because the one before has just ended it.
    begin_key_capture(s.capture, 3, "kb-right");
    ASSERT_TRUE(launcher_fire(s, ev));
    EXPECT_FALSE(s.capture.active) << ev;
  }
  // Pins the position in the table as well as the name, so inserting or moving an earlier event
  // breaks this check.
  EXPECT_STREQ(launcher_events()[24].name, "change_iso");
  // Two names share one handler, so a change to it affects both events.
  EXPECT_EQ(launcher_events()[24].handler, launcher_events()[23].handler);
}

TEST(LauncherEvents, LanguageCycleWithoutLanguagesDoesNothing) {
  LauncherSession s = session();
  // With an empty list there is no count to wrap the index around, so the handler has to stop
  // before computing the next one.
  s.languages.clear();
  // The event is known and therefore still returns true. That it did nothing shows only in the
  // empty list of changes and the unchanged index.
  ASSERT_TRUE(launcher_fire(s, "cycle_language"));
  EXPECT_TRUE(s.dirty.empty());
  EXPECT_EQ(s.model.lang_index, 0);
}

}  // namespace
