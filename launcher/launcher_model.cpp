/*
 * Copies the user's settings into the LauncherModel, derives the texts the screens show, and
 * stores the choices back for launch. seed_model sets raw values first and then runs the refresh
 * functions that depend on them; after a later change to a raw value, the matching refresh has to
 * be called again. Devices are referred to by index, so seeding, refresh_player and write_back
 * must share one list in one order. write_back also reads the settings it is given, to keep an
 * untouched dead zone exact and default card paths unpinned. A constant table links variable names
 * to model fields.
 */
#include "launcher/launcher_model.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "launcher/launcher_media.h"

namespace psx_launcher {

namespace {

// The stick value that counts as 100 percent in both dead-zone conversions, the top of a signed
// 16-bit range.
constexpr int kStickFull = 32767;
constexpr int kWidthCount = static_cast<int>(std::size(kWinWidths));
constexpr int kAspectCount = static_cast<int>(std::size(kAspects));

// The list includes 0, which refresh_labels shows as "Display refresh".
bool is_interp_fps(int fps) { return std::find(std::begin(kInterpFps), std::end(kInterpFps), fps) != std::end(kInterpFps); }

std::string generic(const std::filesystem::path& p) { return p.generic_string(); }

// Any mode other than 1 or 2 reads as hybrid.
const char* mode_word(int mode) {
  if (mode == 1) return "DualShock (analog)";
  if (mode == 2) return "digital pad";
  return "hybrid (auto analog/d-pad)";
}

// Returns an index into kAspects, stepping down to what the game offers: a saved 21:9 becomes 16:9
// without ultrawide, and 4:3 without widescreen as well. Pairs are compared exactly, so any other
// pair gives 4:3.
int seed_aspect(const VantrelV4::UserSettings& s, const GameInfo& game) {
  if (!s.aspect_ratio_set) return 0;
  if (s.aspect_num == 16 && s.aspect_den == 9) return game.widescreen_offered ? 1 : 0;
  if (s.aspect_num == 21 && s.aspect_den == 9) {
    if (game.ultrawide_offered) return 2;
    return game.widescreen_offered ? 1 : 0;
  }
  return 0;
}

// Adding half the divisor rounds to the nearest percent: 12000 gives (1200000 + 16383) / 32767 =
// 37.
int pct_from_deadzone(int deadzone) { return (deadzone * 100 + kStickFull / 2) / kStickFull; }

// Makes a writable entry. The field's type picks the variant alternative, so only string, int and
// bool members fit.
template <typename T>
constexpr ModelVariable var(const char* name, T LauncherModel::*field) {
  return ModelVariable{name, field, false};
}

// The order here is the binding order. game_name is the only read-only entry, which is why it is
// written out without var().
const ModelVariable kVariables[] = {
    {"game_name", &LauncherModel::game_name, true},
    var("supersampling", &LauncherModel::supersampling),
    var("antialiasing", &LauncherModel::antialiasing),
    var("auto_skip_fmv", &LauncherModel::auto_skip_fmv),
    var("turbo_loads", &LauncherModel::turbo_loads),
    var("fullscreen", &LauncherModel::fullscreen),
    var("frame_interpolation", &LauncherModel::frame_interpolation),
    var("interpolation_fps_label", &LauncherModel::interpolation_fps_label),
    var("opengl_renderer", &LauncherModel::opengl_renderer),
    var("interpolation_target_visible", &LauncherModel::interpolation_target_visible),
    var("skip_launcher", &LauncherModel::skip_launcher),
    var("show_skip_modal", &LauncherModel::show_skip_modal),
    var("spu_hq", &LauncherModel::spu_hq),
    var("renderer_label", &LauncherModel::renderer_label),
    var("crt_label", &LauncherModel::crt_label),
    var("aspect_label", &LauncherModel::aspect_label),
    var("widescreen", &LauncherModel::widescreen),
    var("ws_eligible", &LauncherModel::ws_eligible),
    var("ultrawide", &LauncherModel::ultrawide),
    var("uw_eligible", &LauncherModel::uw_eligible),
    var("winsize_label", &LauncherModel::winsize_label),
    var("texfilter_label", &LauncherModel::texfilter_label),
    var("bios_path", &LauncherModel::bios_path),
    var("disc_path", &LauncherModel::disc_path),
    var("disc_file", &LauncherModel::disc_file),
    var("disc_region", &LauncherModel::disc_region),
    var("disc_serial", &LauncherModel::disc_serial),
    var("v_header", &LauncherModel::v_header),
    var("v_crc", &LauncherModel::v_crc),
    var("v_verified", &LauncherModel::v_verified),
    var("verdict_title", &LauncherModel::verdict_title),
    var("verdict_detail", &LauncherModel::verdict_detail),
    var("verdict_state", &LauncherModel::verdict_state),
    var("view", &LauncherModel::view),
    var("cfg_player", &LauncherModel::cfg_player),
    var("cfg_player_label", &LauncherModel::cfg_player_label),
    var("p1_mode", &LauncherModel::p1_mode),
    var("p2_mode", &LauncherModel::p2_mode),
    var("allow_hybrid", &LauncherModel::allow_hybrid),
    var("mode_selectable", &LauncherModel::mode_selectable),
    var("device_locked", &LauncherModel::device_locked),
    var("deadzone_pct", &LauncherModel::deadzone_pct),
    var("p1_dev_label", &LauncherModel::p1_dev_label),
    var("p2_dev_label", &LauncherModel::p2_dev_label),
    var("p1_status", &LauncherModel::p1_status),
    var("p2_status", &LauncherModel::p2_status),
    var("p1_dot", &LauncherModel::p1_dot),
    var("p2_dot", &LauncherModel::p2_dot),
    var("p1_options", &LauncherModel::p1_options),
    var("p2_options", &LauncherModel::p2_options),
    var("dd_open", &LauncherModel::dd_open),
    var("lang_menu", &LauncherModel::lang_menu),
    var("lang_label", &LauncherModel::lang_label),
    var("mc1_enabled", &LauncherModel::mc1_enabled),
    var("mc2_enabled", &LauncherModel::mc2_enabled),
    var("mc1_name", &LauncherModel::mc1_name),
    var("mc2_name", &LauncherModel::mc2_name),
    var("mc1_size", &LauncherModel::mc1_size),
    var("mc2_size", &LauncherModel::mc2_size),
    var("mc1_used", &LauncherModel::mc1_used),
    var("mc2_used", &LauncherModel::mc2_used),
    var("mc1_foot", &LauncherModel::mc1_foot),
    var("mc2_foot", &LauncherModel::mc2_foot),
    var("mc1_grid", &LauncherModel::mc1_grid),
    var("mc2_grid", &LauncherModel::mc2_grid),
};
// Adding or removing an entry means changing kModelVariableCount too, or the build stops here.
static_assert(std::size(kVariables) == kModelVariableCount);

}  // namespace

const ModelVariable* launcher_model_variables() { return kVariables; }

// The match is exact and case-sensitive. The result points into a constant table, so it stays
// valid for the whole run.
const ModelVariable* launcher_model_variable(const std::string& name) {
  for (const ModelVariable& v : kVariables) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

// The first two positions are fixed: find_or_add_device_index returns 0 and 1 for them without
// looking, and seed_model takes index 2 as the first controller.
std::vector<DeviceOption> launcher_device_list() {
  std::vector<DeviceOption> list = {{kDeviceNone, "", "None"}, {kDeviceKeyboard, "", "Keyboard"}};
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    // Joysticks that SDL has no controller mapping for are skipped, so an index in this list is
    // not an SDL joystick index.
    if (!SDL_IsGameController(i)) continue;
    // An SDL GUID is 32 hex digits and a terminator, so 40 bytes hold it whole.
    char guid[40] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid, sizeof guid);
    const char* name = SDL_GameControllerNameForIndex(i);
    list.push_back({kDeviceController, guid, (name != nullptr && *name != '\0') ? name : "Controller"});
  }
  return list;
}

