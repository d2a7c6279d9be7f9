// Disc verdicts on images made by genisoimage, card views of card files the
// test writes, the default card paths and the dialog-driven handlers.
#include "launcher/launcher_media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "devices/crc32.h"
#include "devices/memcard.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace psx_launcher;

// The serial as the verdict code is expected to print it. The disc side carries the boot file name
// SLUS_012.34, so a match needs the underscore turned into a dash and the dot dropped.
constexpr const char* kSerial = "SLUS-01234";

// The temporary folder is a fixture member and gtest builds a new fixture for each test, so files
// written by one test are not there for the next.
class LauncherMedia : public ::testing::Test {
 protected:
  // An ISO9660 image whose SYSTEM.CNF boots the given serial's file name.
  std::string make_iso(const std::string& name, const std::string& boot) {
    // The source folder is named after the image, good.iso.d for good.iso, so that one test can
    // build several images side by side. write_file is given the path relative to dir_, hence
    // src.filename() below.
    const fs::path src = dir_.path() / (name + ".d");
    dir_.write_file(src.filename() / "SYSTEM.CNF", "BOOT = cdrom:\\" + boot + ";1\r\nTCB = 4\r\n");
    // The boot file is 4096 filler bytes, not a program. The cases below still expect a verified
    // disc, so the verdict must not depend on what the boot file contains.
    dir_.write_file(src.filename() / boot, std::string(4096, 'x'));
    const std::string out = (dir_.path() / name).string();
    ProcessSpec spec;
    spec.argv = {"genisoimage", "-quiet", "-V", "DEMO", "-o", out, src.string()};
    spec.env = process_current_environment();
    const ProcessResult r = process_run(spec);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // If genisoimage is missing or fails, the path is still returned and the failure carries its
    // stderr.
    EXPECT_TRUE(r.started && r.exit_code == 0) << "genisoimage: " << r.err;
    return out;
  }
  // Hashes the whole image file, which gives the reference value that refresh_disc_status must
  // reproduce for a matching CRC.
  static uint32_t crc_of(const std::string& path) {
    const std::string bytes = vtest::read_file(path);
    return crc32_compute(bytes.data(), bytes.size());
  }
  vtest::TempDir dir_;
};

