/*
 * Finds the BIOS and disc images to start with and checks them before use. Both resolvers try
 * their sources in a fixed order and return the first path that passes its validator; an empty
 * result means none was accepted. The validators show their own warnings, and their return value
 * alone decides whether a file is refused. A file picked in the dialog is stored through
 * write_cached_path, so that a later run can get it back from read_cached_path without asking. The
 * dialog texts assume that the BIOS is resolved before the disc.
 */
#include "app/image_choice.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "app/host_dialogs.h"
#include "app/run_settings.h"
#include "app/runtime_lookup.h"
#include "devices/crc32.h"
#include "devices/disc_identity.h"
#include "platform/file_replace.h"

namespace fs = std::filesystem;

namespace {

const FileFilterList kBiosFilters = {{"PlayStation BIOS (*.bin)", "*.bin"}, {"All Files (*.*)", "*.*"}};
const FileFilterList kDiscFilters = {{"PS1 Disc Images (*.cue;*.bin;*.iso)", "*.cue;*.bin;*.iso"},
                                     {"All Files (*.*)", "*.*"}};

// The error_code overload keeps an unreadable path from throwing; a failed query counts as not
// existing.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

bool has_root(const fs::path& p) { return p.has_root_name() || p.has_root_directory(); }
// Absolute in the sense of the rules here: both a root name and a root
// directory where the platform has root names, a root directory otherwise.
bool is_rooted(const fs::path& p) { return p.is_absolute() && has_root(p); }

// Pins a relative path to the current working directory, so a later change of directory does not
// alter its meaning. If that fails, the path is returned as given.
fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// Converts a to z only, whatever the locale; other bytes pass through unchanged.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Tries the path as given against the working directory, then searches from the executable's
// folder, first for the path itself and then for it under "vantrel-v4". A rooted path that does
// not exist skips the searches. When nothing matches, the wanted path comes back unchanged, so the
// caller still has to test for existence.
fs::path bios_candidate(const std::string& given, const char* argv0) {
  const fs::path wanted(given);
  if (exists_quietly(wanted)) return absolute_or_self(wanted);
  if (is_rooted(wanted)) return wanted;
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  if (const fs::path dir = find_upward(exe_dir, wanted); !dir.empty()) return dir / wanted;
  const fs::path nested = fs::path("vantrel-v4") / wanted;
  if (const fs::path dir = find_upward(exe_dir, nested); !dir.empty()) return dir / nested;
  return wanted;
}

}  // namespace

bool validate_bios_for_launch(const fs::path& path) {
  // A folder opens as a stream on this host, with a size that means nothing:
  // the size warning would send the user looking for the wrong problem.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    launcher_warning("BIOS Warning", "The selected BIOS is a folder, not a file. Please select SCPH1001.BIN.");
    return false;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A file that cannot be opened fails without a warning, as does a failed read further down.
  if (!in) return false;
  // The stream was opened at its end, so the position is the file size; the seek to 0 is needed
  // before reading.
  const std::streamoff size = in.tellg();
  if (size != static_cast<std::streamoff>(kBiosImageSize)) {
    launcher_warning("BIOS Warning", "The selected BIOS is not 512 KiB. Please select SCPH1001.BIN.");
    return false;
  }
  std::vector<unsigned char> image(kBiosImageSize, 0);
  in.seekg(0);
  if (!in || !in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()))) {
    return false;
  }
  const uint32_t crc = crc32_compute(image.data(), image.size());
  // A different checksum is reported but falls through to true, so the user is warned again on
  // each run with such an image.
  if (crc != kScph1001Crc32) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "The selected BIOS CRC32 is %08X, but this build was validated with SCPH1001.BIN CRC32 "
                  "37157331.\n\nThe runtime will try it anyway, but boot may fail.",
                  crc);
    launcher_warning("BIOS Warning", text);
  }
  return true;
}

bool validate_disc_for_launch(const fs::path& path, const std::string& expected_serial) {
  const VantrelV4::DiscIdentity id = VantrelV4::identify_disc(path.string(), expected_serial, 0, false, false);
  // An empty expected serial turns the serial check off.
  const bool serial_ok = expected_serial.empty() || id.serial_matches;
  std::string message = id.message;
  // Supplies a text when the serial mismatch came without one, so the warning below does not open
  // with an empty message.
  if (id.opened && id.has_iso_header && !serial_ok && message.empty()) {
    message = "The disc header is readable, but it does not contain the expected game ID " +
              upper_ascii(expected_serial) + " in the early disc metadata.";
  }
  if (!id.opened) {
    launcher_warning("Disc Image Not Found", message + "\n\nSelected path:\n" + path.string());
    return false;
  }
  if (!id.has_iso_header || !serial_ok) {
    launcher_warning("Disc Image Warning",
                     message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it "
                               "anyway.");
  }
  return true;
}

