#include "app/psx_keybinds.h"

#include <SDL.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_replace.h"

namespace {

struct ButtonRow {
  const char* key;
  const char* label;
  uint16_t pad_bit;  // 0 for stick directions
};

enum Row {
  kUp = 0, kDown, kLeft, kRight,
  kLsUp = 16, kLsDown, kLsLeft, kLsRight, kRsUp, kRsDown, kRsLeft, kRsRight,
};
constexpr int kPadButtonRows = 16;

constexpr ButtonRow s_buttons[] = {
    {"up", "Up", 0x0010},           {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},       {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000}, {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},   {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},           {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},           {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},   {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},     {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},     {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0}, {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},     {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0}, {"rs_right", "R-Stick Right", 0},
};
static_assert(sizeof(s_buttons) / sizeof(s_buttons[0]) == kKeybindRows);

// Player 1's arrows drive the D-pad and, in analog modes, the left stick too.
constexpr KeybindRecord s_default_binds = {
    SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT,
    SDL_SCANCODE_X,  SDL_SCANCODE_S,    SDL_SCANCODE_Z,    SDL_SCANCODE_A,
    SDL_SCANCODE_Q,  SDL_SCANCODE_W,    SDL_SCANCODE_E,    SDL_SCANCODE_R,
    SDL_SCANCODE_T,  SDL_SCANCODE_Y,    SDL_SCANCODE_RETURN, SDL_SCANCODE_RSHIFT,
    SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT,
    0, 0, 0, 0,
};

struct KeyAlias {
  const char* name;
  int32_t scancode;
};
// Names people write that are not SDL's own key names.
constexpr KeyAlias kAliases[] = {
    {"enter", SDL_SCANCODE_RETURN},   {"return", SDL_SCANCODE_RETURN}, {"tab", SDL_SCANCODE_TAB},
    {"space", SDL_SCANCODE_SPACE},    {"lshift", SDL_SCANCODE_LSHIFT}, {"rshift", SDL_SCANCODE_RSHIFT},
    {"lctrl", SDL_SCANCODE_LCTRL},    {"rctrl", SDL_SCANCODE_RCTRL},   {"lalt", SDL_SCANCODE_LALT},
    {"ralt", SDL_SCANCODE_RALT},      {"backslash", SDL_SCANCODE_BACKSLASH},
    {"escape", SDL_SCANCODE_ESCAPE},  {"esc", SDL_SCANCODE_ESCAPE},    {"backspace", SDL_SCANCODE_BACKSPACE},
};

// The longest path kept, in characters.
constexpr size_t kMaxPathChars = 1023;
// Read buffer of one line, terminator included.
constexpr int kLineBufferBytes = 256;

constexpr char kHeader[] =
    "# Vantrel Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Player 2 is unbound by default \xE2\x80\x94 fill in keys to enable a second\n"
    "# keyboard player (route a port to \"Keyboard\" in the launcher).\n"
    "\n";

KeybindRecord s_binds[2];
std::string s_ini_path;
// Set when the last init was refused its path: a save must not fall back to
// another file then.
bool s_path_refused = false;

struct InitialBinds {
  InitialBinds() { psx_keybinds_reset(); }
} s_initial_binds;

int player_index(int player) { return player == 2 ? 1 : 0; }

bool valid_row(int row) { return row >= 0 && row < kKeybindRows; }

// A binding outside SDL's array (a launcher value, say) is never held.
bool held(const uint8_t* keys, int32_t scancode) {
  return scancode > 0 && scancode < SDL_NUM_SCANCODES && keys[scancode] != 0;
}

std::string trim(const char* begin, const char* end) {
  while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  return std::string(begin, end);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty when the path would be longer than kMaxPathChars.
std::string derive_ini_path(const char* path) {
  static const std::string kName = "keybinds.ini";
  if (path == nullptr || path[0] == '\0') return kName;
  const std::string text = path;
  const size_t sep = text.find_last_of("/\\");
  std::string folder;
  if (text.back() == '/' || text.back() == '\\') {
    folder = text;
  } else if (text.find('.', sep == std::string::npos ? 0 : sep + 1) == std::string::npos) {
    folder = text + "/";
  } else if (sep != std::string::npos) {
    folder = text.substr(0, sep + 1);
  }
  std::string result = folder + kName;
  if (result.size() > kMaxPathChars) return {};
  return result;
}

int32_t scancode_from_value(const std::string& value) {
  if (value.empty()) return 0;
  const SDL_Scancode sc = SDL_GetScancodeFromName(value.c_str());
  if (sc != SDL_SCANCODE_UNKNOWN) return sc;
  const std::string name = lower(value);
  for (const KeyAlias& alias : kAliases) {
    if (name == alias.name) return alias.scancode;
  }
  return 0;  // "None" and anything unknown leave the row unbound
}

void parse_line(const std::string& line, int32_t*& record) {
  if (line.empty() || line[0] == '#' || line[0] == ';') return;
  if (line[0] == '[') {
    const size_t close = line.find(']');
    const std::string section = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (section == "player1") {
      record = s_binds[0];
    } else if (section == "player2") {
      record = s_binds[1];
    } else {
      record = nullptr;
    }
    return;
  }
  const size_t eq = line.find('=');
  if (eq == std::string::npos || record == nullptr) return;
  const std::string key = lower(trim(line.data(), line.data() + eq));
  const std::string value = trim(line.data() + eq + 1, line.data() + line.size());
  for (int row = 0; row < kKeybindRows; ++row) {
    if (key == s_buttons[row].key) {
      record[row] = scancode_from_value(value);
      return;
    }
  }
}

// Reads lines of at most kLineBufferBytes - 1 characters. A longer line is
// skipped whole: cut at the buffer, its tail would read as a line of its own.
void read_file(FILE* f) {
  char buffer[kLineBufferBytes];
  int32_t* record = nullptr;
  int line_number = 0;
  while (std::fgets(buffer, sizeof(buffer), f) != nullptr) {
    ++line_number;
    size_t n = std::strlen(buffer);
    const bool ended = n > 0 && buffer[n - 1] == '\n';
    if (!ended && n == sizeof(buffer) - 1) {
      const int next = std::fgetc(f);
      if (next != EOF && next != '\n') {
        int c = next;
        while (c != EOF && c != '\n') c = std::fgetc(f);
        std::fprintf(stderr, "[Keybinds] %s: line %d is longer than %d characters; ignored\n", s_ini_path.c_str(),
                     line_number, kLineBufferBytes - 1);
        continue;
      }
    }
    parse_line(trim(buffer, buffer + n), record);
  }
}

std::string file_text() {
  std::string text = kHeader;
  char line[128];
  for (int p = 0; p < 2; ++p) {
    text += p == 0 ? "[player1]\n" : "[player2]\n";
    for (int row = 0; row < kKeybindRows; ++row) {
      const int32_t sc = s_binds[p][row];
      const char* name = sc > 0 && sc < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(sc)) : "";
      std::snprintf(line, sizeof(line), "%-9s = %s\n", s_buttons[row].key, name[0] != '\0' ? name : "None");
      text += line;
    }
    text += "\n";
  }
  return text;
}

int write_file(const std::string& path) {
  if (!file_replace_contents(path, file_text(), nullptr)) return 0;
  std::printf("[Keybinds] Wrote %s\n", path.c_str());
  return 1;
}

}  // namespace