// Reads the text device_text writes: "none", "keyboard" or a controller GUID. Controllers of the
// same model can share a GUID, in which case the first one listed is chosen.
int find_or_add_device_index(std::vector<DeviceOption>& devices, const std::string& saved) {
  if (saved.empty() || saved == "none") return 0;
  if (saved == "keyboard") return 1;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].kind == kDeviceController && devices[i].guid == saved) return static_cast<int>(i);
  }
  // Keeping an absent controller as an entry lets write_back store its GUID again, so unplugging
  // it does not lose the choice.
  devices.push_back({kDeviceController, saved, "Saved controller (offline)"});
  return static_cast<int>(devices.size()) - 1;
}

int nearest_win_width_index(int width) {
  int best = 0;
  for (int i = 1; i < kWidthCount; ++i) {
    const long d = std::labs(static_cast<long>(width) - kWinWidths[i]);
    const long b = std::labs(static_cast<long>(width) - kWinWidths[best]);
    // The strict comparison gives a tie to the smaller width: 1120 is 160 away from both 960 and
    // 1280 and yields 960.
    if (d < b) best = i;
  }
  return best;
}

// Writes derived fields only, and has to run after any change to the renderer, filters, aspect,
// width or interpolation settings.
void refresh_labels(LauncherModel& m) {
  m.renderer_label = m.renderer == 1 ? "OpenGL" : "Software";
  static const char* const kCrt[] = {"Raw (off)", "CRT", "Composite", "Trinitron"};
  // An out-of-range filter shows the raw label, but the stored number is not corrected.
  m.crt_label = (m.crt_filter >= 1 && m.crt_filter <= 3) ? kCrt[m.crt_filter] : kCrt[0];
  m.texfilter_label = m.texture_filter == 1 ? "Bilinear" : "Nearest";
  static const char* const kAspectLabels[] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
  // The same index is used for kAspectLabels and kAspects, so both tables must keep the same
  // length and order.
  const int a = (m.aspect_index >= 0 && m.aspect_index < kAspectCount) ? m.aspect_index : 0;
  m.aspect_label = kAspectLabels[a];
  // Multiplying before dividing keeps the precision: 1280 at 21:9 is 11520 / 21 = 548, rounded
  // down.
  const int height = m.window_width * kAspects[a].h / kAspects[a].w;
  m.winsize_label = std::to_string(m.window_width) + " × " + std::to_string(height);
  m.interpolation_fps_label =
      m.interpolation_fps == 0 ? std::string("Display refresh") : std::to_string(m.interpolation_fps) + " FPS";
  m.opengl_renderer = m.renderer == 1;
  // The target rate matters only with OpenGL and interpolation both on, so its control is hidden
  // otherwise.
  m.interpolation_target_visible = m.opengl_renderer && m.frame_interpolation;
  m.widescreen = m.aspect_index == 1;
  m.ultrawide = m.aspect_index == 2;
}