fs::path read_cached_path(const char* argv0, const char* file_name) {
  std::ifstream in(exe_dir_from_argv(argv0) / file_name, std::ios::binary);
  if (!in) return {};
  std::string line;
  // Only the first line counts. Binary mode keeps a carriage return, so "a.bin\r\n" arrives as
  // "a.bin\r" and is trimmed to "a.bin".
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line.empty() ? fs::path() : fs::path(line);
}

void write_cached_path(const char* argv0, const char* file_name, const fs::path& path) {
  const fs::path target = exe_dir_from_argv(argv0) / file_name;
  file_replace_contents(target, path.string() + "\n", nullptr);
}

fs::path resolve_bios_for_runtime(const std::string& given, const char* argv0) {
  const fs::path candidate = bios_candidate(given, argv0);
  // The existence test comes first so that a missing file moves on to the next source without a
  // warning. An existing file that is refused does warn, and the search still continues.
  if (exists_quietly(candidate) && validate_bios_for_launch(candidate)) return candidate;
  const fs::path cached = read_cached_path(argv0, "bios.cfg");
  if (exists_quietly(cached) && validate_bios_for_launch(cached)) return cached;

  const std::string& name = s_picker_game_name;
  host_explanation(name + " — PlayStation BIOS needed",
                   name +
                       " does not include any Sony or game files.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next "
                       "window, select your PlayStation BIOS dump. The file is usually named SCPH1001.BIN and is "
                       "exactly 512 KB. You must dump it from your own console or otherwise legally obtain it.\n\n"
                       "(This is NOT the game disc — that is asked for next.)");
  const std::string title = name + " — Step 1 of 2: select PlayStation BIOS (SCPH1001.BIN)";
  for (;;) {
    fs::path picked;
    // Cancelling the dialog is the way out of this loop without a file; a refused pick opens the
    // dialog again.
    if (!pick_runtime_file(title, kBiosFilters, picked)) return {};
    if (validate_bios_for_launch(picked)) {
      write_cached_path(argv0, "bios.cfg", picked);
      return picked;
    }
  }
}

fs::path resolve_disc_for_runtime(const fs::path& configured, const char* override_path,
                                  const std::string& expected_serial, const char* argv0) {
  // An explicit override is final: if it is refused the result is empty, with no fallback to the
  // configured path, the cache or the dialog. It is not written to "disc.cfg" either.
  if (override_path != nullptr && *override_path != '\0') {
    const fs::path chosen = absolute_or_self(override_path);
    return validate_disc_for_launch(chosen, expected_serial) ? chosen : fs::path();
  }
  if (!configured.empty()) {
    fs::path path = configured;
    if (!is_rooted(path)) {
      // When the lookup finds nothing, the relative path is kept and tested against the working
      // directory.
      const fs::path found = resolve_existing_runtime_path(path.string().c_str(), argv0);
      if (!found.empty()) path = found;
    }
    if (exists_quietly(path) && validate_disc_for_launch(path, expected_serial)) return path;
  }
  const fs::path cached = read_cached_path(argv0, "disc.cfg");
  if (exists_quietly(cached) && validate_disc_for_launch(cached, expected_serial)) return cached;

  const std::string& name = s_picker_game_name;
  std::string text = "Step 2 of 2 — game disc image\n\nIn the next window, select your " + name;
  if (!expected_serial.empty()) text += " (" + expected_serial + ")";
  text +=
      " disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its .bin next to it), "
      ".bin, or .iso.\n\n(This is NOT the BIOS — the BIOS was already chosen.)";
  host_explanation(name + " — game disc image needed", text);
  const std::string title = name + " — Step 2 of 2: select " + name + " disc image (.cue / .bin / .iso)";
  for (;;) {
    fs::path picked;
    if (!pick_runtime_file(title, kDiscFilters, picked)) return {};
    if (validate_disc_for_launch(picked, expected_serial)) {
      // Stored after validation, so a refused pick does not replace the remembered path.
      write_cached_path(argv0, "disc.cfg", picked);
      return picked;
    }
  }
}
