// input.ini read and written, the device choice, the radial dead zone, and
// controllers through SDL's virtual joysticks: attach, hot-plug, the three
// pad modes and the merge of every device into player 1.
#include "app/host_input.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/psx_keybinds.h"
#include "app/run_settings.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultInputIni[] =
    "; Vantrel input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger,righttrigger,leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 12000\n"
    "\n"
    "[mapping]\n"
    "up = dpup,lefty-\n"
    "down = dpdown,lefty+\n"
    "left = dpleft,leftx-\n"
    "right = dpright,leftx+\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n";

enum MapRow { kUp, kDown, kLeft, kRight, kCross, kCircle, kSquare, kTriangle, kL1, kR1, kL2, kR2, kL3, kR3, kStart,
              kSelect };
constexpr uint16_t kBitUp = 0x0010, kBitDown = 0x0040, kBitRight = 0x0020, kBitCross = 0x4000, kBitCircle = 0x2000,
                   kBitL1 = 0x0400, kBitL2 = 0x0100;

using Sources = std::vector<std::pair<int, int>>;

Sources sources(int row) {
  Sources out;
  for (const ControllerSource& s : controller_map[row].sources) out.emplace_back(s.kind, s.code);
  return out;
}

class InputConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    host_input_reset();
    psx_keybinds_reset();
    run_settings_reset();
  }
  void TearDown() override { SetUp(); }
  void load(const std::string& text) {
    const fs::path ini = dir_.write_file("input.ini", text);
    load_input_config_from(ini, (dir_.path().string() + "/").c_str());
  }
  vtest::TempDir dir_;
};

TEST_F(InputConfig, AbsentFileGetsTheDefaultTextAndDefaults) {
  load_input_config_from(dir_.path() / "input.ini", (dir_.path().string() + "/").c_str());
  EXPECT_EQ(vtest::read_file(dir_.path() / "input.ini"), kDefaultInputIni);
  // The keyboard bindings wait for a run that finds the file.
  EXPECT_FALSE(fs::exists(dir_.path() / "keybinds.ini"));
  EXPECT_EQ(sources(kUp), (Sources{{1, SDL_CONTROLLER_BUTTON_DPAD_UP}, {3, SDL_CONTROLLER_AXIS_LEFTY}}));
  EXPECT_EQ(sources(kL2), (Sources{{2, SDL_CONTROLLER_AXIS_TRIGGERLEFT}}));
  EXPECT_EQ(sources(kSelect), (Sources{{1, SDL_CONTROLLER_BUTTON_BACK}}));

  // Read back, the default text gives the same mapping and loads the keys.
  std::vector<Sources> first;
  for (int row = 0; row < kControllerMapRows; ++row) first.push_back(sources(row));
  load_input_config_from(dir_.path() / "input.ini", (dir_.path().string() + "/").c_str());
  for (int row = 0; row < kControllerMapRows; ++row) EXPECT_EQ(sources(row), first[row]) << row;
  EXPECT_TRUE(fs::exists(dir_.path() / "keybinds.ini"));
  EXPECT_EQ(controller_deadzone, 12000);
}

TEST_F(InputConfig, ReadsSectionsKeysAndValues) {
  struct Case {
    const char* text;
    int row;
    Sources want;
    int deadzone;
  };
  const Case cases[] = {
      {"[mapping]\nselect = back, view\n", kSelect, {{1, 4}, {1, 4}}, 12000},
      {"[mapping]\nl2 = lt ; the left trigger\n", kL2, {{2, 4}}, 12000},
      {"[MAPPING]\n  CROSS = B # comment\n", kCross, {{1, 1}}, 12000},
      {"[mapping]\ncross = none, frobnicate, paddle1,, disabled, leftx\n", kCross, {{1, 16}, {2, 0}}, 12000},
      {"[mapping]\nup = rsup, lsdown, dpadup\n", kUp, {{3, 3}, {2, 1}, {1, 11}}, 12000},
      {"[other]\ncross = b\n[mapping]\nnokey = b\nno equals\n", kCross, {{1, 0}}, 12000},
      {"cross = b\n", kCross, {{1, 0}}, 12000},  // before any section
      {"[controller]\nenabled = off\n", kCross, {}, 12000},
      {"[controller]\nenabled = OFF\n[mapping]\ncross = b\n", kCross, {}, 12000},  // cleared after the last line
      {"[controller]\nenabled = maybe\n", kCross, {{1, 0}}, 12000},
      {"[controller]\nenabled = no\nenabled = yes\n", kCross, {{1, 0}}, 12000},
      {"[controller]\ndeadzone = 8000\ndevice = 3\n", kCross, {{1, 0}}, 8000},
      {"[controller]\ndeadzone = 99999999999999\n", kCross, {{1, 0}}, 32767},
      {"[controller]\ndeadzone = -5\n", kCross, {{1, 0}}, 0},
      {"[controller]\ndeadzone = junk\n", kCross, {{1, 0}}, 0},
  };
  for (const Case& c : cases) {
    run_settings_reset();
    load(c.text);
    EXPECT_EQ(sources(c.row), c.want) << c.text;
    EXPECT_EQ(controller_deadzone, c.deadzone) << c.text;
  }
  // The keyboard bindings are loaded (and here written) beside input.ini.
  EXPECT_TRUE(fs::exists(dir_.path() / "keybinds.ini"));
}

