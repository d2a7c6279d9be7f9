// The demo's widescreen scene as the runtime shows it: its game
// configuration's [widescreen] section applied as start-up applies it,
// widescreen engaged at game entry as the frame loop engages it, and, each
// vertical blank, the native overlay code's part played by hand (the scene's
// sprite objects tagged with the camera anchor). Header-only, like
// demo_machine.h, since it needs the generated demo its caller links.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/run_settings.h"
#include "app/startup_config.h"
#include "config/config_loader.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/gte.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"

namespace vtest {

inline constexpr int kDemoWsAspectNum = 16, kDemoWsAspectDen = 9;

inline uint32_t demo_ram_word(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (address & 0x1FFFFF), 4);
  return w;
}
inline uint32_t demo_ws_result(int index) { return demo_ram_word(DEMO_WS_RESULT_ADDR + 4 * index); }

// Applies the game configuration at `toml`; false when it offers no widescreen.
inline bool demo_ws_apply_game_config(const char* toml) {
  RunValues run{};
  startup_apply_game_config(VantrelV4::load_game_config(toml), run);
  return run.ws_offered;
}

// What the display shows at a blank once widescreen is engaged.
struct DemoWsShown {
  uint32_t ws_frame;  // the scene's frame the shown buffer holds
  int depth24;
  int present_43;
  int nw_extra;  // wide picture columns beyond the display width
  GpuDisplayInfo info;
};

// The frame loop's steps at a blank, in `mode` (1 stretch, 2 native wide);
// true with `shown` filled when the display shows a complete scene frame.
inline bool demo_ws_blank(int mode, DemoWsShown* shown) {
  static bool engaged = false;
  ++s_frame_count;  // the frame loop's first step
  if (!engaged && fntrace_is_game_started()) {
    engaged = true;
    gte_set_display_aspect(mode == 2 ? 4 : kDemoWsAspectNum, mode == 2 ? 3 : kDemoWsAspectDen);
    gpu_ws_configure(kDemoWsAspectNum, kDemoWsAspectDen, g_ws_anchor_addr, g_ws_hud_sprt, mode);
    gpu_ws_zorv_set_hostside(1);
  }
  if (!engaged) return false;
  static CPUState tagger;
  for (uint32_t i = 0; i < DEMO_WS_OBJECT_COUNT; ++i) {
    tagger.gpr[4] = DEMO_WS_OBJECTS + i * DEMO_WS_OBJECT_BYTES;
    psx_ws_sprite_tag(&tagger);
  }
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (info.disabled || info.display_x != DEMO_WS_X || info.display_y % DEMO_BUFFER_HEIGHT != 0) return false;
  const uint32_t frame = demo_ws_result(DEMO_WS_R_BUF0_FRAME + info.display_y / DEMO_BUFFER_HEIGHT);
  if (frame == DEMO_NO_FRAME || demo_ws_result(DEMO_WS_R_FRAMES) == 0) return false;
  *shown = DemoWsShown{frame, info.depth24, gpu_ws_present_native_43(), ws_nw_extra(), info};
  return true;
}

// The boot the widescreen tests run: the demo from `image`, `exe` and the disc
// `iso`, `on_vblank` called at every vertical blank and `backend` (null: the
// software renderer) drawing, on an 8 MiB stack of its own; false when the
// run could not start.
struct DemoWsBoot {
  CPUState* cpu;
  const char* image;
  const char* exe;
  const char* iso;
  void (*on_vblank)();
  const RenderBackend* backend;
};

inline bool demo_ws_boot(const DemoWsBoot& boot) {
  constexpr size_t kStack = size_t{8} << 20;
  void* stack = std::aligned_alloc(4096, kStack);
  if (stack == nullptr) return false;
  const bool ran = run_on_stack(
      stack, kStack,
      [](void* arg) -> void* {
        const auto* b = static_cast<const DemoWsBoot*>(arg);
        gpu_set_vblank_callback(b->on_vblank);
        run_demo_machine(b->cpu, b->image, b->exe, false, b->iso, b->backend);
        gpu_set_vblank_callback(nullptr);
        return nullptr;
      },
      const_cast<DemoWsBoot*>(&boot));
  std::free(stack);
  return ran;
}

}  // namespace vtest
