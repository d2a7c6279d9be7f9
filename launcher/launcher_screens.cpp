// Everything here is drawn anew every frame from the session's model; a
// click fires the launcher event of the same name. Text that comes from
// outside (device names, paths, labels) goes through TextUnformatted and
// widget IDs come from indices, so "%" or "##" in a name is only text.
#include "launcher/launcher_screens.h"

#include <imgui.h>

#include <cstdio>
#include <string>

#include "app/psx_keybinds.h"

namespace psx_launcher {

namespace {

// State shared by all the drawing code: the control rectangles in drawing order and the callback
// run after a frame. It has no lock, so keep its users on one thread.
struct ScreensState {
  std::vector<ControlRect> rects;
  std::function<void()> hook;
};
ScreensState s_screens;

const ImVec4 kOk(0.35f, 0.80f, 0.45f, 1.0f);
const ImVec4 kWarn(0.95f, 0.75f, 0.25f, 1.0f);
const ImVec4 kBad(0.95f, 0.35f, 0.35f, 1.0f);
const ImVec4 kMuted(0.60f, 0.62f, 0.66f, 1.0f);
constexpr float kCardCell = 14.0f;

// Must directly follow the widget it names, since ImGui reports the rectangle of the last
// submitted item. The entry is added whether or not the widget was clicked, so callers can rename
// rects.back() afterwards.
void record(const std::string& id) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 size = ImGui::GetItemRectSize();
  s_screens.rects.push_back({id, min.x, min.y, size.x, size.y});
}

// A button whose caption is plain text; true when clicked.
bool button(const std::string& id, const std::string& caption, float width = 0.0f) {
  // The widget's identity comes from id alone and its label is the constant "##b", so a caption
  // can change between frames without ImGui seeing a different button.
  ImGui::PushID(id.c_str());
  const ImVec2 text = ImGui::CalcTextSize(caption.c_str(), nullptr, false);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size(width > 0.0f ? width : text.x + 2 * style.FramePadding.x, text.y + 2 * style.FramePadding.y);
  // Taken before the button is submitted, because that moves the cursor on. The caption is centred
  // from this corner: 50 pixels of text in a 120 pixel button start 35 pixels in.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::Button("##b", size);
  record(id);
  ImGui::GetWindowDrawList()->AddText(
      ImVec2(at.x + (size.x - text.x) * 0.5f, at.y + style.FramePadding.y), ImGui::GetColorU32(ImGuiCol_Text),
      caption.c_str(), caption.c_str() + caption.size());
  ImGui::PopID();
  return clicked;
}

// The event name doubles as widget ID and recorded id, so two controls with the same event need
// different PushID scopes. The event runs at once, in the middle of drawing, so code after this
// call may see a changed model.
void fire_on(LauncherSession& s, const char* event, const std::string& caption, const std::vector<int>& args = {},
             float width = 0.0f) {
  if (button(event, caption, width)) launcher_fire(s, event, args);
}

void text(const std::string& t) { ImGui::TextUnformatted(t.c_str(), t.c_str() + t.size()); }

void text_coloured(const ImVec4& colour, const std::string& t) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  text(t);
  ImGui::PopStyleColor();
}

void heading(const ScreenFonts& f, const std::string& t) {
  if (f.title != nullptr) ImGui::PushFont(f.title);
  text(t);
  if (f.title != nullptr) ImGui::PopFont();
}

const char* on_off(bool on) { return on ? "On" : "Off"; }

// One settings row: a caption, then the control at a fixed column.
void setting(LauncherSession& s, const char* caption, const char* event, const std::string& value) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(caption);
  ImGui::SameLine(280.0f);
  fire_on(s, event, value, {}, 240.0f);
}

// A click on a tab is handled before screens_draw reads the view, so the chosen screen appears in
// the same frame.
void nav(LauncherSession& s) {
  const auto tab = [&](const char* event, const char* caption, const char* name) {
    // Kept in a local because the click may change the view between push and pop; testing it again
    // could leave the style stack unbalanced.
    const bool current = s.model.view == name;  // a click changes the view
    if (current) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    fire_on(s, event, caption, {}, 140.0f);
    if (current) ImGui::PopStyleColor();
  };
  tab("show_dashboard", "Dashboard", "dashboard");
  ImGui::SameLine();
  tab("show_settings", "Settings", "settings");
  ImGui::SameLine();
  tab("show_controls", "Controls", "controls");
  ImGui::Separator();
}

// ---- Dashboard

void check_mark(const char* caption, bool on) {
  text_coloured(on ? kOk : kMuted, std::string(on ? "[x] " : "[ ] ") + caption);
}