TEST(HostInput, SetPlayerDevice) {
  struct Case {
    const char* choice;
    int kind;
    const char* guid;
  };
  const Case cases[] = {
      {"", 0, ""},
      {" None ", 0, ""},
      {"KEYBOARD", 1, ""},
      {"auto", 2, ""},
      {" Gamepad", 2, ""},
      {"controller", 2, ""},
      {" 030000005e0400008e02000014010000 ", 2, "030000005e0400008e02000014010000"},
      {"0123456789012345678901234567890123456789XYZ", 2, "012345678901234567890123456789012345678"},
  };
  for (const Case& c : cases) {
    PlayerInput in;
    in.hybrid_analog = false;
    std::strcpy(in.controller_guid, "old");
    set_player_device(in, c.choice, 2);
    EXPECT_EQ(in.kind, c.kind) << c.choice;
    EXPECT_STREQ(in.controller_guid, c.guid) << c.choice;
    EXPECT_EQ(in.pad_mode, 2);
    EXPECT_TRUE(in.hybrid_analog);
  }
}

TEST(HostInput, RadialDeadZone) {
  run_settings_reset();
  struct Case {
    int16_t x, y;
    int deadzone;
    uint8_t bx, by;
  };
  const Case cases[] = {
      {0, 0, 12000, 0x80, 0x80},
      {12000, 0, 12000, 0x80, 0x80},       // exactly at the dead zone: centred
      {0, -12000, 12000, 0x80, 0x80},
      {8485, 8485, 12000, 0x80, 0x80},     // radial: inside the circle on the diagonal
      {12200, 0, 12000, 0x81, 0x80},       // just beyond: barely off centre
      {32767, 0, 12000, 0xFF, 0x80},
      {-32768, 0, 12000, 0x00, 0x80},
      {0, -32768, 12000, 0x80, 0x00},
      {23170, 23170, 12000, 0xDA, 0xDA},   // direction kept at full tilt
      {1000, 0, 0, 0x83, 0x80},
      {100, 0, 32767, 0x80, 0x80},
  };
  for (const Case& c : cases) {
    controller_deadzone = c.deadzone;
    uint8_t bx = 0, by = 0;
    axes_to_pad_pair(c.x, c.y, &bx, &by);
    EXPECT_EQ(bx, c.bx) << c.x << "," << c.y << " dz " << c.deadzone;
    EXPECT_EQ(by, c.by) << c.x << "," << c.y << " dz " << c.deadzone;
  }
  run_settings_reset();
}

// ---- Controllers through SDL's virtual joysticks

struct VirtualPad {
  SDL_Joystick* joystick = nullptr;
  SDL_JoystickID id = -1;
};

class Controllers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    host_input_reset();
    psx_keybinds_reset();
    run_settings_reset();
    load_input_config_from(dir_.path() / "input.ini", (dir_.path().string() + "/").c_str());
    keys_.assign(SDL_NUM_SCANCODES, 0);
    host_input_set_keyboard_state(keys_.data());
  }
  void TearDown() override {
    host_input_reset();
    while (!pads_.empty()) detach(pads_.back());
    psx_keybinds_reset();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  // A controller with all buttons and axes; `product` makes its GUID its own.
  VirtualPad& attach(uint16_t product) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = 0x1234;
    desc.product_id = product;
    desc.name = "Test Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    VirtualPad pad;
    pad.joystick = SDL_JoystickOpen(index);
    pad.id = SDL_JoystickInstanceID(pad.joystick);
    pads_.push_back(pad);
    return pads_.back();
  }

  void detach(VirtualPad pad) {
    for (size_t i = 0; i < pads_.size(); ++i) {
      if (pads_[i].id == pad.id) pads_.erase(pads_.begin() + static_cast<long>(i));
    }
    SDL_JoystickClose(pad.joystick);
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == pad.id) SDL_JoystickDetachVirtual(i);
    }
  }

  // A pad that drives player 2 (never merged, so each mode shows on its own).
  VirtualPad player2_pad(int pad_mode) {
    const VirtualPad pad = attach(1);
    set_player_device(g_players[1].input, "auto", pad_mode);
    refresh_player_devices();
    return pad;
  }

  static std::string guid_of(const VirtualPad& pad) {
    char text[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad.joystick), text, sizeof(text));
    return text;
  }

  static void axis(const VirtualPad& pad, SDL_GameControllerAxis a, int16_t v) {
    SDL_JoystickSetVirtualAxis(pad.joystick, a, v);
    SDL_GameControllerUpdate();
  }
  static void button(const VirtualPad& pad, SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(pad.joystick, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }

  static PadSample sample(int slot) {
    PadSample s{};
    EXPECT_TRUE(host_input_sample_slot(slot, &s));
    return s;
  }

  vtest::TempDir dir_;
  std::vector<uint8_t> keys_;
  std::vector<VirtualPad> pads_;
};