// Needed because controller names go into markup, where a quote or angle bracket would break the
// element. Working through the input once means that the ampersands it adds are not escaped again.
std::string rml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void refresh_player(LauncherModel& m, int player, const std::vector<DeviceOption>& devices) {
  // A reference, so that the range correction below is stored in the model and not just used here.
  int& index = player == 0 ? m.p1_device_index : m.p2_device_index;
  if (index < 0 || index >= static_cast<int>(devices.size())) index = 0;
  std::string& label = player == 0 ? m.p1_dev_label : m.p2_dev_label;
  std::string& status = player == 0 ? m.p1_status : m.p2_status;
  std::string& dot = player == 0 ? m.p1_dot : m.p2_dot;
  std::string& options = player == 0 ? m.p1_options : m.p2_options;
  const int mode = player == 0 ? m.p1_mode : m.p2_mode;

  options.clear();
  for (size_t i = 0; i < devices.size(); ++i) {
    // Each option carries its player and list position, for example pick_device(1,2). The markup
    // goes stale when the list changes and must then be rebuilt.
    options += "<p class=\"dd-opt\" data-event-click=\"pick_device(" + std::to_string(player) + "," +
               std::to_string(i) + ")\">" + rml_escape(devices[i].name) + "</p>";
  }
  if (devices.empty()) {
    // Only a hand-made list can be empty; there is nothing to select.
    label.clear();
    status = "No device — port empty";
    dot = "off";
    return;
  }
  // The index is valid here: it was corrected above and the empty list has already returned.
  const DeviceOption& d = devices[static_cast<size_t>(index)];
  label = d.name;
  if (d.kind == kDeviceNone) {
    status = "No device — port empty";
    dot = "off";
  } else if (d.kind == kDeviceKeyboard) {
    status = std::string("Keyboard — ") + mode_word(mode);
    dot.clear();
  } else {
    status = d.name + " — " + mode_word(mode);
    dot.clear();
  }
}

