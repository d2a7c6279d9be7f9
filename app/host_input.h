// Host input: each player's device choice, the controller mapping from
// "input.ini", controller hot-plug, and the pad sampling into the serial port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct _SDL_GameController;

struct PlayerInput {
  int kind = 0;              // 0 none, 1 keyboard, 2 game controller
  char controller_guid[40] = {};  // empty: first free controller
  int pad_mode = 0;          // PadMode: 0 hybrid, 1 analog, 2 digital
  bool hybrid_analog = true;  // a hybrid pad's current state
};

struct PlayerSlot {
  PlayerInput input;
  _SDL_GameController* controller = nullptr;
  int instance_id = -1;
};

// Row 0 drives pad slot 0 (player 1), row 1 slot 1.
extern PlayerSlot g_players[2];

// ---- Controller mapping

struct ControllerSource {
  int kind;  // 1 button, 2 axis positive, 3 axis negative
  int code;  // SDL game-controller button or axis number
};

struct ControllerMapRow {
  uint64_t pad_bit;  // active low in the pad word
  const char* name;  // the row's key in "input.ini"
  std::vector<ControllerSource> sources;
};

constexpr int kControllerMapRows = 16;
extern ControllerMapRow controller_map[kControllerMapRows];

// Comma-separated source names; unknown ones are dropped.
std::vector<ControllerSource> parse_source_list(const std::string& text);
std::string trim_copy(const std::string& text);

// ---- Set-up

// Parses "none", "keyboard", "auto", "gamepad", "controller" or a GUID.
void set_player_device(PlayerInput& input, const std::string& choice, int pad_mode);
// Reads "input.ini" beside the executable (writing the default one when there
// is none) and then "keybinds.ini" beside it.
void load_input_config(const char* argv0);
// The same with both paths given; `keybinds_path` goes to psx_keybinds_init.
void load_input_config_from(const std::filesystem::path& ini_path, const char* keybinds_path);
// Opens or closes each player's controller and tells the serial port.
void refresh_player_devices();
// A removed controller: when it was a player's, both players' controllers are
// closed and handed out again in order.
void host_input_controller_removed(int instance_id);

// ---- Sampling

// The button word of one controller through the mapping; with `skip_sticks`
// the stick axes count for nothing. The caller keeps the low 16 bits.
int controller_pad_buttons(_SDL_GameController* controller, bool skip_sticks);
// One stick through the radial dead zone into two pad bytes (0x80 = centre).
void axes_to_pad_pair(int16_t x, int16_t y, uint8_t* out_x, uint8_t* out_y);

struct PadSample {
  uint16_t buttons;  // active low, 0xFFFF = nothing held
  uint8_t lx, ly, rx, ry;
  bool analog;  // the pad type asked for
};
// What one slot reads now; false when the slot is left as it is.
bool host_input_sample_slot(int slot, PadSample* out);
// Samples both slots into the serial port.
void sample_pad_into_sio();

// "PSX_DEV_INPUT" (read once): on unless it begins with '0', 'n', 'N', 'f' or
// 'F'; on means every device also drives player 1.
bool dev_any_input_enabled();

// The keyboard state the sampling reads (indexed by scancode): SDL's, or
// the one a test set.
const uint8_t* host_input_keyboard_state();

// ---- Tests

// Sample from `keys` (indexed by scancode) instead of SDL's keyboard state;
// null goes back to SDL's.
void host_input_set_keyboard_state(const uint8_t* keys);
// Closes the players' controllers and empties both players and the mapping.
void host_input_reset();