void disc_panel(LauncherSession& s, const ScreenFonts& f) {
  const LauncherModel& m = s.model;
  heading(f, "Disc");
  text("File: " + m.disc_file);
  text("Serial: " + m.disc_serial + "    Region: " + m.disc_region);
  check_mark("ISO9660 header", m.v_header);
  ImGui::SameLine();
  check_mark("Checksum", m.v_crc);
  ImGui::SameLine();
  check_mark("Verified", m.v_verified);
  // A state other than ok, warn or bad is shown muted, so an empty one still draws.
  const ImVec4 colour = m.verdict_state == "ok"     ? kOk
                        : m.verdict_state == "warn" ? kWarn
                        : m.verdict_state == "bad"  ? kBad
                                                    : kMuted;
  text_coloured(colour, m.verdict_title);
  // Position 0 wraps at the right edge of the panel; without it a long detail would run on in one
  // line.
  ImGui::PushTextWrapPos(0.0f);
  text(m.verdict_detail);
  ImGui::PopTextWrapPos();
  fire_on(s, "browse_disc", "Choose disc...");
  ImGui::Spacing();
  heading(f, "BIOS");
  text(m.bios_path.empty() ? std::string("(none chosen)") : m.bios_path);
  fire_on(s, "browse_bios", "Choose BIOS...");
}

// The grid markup names each used block with class "blk b".
void card_cells(const std::string& grid) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // pos walks the markup one span per cell, so the i-th span decides the i-th cell. When the spans
  // run out, the remaining cells are drawn as empty outlines.
  size_t pos = 0;
  for (int i = 0; i < 15; ++i) {
    const size_t next = grid.find("<span", pos);
    const bool used = next != std::string::npos && grid.compare(next, 26, "<span class=\"blk b\"></span>", 26) == 0;
    if (next != std::string::npos) pos = next + 5;
    const ImVec2 a(at.x + i * (kCardCell + 3.0f), at.y);
    const ImVec2 b(a.x + kCardCell, a.y + kCardCell);
    if (used) draw->AddRectFilled(a, b, ImGui::GetColorU32(kOk));
    draw->AddRect(a, b, ImGui::GetColorU32(kMuted));
  }
  // Draw list shapes take no layout space, so this reserves 255 by 16 pixels; otherwise the next
  // line would cover the cells.
  ImGui::Dummy(ImVec2(15 * (kCardCell + 3.0f), kCardCell + 2.0f));
}

void card_panel(LauncherSession& s, int slot) {
  const LauncherModel& m = s.model;
  const bool one = slot == 0;
  ImGui::PushID(slot);
  ImGui::AlignTextToFramePadding();
  text(one ? "Slot 1" : "Slot 2");
  ImGui::SameLine();
  const bool enabled = one ? m.mc1_enabled : m.mc2_enabled;
  fire_on(s, one ? "toggle_mc1" : "toggle_mc2", enabled ? "Inserted" : "Empty slot", {}, 120.0f);
  text(one ? m.mc1_name : m.mc2_name);
  text((one ? m.mc1_size : m.mc2_size) + "    " + (one ? m.mc1_used : m.mc2_used));
  card_cells(one ? m.mc1_grid : m.mc2_grid);
  text_coloured(kMuted, one ? m.mc1_foot : m.mc2_foot);
  fire_on(s, one ? "browse_mc1" : "browse_mc2", "Browse...");
  ImGui::SameLine();
  fire_on(s, one ? "new_mc1" : "new_mc2", "New...");
  ImGui::PopID();
}

