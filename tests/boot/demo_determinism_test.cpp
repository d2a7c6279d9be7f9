// A machine state taken mid-run and loaded again replays the same run: the
// demo booted headless, its state saved to a slot during the GPU scene, each
// following blank's display readout, RAM and mix hashed; at the last of them
// the slot is loaded and the same blanks run again, to the same hashes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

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
constexpr int kReplayFrames = 40;

CPUState s_cpu;
std::vector<uint64_t> s_first;
std::vector<uint64_t> s_second;
int s_replay_base = 0;  // the blank at which the slot was loaded
bool s_loaded = false;

// The picture and guest RAM (where the demo keeps what it measured of the
// disc's timing), and the blank's mix.
uint64_t blank_hash() {
  int16_t mix[kFramesPerBlank * 2];
  spu_render(mix, kFramesPerBlank);
  return vtest::fnv1a(vtest::demo_machine_hash(), mix, sizeof mix);
}

void on_blank(int frame) {
  if (!s_loaded) {
    if (frame == kSaveFrame) savestate_request_save(0);
    if (frame <= kSaveFrame) {
      int16_t mix[kFramesPerBlank * 2];
      spu_render(mix, kFramesPerBlank);
      return;
    }
    s_first.push_back(blank_hash());
    if (frame == kSaveFrame + kReplayFrames) {
      s_loaded = true;
      s_replay_base = frame;
      savestate_request_load(0);
    }
    return;
  }
  if (frame - s_replay_base > kReplayFrames) {
    int16_t mix[kFramesPerBlank * 2];
    spu_render(mix, kFramesPerBlank);
    return;
  }
  s_second.push_back(blank_hash());
}

uint32_t result(int index) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * index, 4);
  return w;
}

TEST(DemoDeterminism, ALoadedStateReplaysTheSamePicturesAndSound) {
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), 0x1234u, 0x80010000u);
  spu_init();
  vtest::set_demo_frame_hook(on_blank);
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_ISO));
  vtest::set_demo_frame_hook(nullptr);
  EXPECT_EQ(result(DEMO_R_DONE), DEMO_DONE);
  ASSERT_TRUE(s_loaded) << "the run ended before the replay";
  ASSERT_EQ(s_first.size(), size_t{kReplayFrames});
  ASSERT_EQ(s_second.size(), size_t{kReplayFrames}) << "the slot was not loaded, or the replay ended early";
  // The blanks recorded must tell frames apart, or the comparison proves nothing.
  EXPECT_GT(std::set<uint64_t>(s_first.begin(), s_first.end()).size(), size_t{1});
  for (int i = 0; i < kReplayFrames; ++i)
    EXPECT_EQ(s_second[i], s_first[i]) << "blank " << kSaveFrame + 1 + i << " differs after the load";
}

}  // namespace