TEST_F(LauncherMedia, DiscVerdicts) {
  const std::string good = make_iso("good.iso", "SLUS_012.34");
  const std::string other = make_iso("other.iso", "SCES_000.01");
  // 64 sectors of 2048 bytes reach well past sector 16, where ISO9660 keeps its volume descriptor.
  // The header check therefore fails on the content and not because the file is too short.
  const std::string junk = dir_.write_file("junk.bin", std::string(64 * 2048, 'j')).string();
  // The sheet itself is well formed, but lost.bin is never written. The verdict must then be the
  // one for a missing file, not the one for a file without an ISO header.
  const std::string cue = dir_.write_file("lost.cue", "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
  const uint32_t good_crc = crc_of(good);
  // The first four fields after the label are the input to refresh_disc_status, the rest what the
  // model must hold afterwards. The three flags stand for v_header, v_crc and v_verified, in that
  // order.
  struct Case {
    const char* what;
    std::string path;
    std::string serial;
    uint32_t crc;
    bool crc_set;
    const char* title;
    const char* state;
    bool header, crc_ok, verified;
  };
  // The rows fix which reference wins. A wrong serial gives a bad verdict even when the CRC
  // matches, while a wrong CRC with the right serial gives a warning. A serial match without a CRC
  // reference sets v_crc too; with neither reference the disc is verified but v_crc stays false.
  // The differing hash flips one bit of the real CRC, so nothing less than an exact match passes.
  const std::vector<Case> cases = {
      {"verified", good, kSerial, good_crc, true, "Demo disc verified", "ok", true, true, true},
      {"no references", good, "", 0, false, "Demo disc verified", "ok", true, false, true},
      {"serial only", good, kSerial, 0, false, "Demo disc verified", "ok", true, true, true},
      {"wrong serial, right CRC", other, kSerial, crc_of(other), true, "Wrong disc?", "bad", true, true, false},
      {"differing hash", good, kSerial, good_crc ^ 1, true, "Disc image differs", "warn", true, false, false},
      {"no ISO header", junk, kSerial, 0, true, "Not a PlayStation disc", "bad", false, false, false},
      {"missing file", (dir_.path() / "gone.iso").string(), kSerial, 0, true, "Disc not found", "bad", false, false,
       false},
      {"cue naming a missing bin", cue, kSerial, 0, true, "Disc not found", "bad", false, false, false},
      {"no disc", "", kSerial, 0, true, "No disc selected", "none", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new model for each row, so that no field can pass on a value left by the row before.
    LauncherModel m;
    m.disc_path = c.path;
    refresh_disc_status(m, "Demo", c.serial, c.crc, c.crc_set);
    EXPECT_EQ(m.verdict_title, c.title);
    EXPECT_EQ(m.verdict_state, c.state);
    EXPECT_EQ(m.v_header, c.header);
    EXPECT_EQ(m.v_crc, c.crc_ok);
    EXPECT_EQ(m.v_verified, c.verified);
  }

  // One model is refreshed for two discs in turn, so the second call must also replace the region
  // and the title that the first one left.
  LauncherModel m;
  m.disc_path = other;
  refresh_disc_status(m, "", kSerial, 0, false);
  EXPECT_EQ(m.verdict_detail, "Serial does not match this build (expected SLUS-01234).");
  // SCES_000.01 becomes SCES-00001, and the region shown goes with that serial: PAL here, NTSC-U
  // for the SLUS disc below.
  EXPECT_EQ(m.disc_serial, "SCES-00001");
  EXPECT_EQ(m.disc_region, "PAL (Europe)");
  EXPECT_EQ(m.disc_file, "other.iso");
  m.disc_path = good;
  refresh_disc_status(m, "", "", 0, false);
  // With an empty game name the title falls back to the word "Disc", which is then followed by the
  // usual "disc verified".
  EXPECT_EQ(m.verdict_title, "Disc disc verified");
  EXPECT_EQ(m.disc_region, "NTSC-U (USA)");
}

TEST_F(LauncherMedia, CardViews) {
  std::vector<uint8_t> image(kMemcardBytes);
  memcard_format(image.data());
  // The entry for a block starts at its number times 128, so blocks 1, 4 and 15 are marked at
  // bytes 128, 512 and 1920. This one byte is enough for the view to count a block as used, giving
  // 3 / 15 below.
  for (int block : {1, 4, 15}) image[static_cast<size_t>(block) * 128] = 0x51;
  const std::string used = dir_.write_file("used.mcd", std::string(image.begin(), image.end())).string();
  // A well-formed card with five bytes too many: the content would pass, so the size has to be
  // what rejects it.
  const std::string big = dir_.write_file("big.mcd", std::string(image.begin(), image.end()) + "extra").string();
  // The opposite case: the size is right, but the zero bytes were never formatted, so the content
  // has to be what rejects it.
  const std::string plain = dir_.write_file("plain.mcd", std::string(kMemcardBytes, '\0')).string();
  const std::string locked = dir_.path().string();  // a folder: exists, cannot be read as a card
  const std::string cell = "<span class=\"blk\"></span>";
  const std::string full = "<span class=\"blk b\"></span>";
  std::string used_grid;
  // The grid has one cell per block from 1 to 15 in order, with no cell for block 0. The text must
  // match the view's markup exactly, since the whole string is compared.
  for (int b = 1; b <= 15; ++b) used_grid += (b == 1 || b == 4 || b == 15) ? full : cell;
  std::string empty_grid;
  for (int b = 1; b <= 15; ++b) empty_grid += cell;

  // An empty name means that the name is not checked, and foot_start is only the beginning of the
  // footer, because the rest can vary, as with the modification time.
  struct Case {
    std::string path;
    const char* name;
    const char* size;
    const char* used;
    std::string foot_start;
    std::string grid;
  };
  // A path with no file yet is a normal state and shows the full size with 0 / 15. Files that
  // exist but are no card show dashes instead. Both kinds, and the empty path, still get the empty
  // grid so that the layout stays whole.
  const std::vector<Case> cases = {
      {used, "used.mcd", "128 KB (15 blocks)", "3 / 15", "Last modified — ", used_grid},
      {(dir_.path() / "new.mcd").string(), "new.mcd", "128 KB (15 blocks)", "0 / 15",
       "New blank card — created on launch.", empty_grid},
      {plain, "plain.mcd", "—", "—", "Not a valid memory-card image.", empty_grid},
      {big, "big.mcd", "—", "—", "Not a valid memory-card image.", empty_grid},
      {locked, "", "—", "—", "The card file cannot be read.", empty_grid},
      {"", "(no card)", "—", "—", "No card configured.", empty_grid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LauncherModel m;
    m.mc2_path = c.path;
    // Slots count from 0 here while the model fields count from 1, so slot 1 fills the mc2 fields.
    refresh_memcard(m, 1);
    if (*c.name != '\0') {
      EXPECT_EQ(m.mc2_name, c.name);
    }
    EXPECT_EQ(m.mc2_size, c.size);
    EXPECT_EQ(m.mc2_used, c.used);
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test.
    EXPECT_EQ(m.mc2_foot.rfind(c.foot_start, 0), 0u) << m.mc2_foot;
    EXPECT_EQ(m.mc2_grid, c.grid);
    EXPECT_TRUE(m.mc1_name.empty()) << "slot 1 is untouched";
  }
}

// The card loader leaves slot 2 empty when it names card 1's file; the view
// says so, and stops saying so when slot 1 moves to another card.
TEST_F(LauncherMedia, SecondCardOnTheFirstsFile) {
  std::vector<uint8_t> image(kMemcardBytes);
  memcard_format(image.data());
  const std::string card = dir_.write_file("shared.mcd", std::string(image.begin(), image.end())).string();
  LauncherModel m;
  m.mc1_path = card;
  // The extra "." makes the two paths differ as text while naming one file, so a plain string
  // comparison would miss the sharing.
  m.mc2_path = (dir_.path() / "." / "shared.mcd").string();
  refresh_memcard(m, 1);
  EXPECT_EQ(m.mc2_foot, "Same file as memory card 1: no card in this slot.");
  EXPECT_EQ(m.mc2_used, "—");
  // A disabled card 1 does not hold the file, so slot 2 may use it and shows its real contents: a
  // formatted card with no block used.
  m.mc1_enabled = false;
  refresh_memcard(m, 1);
  EXPECT_EQ(m.mc2_used, "0 / 15");

  // With card 1 enabled again the two slots would clash once more. Creating card 1 under another
  // name ends that, so slot 2 must read 0 / 15 and not a dash.
  m.mc1_enabled = true;
  std::string answer = (dir_.path() / "other.mcd").string();
  FileDialogs d;
  d.save = [&](const std::string&, const FileFilterList&, const std::string&, std::string& out) {
    out = answer;
    return true;
  };
  media_new_card(m, d, 0);
  EXPECT_EQ(m.mc2_used, "0 / 15");
}

TEST_F(LauncherMedia, SlotPaths) {
  VantrelV4::UserSettings s;
  // With neither a folder nor a card set there is no default location, and the path is empty.
  EXPECT_EQ(memcard_slot_path(s, 0), "");
  s.memcard_dir_set = true;
  s.memcard_dir = "/cards";
  EXPECT_EQ(memcard_slot_path(s, 0), "/cards/card1.mcd");
  EXPECT_EQ(memcard_slot_path(s, 1), "/cards/card2.mcd");
  s.card2_set = true;
  s.card2 = "/other/mine.mcd";
  // A card path of its own wins over the folder. Slot 1 of the folder, card2.mcd, is then not
  // used.
  EXPECT_EQ(memcard_slot_path(s, 1), "/other/mine.mcd");
  s.card1_set = true;  // set but empty: the folder's card
  EXPECT_EQ(memcard_slot_path(s, 0), "/cards/card1.mcd");
}

TEST_F(LauncherMedia, DialogHandlers) {
  std::vector<std::string> titles;
  // The dialog stubs read this by reference, so each assignment below decides what the next dialog
  // returns. Empty stands for a cancelled dialog.
  std::string answer;
  std::string preset_seen;
  FileDialogs d;
  // Records the title, the name of the first filter and the pattern of the last one. The entries
  // pile up in call order, and the checks at the end of the test pick them by index, so a dialog
  // call added in between shifts them.
  d.open = [&](const std::string& title, const FileFilterList& filters, std::string& out) {
    titles.push_back(title + " | " + filters.front().first + " | " + filters.back().second);
    out = answer;
    return !answer.empty();
  };
  d.save = [&](const std::string& title, const FileFilterList& filters, const std::string& preset, std::string& out) {
    titles.push_back(title + " | " + filters.front().second);
    preset_seen = preset;
    out = answer;
    return !answer.empty();
  };
  LauncherModel m;
  // Cancelling returns no changed variables, yet the dialog was shown, so it takes entry 0 in
  // titles.
  EXPECT_TRUE(media_browse_bios(m, d).empty()) << "cancelled";
  answer = "/bios/scph.bin";
  EXPECT_EQ(media_browse_bios(m, d), std::vector<std::string>{"bios_path"});
  EXPECT_EQ(m.bios_path, "/bios/scph.bin");
  answer = (dir_.path() / "nothing.iso").string();
  // The returned names are the model variables that the view must redraw. Choosing a disc touches
  // ten of them, even when the file is missing and the verdict is bad.
  EXPECT_EQ(media_browse_disc(m, d, {"Demo", kSerial, 0, false}).size(), 10u);
  EXPECT_EQ(m.verdict_title, "Disc not found");
  answer = (dir_.path() / "fresh.mcd").string();
  m.mc1_path = "/old/card.mcd";
  const auto dirty = media_new_card(m, d, 0);
  // Slot 2 is shown again too: the new card 1 could be its file.
  EXPECT_EQ(dirty, (std::vector<std::string>{"mc1_name", "mc1_size", "mc1_used", "mc1_foot", "mc1_grid", "mc2_name",
                                             "mc2_size", "mc2_used", "mc2_foot", "mc2_grid"}));
  // The dialog starts from the slot's present card, here a path that does not exist.
  EXPECT_EQ(preset_seen, "/old/card.mcd");
  EXPECT_EQ(m.mc1_used, "0 / 15");
  // The card is really written to disk, at full size, before the handler returns.
  EXPECT_EQ(fs::file_size(answer), static_cast<uintmax_t>(kMemcardBytes));
  answer = (dir_.path() / "used.mcd").string();
  // This test writes no used.mcd: browsing takes over the chosen path whether or not a card can be
  // read from it.
  EXPECT_EQ(media_browse_card(m, d, 1).front(), "mc2_name");
  EXPECT_EQ(m.mc2_path, answer);

  // A card that cannot be created keeps the slot's card and says so.
  answer = (dir_.path() / "no-such-folder" / "x.mcd").string();
  testing::internal::CaptureStderr();
  // Only the footer changes, because the path and the other fields still describe the card kept in
  // the slot.
  EXPECT_EQ(media_new_card(m, d, 0), std::vector<std::string>{"mc1_foot"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.mc1_path, (dir_.path() / "fresh.mcd").generic_string());
  EXPECT_EQ(m.mc1_foot, "Could not create x.mcd.");
  EXPECT_NE(err.find("launcher: could not create memory card"), std::string::npos);

  // Entry 1 is the second BIOS dialog and is not checked, since it repeats the first.
  EXPECT_EQ(titles.front(), "Select PlayStation BIOS | BIOS image (*.bin;*.rom) | *.*");
  EXPECT_EQ(titles[2], "Select disc image | Disc image (*.cue;*.bin;*.iso) | *.*");
  EXPECT_EQ(titles[3], "Create new memory card | *.mcd");
  EXPECT_EQ(titles[4], "Select memory-card image | Memory card (*.mcd;*.mc;*.mcr) | *.*");
}

// Without a dialog program every button says why in the dashboard's note
// and on stderr, and asks no dialog.
TEST_F(LauncherMedia, MissingDialogProgramIsShownAndChangesNothing) {
  // Counts how often either stub runs. Both would answer with a path, so a handler that went on
  // regardless would also show up as a changed path below.
  int asked = 0;
  FileDialogs d;
  d.open = [&](const std::string&, const FileFilterList&, std::string& out) {
    ++asked;
    out = "/never/chosen.bin";
    return true;
  };
  d.save = [&](const std::string&, const FileFilterList&, const std::string&, std::string& out) {
    ++asked;
    out = "/never/chosen.mcd";
    return true;
  };
  // A reason that is not empty means no dialog can be shown; an empty string, as set near the end
  // of this test, means dialogs work.
  d.unavailable = [] { return std::string("zenity is not installed"); };
  // Lambdas without captures convert to plain function pointers, which gives the four handlers one
  // signature although their own parameters differ.
  const struct {
    const char* what;
    std::vector<std::string> (*press)(LauncherModel&, const FileDialogs&);
  } buttons[] = {
      {"Choose BIOS", [](LauncherModel& m, const FileDialogs& f) { return media_browse_bios(m, f); }},
      {"Choose disc", [](LauncherModel& m, const FileDialogs& f) { return media_browse_disc(m, f, {}); }},
      {"Browse card", [](LauncherModel& m, const FileDialogs& f) { return media_browse_card(m, f, 0); }},
      {"New card", [](LauncherModel& m, const FileDialogs& f) { return media_new_card(m, f, 1); }},
  };
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.what);
    LauncherModel m;
    const LauncherModel before = m;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(b.press(m, d).empty());
    // The whole stderr text is compared, so the message must appear once and nothing may come with
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "launcher: cannot open a file dialog: zenity is not installed\n");
    EXPECT_EQ(m.dialog_note, "Cannot open a file dialog: zenity is not installed.");
    EXPECT_EQ(m.bios_path, before.bios_path);
    EXPECT_EQ(m.disc_path, before.disc_path);
    EXPECT_EQ(m.mc1_path, before.mc1_path);
    EXPECT_EQ(m.mc2_path, before.mc2_path);
  }
  EXPECT_EQ(asked, 0);

  // Once a dialog can be shown again the note goes.
  LauncherModel m;
  // A leftover note has to be cleared by the next dialog that can be shown, not just by a new
  // model.
  m.dialog_note = "old";
  d.unavailable = [] { return std::string(); };
  EXPECT_EQ(media_browse_bios(m, d), std::vector<std::string>{"bios_path"});
  EXPECT_EQ(m.dialog_note, "");
}

// The new-card dialog's default extension: added to a bare name, never over
// a file the dialog did not ask about.
TEST_F(LauncherMedia, NewCardGetsTheDefaultExtension) {
  std::string answer;
  FileDialogs d;
  d.save = [&](const std::string&, const FileFilterList&, const std::string&, std::string& out) {
    out = answer;
    return true;
  };
  // The extension is added only where the name has none. Another extension, as in other.mcr, is
  // kept and not turned into .mcd.
  const struct {
    const char* typed;
    const char* created;
  } cases[] = {{"bare", "bare.mcd"}, {"given.mcd", "given.mcd"}, {"other.mcr", "other.mcr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    LauncherModel m;
    answer = (dir_.path() / c.typed).string();
    EXPECT_EQ(media_new_card(m, d, 0).front(), "mc1_name");
    EXPECT_EQ(m.mc1_path, (dir_.path() / c.created).generic_string());
    EXPECT_EQ(fs::file_size(dir_.path() / c.created), static_cast<uintmax_t>(kMemcardBytes));
  }
  // The bare name must not be left behind as a second file next to bare.mcd.
  EXPECT_FALSE(fs::exists(dir_.path() / "bare"));

  // "saved" was confirmed, "saved.mcd" was not: the user's card stays.
  const fs::path kept = dir_.write_file("saved.mcd", "the user's card");
  LauncherModel m;
  m.mc2_path = "/old/card.mcd";
  answer = (dir_.path() / "saved").string();
  testing::internal::CaptureStderr();
  // The typed name "saved" turns into saved.mcd, which exists and was not confirmed in the dialog.
  // The handler must refuse before writing, so slot 2 keeps its path and only the footer explains
  // why.
  EXPECT_EQ(media_new_card(m, d, 1), std::vector<std::string>{"mc2_foot"});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launcher: "), std::string::npos);
  EXPECT_EQ(vtest::read_file(kept), "the user's card");
  EXPECT_EQ(m.mc2_path, "/old/card.mcd");
  EXPECT_EQ(m.mc2_foot, "saved.mcd already exists; choose it with Browse... or another name.");
}

}  // namespace
