// Host devices to the console's pads. Each slot is driven by its player's
// device (nothing, the keyboard, or an SDL game controller); with the
// development merge on, every keyboard and controller also drives player 1.
// A hybrid pad is analog or digital by what the player last touched: a
// controller stick makes it analog, a D-pad button or key digital.
#include "app/host_input.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/psx_keybinds.h"
#include "app/run_settings.h"
#include "app/runtime_lookup.h"
#include "devices/sio.h"
#include "platform/file_replace.h"

// Indexed by slot, 0 or 1; the key-binding calls count players from 1, so slot 0 is player 1
// there. Sampling changes only input.hybrid_analog; the handles are opened in
// refresh_player_devices.
PlayerSlot g_players[2];

// Each row ties one bit of the pad word to its key in input.ini and to the sources that press it.
// The bits are active low: cross clears 0x4000, so 0xFFFF becomes 0xBFFF. The row order must match
// kDefaultSources, which is paired with it by index.
ControllerMapRow controller_map[kControllerMapRows] = {
    {0x0010, "up", {}},      {0x0040, "down", {}},    {0x0080, "left", {}},   {0x0020, "right", {}},
    {0x4000, "cross", {}},   {0x2000, "circle", {}},  {0x8000, "square", {}}, {0x1000, "triangle", {}},
    {0x0400, "l1", {}},      {0x0800, "r1", {}},      {0x0100, "l2", {}},     {0x0200, "r2", {}},
    {0x0002, "l3", {}},      {0x0004, "r3", {}},      {0x0008, "start", {}},  {0x0001, "select", {}},
};

