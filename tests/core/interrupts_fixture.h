// Shared by the interrupt, run-loop, trap and BIOS-hook tests: a machine with
// the guest program guest/tests/irq_rom.S as BIOS image, its symbols by name,
// the kernel's thread and event tables laid out in RAM, and a CD-ROM port
// stand-in through which guest code pokes the test (it notes the native stack
// and can raise an interrupt).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/bios_hle.h"
#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_fiber.h"
#include "core/timers.h"
#include "core/traps.h"
#include "core/dma.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/guest_files.h"

void psx_unknown_dispatch_reset();

namespace vtest {

// RAM words shared with the guest program.
inline constexpr uint32_t kHandlerRuns = 0x80000200;
inline constexpr uint32_t kAckValue = 0x80000204;
inline constexpr uint32_t kNestRuns = 0x80000208;
inline constexpr uint32_t kSyscallRuns = 0x8000020C;
inline constexpr uint32_t kSyscallCause = 0x80000210;
inline constexpr uint32_t kEventHandlerRuns = 0x80000214;
inline constexpr uint32_t kThreadFlag = 0x80000218;
inline constexpr uint32_t kLongHandlerSpins = 0x80000220;
inline constexpr uint32_t kStubRegSeen = 0x80000224;

// Kernel tables, as the kernel lays them out.
inline constexpr uint32_t kProcessBlock = 0x80000300;  // word 0: current TCB
inline constexpr uint32_t kTcbArray = 0x80000400;      // 4 TCBs of 192 bytes
inline constexpr uint32_t kTcbCount = 4;
inline constexpr uint32_t kEventTable = 0x80000800;    // 28-byte blocks

inline constexpr uint32_t kGuestSp = 0x801FFF00;
inline constexpr uint32_t kReturnHere = 0x80001230;  // zero words: never dispatched
inline constexpr uint32_t kSrIEc = 1u << 0;
inline constexpr uint32_t kSrIm2 = 1u << 10;
inline constexpr uint32_t kSrBev = 1u << 22;

// What the port stand-in saw.
struct PortProbe {
  int raise_line;           // line raised on a read outside a handler, -1 none
  uint64_t reads;
  uintptr_t stack_lo[2];    // per side: [0] outside handlers, [1] inside
  uintptr_t stack_hi[2];
  CPUState* ctx;
  int per_thread;           // split by the thread's s1 instead of by handler
  uint32_t thread_key;      // s1 of the thread counted as side 0
  // Open interpreter frames at every read on side `frames_side` (-1 never):
  // raise the depth and flags their frames would lower on the way out, and
  // count reads that found them raised already (an escape since the last
  // read lost those frames without restoring the flags).
  int frames_side;
  uint64_t stale_frames;
};
inline PortProbe g_probe;

__attribute__((noinline)) inline uint32_t probe_port_read(uint32_t) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  int side = psx_get_in_exception() != 0 ? 1 : 0;
  if (g_probe.per_thread != 0 && g_probe.ctx != nullptr) side = g_probe.ctx->gpr[17] == g_probe.thread_key ? 0 : 1;
  if (g_probe.stack_lo[side] == 0 || here < g_probe.stack_lo[side]) g_probe.stack_lo[side] = here;
  if (here > g_probe.stack_hi[side]) g_probe.stack_hi[side] = here;
  ++g_probe.reads;
  if (side == g_probe.frames_side) {
    // Exception entry runs the handler as generated code outside any slice.
    const int32_t phase = 3;
    if (g_mixed_depth != 0 || g_precise_mode != 0 || g_dirty_interp_active != 0 || g_exec_phase != phase) {
      ++g_probe.stale_frames;
    }
    g_mixed_depth += 1;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
  }
  if (g_probe.raise_line >= 0 && psx_get_in_exception() == 0) psx_irq_raise(g_probe.raise_line, 0);
  return 0;
}

