// Save-state slots through the frame loop's hot keys: the demo booted without
// a window, a key script pushing key presses into SDL's queue before the
// frame loop drains it at each blank. Shift+F3 saves slot 2 during the GPU
// scene, F7 asks for the empty slot 6 (refused, the run goes on), and F3
// later loads slot 2: the blanks after the load show the same pictures, RAM
// and sound as the blanks after the save.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/frame_loop.h"
#include "app/host_input.h"
#include "app/run_settings.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/savestate.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kFramesPerBlank = 44100 / 60;
constexpr int kSaveFrame = 120;  // the GPU scene
constexpr int kEmptySlotFrame = kSaveFrame + 3;
constexpr int kSpan = 30;        // blanks compared after the save and after the load
constexpr int kLoadFrame = kSaveFrame + kSpan;
constexpr uint32_t kEntry = 0x80010000u;

struct KeyPress {
  int frame;
  SDL_Keycode key;
  uint16_t mod;
};
const KeyPress kScript[] = {
    {kSaveFrame, SDLK_F3, KMOD_LSHIFT},  // save slot 2
    {kEmptySlotFrame, SDLK_F7, KMOD_NONE},  // load slot 6: nothing there
    {kLoadFrame, SDLK_F3, KMOD_NONE},    // load slot 2
};

CPUState s_cpu;
int s_frame = 0;
uint64_t s_mix_hash = 0;
std::vector<uint64_t> s_after_save;
std::vector<uint64_t> s_after_load;
uint8_t s_keys[SDL_NUM_SCANCODES] = {};

// The picture, guest RAM and the blank's mix (rendered by the frame loop's
// audio step).
uint64_t blank_hash() { return vtest::fnv1a(vtest::demo_machine_hash(), &s_mix_hash, sizeof s_mix_hash); }

void push_key(SDL_Keycode key, uint16_t mod) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.keysym.sym = key;
  ev.key.keysym.mod = mod;
  SDL_PushEvent(&ev);
}

// The host's audio step: the SPU mixes one blank's worth, as the audio pump
// would take it.
void render_audio(int) {
  int16_t mix[kFramesPerBlank * 2];
  spu_render(mix, kFramesPerBlank);
  s_mix_hash = vtest::fnv1a(vtest::kFnvBasis, mix, sizeof mix);
}

// The frame loop as the GPU calls it, with the key script ahead of it.
void on_blank() {
  ++s_frame;
  for (const KeyPress& k : kScript)
    if (k.frame == s_frame) push_key(k.key, k.mod);
  sdl_vblank_present();
  if (s_frame > kSaveFrame && s_frame <= kLoadFrame) s_after_save.push_back(blank_hash());
  if (s_frame > kLoadFrame && s_frame <= kLoadFrame + kSpan) s_after_load.push_back(blank_hash());
}

uint32_t result(int index) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * index, 4);
  return w;
}

TEST(DemoSlotKeys, HotKeysSaveAndLoadSlotsInARunningGame) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), 0x1234u, kEntry);
  spu_init();
  run_settings_reset();
  g_headless = 0;      // the frame loop drains the event queue only with a host side
  g_ws_engaged = true;  // no window to widen
  host_input_set_keyboard_state(s_keys);
  FrameLoopServices services = frame_loop_real_services();
  services.sample_pads = [] {};
  services.audio_update = render_audio;
  services.pace = [] {};
  services.refresh_input = [] {};
  services.present = [] {};
  frame_loop_set_services(&services);

  gpu_set_vblank_callback(on_blank);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_ISO));
  gpu_set_vblank_callback(nullptr);
  savestate_drain();
  const std::string said = testing::internal::GetCapturedStderr();
  frame_loop_set_services(nullptr);
  host_input_set_keyboard_state(nullptr);

  EXPECT_EQ(result(DEMO_R_DONE), DEMO_DONE);
  const std::string slot2 = (dir.path() / "state_80010000_slot02.pst").string();
  const std::string slot6 = (dir.path() / "state_80010000_slot06.pst").string();
  EXPECT_NE(said.find("savestate: SAVED slot 2 @ pc=0x"), std::string::npos) << said;
  EXPECT_NE(said.find("savestate: LOAD FAILED slot 6 (missing/mismatched) " + slot6), std::string::npos) << said;
  EXPECT_NE(said.find("savestate: LOADED slot 2 -> resuming pc=0x"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(slot2));
  EXPECT_FALSE(std::filesystem::exists(slot6));

  ASSERT_EQ(s_after_save.size(), size_t{kSpan}) << "the run ended before the load";
  ASSERT_EQ(s_after_load.size(), size_t{kSpan}) << "the slot was not loaded, or the run ended early";
  EXPECT_GT(std::set<uint64_t>(s_after_save.begin(), s_after_save.end()).size(), size_t{1});
  for (int i = 0; i < kSpan; ++i)
    EXPECT_EQ(s_after_load[i], s_after_save[i]) << "blank " << kSaveFrame + 1 + i << " differs after the load";
}

}  // namespace