namespace {

enum DeviceKind { kKindNone = 0, kKindKeyboard = 1, kKindController = 2 };
enum PadMode { kModeHybrid = 0, kModeAnalog = 1, kModeDigital = 2 };
enum SourceKind { kSourceButton = 1, kSourceAxisPositive = 2, kSourceAxisNegative = 3 };

constexpr uint8_t kCentre = 0x80;
constexpr int kAxisMax = 32767;
// Longest GUID text kept; with the closing zero it needs 40 bytes, the size of the buffer
// refresh_player_devices compares it with.
constexpr int kGuidChars = 39;
// SDL numbers the four stick axes before the two triggers, so codes up to this one are sticks and
// a trigger is not taken for one.
constexpr int kLastStickAxis = SDL_CONTROLLER_AXIS_RIGHTY;

// The up row reads "dpup,lefty-", so both the D-pad and a stick push can press it.
// kDefaultInputIni repeats this mapping as text; keep the two in step, or a first run, which uses
// this table, will differ from later runs that read the file.
const char* const kDefaultSources[kControllerMapRows] = {
    "dpup,lefty-", "dpdown,lefty+", "dpleft,leftx-", "dpright,leftx+", "a", "b", "x", "y",
    "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger", "leftstick", "rightstick", "start", "back",
};

constexpr char kDefaultInputIni[] =
    "; Vantrel input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger,righttrigger,leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 12000\n"
    "\n"
    "[mapping]\n"
    "up = dpup,lefty-\n"
    "down = dpdown,lefty+\n"
    "left = dpleft,leftx-\n"
    "right = dpright,leftx+\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n";

struct NamedSource {
  const char* names[3];
  ControllerSource source;
};

// Names of our own and common aliases, looked at before SDL's own names.
constexpr NamedSource kNamedSources[] = {
    {{"a"}, {kSourceButton, SDL_CONTROLLER_BUTTON_A}},
    {{"b"}, {kSourceButton, SDL_CONTROLLER_BUTTON_B}},
    {{"x"}, {kSourceButton, SDL_CONTROLLER_BUTTON_X}},
    {{"y"}, {kSourceButton, SDL_CONTROLLER_BUTTON_Y}},
    {{"back", "view", "select"}, {kSourceButton, SDL_CONTROLLER_BUTTON_BACK}},
    {{"guide"}, {kSourceButton, SDL_CONTROLLER_BUTTON_GUIDE}},
    {{"start", "menu"}, {kSourceButton, SDL_CONTROLLER_BUTTON_START}},
    {{"leftstick"}, {kSourceButton, SDL_CONTROLLER_BUTTON_LEFTSTICK}},
    {{"rightstick"}, {kSourceButton, SDL_CONTROLLER_BUTTON_RIGHTSTICK}},
    {{"leftshoulder", "lb", "l1"}, {kSourceButton, SDL_CONTROLLER_BUTTON_LEFTSHOULDER}},
    {{"rightshoulder", "rb", "r1"}, {kSourceButton, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}},
    {{"dpup", "dpadup"}, {kSourceButton, SDL_CONTROLLER_BUTTON_DPAD_UP}},
    {{"dpdown", "dpaddown"}, {kSourceButton, SDL_CONTROLLER_BUTTON_DPAD_DOWN}},
    {{"dpleft", "dpadleft"}, {kSourceButton, SDL_CONTROLLER_BUTTON_DPAD_LEFT}},
    {{"dpright", "dpadright"}, {kSourceButton, SDL_CONTROLLER_BUTTON_DPAD_RIGHT}},
    {{"lefttrigger", "lt", "l2"}, {kSourceAxisPositive, SDL_CONTROLLER_AXIS_TRIGGERLEFT}},
    {{"righttrigger", "rt", "r2"}, {kSourceAxisPositive, SDL_CONTROLLER_AXIS_TRIGGERRIGHT}},
    {{"leftx+", "lsright"}, {kSourceAxisPositive, SDL_CONTROLLER_AXIS_LEFTX}},
    {{"leftx-", "lsleft"}, {kSourceAxisNegative, SDL_CONTROLLER_AXIS_LEFTX}},
    {{"lefty+", "lsdown"}, {kSourceAxisPositive, SDL_CONTROLLER_AXIS_LEFTY}},
    {{"lefty-", "lsup"}, {kSourceAxisNegative, SDL_CONTROLLER_AXIS_LEFTY}},
    {{"rightx+", "rsright"}, {kSourceAxisPositive, SDL_CONTROLLER_AXIS_RIGHTX}},
    {{"rightx-", "rsleft"}, {kSourceAxisNegative, SDL_CONTROLLER_AXIS_RIGHTX}},
    {{"righty+", "rsdown"}, {kSourceAxisPositive, SDL_CONTROLLER_AXIS_RIGHTY}},
    {{"righty-", "rsup"}, {kSourceAxisNegative, SDL_CONTROLLER_AXIS_RIGHTY}},
};

// Borrowed, not copied: the array must stay valid until it is replaced or host_input_reset clears
// it. While this is null, SDL's live key state is read.
const uint8_t* s_test_keys = nullptr;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const uint8_t* keyboard_state() { return s_test_keys != nullptr ? s_test_keys : SDL_GetKeyboardState(nullptr); }

void close_controller(PlayerSlot& p) {
  if (p.controller != nullptr) SDL_GameControllerClose(p.controller);
  p.controller = nullptr;
  p.instance_id = -1;
}

void set_defaults() {
  for (int row = 0; row < kControllerMapRows; ++row) {
    controller_map[row].sources = parse_source_list(kDefaultSources[row]);
  }
}

// The caller passes section and key already in lower case. Unknown sections and keys are ignored,
// and an unrecognised word for enabled leaves the flag as it was. A mapping line replaces the
// row's whole list, so "cross = a,b" gives two sources and "cross = none" gives none.
void apply_line(const std::string& section, const std::string& key, const std::string& value, bool& enabled) {
  if (section == "controller") {
    const std::string v = lower(value);
    if (key == "enabled") {
      if (v == "1" || v == "true" || v == "yes" || v == "on") enabled = true;
      if (v == "0" || v == "false" || v == "no" || v == "off") enabled = false;
    } else if (key == "deadzone") {
      // strtol clamps what atoi would overflow on.
      const long n = std::strtol(value.c_str(), nullptr, 10);
      // Text without a number reads as 0, -5 becomes 0 and 40000 becomes 32767, which keeps the
      // value in the range the stick scaling works with.
      controller_deadzone = static_cast<int>(std::clamp<long>(n, 0, kAxisMax));
    }
  } else if (section == "mapping") {
    for (ControllerMapRow& row : controller_map) {
      if (key == row.name) row.sources = parse_source_list(value);
    }
  }
}

// The limit itself does not count: with a dead zone of 12000, 12000 is released and 12001 pressed.
// Triggers pass through here too, so they share the sticks' dead zone.
bool axis_beyond(int value, int sign) { return sign > 0 ? value > controller_deadzone : value < -controller_deadzone; }

bool dpad_down(SDL_GameController* c) {
  return SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_LEFT) ||
         SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) ||
         SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_UP) ||
         SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
}

