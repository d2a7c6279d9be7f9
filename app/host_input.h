// Host input: each player's device choice and the controller mapping.
#pragma once

#include <string>

struct _SDL_GameController;

struct PlayerInput {
  int kind = 0;              // 0 none, 1 keyboard, 2 game controller
  char controller_guid[40] = {};  // empty: first free controller
  int pad_mode = 0;          // PadMode
  bool hybrid_analog = true;
};

struct PlayerSlot {
  PlayerInput input;
  _SDL_GameController* controller = nullptr;
  int instance_id = -1;
};

// Row 0 drives pad slot 0 (player 1), row 1 slot 1.
extern PlayerSlot g_players[2];

// Parses "none", "keyboard", "auto", "gamepad", "controller" or a GUID.
void set_player_device(PlayerInput& input, const std::string& choice, int pad_mode);
// Reads "input.ini" beside the executable and then the key bindings.
void load_input_config(const char* argv0);
// Opens or closes each player's controller and tells the serial port.
void refresh_player_devices();

// "PSX_DEV_INPUT" (read once): on unless it begins with '0', 'n', 'N', 'f' or
// 'F'; on means both pads count as connected.
bool dev_any_input_enabled();
