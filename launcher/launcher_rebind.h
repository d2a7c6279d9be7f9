// Key rebinding on the controls view: a clicked chip captures the next key
// press, which is bound to that button, taken from every other button of both
// players and saved at once.
#pragma once

#include <string>

namespace psx_launcher {

struct KeyCaptureState {
  bool active = false;
  int row = 0;          // the button row being bound
  std::string chip_id;  // "kb-" + the button's name; empty when idle
  // internal
  bool rows_dirty = false;  // the rows show other keys now
  bool save_failed = false;  // the last change could not be written to the file
};

// What a chip shows: the bound key's name, "None" when unbound or nameless,
// "Press a key..." while it captures.
std::string rebind_key_name(int player, int row);
std::string rebind_chip_text(const KeyCaptureState& c, int cfg_player, int row);
std::string rebind_chip_id(int row);

void begin_key_capture(KeyCaptureState& c, int row, const std::string& chip_id);
void end_key_capture(KeyCaptureState& c);

enum class KeyOutcome { kIgnored, kCancelled, kBound };
// A key press during a capture (SDL key symbol and scancode). Escape cancels;
// a scancode of 0 names no key and leaves the capture running.
KeyOutcome rebind_key_press(KeyCaptureState& c, int cfg_player, int sym, int scancode);
// Restores the default keys of player cfg_player + 1 and saves them.
void rebind_reset(KeyCaptureState& c, int cfg_player);

}  // namespace psx_launcher