void stick_pair(SDL_GameController* c, SDL_GameControllerAxis ax, SDL_GameControllerAxis ay, uint8_t* x, uint8_t* y) {
  axes_to_pad_pair(SDL_GameControllerGetAxis(c, ax), SDL_GameControllerGetAxis(c, ay), x, y);
}

void controller_sticks(SDL_GameController* c, PadSample& s) {
  stick_pair(c, SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, &s.lx, &s.ly);
  stick_pair(c, SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY, &s.rx, &s.ry);
}

// The open handle of joystick device `index`, opening it when nobody has yet
// (a handle opened here stays open for the rest of the run).
SDL_GameController* merge_controller(int index) {
  SDL_GameController* c = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
  return c != nullptr ? c : SDL_GameControllerOpen(index);
}

// Every connected controller's buttons into player 1's word; with sticks on,
// the player's stick keys and then each controller stick that is off centre.
void merge_into_player1(const uint8_t* keys, PadSample& s, bool sticks) {
  // Pressed buttons are zero bits, so AND unites the presses: 0xBFFF (cross) and 0xFFF7 (start)
  // give 0xBFF7.
  int word = s.buttons & psx_keybinds_pad_word(keys, 1);
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (!SDL_IsGameController(i)) continue;
    if (SDL_GameController* c = merge_controller(i)) word &= controller_pad_buttons(c, sticks);
  }
  s.buttons = static_cast<uint16_t>(word);
  if (!sticks) return;
  psx_keybinds_sticks(keys, 1, &s.lx, &s.ly, &s.rx, &s.ry);
  for (int i = 0; i < count; ++i) {
    if (!SDL_IsGameController(i)) continue;
    SDL_GameController* c = merge_controller(i);
    if (c == nullptr) continue;
    uint8_t x = kCentre;
    uint8_t y = kCentre;
    stick_pair(c, SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, &x, &y);
    // A stick that is off centre replaces the whole pair, so the last such controller in device
    // order wins and a resting one cannot cancel another's push.
    if (x != kCentre || y != kCentre) {
      s.lx = x;
      s.ly = y;
    }
    x = y = kCentre;
    stick_pair(c, SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY, &x, &y);
    if (x != kCentre || y != kCentre) {
      s.rx = x;
      s.ry = y;
    }
  }
}

}  // namespace

std::string trim_copy(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Turns "dpup, LeftY-" into a button source and a negative axis source. Case and blanks around a
// name do not matter, and empty, "none", "disabled" and unknown names add nothing, so the result
// may be empty.
std::vector<ControllerSource> parse_source_list(const std::string& text) {
  std::vector<ControllerSource> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string token = lower(trim_copy(text.substr(start, comma - start)));
    start = comma + 1;
    if (token.empty() || token == "none" || token == "disabled") continue;
    bool found = false;
    for (const NamedSource& named : kNamedSources) {
      for (const char* name : named.names) {
        if (name != nullptr && token == name) found = true;
      }
      if (found) {
        out.push_back(named.source);
        break;
      }
    }
    if (found) continue;
    const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(token.c_str());
    if (button != SDL_CONTROLLER_BUTTON_INVALID) {
      out.push_back({kSourceButton, button});
      continue;
    }
    // A bare axis name such as "leftx" carries no sign and is taken as the positive direction.
    const SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(token.c_str());
    if (axis != SDL_CONTROLLER_AXIS_INVALID) out.push_back({kSourceAxisPositive, axis});
  }
  return out;
}

