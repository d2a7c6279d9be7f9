/*
 * Turns named interface events into changes of the launcher session. A name is looked up in one
 * table, and its handler edits the model, recomputes derived labels or player fields where the
 * change affects them, and appends the names of the changed fields to the session's dirty list.
 * Launch and quit do no work here: they set request flags that the launcher's loop checks after
 * drawing. Integer arguments pass through unchanged, and a handler that needs them checks how many
 * came.
 */
#include "launcher/launcher_events.h"

#include <algorithm>
#include <iterator>

namespace psx_launcher {

namespace {

using Args = std::vector<int>;

// Takes names written out in a handler; the overload below takes lists built at run time, such as
// those the media calls return. Both append without looking for a name that is already there.
void dirty(LauncherSession& s, std::initializer_list<const char*> names) {
  for (const char* n : names) s.dirty.emplace_back(n);
}

void dirty(LauncherSession& s, const std::vector<std::string>& names) {
  s.dirty.insert(s.dirty.end(), names.begin(), names.end());
}

void show_view(LauncherSession& s, const char* view) {
  // Ended before the view changes, because the main loop withholds key events from ImGui while a
  // capture is active.
  end_key_capture(s.capture);
  s.model.view = view;
  dirty(s, {"view"});
}

// `player` counts from 0 while the label counts from 1, so player 1 is shown as "2". A running
// capture is ended first so that it can't carry over to the other player, and the key rows are
// marked for renewal.
void set_cfg_player(LauncherSession& s, int player) {
  end_key_capture(s.capture);
  s.model.cfg_player = player;
  s.model.cfg_player_label = std::to_string(player + 1);
  s.capture.rows_dirty = true;
  dirty(s, {"cfg_player", "cfg_player_label"});
}

// The member pointer lets one function serve the plain switches. `name` must be the dirty name of
// the same field, as nothing ties the two together. Switches that also change labels have handlers
// of their own.
void flip(LauncherSession& s, bool LauncherModel::*field, const char* name) {
  s.model.*field = !(s.model.*field);
  dirty(s, {name});
}

// Choosing the aspect that is already on returns to 0: index 2 with `toggled` 2 gives 0, while
// index 1 with `toggled` 2 gives 2. Both switch names are marked because one index holds the
// choice, so turning one on turns the other off.
void set_aspect(LauncherSession& s, int toggled) {
  s.model.aspect_index = s.model.aspect_index == toggled ? 0 : toggled;
  refresh_labels(s.model);
  dirty(s, {"widescreen", "ultrawide", "aspect_label", "winsize_label"});
}

void set_mode(LauncherSession& s, int player, const Args& a) {
  if (a.empty()) return;
  (player == 0 ? s.model.p1_mode : s.model.p2_mode) = a[0];
  // Mode 2 also puts the dead zone back to 40, a single value shared by both players, so choosing
  // it for either one overwrites an earlier setting.
  const bool reset = a[0] == 2;
  if (reset) s.model.deadzone_pct = 40;
  // Runs after the new mode is stored, so the player's derived fields are worked out from it.
  refresh_player(s.model, player, s.devices);
  if (player == 0) {
    dirty(s, {"p1_dev_label", "p1_status", "p1_dot", "p1_options", "p1_mode"});
  } else {
    dirty(s, {"p2_dev_label", "p2_status", "p2_dot", "p2_options", "p2_mode"});
  }
  if (reset) dirty(s, {"deadzone_pct"});
}

void ev_show_controls(LauncherSession& s, const Args&) {
  show_view(s, "controls");
  s.capture.rows_dirty = true;
}
void ev_cfg_player_1(LauncherSession& s, const Args&) { set_cfg_player(s, 0); }
void ev_cfg_player_2(LauncherSession& s, const Args&) { set_cfg_player(s, 1); }
void ev_rebind_reset(LauncherSession& s, const Args&) { rebind_reset(s.capture, s.model.cfg_player); }
void ev_cycle_renderer(LauncherSession& s, const Args&) {
  s.model.renderer = s.model.renderer == 1 ? 0 : 1;
  refresh_labels(s.model);
  dirty(s, {"renderer_label", "opengl_renderer", "interpolation_target_visible"});
}
// Steps 1, 2, 3, 4 and back to 1, since 4 % 4 + 1 = 1; the result is never 0.
void ev_cycle_ss(LauncherSession& s, const Args&) {
  s.model.supersampling = s.model.supersampling % 4 + 1;
  dirty(s, {"supersampling"});
}
void ev_toggle_aa(LauncherSession& s, const Args&) { flip(s, &LauncherModel::antialiasing, "antialiasing"); }
void ev_cycle_texfilter(LauncherSession& s, const Args&) {
  s.model.texture_filter = s.model.texture_filter == 1 ? 0 : 1;
  refresh_labels(s.model);
  dirty(s, {"texfilter_label"});
}
void ev_cycle_crt(LauncherSession& s, const Args&) {
  s.model.crt_filter = (s.model.crt_filter + 1) % 4;
  refresh_labels(s.model);
  dirty(s, {"crt_label"});
}
void ev_cycle_aspect(LauncherSession& s, const Args&) {
  s.model.aspect_index = (s.model.aspect_index + 1) % 3;
  refresh_labels(s.model);
  dirty(s, {"aspect_label", "winsize_label"});
}
void ev_toggle_widescreen(LauncherSession& s, const Args&) { set_aspect(s, 1); }
void ev_toggle_ultrawide(LauncherSession& s, const Args&) { set_aspect(s, 2); }
void ev_cycle_winsize(LauncherSession& s, const Args&) {
  // A width that isn't in the table is first matched to its nearest entry and then moved one
  // further; the last entry wraps to the first.
  const int next = (nearest_win_width_index(s.model.window_width) + 1) % static_cast<int>(std::size(kWinWidths));
  s.model.window_width = kWinWidths[next];
  refresh_labels(s.model);
  dirty(s, {"winsize_label"});
}
void ev_toggle_spu(LauncherSession& s, const Args&) { flip(s, &LauncherModel::spu_hq, "spu_hq"); }
void ev_toggle_skip_fmv(LauncherSession& s, const Args&) { flip(s, &LauncherModel::auto_skip_fmv, "auto_skip_fmv"); }
void ev_toggle_turbo_loads(LauncherSession& s, const Args&) { flip(s, &LauncherModel::turbo_loads, "turbo_loads"); }
void ev_toggle_fullscreen(LauncherSession& s, const Args&) { flip(s, &LauncherModel::fullscreen, "fullscreen"); }
// Does not use `flip`, because the labels must be refreshed and the visibility of the target rate
// is marked along with the switch.
void ev_toggle_frame_interpolation(LauncherSession& s, const Args&) {
  s.model.frame_interpolation = !s.model.frame_interpolation;
  refresh_labels(s.model);
  dirty(s, {"frame_interpolation", "interpolation_target_visible"});
}
void ev_cycle_interpolation_fps(LauncherSession& s, const Args&) {
  const int* at = std::find(std::begin(kInterpFps), std::end(kInterpFps), s.model.interpolation_fps);
  // A rate outside the list has no successor, so it goes to 90; a listed rate moves to the next
  // one, and the last to the first.
  if (at == std::end(kInterpFps)) {
    s.model.interpolation_fps = 90;
  } else {
    ++at;
    s.model.interpolation_fps = at == std::end(kInterpFps) ? kInterpFps[0] : *at;
  }
  refresh_labels(s.model);
  dirty(s, {"interpolation_fps_label"});
}
// Turning the option off takes effect at once. Turning it on only opens the question; the flag
// itself is set by the confirm handler, and cancelling leaves it off.
void ev_toggle_skip_launcher(LauncherSession& s, const Args&) {
  if (s.model.skip_launcher) {
    s.model.skip_launcher = false;
    dirty(s, {"skip_launcher"});
  } else {
    s.model.show_skip_modal = true;
    dirty(s, {"show_skip_modal"});
  }
}
void ev_skip_modal_confirm(LauncherSession& s, const Args&) {
  s.model.skip_launcher = true;
  s.model.show_skip_modal = false;
  dirty(s, {"skip_launcher", "show_skip_modal"});
}
void ev_skip_modal_cancel(LauncherSession& s, const Args&) {
  s.model.show_skip_modal = false;
  dirty(s, {"show_skip_modal"});
}
// The media call edits the model and returns the names to mark, so this handler needs no list of
// its own.
void ev_browse_bios(LauncherSession& s, const Args&) { dirty(s, media_browse_bios(s.model, s.dialogs)); }
void ev_browse_disc(LauncherSession& s, const Args&) { dirty(s, media_browse_disc(s.model, s.dialogs, s.disc)); }
void ev_show_settings(LauncherSession& s, const Args&) { show_view(s, "settings"); }
void ev_show_dashboard(LauncherSession& s, const Args&) { show_view(s, "dashboard"); }
// One string holds the open list, so opening one closes the other. With "p1" open, argument 0
// clears it and argument 1 changes it to "p2"; a missing argument counts as 0.
void ev_open_dd(LauncherSession& s, const Args& a) {
  const char* target = (!a.empty() && a[0] != 0) ? "p2" : "p1";
  s.model.dd_open = s.model.dd_open == target ? std::string() : std::string(target);
  dirty(s, {"dd_open"});
}
void ev_close_dd(LauncherSession& s, const Args&) {
  s.model.dd_open.clear();
  dirty(s, {"dd_open"});
}
// Expects the player and then the device index; with fewer arguments nothing changes. Any player
// value other than 0 means the second player. The pick also closes the open list.
void ev_pick_device(LauncherSession& s, const Args& a) {
  if (a.size() < 2) return;
  const int player = a[0] != 0 ? 1 : 0;
  (player == 0 ? s.model.p1_device_index : s.model.p2_device_index) = a[1];
  refresh_player(s.model, player, s.devices);
  s.model.dd_open.clear();
  if (player == 0) {
    dirty(s, {"p1_dev_label", "p1_status", "p1_dot", "p1_options", "p1_mode", "dd_open"});
  } else {
    dirty(s, {"p2_dev_label", "p2_status", "p2_dot", "p2_options", "p2_mode", "dd_open"});
  }
}
void ev_cycle_language(LauncherSession& s, const Args&) {
  const int n = static_cast<int>(s.languages.size());
  if (n == 0) return;
  int next = (s.model.lang_index + 1) % n;
  // The remainder keeps the sign of a negative index: with three languages, -5 gives -4 % 3 = -1,
  // which is set to 0 before it is used as a subscript.
  if (next < 0 || next >= n) next = 0;
  s.model.lang_index = next;
  s.model.lang_label = s.languages[static_cast<size_t>(next)].label;
  dirty(s, {"lang_label"});
}
void ev_set_mode_p1(LauncherSession& s, const Args& a) { set_mode(s, 0, a); }
void ev_set_mode_p2(LauncherSession& s, const Args& a) { set_mode(s, 1, a); }
void ev_cycle_deadzone(LauncherSession& s, const Args&) {
  s.model.deadzone_pct += 5;
  // Steps of 5 up to 50, then 0: the 40 set by mode 2 goes to 45, 50 and 0.
  if (s.model.deadzone_pct > 50) s.model.deadzone_pct = 0;
  dirty(s, {"deadzone_pct"});
}
void ev_toggle_mc1(LauncherSession& s, const Args&) { flip(s, &LauncherModel::mc1_enabled, "mc1_enabled"); }
void ev_toggle_mc2(LauncherSession& s, const Args&) { flip(s, &LauncherModel::mc2_enabled, "mc2_enabled"); }
void ev_browse_mc1(LauncherSession& s, const Args&) { dirty(s, media_browse_card(s.model, s.dialogs, 0)); }
void ev_browse_mc2(LauncherSession& s, const Args&) { dirty(s, media_browse_card(s.model, s.dialogs, 1)); }
void ev_new_mc1(LauncherSession& s, const Args&) { dirty(s, media_new_card(s.model, s.dialogs, 0)); }
void ev_new_mc2(LauncherSession& s, const Args&) { dirty(s, media_new_card(s.model, s.dialogs, 1)); }
void ev_launch(LauncherSession& s, const Args&) { s.model.launch_requested = true; }
void ev_quit(LauncherSession& s, const Args&) { s.model.quit_requested = true; }

// Pairs the names the interface fires with their handlers. Two names may share one handler, as
// "browse_disc" and "change_iso" do. An added or removed row must be matched in
// kLauncherEventCount.
const LauncherEvent kEvents[] = {
    {"show_controls", ev_show_controls},
    {"cfg_player_1", ev_cfg_player_1},
    {"cfg_player_2", ev_cfg_player_2},
    {"rebind_reset", ev_rebind_reset},
    {"cycle_renderer", ev_cycle_renderer},
    {"cycle_ss", ev_cycle_ss},
    {"toggle_aa", ev_toggle_aa},
    {"cycle_texfilter", ev_cycle_texfilter},
    {"cycle_crt", ev_cycle_crt},
    {"cycle_aspect", ev_cycle_aspect},
    {"toggle_widescreen", ev_toggle_widescreen},
    {"toggle_ultrawide", ev_toggle_ultrawide},
    {"cycle_winsize", ev_cycle_winsize},
    {"toggle_spu", ev_toggle_spu},
    {"toggle_skip_fmv", ev_toggle_skip_fmv},
    {"toggle_turbo_loads", ev_toggle_turbo_loads},
    {"toggle_fullscreen", ev_toggle_fullscreen},
    {"toggle_frame_interpolation", ev_toggle_frame_interpolation},
    {"cycle_interpolation_fps", ev_cycle_interpolation_fps},
    {"toggle_skip_launcher", ev_toggle_skip_launcher},
    {"skip_modal_confirm", ev_skip_modal_confirm},
    {"skip_modal_cancel", ev_skip_modal_cancel},
    {"browse_bios", ev_browse_bios},
    {"browse_disc", ev_browse_disc},
    {"change_iso", ev_browse_disc},
    {"show_settings", ev_show_settings},
    {"show_dashboard", ev_show_dashboard},
    {"open_dd", ev_open_dd},
    {"close_dd", ev_close_dd},
    {"pick_device", ev_pick_device},
    {"cycle_language", ev_cycle_language},
    {"set_mode_p1", ev_set_mode_p1},
    {"set_mode_p2", ev_set_mode_p2},
    {"cycle_deadzone", ev_cycle_deadzone},
    {"toggle_mc1", ev_toggle_mc1},
    {"toggle_mc2", ev_toggle_mc2},
    {"browse_mc1", ev_browse_mc1},
    {"browse_mc2", ev_browse_mc2},
    {"new_mc1", ev_new_mc1},
    {"new_mc2", ev_new_mc2},
    {"launch", ev_launch},
    {"quit", ev_quit},
};
// `launcher_events` returns a bare pointer without a length, so a reader of the table depends on
// this constant being its true size.
static_assert(std::size(kEvents) == kLauncherEventCount);

}  // namespace

const LauncherEvent* launcher_events() { return kEvents; }

// Compares names exactly, in table order, and runs the first match. An unknown name returns false
// and leaves the session as it was. True means that a handler ran, not that something changed:
// "set_mode_p1" without arguments still returns true.
bool launcher_fire(LauncherSession& s, const std::string& name, const std::vector<int>& args) {
  for (const LauncherEvent& e : kEvents) {
    if (name == e.name) {
      e.handler(s, args);
      return true;
    }
  }
  return false;
}

}  // namespace psx_launcher
