// BIOS, disc and memory-card choices of the launcher: the default card paths,
// the disc verdict, the card views and the file dialogs behind the Browse and
// New buttons.
#pragma once

#include <functional>
#include <string>

#include "app/host_dialogs.h"
#include "launcher/launcher_model.h"

namespace psx_launcher {

// The slot's configured card, else "card<N>.mcd" in the card folder, else "".
std::string memcard_slot_path(const VantrelV4::UserSettings& s, int slot);
void refresh_disc_status(LauncherModel& m, const std::string& name, const std::string& expected_serial,
                         uint32_t reference_crc, bool reference_set);
void refresh_memcard(LauncherModel& m, int slot);

// The dialogs the handlers use; tests give their own. `unavailable` says why
// no dialog can be shown (empty or unset: it can).
struct FileDialogs {
  std::function<bool(const std::string& title, const FileFilterList& filters, std::string& out)> open;
  std::function<bool(const std::string& title, const FileFilterList& filters, const std::string& preset,
                     std::string& out)>
      save;
  std::function<std::string()> unavailable;
};
FileDialogs host_file_dialogs();

// What the disc handler knows of the game.
struct DiscReference {
  std::string name;
  std::string serial;
  uint32_t crc = 0;
  bool crc_set = false;
};
DiscReference disc_reference(const GameInfo& game);

// Each returns the variables it changed, in order (empty when cancelled).
// When no dialog can be shown, each says so in the model's dialog note and
// in one "launcher: " line on stderr, and changes nothing else. A new card
// named without an extension gets ".mcd".
std::vector<std::string> media_browse_bios(LauncherModel& m, const FileDialogs& d);
std::vector<std::string> media_browse_disc(LauncherModel& m, const FileDialogs& d, const DiscReference& ref);
std::vector<std::string> media_browse_card(LauncherModel& m, const FileDialogs& d, int slot);
std::vector<std::string> media_new_card(LauncherModel& m, const FileDialogs& d, int slot);

}  // namespace psx_launcher
