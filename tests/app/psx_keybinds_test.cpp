// keybinds.ini read, written and read back; the path taken from a folder or a
// program path; the queries over a keyboard state.
#include "app/psx_keybinds.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultFile[] =
    "# Vantrel Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Player 2 is unbound by default \xE2\x80\x94 fill in keys to enable a second\n"
    "# keyboard player (route a port to \"Keyboard\" in the launcher).\n"
    "\n"
    "[player1]\n"
    "up        = Up\n"
    "down      = Down\n"
    "left      = Left\n"
    "right     = Right\n"
    "cross     = X\n"
    "circle    = S\n"
    "square    = Z\n"
    "triangle  = A\n"
    "l1        = Q\n"
    "r1        = W\n"
    "l2        = E\n"
    "r2        = R\n"
    "l3        = T\n"
    "r3        = Y\n"
    "start     = Return\n"
    "select    = Right Shift\n"
    "ls_up     = Up\n"
    "ls_down   = Down\n"
    "ls_left   = Left\n"
    "ls_right  = Right\n"
    "rs_up     = None\n"
    "rs_down   = None\n"
    "rs_left   = None\n"
    "rs_right  = None\n"
    "\n"
    "[player2]\n"
    "up        = None\n"
    "down      = None\n"
    "left      = None\n"
    "right     = None\n"
    "cross     = None\n"
    "circle    = None\n"
    "square    = None\n"
    "triangle  = None\n"
    "l1        = None\n"
    "r1        = None\n"
    "l2        = None\n"
    "r2        = None\n"
    "l3        = None\n"
    "r3        = None\n"
    "start     = None\n"
    "select    = None\n"
    "ls_up     = None\n"
    "ls_down   = None\n"
    "ls_left   = None\n"
    "ls_right  = None\n"
    "rs_up     = None\n"
    "rs_down   = None\n"
    "rs_left   = None\n"
    "rs_right  = None\n"
    "\n";

enum Row { kUp, kDown, kLeft, kRight, kCross, kCircle, kSquare, kTriangle, kL1, kR1, kL2, kR2, kL3, kR3, kStart,
           kSelect, kLsUp, kLsDown, kLsLeft, kLsRight, kRsUp, kRsDown, kRsLeft, kRsRight };

class Keybinds : public ::testing::Test {
 protected:
  void SetUp() override { psx_keybinds_reset(); }
  void TearDown() override { psx_keybinds_reset(); }
  vtest::TempDir dir_;
};