int psx_keybinds_init(const char* path) {
  s_ini_path = derive_ini_path(path);
  s_path_refused = s_ini_path.empty();
  if (s_path_refused) {
    std::fprintf(stderr, "[Keybinds] Path longer than %zu characters, not used: %s\n", kMaxPathChars, path);
    return 0;
  }
  FILE* f = std::fopen(s_ini_path.c_str(), "r");
  if (f == nullptr) {
    // Only a file that is not there is made anew: one that exists but cannot
    // be read is the user's and stays as it is.
    if (errno != ENOENT) {
      std::fprintf(stderr, "[Keybinds] Cannot read %s: %s\n", s_ini_path.c_str(), std::strerror(errno));
      return 0;
    }
    return write_file(s_ini_path);
  }
  read_file(f);
  std::fclose(f);
  std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
  return 1;
}

int psx_keybinds_save() {
  if (s_path_refused) {
    std::fprintf(stderr, "[Keybinds] No usable path; bindings not saved\n");
    return 0;
  }
  return write_file(s_ini_path.empty() ? std::string("keybinds.ini") : s_ini_path);
}

const std::string& psx_keybinds_path() { return s_ini_path; }

const KeybindRecord* psx_keybinds_get() { return s_binds; }

int psx_keybinds_button_count() { return kKeybindRows; }

const char* psx_keybinds_button_name(int row) { return valid_row(row) ? s_buttons[row].key : "?"; }

const char* psx_keybinds_button_label(int row) { return valid_row(row) ? s_buttons[row].label : "?"; }

int psx_keybinds_get_button(int player, int row) { return valid_row(row) ? s_binds[player_index(player)][row] : 0; }

void psx_keybinds_set_button(int player, int row, int scancode) {
  if (valid_row(row)) s_binds[player_index(player)][row] = scancode;
}

void psx_keybinds_reset_player(int player) {
  const int p = player_index(player);
  for (int row = 0; row < kKeybindRows; ++row) s_binds[p][row] = p == 0 ? s_default_binds[row] : 0;
}

int psx_keybinds_pad_word(const uint8_t* keys, int player) {
  int word = -1;
  if (keys == nullptr) return word;
  const KeybindRecord& b = s_binds[player_index(player)];
  for (int row = 0; row < kPadButtonRows; ++row) {
    if (held(keys, b[row])) word &= ~s_buttons[row].pad_bit;
  }
  return word;
}

void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t* lx, uint8_t* ly, uint8_t* rx, uint8_t* ry) {
  if (keys == nullptr || lx == nullptr || ly == nullptr || rx == nullptr || ry == nullptr) return;
  const KeybindRecord& b = s_binds[player_index(player)];
  // Each axis: the low end first, so a held high end wins.
  const auto axis = [&](int low_row, int high_row, uint8_t* out) {
    if (held(keys, b[low_row])) *out = 0x00;
    if (held(keys, b[high_row])) *out = 0xFF;
  };
  axis(kLsLeft, kLsRight, lx);
  axis(kLsUp, kLsDown, ly);
  axis(kRsLeft, kRsRight, rx);
  axis(kRsUp, kRsDown, ry);
}

int psx_keybinds_dpad_active(const uint8_t* keys, int player) {
  if (keys == nullptr) return 0;
  const KeybindRecord& b = s_binds[player_index(player)];
  return held(keys, b[kUp]) || held(keys, b[kDown]) || held(keys, b[kLeft]) || held(keys, b[kRight]) ? 1 : 0;
}

void psx_keybinds_reset() {
  psx_keybinds_reset_player(1);
  psx_keybinds_reset_player(2);
  s_ini_path.clear();
  s_path_refused = false;
}
