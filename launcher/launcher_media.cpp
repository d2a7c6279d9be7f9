/*
 * Turns the chosen BIOS, disc and memory-card paths into the texts and flags the launcher shows,
 * and runs the dialogs that change those paths. The refresh functions work from paths already in
 * the model, so a new path is stored before its refresh runs. Browsing and card creation share one
 * course: check that a dialog can be shown, ask for a name, store it in generic form, refresh, and
 * return the names of the changed variables. The state lives in the caller's LauncherModel, and
 * the dialogs arrive as callbacks.
 */
#include "launcher/launcher_media.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "devices/disc_identity.h"
#include "devices/memcard.h"

namespace fs = std::filesystem;

namespace psx_launcher {

namespace {

constexpr const char* kDash = "—";
// Suffixes of the variables refresh_memcard rewrites. The path is absent because it is not one of
// the bound variables.
const char* const kCardFields[5] = {"name", "size", "used", "foot", "grid"};

const FileFilterList kBiosFilters = {{"BIOS image (*.bin;*.rom)", "*.bin;*.rom"}, {"All files (*.*)", "*.*"}};
const FileFilterList kDiscFilters = {{"Disc image (*.cue;*.bin;*.iso)", "*.cue;*.bin;*.iso"},
                                     {"All files (*.*)", "*.*"}};
const FileFilterList kCardFilters = {{"Memory card (*.mcd;*.mc;*.mcr)", "*.mcd;*.mc;*.mcr"},
                                     {"All files (*.*)", "*.*"}};
const FileFilterList kNewCardFilters = {{"Memory card (*.mcd)", "*.mcd"}, {"All files (*.*)", "*.*"}};
// The new-card dialog's default extension, added to a name that has none.
constexpr const char* kCardExtension = ".mcd";

// On Windows this turns backslashes into forward slashes, which keeps stored paths comparable as
// plain text.
std::string generic(const std::string& p) { return fs::path(p).generic_string(); }

// A path that ends in a separator has no last component and gives an empty string.
std::string last_component(const std::string& p) { return fs::path(p).filename().generic_string(); }

// Borrowed pointers to one slot's fields, so the card code is written once for both slots. They
// stay valid only while the model stays where it is.
struct CardView {
  std::string* path;
  std::string* name;
  std::string* size;
  std::string* used;
  std::string* foot;
  std::string* grid;
};

// Slot 0 is card 1 and any other number is card 2. The order must match CardView's members: all
// are strings, so the compiler would not notice a swap.
CardView card_view(LauncherModel& m, int slot) {
  if (slot == 0) return {&m.mc1_path, &m.mc1_name, &m.mc1_size, &m.mc1_used, &m.mc1_foot, &m.mc1_grid};
  return {&m.mc2_path, &m.mc2_name, &m.mc2_size, &m.mc2_used, &m.mc2_foot, &m.mc2_grid};
}

std::vector<std::string> card_dirty(int slot) {
  std::vector<std::string> out;
  const std::string prefix = slot == 0 ? "mc1_" : "mc2_";
  for (const char* f : kCardFields) out.push_back(prefix + f);
  return out;
}

// An unknown region is shown as it came.
std::string region_text(const std::string& region) {
  if (region == "NTSC-U") return "NTSC-U (USA)";
  if (region == "NTSC-J") return "NTSC-J (Japan)";
  if (region == "PAL") return "PAL (Europe)";
  return region;
}

// Needs null or at least 15 readable bytes, one per block, where nonzero means used. Null draws an
// empty grid.
std::string grid_markup(const uint8_t* used) {
  std::string grid;
  for (int i = 0; i < 15; ++i) {
    grid += (used != nullptr && used[i] != 0) ? "<span class=\"blk b\"></span>" : "<span class=\"blk\"></span>";
  }
  return grid;
}

// Takes seconds since the epoch and shows the local date: 1700000000 gives "Nov 14, 2023" in UTC.
// Zero or less means that no time is known.
std::string modified_line(int64_t mtime) {
  if (mtime <= 0) return "On-disk memory card.";
  const std::time_t t = static_cast<std::time_t>(mtime);
  std::tm local{};
  char date[32] = {};
  // When strftime returns 0 the buffer's content is unspecified, so it must not be shown.
  if (localtime_r(&t, &local) == nullptr || std::strftime(date, sizeof date, "%b %d, %Y", &local) == 0) {
    return "On-disk memory card.";
  }
  return std::string("Last modified — ") + date;
}

// Leaves name and grid alone; refresh_memcard sets those itself.
void mark_unusable(const CardView& v, const char* foot) {
  *v.used = kDash;
  *v.size = kDash;
  *v.foot = foot;
}

}  // namespace

// A set flag with an empty path counts as not configured. write_back compares this result with the
// model's path as text, so both must keep the generic form.
std::string memcard_slot_path(const VantrelV4::UserSettings& s, int slot) {
  const bool set = slot == 0 ? s.card1_set : s.card2_set;
  const fs::path& card = slot == 0 ? s.card1 : s.card2;
  if (set && !card.empty()) return card.generic_string();
  if (s.memcard_dir_set && !s.memcard_dir.empty()) {
    return (s.memcard_dir / (std::string("card") + (slot == 0 ? "1" : "2") + ".mcd")).generic_string();
  }
  return {};
}

void refresh_disc_status(LauncherModel& m, const std::string& name, const std::string& expected_serial,
                         uint32_t reference_crc, bool reference_set) {
  // Everything is reset first, so that an early return below leaves nothing of the previous disc
  // on screen.
  m.v_header = false;
  m.v_crc = false;
  m.v_verified = false;
  m.disc_serial = kDash;
  m.disc_region = kDash;
  m.disc_file = kDash;
  const auto verdict = [&m](const char* title, const std::string& detail, const char* state) {
    m.verdict_title = title;
    m.verdict_detail = detail;
    m.verdict_state = state;
  };
  if (m.disc_path.empty()) {
    verdict("No disc selected", "Choose a disc image to verify it against this build.", "none");
    return;
  }
  m.disc_file = last_component(m.disc_path);
  const VantrelV4::DiscIdentity id =
      VantrelV4::identify_disc(m.disc_path, expected_serial, reference_crc, reference_set, reference_set);
  if (!id.opened) {
    verdict("Disc not found", "Could not open the image or its CUE-referenced BIN.", "bad");
    return;
  }
  if (!id.has_iso_header) {
    verdict("Not a PlayStation disc", "No ISO9660 header at the expected sectors.", "bad");
    return;
  }
  m.v_header = true;
  if (!id.serial.empty()) {
    m.disc_serial = id.serial;
  } else if (!expected_serial.empty()) {
    // The field then shows the expected serial, so text here does not prove that a serial was read
    // from the disc.
    m.disc_serial = expected_serial;
  }
  if (!id.region.empty()) m.disc_region = region_text(id.region);

  // A check without a reference counts as passed: with neither serial nor hash to compare, a disc
  // with a valid header is verified.
  const bool serial_ok = !id.expected_serial_set || id.serial_matches;
  m.v_verified = serial_ok && (!id.reference_hash_set || id.hash_matches);
  // The hash result takes precedence, and the serial stands in when no hash was compared. With
  // neither, v_crc stays false even though v_verified is true.
  if (id.reference_hash_set && id.hash_computed) {
    m.v_crc = id.hash_matches;
  } else if (id.expected_serial_set) {
    m.v_crc = id.serial_matches;
  }

  if (m.v_verified) {
    m.verdict_title = (name.empty() ? std::string("Disc") : name) + " disc verified";
    m.verdict_detail = "Correct disc image loaded. Ready to launch.";
    m.verdict_state = "ok";
  } else if (!serial_ok) {
    verdict("Wrong disc?", "Serial does not match this build (expected " + expected_serial + ").", "bad");
  } else if (id.hash_computed) {
    // The serial has passed by now, so only the hash can have failed.
    verdict("Disc image differs", "Right game, but the image hash does not match the expected dump.", "warn");
  } else {
    // A reference hash exists but the image could not be hashed: nothing
    // was verified, so the disc is not called verified.
    verdict("PlayStation disc", "Recognised PlayStation disc, but its hash could not be computed.", "warn");
  }
}

// The cases run from no path, through a shared or unreadable file and one not yet created, to a
// valid card. Each case returns, so their order decides which message wins.
void refresh_memcard(LauncherModel& m, int slot) {
  const CardView v = card_view(m, slot);
  *v.grid = grid_markup(nullptr);
  *v.name = v.path->empty() ? std::string("(no card)") : last_component(*v.path);
  if (v.path->empty()) {
    mark_unusable(v, "No card configured.");
    return;
  }
  // This depends on card 1's path and enabled flag, so slot 1 has to be refreshed again after
  // either changes.
  if (slot == 1 && m.mc1_enabled && memcard_same_file(m.mc1_path.c_str(), m.mc2_path.c_str())) {
    // The card loader leaves such a slot empty: both would save over each other.
    mark_unusable(v, "Same file as memory card 1: no card in this slot.");
    return;
  }
  MemcardSummary sum{};
  memcard_summary_path(v.path->c_str(), &sum);
  *v.grid = grid_markup(sum.used);
  std::error_code ec;
  // Asked apart from the summary, to tell a file that is there but unreadable from one that does
  // not exist. With the error code, a failure gives false instead of an exception.
  const bool on_disk = fs::exists(*v.path, ec);
  if (on_disk && (!sum.exists || !fs::is_regular_file(*v.path, ec))) {
    // The card loader leaves such a slot empty; so must the view.
    *v.grid = grid_markup(nullptr);
    mark_unusable(v, "The card file cannot be read.");
    return;
  }
  if (!sum.exists) {
    *v.size = "128 KB (15 blocks)";
    *v.used = "0 / 15";
    *v.foot = "New blank card — created on launch.";
    return;
  }
  const auto file_size = fs::file_size(*v.path, ec);
  // A failed file_size sets ec and returns a meaningless size, so ec is tested before the size is
  // compared.
  if (!sum.formatted || ec || file_size != static_cast<uintmax_t>(kMemcardBytes)) {
    *v.grid = grid_markup(nullptr);
    mark_unusable(v, "Not a valid memory-card image.");
    return;
  }
  *v.size = "128 KB (15 blocks)";
  *v.used = std::to_string(sum.used_blocks) + " / 15";
  *v.foot = modified_line(sum.mtime);
}

FileDialogs host_file_dialogs() {
  FileDialogs d;
  d.open = [](const std::string& title, const FileFilterList& filters, std::string& out) {
    fs::path p;
    // On cancel the caller's string stays untouched.
    if (!pick_runtime_file(title, filters, p)) return false;
    out = p.string();
    return true;
  };
  d.save = [](const std::string& title, const FileFilterList& filters, const std::string& preset,
              std::string& out) {
    fs::path p;
    if (!pick_save_file(title, filters, preset, p)) return false;
    out = p.string();
    return true;
  };
  d.unavailable = host_file_dialog_unavailable;
  return d;
}

// Null texts become empty strings, because building a std::string from a null pointer is
// undefined.
DiscReference disc_reference(const GameInfo& game) {
  DiscReference r;
  r.name = game.name != nullptr ? game.name : "";
  r.serial = game.serial != nullptr ? game.serial : "";
  r.crc = game.disc_crc32;
  r.crc_set = game.disc_crc_set;
  return r;
}

namespace {

// A button whose dialog cannot be shown would otherwise do nothing at all:
// the dashboard and stderr say why. False when the dialog can be shown.
bool dialog_missing(LauncherModel& m, const FileDialogs& d) {
  const std::string why = d.unavailable ? d.unavailable() : std::string();
  // Also clears the note of an earlier attempt once a dialog can be shown again.
  m.dialog_note = why.empty() ? std::string() : "Cannot open a file dialog: " + why + ".";
  if (why.empty()) return false;
  std::fprintf(stderr, "launcher: cannot open a file dialog: %s\n", why.c_str());
  return true;
}

}  // namespace

std::vector<std::string> media_browse_bios(LauncherModel& m, const FileDialogs& d) {
  std::string name;
  if (dialog_missing(m, d)) return {};
  // An unset callback, a cancelled dialog and an empty name all end here with the old path kept.
  if (!d.open || !d.open("Select PlayStation BIOS", kBiosFilters, name) || name.empty()) return {};
  m.bios_path = generic(name);
  return {"bios_path"};
}

std::vector<std::string> media_browse_disc(LauncherModel& m, const FileDialogs& d, const DiscReference& ref) {
  std::string name;
  if (dialog_missing(m, d)) return {};
  if (!d.open || !d.open("Select disc image", kDiscFilters, name) || name.empty()) return {};
  m.disc_path = generic(name);
  refresh_disc_status(m, ref.name, ref.serial, ref.crc, ref.crc_set);
  // Must list what refresh_disc_status writes, plus the path itself.
  return {"disc_path", "disc_file", "disc_region", "disc_serial", "v_header",
          "v_crc", "v_verified", "verdict_title", "verdict_detail", "verdict_state"};
}

// A new card in slot 1 can make slot 2 name the same file: both are shown again.
static std::vector<std::string> card_changed(LauncherModel& m, int slot) {
  refresh_memcard(m, slot);
  std::vector<std::string> dirty = card_dirty(slot);
  // This goes one way only: slot 1 is compared with slot 0, never the reverse, so a change to card
  // 2 cannot alter card 1's view.
  if (slot == 0) {
    refresh_memcard(m, 1);
    const std::vector<std::string> second = card_dirty(1);
    dirty.insert(dirty.end(), second.begin(), second.end());
  }
  return dirty;
}

std::vector<std::string> media_browse_card(LauncherModel& m, const FileDialogs& d, int slot) {
  std::string name;
  if (dialog_missing(m, d)) return {};
  if (!d.open || !d.open("Select memory-card image", kCardFilters, name) || name.empty()) return {};
  *card_view(m, slot).path = generic(name);
  return card_changed(m, slot);
}

// The slot takes the new path only after the file has been formatted. Every earlier exit keeps the
// old card, and the two failures change just the foot.
std::vector<std::string> media_new_card(LauncherModel& m, const FileDialogs& d, int slot) {
  const CardView v = card_view(m, slot);
  std::string name;
  if (dialog_missing(m, d)) return {};
  if (!d.save || !d.save("Create new memory card", kNewCardFilters, *v.path, name) || name.empty()) return {};
  // "save" becomes "save.mcd", while "save.old" already has an extension and stays as typed.
  if (fs::path(name).extension().empty()) {
    name += kCardExtension;
    // The dialog asked before replacing the name as typed, not this one: an
    // existing card is never overwritten unasked.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken. Any answer
    // other than a definite not_found refuses the name.
    if (fs::symlink_status(name, ec).type() != fs::file_type::not_found) {
      std::fprintf(stderr, "launcher: %s already exists; not replaced\n", name.c_str());
      *v.foot = last_component(name) + " already exists; choose it with Browse... or another name.";
      return {slot == 0 ? "mc1_foot" : "mc2_foot"};
    }
  }
  if (memcard_format_file(name.c_str()) != 0) {
    // The slot keeps its card; the foot says why nothing changed.
    std::fprintf(stderr, "launcher: could not create memory card %s\n", name.c_str());
    *v.foot = "Could not create " + last_component(name) + ".";
    return {slot == 0 ? "mc1_foot" : "mc2_foot"};
  }
  *v.path = generic(name);
  return card_changed(m, slot);
}

}  // namespace psx_launcher