TEST_F(Keybinds, AbsentFileIsWrittenWithTheDefaultsByteForByte) {
  ASSERT_EQ(psx_keybinds_init(dir_.path().c_str()), 1);
  EXPECT_EQ(psx_keybinds_path(), (dir_.path() / "keybinds.ini").string());
  EXPECT_EQ(vtest::read_file(dir_.path() / "keybinds.ini"), kDefaultFile);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(Keybinds, PathFromFolderOrProgramPath) {
  const vtest::ScopedCwd cwd(dir_.path());
  struct Case {
    const char* given;
    const char* path;
  };
  const Case cases[] = {
      {nullptr, "keybinds.ini"},
      {"", "keybinds.ini"},
      {"prog.exe", "keybinds.ini"},          // a bare file name: the working folder
      {"bin/prog.exe", "bin/keybinds.ini"},  // beside the program
      {"bin\\prog.exe", "bin\\keybinds.ini"},
      {"assets", "assets/keybinds.ini"},     // no dot in the last part: a folder
      {"a.b/assets", "a.b/assets/keybinds.ini"},
      {"assets/", "assets/keybinds.ini"},
      {"assets\\", "assets\\keybinds.ini"},
  };
  for (const Case& c : cases) {
    psx_keybinds_init(c.given);
    EXPECT_EQ(psx_keybinds_path(), c.path) << (c.given ? c.given : "(null)");
  }
}

TEST_F(Keybinds, PathTooLongIsRefusedNotCut) {
  // "<folder>/keybinds.ini" of exactly 1023 characters is kept, one more is not.
  const std::string name = "/keybinds.ini";
  // The leading slash is a character: a one-character literal before a
  // std::string trips GCC 12's bogus -Wrestrict at -O3 (GCC bug 105329).
  const std::string fits = std::string(1, '/') + std::string(1023 - name.size() - 1, 'd') + "/";
  ASSERT_EQ((fits + "keybinds.ini").size(), 1023u);
  psx_keybinds_init(fits.c_str());
  EXPECT_EQ(psx_keybinds_path(), fits + "keybinds.ini");

  const vtest::ScopedCwd cwd(dir_.path());
  const std::string too_long = std::string(1, '/') + std::string(1023 - name.size(), 'd') + "/";
  testing::internal::CaptureStderr();
  EXPECT_EQ(psx_keybinds_init(too_long.c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[Keybinds] Path longer than 1023 characters"),
            std::string::npos);
  EXPECT_EQ(psx_keybinds_path(), "");
  // A save then writes nowhere, not to the working folder's file.
  EXPECT_EQ(psx_keybinds_save(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "keybinds.ini"));
}

TEST_F(Keybinds, ReadsSectionsKeysAndValues) {
  const std::string overlong = "# " + std::string(253, 'x') + "up = F1\n";  // would split into "up = F1"
  const std::string exact_last = "select = Tab" + std::string(255 - 12, ' ');  // 255 characters, no line end
  const fs::path file = dir_.write_file("keybinds.ini",
                                        "cross = Q\n"  // before any section
                                        "[player1]\n"
                                        "  UP = Keypad 8  \r\n"
                                        "down = enter\n"
                                        "left = ESC\n"
                                        "right = None\n"
                                        "circle =\n"
                                        "square = Frobnicate\n"
                                        "nokey = A\n"
                                        "no equals sign\n"
                                        "; r1 = F2\n"
                                        "l1 = return\n"
                                        "[Player2]\n"
                                        "cross = B\n"
                                        "[player2] trailing\n"
                                        "start = Space\n"
                                        "[player1]\n" +
                                            overlong + exact_last);
  ASSERT_EQ(psx_keybinds_init(file.c_str()), 1);
  const struct {
    int player, row, scancode;
  } expect[] = {
      {1, kUp, SDL_SCANCODE_KP_8},     {1, kDown, SDL_SCANCODE_RETURN}, {1, kLeft, SDL_SCANCODE_ESCAPE},
      {1, kRight, 0},                  {1, kCircle, 0},                 {1, kSquare, 0},
      {1, kL1, SDL_SCANCODE_RETURN},   {1, kR1, SDL_SCANCODE_W},        {1, kCross, SDL_SCANCODE_X},
      {1, kSelect, SDL_SCANCODE_TAB},  {2, kCross, 0},                  {2, kStart, SDL_SCANCODE_SPACE},
  };
  for (const auto& e : expect) {
    EXPECT_EQ(psx_keybinds_get_button(e.player, e.row), e.scancode) << "player " << e.player << " row " << e.row;
  }
}

TEST_F(Keybinds, OnlyPlayer2SectionLeavesPlayer1AtDefaults) {
  const fs::path file = dir_.write_file("keybinds.ini", "[player2]\nup = I\n");
  ASSERT_EQ(psx_keybinds_init(file.c_str()), 1);
  EXPECT_EQ(psx_keybinds_get_button(2, kUp), SDL_SCANCODE_I);
  for (int row = 0; row < kKeybindRows; ++row) {
    EXPECT_EQ(psx_keybinds_get_button(1, row), psx_keybinds_get()[0][row]);
  }
  EXPECT_EQ(psx_keybinds_get_button(1, kStart), SDL_SCANCODE_RETURN);
}

TEST_F(Keybinds, SaveAndReadBack) {
  const fs::path file = dir_.path() / "keybinds.ini";
  ASSERT_EQ(psx_keybinds_init(file.c_str()), 1);
  psx_keybinds_set_button(2, kCross, SDL_SCANCODE_KP_ENTER);
  psx_keybinds_set_button(2, kRsRight, SDL_SCANCODE_RSHIFT);
  psx_keybinds_set_button(1, kUp, 0);
  psx_keybinds_set_button(1, kSelect, SDL_SCANCODE_BACKSLASH);
  KeybindRecord saved[2];
  std::copy(&psx_keybinds_get()[0][0], &psx_keybinds_get()[0][0] + 2 * kKeybindRows, &saved[0][0]);
  ASSERT_EQ(psx_keybinds_save(), 1);

  psx_keybinds_reset();
  ASSERT_EQ(psx_keybinds_init(file.c_str()), 1);
  for (int p = 0; p < 2; ++p) {
    for (int row = 0; row < kKeybindRows; ++row) EXPECT_EQ(psx_keybinds_get()[p][row], saved[p][row]);
  }
}

TEST_F(Keybinds, AccessorsOutsideTheTableAndPlayerNumbers) {
  EXPECT_EQ(psx_keybinds_button_count(), 24);
  EXPECT_STREQ(psx_keybinds_button_name(23), "rs_right");
  EXPECT_STREQ(psx_keybinds_button_label(4), "Cross (X)");
  EXPECT_STREQ(psx_keybinds_button_name(24), "?");
  EXPECT_STREQ(psx_keybinds_button_label(-1), "?");
  EXPECT_EQ(psx_keybinds_get_button(1, 24), 0);
  psx_keybinds_set_button(1, 24, SDL_SCANCODE_F);  // ignored
  // Player 0 and 3 are player 1.
  psx_keybinds_set_button(0, kCross, SDL_SCANCODE_F);
  EXPECT_EQ(psx_keybinds_get_button(1, kCross), SDL_SCANCODE_F);
  psx_keybinds_set_button(3, kCross, SDL_SCANCODE_G);
  EXPECT_EQ(psx_keybinds_get_button(1, kCross), SDL_SCANCODE_G);
  psx_keybinds_set_button(2, kCross, SDL_SCANCODE_H);
  psx_keybinds_reset_player(1);
  psx_keybinds_reset_player(2);
  EXPECT_EQ(psx_keybinds_get_button(1, kCross), SDL_SCANCODE_X);
  EXPECT_EQ(psx_keybinds_get_button(2, kCross), 0);
}

TEST_F(Keybinds, QueriesOverAKeyboardState) {
  std::vector<uint8_t> keys(SDL_NUM_SCANCODES, 0);
  EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), -1);
  EXPECT_EQ(psx_keybinds_pad_word(keys.data(), 1), -1);
  EXPECT_EQ(psx_keybinds_dpad_active(keys.data(), 1), 0);

  keys[SDL_SCANCODE_UP] = keys[SDL_SCANCODE_DOWN] = keys[SDL_SCANCODE_X] = 1;
  EXPECT_EQ(psx_keybinds_pad_word(keys.data(), 1) & 0xFFFF, 0xFFFF & ~(0x0010 | 0x0040 | 0x4000));
  EXPECT_EQ(psx_keybinds_pad_word(keys.data(), 2), -1);  // player 2 is unbound
  EXPECT_EQ(psx_keybinds_dpad_active(keys.data(), 1), 1);
  EXPECT_EQ(psx_keybinds_dpad_active(keys.data(), 2), 0);

  uint8_t lx = 0x80, ly = 0x80, rx = 0x80, ry = 0x80;
  psx_keybinds_sticks(keys.data(), 1, &lx, &ly, &rx, &ry);
  EXPECT_EQ(ly, 0xFF);  // down wins over up
  EXPECT_EQ(lx, 0x80);
  keys[SDL_SCANCODE_LEFT] = 1;
  psx_keybinds_sticks(keys.data(), 1, &lx, &ly, &rx, &ry);
  EXPECT_EQ(lx, 0x00);
  EXPECT_EQ(rx, 0x80);
  psx_keybinds_sticks(keys.data(), 1, nullptr, &ly, &rx, &ry);  // no effect, no crash

  // A binding beyond SDL's array is never held (and never read).
  psx_keybinds_set_button(2, kStart, 100000);
  psx_keybinds_set_button(2, kSelect, -5);
  EXPECT_EQ(psx_keybinds_pad_word(keys.data(), 2), -1);
}

TEST_F(Keybinds, AbsentFileInAMissingFolderFailsQuietly) {
  const fs::path file = dir_.path() / "missing" / "keybinds.ini";
  testing::internal::CaptureStdout();
  EXPECT_EQ(psx_keybinds_init(file.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
