#include "app/run_end.h"

#include <SDL.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app/run_settings.h"
#include "app/shutdown.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/psx_cycles.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "gpu/gpu_gl_renderer.h"
#include "overlay/dirty_ram_interp.h"
#include "platform/env_switch.h"

namespace {

constexpr uint64_t kExitTraceTail = 128;    // function-trace records
constexpr uint32_t kStackWords = 40;
constexpr uint32_t kStackBelowSp = 64;      // bytes shown below sp
constexpr double kConsoleCyclesPerSecond = 33868800.0;

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
}

}  // namespace

std::string run_end_exit_trace_text(const CPUState& cpu) {
  std::string out = "{\n";
  append(out, "  \"final_pc\": \"0x%08X\",\n", cpu.pc);
  append(out, "  \"final_ra\": \"0x%08X\",\n", cpu.gpr[kPsxRegRA]);
  append(out, "  \"final_sp\": \"0x%08X\",\n", cpu.gpr[kPsxRegSP]);
  const uint64_t seq = g_fntrace_seq;
  append(out, "  \"fntrace_seq\": %" PRIu64 ",\n", seq);
  out += "  \"tail\": [\n";
  const uint64_t n = seq < kExitTraceTail ? seq : kExitTraceTail;
  for (uint64_t s = seq - n; s < seq; ++s) {
    const FntraceRecord& r = g_fntrace_ring[s & (kFntraceRingSize - 1)];
    append(out,
           "    {\"seq\":%" PRIu64 ",\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
           "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
           s, r.frame, r.target, r.ra, r.sp, r.a0, r.a1, s + 1 < seq ? "," : "");
  }
  out += "  ],\n";
  out += "  \"stack\": [\n";
  // Unsigned arithmetic: an sp near 0 wraps to the top of the address space.
  const uint32_t start = (cpu.gpr[kPsxRegSP] - kStackBelowSp) & ~3u;
  for (uint32_t i = 0; i < kStackWords; ++i) {
    const uint32_t addr = start + 4 * i;
    const uint32_t val = cpu.read_word != nullptr ? cpu.read_word(addr) : 0;
    append(out, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val, i + 1 < kStackWords ? "," : "");
  }
  out += "  ]\n}\n";
  return out;
}

std::string run_end_emulated_line(uint64_t cycles, uint64_t frames) {
  std::string out;
  append(out, "vantrel: emulated %" PRIu64 " cycles (%.3f s of console time), %" PRIu64 " frames", cycles,
         static_cast<double>(cycles) / kConsoleCyclesPerSecond, frames);
  return out;
}

void run_end_write_exit_trace(const CPUState& cpu) {
  const std::string text = run_end_exit_trace_text(cpu);
  std::FILE* f = std::fopen("psx_cps_exit_trace.json", "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

int run_end(CPUState* cpu) {
  run_end_write_exit_trace(*cpu);
  if (env_switch_on("PSX_EXIT_HALT")) {
    psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
  }
  std::printf("vantrel: recomp_init concluído; scheduler finalizado.\n");
  std::printf("vantrel runtime: execution completed, PC=0x%08X\n", cpu->pc);
  std::printf(
      "vantrel runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
      "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
      static_cast<unsigned long long>(g_slice_fired), static_cast<unsigned long long>(g_slice_irq_taken),
      static_cast<unsigned long long>(g_dirty_ram_insns_run), g_slice_exit_pc, g_slice_exit_reason,
      g_slice_exit_iter, g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want);
  // What the run covered in console time, to set beside its wall time.
  if (g_headless) std::printf("%s\n", run_end_emulated_line(psx_get_cycle_count(), s_frame_count).c_str());
  std::fflush(stdout);
  shutdown_runtime();
  if (g_gl_active) gl_renderer_shutdown();
  SDL_DestroyTexture(sdl_texture);
  SDL_DestroyRenderer(sdl_renderer);
  SDL_DestroyWindow(sdl_window);
  sdl_texture = nullptr;
  sdl_renderer = nullptr;
  sdl_window = nullptr;
  SDL_Quit();
  return 0;
}
