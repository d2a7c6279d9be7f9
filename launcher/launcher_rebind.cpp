/*
 * Runs the capture of one key press for one button, from the click on a chip to the saved binding.
 * begin_key_capture arms a KeyCaptureState, rebind_key_press then takes key presses until one
 * binds or Escape cancels, and both ways out go through end_key_capture. The keys themselves live
 * in psx_keybinds, which counts players from 1 while cfg_player counts from 0.
 */
#include "launcher/launcher_rebind.h"

#include <SDL.h>

#include <cstdio>

#include "app/psx_keybinds.h"

namespace psx_launcher {

namespace {

constexpr int kKeyEscape = 27;

// The in-memory bindings stay changed for this run either way; a failed
// write is said once per change instead of passing silently.
void save_bindings(KeyCaptureState& c) {
  // Each save rewrites the flag, so a later successful one clears the warning.
  c.save_failed = psx_keybinds_save() == 0;
  if (c.save_failed) {
    const std::string& path = psx_keybinds_path();
    std::fprintf(stderr, "launcher: could not save %s; the new keys last for this run only\n",
                 path.empty() ? "keybinds.ini" : path.c_str());
  }
}

}  // namespace

std::string rebind_key_name(int player, int row) {
  const int scancode = psx_keybinds_get_button(player, row);
  if (scancode == 0) return "None";
  const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
  return (name == nullptr || *name == '\0') ? std::string("None") : std::string(name);
}

std::string rebind_chip_id(int row) { return std::string("kb-") + psx_keybinds_button_name(row); }

std::string rebind_chip_text(const KeyCaptureState& c, int cfg_player, int row) {
  if (c.active && c.row == row) return "Press a key...";
  return rebind_key_name(cfg_player + 1, row);
}

// chip_id must not refer to c.chip_id, because ending a running capture clears that string first.
void begin_key_capture(KeyCaptureState& c, int row, const std::string& chip_id) {
  end_key_capture(c);
  c.active = true;
  c.row = row;
  c.chip_id = chip_id;
}

void end_key_capture(KeyCaptureState& c) {
  if (!c.active) return;
  c.active = false;
  c.chip_id.clear();
}

KeyOutcome rebind_key_press(KeyCaptureState& c, int cfg_player, int sym, int scancode) {
  if (!c.active) return KeyOutcome::kIgnored;
  if (sym == kKeyEscape) {
    end_key_capture(c);
    return KeyOutcome::kCancelled;
  }
  // Scancode 0 is "unknown" in SDL; binding it would unbind the button.
  if (scancode <= 0) return KeyOutcome::kIgnored;
  const int target_player = cfg_player + 1;
  const int count = psx_keybinds_button_count();
  // A key serves one button across both players: if it sits on player 1's row 3 and player 2's row
  // 0 is captured, row 3 becomes 0 and reads "None".
  for (int player = 1; player <= 2; ++player) {
    for (int row = 0; row < count; ++row) {
      if (player == target_player && row == c.row) continue;
      if (psx_keybinds_get_button(player, row) == scancode) psx_keybinds_set_button(player, row, 0);
    }
  }
  psx_keybinds_set_button(target_player, c.row, scancode);
  save_bindings(c);
  end_key_capture(c);
  c.rows_dirty = true;
  return KeyOutcome::kBound;
}

void rebind_reset(KeyCaptureState& c, int cfg_player) {
  end_key_capture(c);
  psx_keybinds_reset_player(cfg_player + 1);
  save_bindings(c);
  c.rows_dirty = true;
}

}  // namespace psx_launcher