void seed_model(LauncherModel& m, std::vector<DeviceOption>& devices, const VantrelV4::UserSettings& s,
                const GameInfo& game) {
  m.game_name = game.name != nullptr ? game.name : "PSX";
  m.renderer = s.renderer;
  m.supersampling = s.supersampling;
  m.antialiasing = s.antialiasing;
  m.texture_filter = s.texture_filtering;
  m.crt_filter = s.crt_filter;
  m.auto_skip_fmv = s.auto_skip_fmv;
  m.turbo_loads = s.turbo_loads;
  m.fullscreen = s.fullscreen;
  m.skip_launcher = s.skip_launcher;
  m.spu_hq = s.spu_hq;

  m.frame_interpolation = s.frame_interpolation_set && s.frame_interpolation;
  // A saved rate that is not in kInterpFps, such as 100, falls back to 0.
  m.interpolation_fps =
      (s.frame_interpolation_fps_set && is_interp_fps(s.frame_interpolation_fps)) ? s.frame_interpolation_fps : 0;

  m.ws_eligible = game.widescreen_offered;
  m.uw_eligible = game.ultrawide_offered;
  m.aspect_index = seed_aspect(s, game);

  // A saved width snaps to the nearest choice: 1366 is 86 away from 1280 and 234 from 1600, so it
  // becomes 1280.
  m.window_width = s.window_width_set ? kWinWidths[nearest_win_width_index(s.window_width)] : 1280;

  m.bios_path = s.bios_path_set ? generic(s.bios_path) : std::string();
  m.disc_path = s.disc_path_set ? generic(s.disc_path) : std::string();

  refresh_labels(m);
  const DiscReference ref = disc_reference(game);
  // Must follow the assignment of disc_path, which it reads from the model.
  refresh_disc_status(m, ref.name, ref.serial, ref.crc, ref.crc_set);

  // The enabled flags and both paths have to be in place before the card views, because slot 2's
  // view depends on whether card 1 is enabled and names the same file.
  if (s.enable1_set) m.mc1_enabled = s.enable1;
  if (s.enable2_set) m.mc2_enabled = s.enable2;
  m.mc1_path = memcard_slot_path(s, 0);
  m.mc2_path = memcard_slot_path(s, 1);
  refresh_memcard(m, 0);
  refresh_memcard(m, 1);

  m.p1_mode = s.p1_mode_set ? s.p1_mode : 2;
  m.p2_mode = s.p2_mode_set ? s.p2_mode : 2;
  // Mode 0 is hybrid; a game that does not allow it gets DualShock instead.
  if (!game.allow_hybrid) {
    if (m.p1_mode == 0) m.p1_mode = 1;
    if (m.p2_mode == 0) m.p2_mode = 1;
  }
  m.allow_hybrid = game.allow_hybrid;
  m.mode_selectable = !game.lock_mode;
  // Comes last so that a locked mode overrides both the saved modes and the hybrid replacement.
  if (game.lock_mode) {
    m.p1_mode = game.default_pad_mode;
    m.p2_mode = game.default_pad_mode;
  }
  m.device_locked = game.lock_device;

  m.deadzone_pct = s.deadzone_set ? pct_from_deadzone(s.deadzone) : 40;
  // Remembered so that write_back can tell whether the user moved the dead zone.
  m.seeded_deadzone_pct = m.deadzone_pct;

  if (s.p1_device_set) {
    m.p1_device_index = find_or_add_device_index(devices, s.p1_device);
  } else {
    const bool any_controller = std::any_of(devices.begin(), devices.end(),
                                            [](const DeviceOption& d) { return d.kind == kDeviceController; });
    // With nothing saved, player 1 gets the first controller, or the keyboard when there is none.
    m.p1_device_index = any_controller ? 2 : 1;
  }
  m.p2_device_index = s.p2_device_set ? find_or_add_device_index(devices, s.p2_device) : 0;
  // Both device lookups must be finished first, since either can append an entry that belongs in
  // both players' menus.
  refresh_player(m, 0, devices);
  refresh_player(m, 1, devices);

  m.lang_menu = !game.languages.empty();
  // A saved code that the game does not list leaves the first language selected.
  m.lang_index = 0;
  for (size_t i = 0; i < game.languages.size(); ++i) {
    if (game.languages[i].code == s.language) {
      m.lang_index = static_cast<int>(i);
      break;
    }
  }
  m.lang_label = m.lang_menu ? game.languages[static_cast<size_t>(m.lang_index)].label : std::string();
}