class IrqMachine : public ::testing::Test {
 public:
  void SetUp() override {
    memory_init(IRQ_ROM_IMAGE);
    code_guard_reset();
    psx_cycles_reset();
    interrupts_reset();
    psx_dispatch_reset();
    psx_unknown_dispatch_reset();
    fntrace_reset();
    psx_fiber_reset();
    traps_reset();
    bios_hle_reset();
    const CpuBusEntries bus = {psx_read_word, psx_write_word, psx_read_half,
                               psx_write_half, psx_read_byte, psx_write_byte};
    cpu_state_init(&ctx, bus);
    memory_set_sr_ptr(&ctx.cop0[kPsxCop0SR]);
    ctx.gpr[kPsxRegSP] = kGuestSp;

    i_stat = 0;
    i_mask = 0;
    g_probe = {};
    g_probe.raise_line = -1;
    g_probe.frames_side = -1;
    g_probe.ctx = &ctx;
    MemoryPorts ports = default_ports();
    ports.cdrom_read = probe_port_read;
    memory_set_ports(&ports);
  }

  void TearDown() override {
    memory_set_ports(nullptr);
    memory_set_sr_ptr(nullptr);
    psx_fiber_reset();
  }

  static uint32_t sym(const char* name) {
    static const auto s = read_symbols(IRQ_ROM_ENTRIES);
    const auto it = s.find(name);
    EXPECT_NE(it, s.end()) << "no guest symbol " << name;
    return it == s.end() ? 0 : it->second;
  }

  static void put(uint32_t addr, uint32_t word) { psx_write_word(addr, word); }
  static uint32_t get(uint32_t addr) { return psx_read_word(addr); }

  // Runs a guest function as a call from native code; it returns to
  // kReturnHere, which is never dispatched.
  void call(uint32_t fn) {
    ctx.gpr[kPsxRegRA] = kReturnHere;
    psx_dispatch_call(&ctx, fn, kReturnHere);
  }

  // The RAM exception vector: LUI k0 / ADDIU k0 / JR k0 / NOP to `handler`.
  static void install_ram_vector(uint32_t handler) {
    const uint32_t lo = handler & 0xFFFFu;
    const uint32_t hi = (handler >> 16) + ((lo & 0x8000u) != 0 ? 1u : 0u);
    put(0x80000080, 0x3C1A0000u | hi);
    put(0x80000084, 0x275A0000u | lo);
    put(0x80000088, 0x03400008u);
    put(0x8000008C, 0);
  }

  static uint32_t tcb(uint32_t i) { return kTcbArray + 192 * i; }

  // Process block, TCB array (all free) and the current thread.
  static void layout_threads(uint32_t current) {
    put(0x80000108, kProcessBlock);
    put(0x80000110, kTcbArray);
    put(0x80000114, 192 * kTcbCount);
    for (uint32_t i = 0; i < kTcbCount; ++i) put(tcb(i), kTcbStatusFree);
    put(kProcessBlock, current);
  }

  // A runnable thread that starts at `entry` with the given s0..s3.
  static void make_thread(uint32_t t, uint32_t entry, uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3,
                          uint32_t sr) {
    put(t, kTcbStatusRunnable);
    for (uint32_t r = 1; r < 32; ++r) put(t + 8 + 4 * r, 0);
    put(t + 8 + 4 * 16, s0);
    put(t + 8 + 4 * 17, s1);
    put(t + 8 + 4 * 18, s2);
    put(t + 8 + 4 * 19, s3);
    put(t + 8 + 4 * 29, kGuestSp - 0x1000 * (1 + (t - kTcbArray) / 192));
    put(t + kTcbOffEpc, entry);
    put(t + kTcbOffSr, (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu));
  }

  // Event table of n free blocks.
  static void layout_events(uint32_t n) {
    put(0x80000120, kEventTable);
    put(0x80000124, 28 * n);
    for (uint32_t i = 0; i < 28 * n; i += 4) put(kEventTable + i, 0);
  }

  static MemoryPorts default_ports() {
    return MemoryPorts{sio_read,       sio_write,         sio_tick,
                       dma_read,       dma_write,         dma_write_masked,
                       timers_read,    timers_write,      cdrom_read,
                       cdrom_write,    gpu_read_gpuread,  gpu_read_gpustat,
                       gpu_set_gp0_source, gpu_write_gp0, gpu_write_gp1,
                       mdec_read,      mdec_write,        spu_read,
                       spu_write,      psx_devices_mmio_sync, fntrace_is_game_started,
                       psx_devices_mmio_plan, psx_devices_quiet_until_now};
  }

  CPUState ctx{};
};

}  // namespace vtest