TEST_F(Controllers, AttachByGuidOrFirstFreeNeverShared) {
  const VirtualPad a = attach(1);
  const VirtualPad b = attach(2);
  ASSERT_NE(guid_of(a), guid_of(b));

  // Player 1 asks for the second pad by GUID; player 2 takes the first free.
  set_player_device(g_players[0].input, guid_of(b), 0);
  set_player_device(g_players[1].input, "auto", 0);
  refresh_player_devices();
  EXPECT_EQ(g_players[0].instance_id, b.id);
  EXPECT_EQ(g_players[1].instance_id, a.id);

  // A GUID that matches nothing gets the first free pad.
  host_input_reset();
  set_player_device(g_players[0].input, "auto", 0);
  set_player_device(g_players[1].input, "00000000000000000000000000000000", 0);
  refresh_player_devices();
  EXPECT_EQ(g_players[0].instance_id, a.id);
  EXPECT_EQ(g_players[1].instance_id, b.id);

  // A player who stops wanting a controller lets it go.
  set_player_device(g_players[1].input, "keyboard", 0);
  refresh_player_devices();
  EXPECT_EQ(g_players[1].controller, nullptr);
  EXPECT_EQ(g_players[1].instance_id, -1);
}

TEST_F(Controllers, HotPlug) {
  set_player_device(g_players[0].input, "auto", 0);
  set_player_device(g_players[1].input, "auto", 0);
  refresh_player_devices();
  EXPECT_EQ(g_players[0].controller, nullptr);  // none yet: waits

  const VirtualPad a = attach(1);
  refresh_player_devices();  // what the frame loop does on a device added
  EXPECT_EQ(g_players[0].instance_id, a.id);
  EXPECT_EQ(g_players[1].controller, nullptr);
  const VirtualPad b = attach(2);
  refresh_player_devices();
  EXPECT_EQ(g_players[1].instance_id, b.id);

  // Someone else's controller going away changes nothing.
  host_input_controller_removed(12345);
  EXPECT_EQ(g_players[0].instance_id, a.id);

  // Player 1's pad goes: the remaining one is handed out again in order.
  detach(a);
  host_input_controller_removed(a.id);
  EXPECT_EQ(g_players[0].instance_id, b.id);
  EXPECT_EQ(g_players[1].controller, nullptr);
}