namespace {

// The reverse of find_or_add_device_index. An index outside the list counts as entry 0.
std::string device_text(const std::vector<DeviceOption>& devices, int index) {
  if (index < 0 || index >= static_cast<int>(devices.size())) index = 0;
  if (devices.empty()) return "none";
  const DeviceOption& d = devices[static_cast<size_t>(index)];
  if (d.kind == kDeviceNone) return "none";
  if (d.kind == kDeviceKeyboard) return "keyboard";
  return d.guid;
}

}  // namespace

// Sets most flags without a condition, so values that were only defaults become explicit settings.
// Paths and language are stored only under the conditions below.
void write_back(const LauncherModel& m, const std::vector<DeviceOption>& devices, const GameInfo& game,
                VantrelV4::UserSettings& s) {
  s.renderer_set = true;
  s.renderer = m.renderer;
  s.supersampling_set = true;
  s.supersampling = m.supersampling;
  s.antialiasing_set = true;
  s.antialiasing = m.antialiasing;
  s.texture_filtering_set = true;
  s.texture_filtering = m.texture_filter;
  s.crt_filter_set = true;
  s.crt_filter = m.crt_filter;
  s.auto_skip_fmv_set = true;
  s.auto_skip_fmv = m.auto_skip_fmv;
  s.turbo_loads_set = true;
  s.turbo_loads = m.turbo_loads;
  s.fullscreen_set = true;
  s.fullscreen = m.fullscreen;
  s.frame_interpolation_set = true;
  s.frame_interpolation = m.frame_interpolation;
  s.frame_interpolation_fps_set = true;
  s.frame_interpolation_fps = m.interpolation_fps;
  s.skip_launcher_set = true;
  s.skip_launcher = m.skip_launcher;
  s.spu_hq_set = true;
  s.spu_hq = m.spu_hq;
  const int a = (m.aspect_index >= 0 && m.aspect_index < kAspectCount) ? m.aspect_index : 0;
  s.aspect_ratio_set = true;
  s.aspect_num = kAspects[a].w;
  s.aspect_den = kAspects[a].h;
  s.window_width_set = true;
  s.window_width = m.window_width;
  s.enable1_set = true;
  s.enable1 = m.mc1_enabled;
  s.enable2_set = true;
  s.enable2 = m.mc2_enabled;
  s.p1_device_set = true;
  s.p1_device = device_text(devices, m.p1_device_index);
  s.p2_device_set = true;
  s.p2_device = device_text(devices, m.p2_device_index);
  s.p1_mode_set = true;
  s.p1_mode = m.p1_mode;
  s.p2_mode_set = true;
  s.p2_mode = m.p2_mode;
  // The percentage is a rounded view of the stored value: an untouched view
  // keeps the value exact instead of turning 12000 into 12123.
  if (m.deadzone_pct != m.seeded_deadzone_pct || !s.deadzone_set) {
    // Rounds down: 50 percent gives 1638350 / 100 = 16383.
    s.deadzone = m.deadzone_pct * kStickFull / 100;
  }
  s.deadzone_set = true;

  // An empty path in the model does not clear the stored one; the setting stays as it was. The
  // same goes for the disc.
  if (!m.bios_path.empty()) {
    s.bios_path_set = true;
    s.bios_path = m.bios_path;
  }
  if (!m.disc_path.empty()) {
    s.disc_path_set = true;
    s.disc_path = m.disc_path;
  }
  // A card path that is only the folder's default stays unpinned, so moving
  // the card folder later still moves the cards.
  if (!m.mc1_path.empty() && m.mc1_path != memcard_slot_path(s, 0)) {
    // Reached only when the path differs from what the settings already yield, so a card that was
    // pinned before and not changed also skips this.
    s.card1_set = true;
    s.card1 = m.mc1_path;
  }
  if (!m.mc2_path.empty() && m.mc2_path != memcard_slot_path(s, 1)) {
    s.card2_set = true;
    s.card2 = m.mc2_path;
  }
  // A game without languages leaves the stored language untouched.
  if (!game.languages.empty() && m.lang_index >= 0 && m.lang_index < static_cast<int>(game.languages.size())) {
    s.language_set = true;
    s.language = game.languages[static_cast<size_t>(m.lang_index)].code;
  }
}

}  // namespace psx_launcher
