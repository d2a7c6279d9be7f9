// With "PSX_DEV_INPUT" off (read once, so in a process of its own), player 1
// is driven by its own device only.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host_input.h"
#include "app/psx_keybinds.h"
#include "app/run_settings.h"

namespace {

TEST(HostInputNoMerge, Player1IsItsOwn) {
  ASSERT_FALSE(dev_any_input_enabled());
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  host_input_reset();
  psx_keybinds_reset();
  run_settings_reset();
  for (ControllerMapRow& row : controller_map) {
    row.sources = parse_source_list(row.name == std::string("cross") ? "a" : "");
  }
  std::vector<uint8_t> keys(SDL_NUM_SCANCODES, 0);
  host_input_set_keyboard_state(keys.data());

  const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_Joystick* pad = SDL_JoystickOpen(index);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_GameControllerUpdate();
  keys[SDL_SCANCODE_X] = 1;  // player 1's cross

  // Without a device player 1's slot is left as it is.
  PadSample s{};
  EXPECT_FALSE(host_input_sample_slot(0, &s));

  // The keyboard player reads its keys and nothing of the controller it does not own.
  set_player_device(g_players[0].input, "keyboard", 2);
  ASSERT_TRUE(host_input_sample_slot(0, &s));
  EXPECT_EQ(s.buttons, 0xFFFF & ~0x4000);
  keys[SDL_SCANCODE_X] = 0;
  ASSERT_TRUE(host_input_sample_slot(0, &s));
  EXPECT_EQ(s.buttons, 0xFFFF);

  host_input_reset();
  SDL_JoystickClose(pad);
  SDL_JoystickDetachVirtual(index);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

}  // namespace
