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
#include "gpu/gpu_render.h"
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

uint64_t fnv(uint64_t h, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// The displayed picture as the renderer reads it out, guest RAM (where the
// demo keeps what it measured of the disc's timing), and the blank's mix.
uint64_t blank_hash() {
  uint64_t h = 0xCBF29CE484222325ull;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  h = fnv(h, &info, sizeof info);
  if (!info.disabled && info.width > 0 && info.height > 0) {
    std::vector<uint32_t> picture(static_cast<size_t>(info.width) * info.height);
    gr_render_display(picture.data(), info.width * 4, info.display_x, info.display_y, info.width, info.height);
    h = fnv(h, picture.data(), picture.size() * 4);
  }
  h = fnv(h, memory_get_ram_ptr(), kRamSize);
  int16_t mix[kFramesPerBlank * 2];
  spu_render(mix, kFramesPerBlank);
  return fnv(h, mix, sizeof mix);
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