// Only records the choice; refresh_player_devices must run afterwards to open or close the handle
// and update the emulated pad. The device words are matched without regard to case, while other
// text is kept as a controller GUID in its own case. A hybrid pad begins as analog.
void set_player_device(PlayerInput& input, const std::string& choice, int pad_mode) {
  input.pad_mode = pad_mode;
  input.hybrid_analog = true;
  input.controller_guid[0] = '\0';
  const std::string trimmed = trim_copy(choice);
  const std::string c = lower(trimmed);
  if (c.empty() || c == "none") {
    input.kind = kKindNone;
  } else if (c == "keyboard") {
    input.kind = kKindKeyboard;
  } else {
    input.kind = kKindController;
    if (c != "auto" && c != "gamepad" && c != "controller") {
      const size_t n = std::min<size_t>(trimmed.size(), kGuidChars);
      std::memcpy(input.controller_guid, trimmed.data(), n);
      input.controller_guid[n] = '\0';
    }
  }
}

void load_input_config(const char* argv0) {
  const std::filesystem::path dir = exe_dir_from_argv(argv0);
  // The executable's folder itself, with its separator: on this system a
  // program's file name has no extension, so its own path would be taken
  // for a folder of that name.
  load_input_config_from(dir / "input.ini", (dir.string() + "/").c_str());
}

// Resets the button map to the defaults first and then lets the file override it row by row, so a
// [mapping] section holding only "cross = b" changes just that row.
void load_input_config_from(const std::filesystem::path& ini_path, const char* keybinds_path) {
  for (ControllerMapRow& row : controller_map) row.sources.clear();
  set_defaults();

  // Only a missing file gets the default text (a failing write of it changes
  // nothing); one that exists but cannot be read stays as it is.
  std::error_code ec;
  if (std::filesystem::status(ini_path, ec).type() == std::filesystem::file_type::not_found) {
    file_replace_contents(ini_path, kDefaultInputIni, nullptr);
    return;
  }
  std::ifstream in(ini_path, std::ios::binary);
  if (!in) return;
  bool enabled = true;
  std::string section;
  std::string raw;
  while (std::getline(in, raw)) {
    const size_t comment = raw.find_first_of(";#");
    // Everything from the first ";" or "#" on is dropped, also after a value; with no such mark
    // find_first_of returns npos and the whole line is kept. Trimming also removes the carriage
    // return that binary mode leaves on Windows-style lines.
    const std::string line = trim_copy(raw.substr(0, comment));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = lower(trim_copy(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    apply_line(section, lower(trim_copy(line.substr(0, eq))), trim_copy(line.substr(eq + 1)), enabled);
  }
  // Done after the whole file is read, so a final "enabled = false" takes effect even when it
  // stands above the [mapping] lines.
  if (!enabled) {
    for (ControllerMapRow& row : controller_map) row.sources.clear();
  }
  psx_keybinds_init(keybinds_path);
}

// Brings handles and pads in line with the chosen devices. It opens a controller only for a slot
// without one, so repeated calls keep handles that are already open. Slot 0 goes first and takes
// the first free controller when both slots accept any.
void refresh_player_devices() {
  for (int slot = 0; slot < 2; ++slot) {
    PlayerSlot& p = g_players[slot];
    const PlayerSlot& other = g_players[1 - slot];
    if (p.input.kind == kKindController && p.controller == nullptr) {
      int chosen = -1;
      int first_free = -1;
      const int count = SDL_NumJoysticks();
      for (int i = 0; i < count && chosen < 0; ++i) {
        if (!SDL_IsGameController(i)) continue;
        if (other.controller != nullptr && SDL_JoystickGetDeviceInstanceID(i) == other.instance_id) continue;
        if (first_free < 0) first_free = i;
        if (p.input.controller_guid[0] != '\0') {
          char guid[40];
          SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid, sizeof(guid));
          if (std::strcmp(guid, p.input.controller_guid) == 0) chosen = i;
        }
      }
      // A wanted GUID that is not connected falls back to the first free controller.
      if (chosen < 0) chosen = first_free;
      if (chosen >= 0) {
        if (SDL_GameController* c = SDL_GameControllerOpen(chosen)) {
          p.controller = c;
          SDL_Joystick* j = SDL_GameControllerGetJoystick(c);
          p.instance_id = j != nullptr ? SDL_JoystickInstanceID(j) : -1;
          const char* name = SDL_GameControllerName(c);
          std::printf("vantrel runtime: opened controller for slot: %s\n", name != nullptr ? name : "(unnamed)");
        }
      }
    } else if (p.input.kind != kKindController && p.controller != nullptr) {
      close_controller(p);
    }
    // The pad counts as connected by the chosen kind, not by an open handle: a slot still waiting
    // for its controller stays plugged in and, without the merge, reads as all buttons released.
    sio_set_pad_connected(slot, p.input.kind != kKindNone ? 1 : 0);
    const int analog = p.input.pad_mode == kModeHybrid || p.input.pad_mode == kModeAnalog ? 1 : 0;
    sio_set_pad_analog(slot, analog, kCentre, kCentre, kCentre, kCentre);
    sio_set_pad_config_capable(slot, p.input.pad_mode != kModeDigital ? 1 : 0);
  }
}

void host_input_controller_removed(int instance_id) {
  // -1 marks a slot without a controller and would match such a slot below.
  if (instance_id < 0) return;
  if (g_players[0].instance_id != instance_id && g_players[1].instance_id != instance_id) return;
  // Both slots are closed and then filled again from slot 0, so the controller that is left can
  // move from player 2 to player 1.
  close_controller(g_players[0]);
  close_controller(g_players[1]);
  refresh_player_devices();
}

// Bits start at one and a pressed row clears its bit; one active source is enough, which is why
// the inner loop stops there. With skip_sticks the stick directions press nothing, while the
// triggers still do.
int controller_pad_buttons(SDL_GameController* controller, bool skip_sticks) {
  int word = -1;
  for (const ControllerMapRow& row : controller_map) {
    for (const ControllerSource& src : row.sources) {
      bool pressed = false;
      if (src.kind == kSourceButton) {
        pressed = SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(src.code)) != 0;
      } else if (!(skip_sticks && src.code <= kLastStickAxis)) {
        const int v = SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(src.code));
        pressed = axis_beyond(v, src.kind == kSourceAxisPositive ? 1 : -1);
      }
      if (pressed) {
        word &= ~static_cast<int>(row.pad_bit);
        break;
      }
    }
  }
  return word;
}

