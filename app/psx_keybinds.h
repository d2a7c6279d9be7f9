// Keyboard bindings: an SDL scancode for each of the pad's 16 buttons and the
// eight stick directions, for two players, kept in "keybinds.ini".
//
// A player argument of exactly 2 selects player 2; any other selects player 1.
#pragma once

#include <cstdint>
#include <string>

constexpr int kKeybindRows = 24;
using KeybindRecord = int32_t[kKeybindRows];  // one player's scancodes, 0 = unbound

// ---- The file

// Takes the path of "keybinds.ini" from a folder or file path (null: the
// working folder), then loads the file, or writes it from the current
// bindings when it does not exist. 0 when it can be neither read nor
// created, or when the path is too long to keep.
int psx_keybinds_init(const char* path);
// Writes the current bindings to the path of the last init ("keybinds.ini"
// in the working folder before any); 0 when that fails.
int psx_keybinds_save();
// The path the last init settled on (empty before any, or after a refusal).
const std::string& psx_keybinds_path();

// ---- The table (the launcher's accessors)
const KeybindRecord* psx_keybinds_get();  // two records, player 1 then player 2
int psx_keybinds_button_count();
const char* psx_keybinds_button_name(int row);   // "?" outside the table
const char* psx_keybinds_button_label(int row);  // "?" outside the table
int psx_keybinds_get_button(int player, int row);
void psx_keybinds_set_button(int player, int row, int scancode);
// Player 1 back to the built-in defaults; player 2 all unbound.
void psx_keybinds_reset_player(int player);

// ---- Queries over a keyboard state (SDL's array indexed by scancode)

// Active-low pad word: all bits set, each held button's bit cleared; -1 for a null state.
int psx_keybinds_pad_word(const uint8_t* keys, int player);
// Held stick-direction keys push their stick byte to 0x00 or 0xFF (right and
// down win over left and up); the others leave the bytes as they are.
void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t* lx, uint8_t* ly, uint8_t* rx, uint8_t* ry);
// 1 while the key bound to up, down, left or right is held.
int psx_keybinds_dpad_active(const uint8_t* keys, int player);

// Tests: built-in bindings for both players and no path.
void psx_keybinds_reset();