// Player 0 uses the p1 fields, any other value the p2 ones. The pushed ID keeps apart widgets of
// the two players that share an event name, such as open_dd and cycle_deadzone.
void player_panel(LauncherSession& s, int player) {
  LauncherModel& m = s.model;
  const bool one = player == 0;
  ImGui::PushID(100 + player);
  text(one ? "Player 1" : "Player 2");
  const std::string& label = one ? m.p1_dev_label : m.p2_dev_label;
  if (m.device_locked) {
    text(label);
  } else {
    fire_on(s, "open_dd", label + "  v", {player}, 260.0f);
    // Both players fire open_dd, so the rectangle that button() has just recorded is renamed to
    // tell them apart.
    s_screens.rects.back().id = one ? "open_dd-p1" : "open_dd-p2";
    // dd_open names one list, so at most one player's list is open. It is read after the button
    // above has fired its event.
    if (m.dd_open == (one ? "p1" : "p2")) {
      for (size_t i = 0; i < s.devices.size(); ++i) {
        const std::string id = std::string("dd-") + (one ? "p1-" : "p2-") + std::to_string(i);
        if (button(id, s.devices[i].name, 260.0f)) {
          launcher_fire(s, "pick_device", {player, static_cast<int>(i)});
          break;  // the list is closed now
        }
      }
    }
  }
  const bool dot_off = (one ? m.p1_dot : m.p2_dot) == "off";
  text_coloured(dot_off ? kMuted : kOk, one ? m.p1_status : m.p2_status);
  // A copy, so the highlight and the dead zone row keep to one mode for the whole frame even if a
  // mode button is clicked.
  const int mode = one ? m.p1_mode : m.p2_mode;
  const char* event = one ? "set_mode_p1" : "set_mode_p2";
  if (m.mode_selectable) {
    const struct {
      int mode;
      const char* caption;
    } modes[] = {{0, "Hybrid"}, {1, "DualShock"}, {2, "Digital"}};
    bool first = true;
    for (const auto& md : modes) {
      // With Hybrid left out, first lets DualShock start the line; a SameLine before it would put
      // it beside the status text.
      if (md.mode == 0 && !m.allow_hybrid) continue;
      if (!first) ImGui::SameLine();
      first = false;
      const bool current = mode == md.mode;
      if (current) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
      const std::string id = std::string(event) + "-" + std::to_string(md.mode);
      if (button(id, md.caption, 110.0f)) launcher_fire(s, event, {md.mode});
      if (current) ImGui::PopStyleColor();
    }
  }
  // Digital mode uses no analogue stick, so it gets no dead zone. Both players show the same
  // deadzone_pct.
  if (mode != 2) {
    fire_on(s, "cycle_deadzone", "Dead zone " + std::to_string(m.deadzone_pct) + " %", {}, 180.0f);
    s_screens.rects.back().id = one ? "cycle_deadzone-p1" : "cycle_deadzone-p2";
  }
  ImGui::PopID();
}

void dashboard(LauncherSession& s, const ScreenFonts& f) {
  const float half = ImGui::GetContentRegionAvail().x * 0.5f;
  // The left panel takes half the width less a gap of 8 pixels, the right one what remains. A
  // height of -60 ends both 60 pixels above the bottom, which leaves room for the Launch row.
  ImGui::BeginChild("##left", ImVec2(half - 8.0f, -60.0f));
  disc_panel(s, f);
  ImGui::Spacing();
  heading(f, "Memory cards");
  card_panel(s, 0);
  ImGui::Spacing();
  card_panel(s, 1);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##right", ImVec2(0.0f, -60.0f));
  heading(f, "Controllers");
  player_panel(s, 0);
  ImGui::Spacing();
  player_panel(s, 1);
  if (s.model.lang_menu) {
    ImGui::Spacing();
    heading(f, "Language");
    fire_on(s, "cycle_language", s.model.lang_label, {}, 200.0f);
  }
  ImGui::EndChild();
  ImGui::Separator();
  fire_on(s, "launch", "Launch", {}, 200.0f);
  ImGui::SameLine();
  fire_on(s, "quit", "Quit", {}, 120.0f);
  if (!s.model.dialog_note.empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_coloured(kWarn, s.model.dialog_note);
  }
}

// ---- Settings