// Treats the two axes as one vector, so the dead zone is round and the direction is kept. With a
// dead zone of 12000, (22000, 0) has length 22000; the 10000 beyond the zone stretch to about
// 15778, and (15778 + 32768) >> 8 gives 189 for x, where 128 is the centre.
void axes_to_pad_pair(int16_t x, int16_t y, uint8_t* out_x, uint8_t* out_y) {
  const double dz = controller_deadzone;
  const double m = std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y);
  // A length of 0 ends here too, before the division by m below.
  if (m <= dz || m <= 0) {
    *out_x = kCentre;
    *out_y = kCentre;
    return;
  }
  // The remaining travel beyond the dead zone is stretched to the full range.
  const double scale = (std::min(m, static_cast<double>(kAxisMax)) - dz) * kAxisMax / std::max(1.0, kAxisMax - dz) / m;
  const auto to_byte = [scale](int16_t v) {
    // Clamping before the shift keeps the sum between 0 and 65535, so the result fits a byte:
    // -32768 gives 0 and 32767 gives 255.
    const double scaled = std::clamp(std::round(v * scale), -32768.0, 32767.0);
    return static_cast<uint8_t>((static_cast<int>(scaled) + 0x8000) >> 8);
  };
  *out_x = to_byte(x);
  *out_y = to_byte(y);
}

