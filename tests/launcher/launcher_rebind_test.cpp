// Key capture on the controls view against a keybinds.ini of the test's own.
#include "launcher/launcher_rebind.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "app/psx_keybinds.h"
#include "launcher/launcher_events.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace psx_launcher;

// The key symbol for Escape, equal to SDLK_ESCAPE. The capture is handed both a key symbol and a
// scancode.
constexpr int kSymEscape = 27;
// Rows are indexes into the button list of the key bindings and serve for both players.
constexpr int kRowUp = 0;
constexpr int kRowCross = 4;
constexpr int kRowCircle = 5;

class LauncherRebind : public ::testing::Test {
 protected:
  // The bindings are shared by the whole process, so they are reset before the test's own folder
  // is loaded. Otherwise keys bound by an earlier test would still be in place.
  void SetUp() override {
    psx_keybinds_reset();
    ASSERT_EQ(psx_keybinds_init(dir_.path().c_str()), 1);
    ini_ = dir_.path() / "keybinds.ini";
  }
  void TearDown() override { psx_keybinds_reset(); }
  vtest::TempDir dir_;
  std::filesystem::path ini_;
  KeyCaptureState c_;
};

TEST_F(LauncherRebind, KeyTakenFromOtherPlayerIsSavedAtOnce) {
  // Mind the two ways of counting players: the binding calls and rebind_key_name start at 1, while
  // rebind_key_press and rebind_chip_text start at 0. K thus begins as player 2's circle and is
  // taken by player 1's cross.
  psx_keybinds_set_button(2, kRowCircle, SDL_SCANCODE_K);
  begin_key_capture(c_, kRowCross, rebind_chip_id(kRowCross));
  EXPECT_EQ(c_.chip_id, "kb-cross");
  EXPECT_EQ(rebind_chip_text(c_, 0, kRowCross), "Press a key...");
  EXPECT_EQ(rebind_key_press(c_, 0, SDLK_k, SDL_SCANCODE_K), KeyOutcome::kBound);
  EXPECT_FALSE(c_.active);
  EXPECT_TRUE(c_.rows_dirty);
  EXPECT_FALSE(c_.save_failed);
  EXPECT_EQ(rebind_chip_text(c_, 0, kRowCross), "K");
  // A key has one use at a time across both players, so its old row is left without a key.
  EXPECT_EQ(rebind_key_name(2, kRowCircle), "None");
  const std::string file = vtest::read_file(ini_);
  // The file is read right after the key press, with no separate save call in between.
  EXPECT_NE(file.find("cross     = K"), std::string::npos) << file;
}

TEST_F(LauncherRebind, SameKeyStaysAndItsOtherUsesGo) {
  // Up is bound to both "up" and "ls_up" by default.
  begin_key_capture(c_, kRowUp, rebind_chip_id(kRowUp));
  EXPECT_EQ(rebind_key_press(c_, 0, SDLK_UP, SDL_SCANCODE_UP), KeyOutcome::kBound);
  EXPECT_EQ(rebind_key_name(1, kRowUp), "Up");
  // Row 16 is "ls_up". Pressing the key a row already has still counts as binding it, which clears
  // the key's other uses.
  EXPECT_EQ(rebind_key_name(1, 16), "None");
}

TEST_F(LauncherRebind, EscapeAndScancodeZeroChangeNothing) {
  const std::string before = vtest::read_file(ini_);
  begin_key_capture(c_, kRowCross, rebind_chip_id(kRowCross));
  EXPECT_EQ(rebind_key_press(c_, 0, 0, 0), KeyOutcome::kIgnored) << "scancode 0 names no key";
  // An ignored press leaves the capture waiting, whereas Escape ends it.
  EXPECT_TRUE(c_.active);
  EXPECT_EQ(rebind_key_name(1, kRowCross), "X");
  EXPECT_EQ(rebind_key_press(c_, 0, kSymEscape, SDL_SCANCODE_ESCAPE), KeyOutcome::kCancelled);
  EXPECT_FALSE(c_.active);
  EXPECT_FALSE(c_.rows_dirty);
  EXPECT_EQ(rebind_chip_text(c_, 0, kRowCross), "X");
  // Neither press may rewrite the file, so it is compared as a whole.
  EXPECT_EQ(vtest::read_file(ini_), before);
  EXPECT_EQ(rebind_key_press(c_, 0, SDLK_k, SDL_SCANCODE_K), KeyOutcome::kIgnored) << "no capture running";
}

TEST_F(LauncherRebind, SecondChipTakesOverTheCapture) {
  begin_key_capture(c_, kRowCross, rebind_chip_id(kRowCross));
  begin_key_capture(c_, kRowCircle, rebind_chip_id(kRowCircle));
  // The first chip shows its key again without having been cancelled, because the capture state
  // holds one row at a time.
  EXPECT_EQ(rebind_chip_text(c_, 0, kRowCross), "X");
  EXPECT_EQ(rebind_chip_text(c_, 0, kRowCircle), "Press a key...");
  EXPECT_EQ(rebind_key_press(c_, 0, SDLK_j, SDL_SCANCODE_J), KeyOutcome::kBound);
  EXPECT_EQ(rebind_key_name(1, kRowCircle), "J");
  EXPECT_EQ(rebind_key_name(1, kRowCross), "X");
}

TEST_F(LauncherRebind, ResetThroughTheEventRestoresThePlayer) {
  LauncherSession s;
  // Player index 1 is player 2, hence the 2 in the binding call below.
  s.model.cfg_player = 1;
  psx_keybinds_set_button(2, kRowCross, SDL_SCANCODE_K);
  begin_key_capture(s.capture, kRowCross, "kb-cross");
  ASSERT_TRUE(launcher_fire(s, "rebind_reset"));
  EXPECT_FALSE(s.capture.active);
  EXPECT_TRUE(s.capture.rows_dirty);
  // The key rows are redrawn through rows_dirty and are not model variables, so no name is added
  // to the session's list.
  EXPECT_TRUE(s.dirty.empty());
  // Player 2 has no keys by default, so a reset empties each row.
  for (int row = 0; row < psx_keybinds_button_count(); ++row) EXPECT_EQ(rebind_chip_text(s.capture, 1, row), "None");
  EXPECT_EQ(vtest::read_file(ini_).find("cross     = K"), std::string::npos);
}

TEST_F(LauncherRebind, FailedSaveIsReportedAndTheKeyLastsThisRun) {
  std::filesystem::remove(ini_);
  std::filesystem::create_directory(ini_);  // a folder where the file should be: every write fails
  begin_key_capture(c_, kRowCross, rebind_chip_id(kRowCross));
  testing::internal::CaptureStderr();
  // The outcome is still kBound, because the key works in memory; the failed write is told apart
  // by save_failed and the line on stderr.
  EXPECT_EQ(rebind_key_press(c_, 0, SDLK_k, SDL_SCANCODE_K), KeyOutcome::kBound);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c_.save_failed);
  EXPECT_NE(err.find("launcher: could not save"), std::string::npos) << err;
  EXPECT_EQ(rebind_key_name(1, kRowCross), "K");
}

}  // namespace
