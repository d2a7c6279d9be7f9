// The demo game on the real machine: a firmware image booted from reset until
// the guest has nothing left to run, as start-up runs it, headless with the
// software renderer. Header-only, since it needs the generated firmware and
// demo tables its caller links.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bios_hle.h"
#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_fiber.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "tests/support/guest_files.h"

namespace vtest {

// FNV-1a over a byte range, going on from `h` (kFnvBasis to start).
inline constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
inline uint64_t fnv1a(uint64_t h, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// What a replay of the machine must reproduce at a blank: the displayed
// picture as the renderer reads it out, and guest RAM.
inline uint64_t demo_machine_hash() {
  uint64_t h = kFnvBasis;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  h = fnv1a(h, &info, sizeof info);
  if (!info.disabled && info.width > 0 && info.height > 0) {
    std::vector<uint32_t> picture(static_cast<size_t>(info.width) * info.height);
    gr_render_display(picture.data(), info.width * 4, info.display_x, info.display_y, info.width, info.height);
    h = fnv1a(h, picture.data(), picture.size() * 4);
  }
  return fnv1a(h, memory_get_ram_ptr(), kRamSize);
}

inline uint32_t exe_header_word(const std::vector<uint8_t>& exe, size_t offset) {
  uint32_t w = 0;
  if (exe.size() >= offset + 4) std::memcpy(&w, exe.data() + offset, 4);
  return w;
}

// What start-up does for a game it knows: the executable's payload becomes the
// code guard's reference text at its load address, and its entry PC is the
// mark of the game's start. False when the executable is unusable.
inline bool arm_demo_game(const char* exe_path) {
  static std::vector<uint8_t> exe;
  exe = read_bytes(exe_path);
  if (exe.size() <= 0x800) return false;
  const uint32_t t_addr = exe_header_word(exe, 0x18);
  const uint32_t t_size = exe_header_word(exe, 0x1C);
  if (exe.size() != 0x800u + t_size) return false;
  dirty_ram_register_text_image(t_addr & 0x1FFFFF, exe.data() + 0x800, t_size);
  fntrace_set_game_range(exe_header_word(exe, 0x10), 0);
  return true;
}

// A test's look at the machine once per vertical blank, with the blank's
// number counted from 1; installed as the GPU's blank callback by
// set_demo_frame_hook (null: none), so it replaces any callback set before.
using DemoFrameHook = void (*)(int frame);

struct DemoFrameHookState {
  DemoFrameHook hook = nullptr;
  int frame = 0;
};

inline DemoFrameHookState& demo_frame_hook_state() {
  static DemoFrameHookState s;
  return s;
}

inline void set_demo_frame_hook(DemoFrameHook hook) {
  demo_frame_hook_state() = DemoFrameHookState{hook, 0};
  gpu_set_vblank_callback(hook == nullptr ? nullptr : +[] {
    DemoFrameHookState& s = demo_frame_hook_state();
    s.hook(++s.frame);
  });
}

// Reset to the end of the run, the serial port reset (pads and cards are the
// caller's: sio_set_pad_* and memcard_init_slots before the run); hooks: the BIOS event services native and the
// shell skipped; disc: the image in the drive (null: none). False when the
// game could not be armed (nothing ran).
// `backend` (null: the software renderer) draws the run.
inline bool run_demo_machine(CPUState* cpu, const char* image, const char* exe_path, bool hooks,
                             const char* disc = nullptr, const RenderBackend* backend = nullptr) {
  memory_init(image);
  if (!arm_demo_game(exe_path)) return false;
  const CpuBusEntries bus{psx_read_word, psx_write_word, psx_read_half,
                          psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(cpu, bus);
  memory_set_sr_ptr(&cpu->cop0[12]);
  timers_init();
  dma_init();
  interrupts_init();
  cdrom_init(disc);
  sio_init();
  gr_set_backend(kRendererSoftware);
  if (backend != nullptr) gr_install_backend(backend, kRendererSoftware);
  gpu_init();
  psx_bios_hle_configure(hooks, hooks);
  cpu_state_set_reset(cpu);
  psx_scheduler_run(cpu);
  return true;
}

// Runs fn(arg) to its end on a thread whose stack is `stack`, `bytes` long:
// the run's native frames stay apart from the test's, and the caller can see
// how much of that stack the run used. False when the thread could not start.
inline bool run_on_stack(void* stack, size_t bytes, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace vtest