// False means there is nothing to send for this slot, and *out is then untouched. This is not a
// pure read: in hybrid mode it updates hybrid_analog, which carries the last decision over to the
// next sample while nothing new is touched.
bool host_input_sample_slot(int slot, PadSample* out) {
  if (slot < 0 || slot > 1 || out == nullptr) return false;
  PlayerSlot& p = g_players[slot];
  const bool merge = slot == 0 && dev_any_input_enabled();
  if (!merge && p.input.kind == kKindNone) return false;

  const uint8_t* keys = keyboard_state();
  const int player = slot + 1;
  const bool keyboard = p.input.kind == kKindKeyboard;
  SDL_GameController* c = p.input.kind == kKindController ? p.controller : nullptr;
  const auto own_word = [&](bool skip_sticks) {
    if (keyboard) return psx_keybinds_pad_word(keys, player);
    if (c != nullptr) return controller_pad_buttons(c, skip_sticks);
    return 0xFFFF;
  };

  PadSample s{0xFFFF, kCentre, kCentre, kCentre, kCentre, false};
  bool skip_sticks = false;
  // A player 1 with no device of its own is driven by the merge alone, which
  // follows what was touched last like a hybrid pad.
  const int mode = merge && p.input.kind == kKindNone ? kModeHybrid : p.input.pad_mode;
  if (mode == kModeDigital) {
    s.buttons = static_cast<uint16_t>(own_word(false));
  } else if (mode == kModeAnalog) {
    // With the sticks sent as analog values, their directions must not press buttons as well; the
    // default "up" row lists lefty- and would otherwise press the D-pad along with the stick.
    s.analog = skip_sticks = true;
    s.buttons = static_cast<uint16_t>(own_word(true));
    if (keyboard) {
      psx_keybinds_sticks(keys, player, &s.lx, &s.ly, &s.rx, &s.ry);
    } else if (c != nullptr) {
      controller_sticks(c, s);
      // The D-pad also pushes the left stick to its ends: right over left,
      // down over up.
      if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_LEFT)) s.lx = 0x00;
      if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_RIGHT)) s.lx = 0xFF;
      if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_UP)) s.ly = 0x00;
      if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_DOWN)) s.ly = 0xFF;
    }
  } else {
    bool decided = false;
    if (c != nullptr) {
      const int lx = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
      const int ly = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
      // The raw axes are tested one by one, and the stick outranks the D-pad when both are used in
      // the same sample.
      if (std::abs(lx) > controller_deadzone || std::abs(ly) > controller_deadzone) {
        p.input.hybrid_analog = decided = true;
      } else if (dpad_down(c)) {
        p.input.hybrid_analog = false;
        decided = true;
      }
    }
    if (!decided && (keyboard || merge) && psx_keybinds_dpad_active(keys, player)) p.input.hybrid_analog = false;
    s.analog = skip_sticks = p.input.hybrid_analog;
    s.buttons = static_cast<uint16_t>(own_word(skip_sticks));
    if (s.analog) {
      if (keyboard) {
        psx_keybinds_sticks(keys, player, &s.lx, &s.ly, &s.rx, &s.ry);
      } else if (c != nullptr) {
        controller_sticks(c, s);
      }
    }
  }
  // Comes last, so that the merged input is added to the player's own sample and follows the
  // analog or digital choice made above.
  if (merge) merge_into_player1(keys, s, skip_sticks);
  *out = s;
  return true;
}

// Samples both slots and passes each result on to the emulated pads. A slot that yields no sample
// is skipped, so nothing is sent for it and s is not read.
void sample_pad_into_sio() {
  for (int slot = 0; slot < 2; ++slot) {
    PadSample s;
    if (!host_input_sample_slot(slot, &s)) continue;
    sio_set_pad_state_slot(slot, s.buttons);
    sio_set_pad_sticks(slot, s.lx, s.ly, s.rx, s.ry);
    sio_request_pad_type(slot, s.analog ? 1 : 0);
  }
}

void host_input_set_keyboard_state(const uint8_t* keys) { s_test_keys = keys; }

// Empties the button map as well, so controller buttons press nothing until load_input_config or
// load_input_config_from fills it again.
void host_input_reset() {
  for (PlayerSlot& p : g_players) {
    close_controller(p);
    p.input = PlayerInput{};
  }
  for (ControllerMapRow& row : controller_map) row.sources.clear();
  s_test_keys = nullptr;
}

const uint8_t* host_input_keyboard_state() { return keyboard_state(); }