void skip_modal(LauncherSession& s) {
  // While the flag stays set, a closed popup opens again on the next frame, so the buttons below
  // fire an event besides closing it. The title is also the popup's ID and must be the same text
  // in all three calls.
  if (s.model.show_skip_modal && !ImGui::IsPopupOpen("Skip this screen?")) ImGui::OpenPopup("Skip this screen?");
  const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
  ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (ImGui::BeginPopupModal("Skip this screen?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    text("The game will start at once from now on.");
    text("Start the program with --launcher to see this screen again.");
    ImGui::Spacing();
    if (button("skip_modal_confirm", "Skip it", 140.0f)) {
      launcher_fire(s, "skip_modal_confirm");
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (button("skip_modal_cancel", "Keep it", 140.0f)) {
      launcher_fire(s, "skip_modal_cancel");
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

// m refers to the live model, so a click on one row can already change the rows drawn after it in
// the same frame.
void settings(LauncherSession& s, const ScreenFonts& f) {
  const LauncherModel& m = s.model;
  ImGui::BeginChild("##settings", ImVec2(0.0f, -60.0f));
  heading(f, "Video");
  setting(s, "Renderer", "cycle_renderer", m.renderer_label);
  setting(s, "Supersampling", "cycle_ss", std::to_string(m.supersampling) + "x");
  setting(s, "Anti-aliasing", "toggle_aa", on_off(m.antialiasing));
  setting(s, "Texture filtering", "cycle_texfilter", m.texfilter_label);
  setting(s, "Screen filter", "cycle_crt", m.crt_label);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Aspect ratio");
  ImGui::SameLine(280.0f);
  text(m.aspect_label);
  if (m.ws_eligible) setting(s, "Widescreen (16:9)", "toggle_widescreen", on_off(m.widescreen));
  if (m.uw_eligible) setting(s, "Ultrawide (21:9)", "toggle_ultrawide", on_off(m.ultrawide));
  setting(s, "Window size", "cycle_winsize", m.winsize_label);
  setting(s, "Fullscreen", "toggle_fullscreen", on_off(m.fullscreen));
  setting(s, "Frame interpolation", "toggle_frame_interpolation", on_off(m.frame_interpolation));
  if (m.interpolation_target_visible) {
    setting(s, "Interpolation target", "cycle_interpolation_fps", m.interpolation_fps_label);
  }
  ImGui::Spacing();
  heading(f, "Sound");
  setting(s, "High-quality sound mix", "toggle_spu", on_off(m.spu_hq));
  ImGui::Spacing();
  heading(f, "Loading");
  setting(s, "Skip movies automatically", "toggle_skip_fmv", on_off(m.auto_skip_fmv));
  setting(s, "Turbo loads", "toggle_turbo_loads", on_off(m.turbo_loads));
  setting(s, "Skip this screen", "toggle_skip_launcher", on_off(m.skip_launcher));
  ImGui::EndChild();
  ImGui::Separator();
  fire_on(s, "launch", "Launch", {}, 200.0f);
  ImGui::SameLine();
  fire_on(s, "quit", "Quit", {}, 120.0f);
  // Called after EndChild, so the popup is opened and begun in the main window's ID scope, not the
  // panel's.
  skip_modal(s);
}

// ---- Controls

void controls(LauncherSession& s, const ScreenFonts& f) {
  // Copied before the player buttons, so all chips of this frame show one player even if a click
  // switches it.
  const int player = s.model.cfg_player;
  heading(f, "Keyboard keys of player " + s.model.cfg_player_label);
  fire_on(s, "cfg_player_1", "Player 1", {}, 120.0f);
  ImGui::SameLine();
  fire_on(s, "cfg_player_2", "Player 2", {}, 120.0f);
  ImGui::SameLine();
  fire_on(s, "rebind_reset", "Reset to defaults", {}, 200.0f);
  if (s.capture.save_failed) {
    text_coloured(kBad, "Key bindings not saved: " + psx_keybinds_path() + " could not be written.");
  }
  ImGui::Spacing();
  const int count = psx_keybinds_button_count();
  for (int row = 0; row < count; ++row) {
    // Even rows start a line and odd rows join it at 480, so row 3 is the right half of the second
    // line. The left chip spans 170 to 390, clear of the second caption.
    const bool second = row % 2 == 1;
    if (second) ImGui::SameLine(480.0f);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(psx_keybinds_button_label(row));
    ImGui::SameLine(second ? 640.0f : 170.0f);
    const std::string id = rebind_chip_id(row);
    // Read before the button, because a click starts a capture and the pop must match the push.
    // The new chip's colour and prompt therefore appear in the next frame.
    const bool scanning = s.capture.active && s.capture.row == row;
    if (scanning) ImGui::PushStyleColor(ImGuiCol_Button, kWarn);
    if (button(id, rebind_chip_text(s.capture, player, row), 220.0f)) begin_key_capture(s.capture, row, id);
    if (scanning) ImGui::PopStyleColor();
  }
  s.capture.rows_dirty = false;  // every frame shows the current keys
  ImGui::Separator();
  fire_on(s, "launch", "Launch", {}, 200.0f);
  ImGui::SameLine();
  fire_on(s, "quit", "Quit", {}, 120.0f);
  if (!s.model.dialog_note.empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_coloured(kWarn, s.model.dialog_note);
  }
}

}  // namespace

// Call it between ImGui's NewFrame and Render. The recorded rectangles are emptied first, so they
// describe this frame alone.
void screens_draw(LauncherSession& s, const ScreenFonts& fonts) {
  s_screens.rects.clear();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##launcher", nullptr, flags);
  heading(fonts, s.model.game_name);
  nav(s);
  if (s.model.view == "settings") {
    settings(s, fonts);
  } else if (s.model.view == "controls") {
    controls(s, fonts);
  } else {
    // A view name other than settings or controls ends up here, so the dashboard is the fallback.
    dashboard(s, fonts);
  }
  ImGui::End();
}

// Returns the live list, not a copy: the next screens_draw empties and refills it.
const std::vector<ControlRect>& screens_control_rects() { return s_screens.rects; }

void screens_set_frame_hook(std::function<void()> hook) { s_screens.hook = std::move(hook); }

void screens_frame_done() {
  if (s_screens.hook) s_screens.hook();
}

}  // namespace psx_launcher