TEST_F(Controllers, DeadZoneOnAxisSources) {
  const VirtualPad a = attach(1);
  SDL_GameController* c = SDL_GameControllerOpen(0);
  ASSERT_NE(c, nullptr);
  axis(a, SDL_CONTROLLER_AXIS_LEFTY, -12000);
  EXPECT_EQ(controller_pad_buttons(c, false) & kBitUp, kBitUp);
  axis(a, SDL_CONTROLLER_AXIS_LEFTY, -12001);
  EXPECT_EQ(controller_pad_buttons(c, false) & kBitUp, 0);
  EXPECT_EQ(controller_pad_buttons(c, true) & kBitUp, kBitUp);  // sticks skipped
  // The trigger counts beyond the dead zone of its 0..32767 travel, also with sticks skipped.
  axis(a, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  EXPECT_EQ(controller_pad_buttons(c, true) & kBitL2, 0);
  axis(a, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
  EXPECT_EQ(controller_pad_buttons(c, true) & kBitL2, kBitL2);
  SDL_GameControllerClose(c);
}

TEST_F(Controllers, DigitalPad) {
  const VirtualPad a = player2_pad(2);
  axis(a, SDL_CONTROLLER_AXIS_LEFTY, -30000);
  axis(a, SDL_CONTROLLER_AXIS_LEFTX, 30000);
  button(a, SDL_CONTROLLER_BUTTON_A, true);
  const PadSample s = sample(1);
  EXPECT_EQ(s.buttons, 0xFFFF & ~(kBitUp | kBitRight | kBitCross));  // the stick moves the D-pad
  EXPECT_EQ(s.lx, 0x80);
  EXPECT_EQ(s.ly, 0x80);
  EXPECT_FALSE(s.analog);
}

TEST_F(Controllers, AnalogPad) {
  const VirtualPad a = player2_pad(1);
  axis(a, SDL_CONTROLLER_AXIS_LEFTY, -32768);
  axis(a, SDL_CONTROLLER_AXIS_RIGHTX, 32767);
  PadSample s = sample(1);
  EXPECT_TRUE(s.analog);
  EXPECT_EQ(s.buttons, 0xFFFF);  // the stick is no D-pad here
  EXPECT_EQ(s.ly, 0x00);
  EXPECT_EQ(s.rx, 0xFF);
  EXPECT_EQ(s.ry, 0x80);

  // The D-pad presses its bits and pushes the left stick to its ends.
  axis(a, SDL_CONTROLLER_AXIS_LEFTY, 0);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  s = sample(1);
  EXPECT_EQ(s.lx, 0xFF);  // right wins over left
  EXPECT_EQ(s.ly, 0xFF);
  EXPECT_EQ(s.buttons & kBitRight, 0);
  EXPECT_EQ(s.buttons & kBitDown, 0);
}

TEST_F(Controllers, HybridPadFollowsWhatWasTouched) {
  const VirtualPad a = player2_pad(0);
  EXPECT_TRUE(sample(1).analog);  // starts analog

  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  PadSample s = sample(1);
  EXPECT_FALSE(s.analog);
  EXPECT_EQ(s.buttons & kBitUp, 0);
  EXPECT_EQ(s.ly, 0x80);  // no push of the stick in hybrid mode
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  EXPECT_FALSE(sample(1).analog);  // stays digital

  axis(a, SDL_CONTROLLER_AXIS_LEFTX, 12001);
  s = sample(1);
  EXPECT_TRUE(s.analog);
  EXPECT_EQ(s.buttons, 0xFFFF);
  EXPECT_EQ(s.lx, 0x80);  // just beyond the dead zone: the scale starts from 0

  // A keyboard hybrid player turns digital at the first D-pad key.
  psx_keybinds_set_button(2, 0, SDL_SCANCODE_I);
  set_player_device(g_players[1].input, "keyboard", 0);
  refresh_player_devices();
  EXPECT_TRUE(sample(1).analog);
  keys_[SDL_SCANCODE_I] = 1;
  s = sample(1);
  EXPECT_FALSE(s.analog);
  EXPECT_EQ(s.buttons, 0xFFFF & ~kBitUp);
}

TEST_F(Controllers, PlayerOfKindNoneIsLeftAlone) {
  PadSample s{};
  EXPECT_FALSE(host_input_sample_slot(1, &s));
}

TEST_F(Controllers, EveryDeviceMergesIntoPlayer1) {
  if (!dev_any_input_enabled()) GTEST_SKIP() << "PSX_DEV_INPUT turns the merge off in this environment";
  const VirtualPad a = attach(1);
  const VirtualPad b = attach(2);
  set_player_device(g_players[1].input, "keyboard", 2);
  refresh_player_devices();

  button(a, SDL_CONTROLLER_BUTTON_A, true);
  button(b, SDL_CONTROLLER_BUTTON_B, true);
  axis(b, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
  keys_[SDL_SCANCODE_Q] = 1;  // player 1's l1
  PadSample s = sample(0);
  EXPECT_EQ(s.buttons, 0xFFFF & ~(kBitCross | kBitCircle | kBitL1));
  EXPECT_TRUE(s.analog);  // a player 1 without a device is a hybrid pad
  EXPECT_EQ(s.ry, 0xFF);  // pad b's right stick
  EXPECT_EQ(s.lx, 0x80);
  // Player 2's own keyboard gets nothing of it.
  EXPECT_EQ(sample(1).buttons, 0xFFFF);

  // Player 1's D-pad key turns the merged pad digital: sticks then stay centred.
  keys_[SDL_SCANCODE_UP] = 1;
  s = sample(0);
  EXPECT_FALSE(s.analog);
  EXPECT_EQ(s.ry, 0x80);
  EXPECT_EQ(s.buttons & kBitUp, 0);
}

}  // namespace
