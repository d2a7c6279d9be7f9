// SDL_main: the start-up order. Each step runs only when the earlier ones
// succeeded, and later steps rely on the effects of earlier ones: the BIOS is
// loaded before the renderer and the devices start, the devices before the
// frame loop is registered, the host before the CPU record is published.
#define SDL_MAIN_HANDLED
#include "app/startup.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/frame_loop.h"
#include "app/host_input.h"
#include "app/image_choice.h"
#include "app/platform_paths.h"
#include "app/run_end.h"
#include "app/run_settings.h"
#include "app/runtime_lookup.h"
#include "app/startup_config.h"
#include "app/text_image_guard.h"
#include "config/game_options.h"
#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_fiber.h"
#include "core/savestate.h"
#include "core/timers.h"
#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "debug/parity_trace.h"
#include "devices/cdrom.h"
#include "devices/disc_identity.h"
#include "devices/mdec.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "platform/env_switch.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kConsoleBufferBytes = 512;
constexpr uint8_t kStickCentre = 128;
constexpr int kMaxScale = 4;

// Parity-trace defaults: the kernel TCB it follows, the PC that triggers it
// and the guest words it watches.
constexpr uint32_t kParityDefaultTcb = 0xA000E35C;
constexpr uint32_t kParityDefaultTrigger = 0x800CD3F8;
constexpr uint32_t kParityTcbWordEpc = 136;
constexpr uint32_t kParityTcbWordStatus = 0;
constexpr int kParityMaxWatch = 6;
constexpr uint32_t kParityDefaultWatch[kParityMaxWatch] = {0x801FEB78, 0x8006D9AC, 0x800CD3F8,
                                                           0x800CD3FC, 0x800CD404, 0x800200F4};

// The one CPU record; it lives for the whole process (exit hooks and the
// debug hooks keep its address).
CPUState s_cpu;
char s_stdout_buffer[kConsoleBufferBytes];
char s_stderr_buffer[kConsoleBufferBytes];

// A switch that, when set, decides on or off by the on rule; else `fallback`.
bool env_override(const char* name, bool fallback) {
  const int v = env_switch_if_set(name);
  return v < 0 ? fallback : v != 0;
}

std::string game_config_path(const StartupArgs& args, const char* argv0) {
  if (!args.game_given) return resolve_existing_runtime_path("game.toml", argv0).string();
  if (PSXRuntime::platform_paths().packaged_mode) return args.game_path;
  const fs::path given(args.game_path);
  if (given.is_absolute()) return args.game_path;
  const fs::path found = resolve_existing_runtime_path(args.game_path.c_str(), argv0);
  // Nothing found: the loader reports "game config not found" for the name.
  return found.empty() ? args.game_path : found.string();
}

void start_video(const RunValues& run) {
  (void)run;
  if (g_video_renderer == 2) {
    std::printf(
        "vantrel: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL instead.\n");
    g_video_renderer = 1;
  }
  gr_set_backend(g_video_renderer == 1 ? 1 : 0);
  std::printf("vantrel: renderer backend requested: %s\n", g_video_renderer == 1 ? "opengl" : "software");
  gpu_init();

  g_video_scale = g_video_scale < 1 ? 1 : (g_video_scale > kMaxScale ? kMaxScale : g_video_scale);
  gr_set_scale(g_video_scale);
  g_video_scale = gr_scale();
  gr_set_texture_filter(g_video_texfilter);
  gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);

  if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
    g_ws_engaged = false;  // the frame loop engages widescreen at game entry
    std::printf("vantrel: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_num,
                g_video_aspect_den, g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_ws_anchor_addr != 0 ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
  }
  gpu_set_screen_kind(g_video_screen);
  if (g_video_scale >= 2 || g_video_texfilter == 1) {
    std::printf("vantrel: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_scale,
                g_video_aa ? "on" : "off", g_video_texfilter == 1 ? "bilinear" : "nearest");
  }
  if (g_video_screen != 0) {
    std::printf("vantrel: screen-colour model %s\n",
                g_video_screen == 1 ? "crt" : (g_video_screen == 2 ? "composite" : "trinitron"));
  }
}

void start_players(const RunValues& run) {
  set_player_device(g_players[0].input, run.p1_device, run.p1_mode);
  set_player_device(g_players[1].input, run.p2_device, run.p2_mode);
  const bool any_input = dev_any_input_enabled();
  for (int slot = 0; slot < 2; ++slot) {
    const PlayerInput& in = g_players[slot].input;
    sio_set_pad_connected(slot, any_input || in.kind != 0 ? 1 : 0);
    const int mode = slot == 0 ? run.p1_mode : run.p2_mode;
    const int analog = mode == kPadModeHybrid || mode == kPadModeAnalog ? 1 : 0;
    sio_set_pad_analog(slot, analog, kStickCentre, kStickCentre, kStickCentre, kStickCentre);
  }
}

void start_sound_and_disc(const RunValues& run) {
  spu_shadow_set_enabled(g_audio_spu_hq ? 1 : 0);
  if (g_audio_spu_hq) std::printf("vantrel: SPU float-shadow enabled (verified-enhancement)\n");
  spu_init();

  const std::string disc = run.disc_path.string();
  std::printf("vantrel: BIOS carregada; abrindo disco %s\n", disc.c_str());
  cdrom_init(disc.empty() ? nullptr : disc.c_str());
  if (!disc.empty()) {
    const VantrelV4::DiscIdentity id = VantrelV4::identify_disc(disc, "", 0, false, false);
    if (!id.region.empty()) std::printf("vantrel: disc region %s (serial %s)\n", id.region.c_str(), id.serial.c_str());
  }
  if (run.game_loaded) {
    arm_text_image_guard(run.exe_path.string().c_str(), run.load_address, disc.c_str());
  }

  const std::string& speed = run.disc_speed;
  const bool named = run.disc_speed_set && (speed == "instant" || speed == "4x" || speed == "2x");
  int game_speed = 1;
  if (run.disc_speed_set && speed == "instant") game_speed = 0;
  if (run.disc_speed_set && speed == "4x") game_speed = 4;
  if (run.disc_speed_set && speed == "2x") game_speed = 2;
  cdrom_set_game_speed(game_speed);
  if (run.instant_budget > 0) cdrom_set_instant_rate(run.instant_budget);
  if (named) {
    std::printf("vantrel: disc_speed=%s (applied post-BIOS, instant budget %d/frame)\n", speed.c_str(),
                cdrom_get_instant_rate());
  }

  const std::string card_dir = run.memcard_dir.string();
  const std::string card1 = run.card1.string();
  const std::string card2 = run.card2.string();
  const MemcardSlotConfig slots[2] = {{card1.empty() ? nullptr : card1.c_str(), run.card1_enable ? 1 : 0},
                                      {card2.empty() ? nullptr : card2.c_str(), run.card2_enable ? 1 : 0}};
  memcard_init_slots(card_dir.c_str(), slots);
  // Exit handlers run in reverse: the options are saved before the cards flush.
  std::atexit(memcard_flush_all);
  std::atexit(game_options_save_now);

  if (run.entry_pc != 0) fntrace_set_game_range(run.entry_pc, 0);
}

}  // namespace

void startup_arm_diagnostics() {
  if (env_switch_on("PSX_PARITY_TRACE")) {
    uint32_t tcb = kParityDefaultTcb;
    uint32_t trigger = kParityDefaultTrigger;
    uint32_t watch[kParityMaxWatch];
    int count = kParityMaxWatch;
    for (int i = 0; i < kParityMaxWatch; ++i) watch[i] = kParityDefaultWatch[i];
    if (const char* v = std::getenv("PSX_PARITY_TCB"); v != nullptr && *v != '\0') {
      tcb = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    }
    if (const char* v = std::getenv("PSX_PARITY_TRIGGER"); v != nullptr && *v != '\0') {
      trigger = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    }
    if (const char* v = std::getenv("PSX_PARITY_WATCH"); v != nullptr && *v != '\0') {
      count = 0;
      const std::string list(v);
      size_t start = 0;
      while (start <= list.size() && count < kParityMaxWatch) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) watch[count++] = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    parity_trace_config(tcb, trigger, kParityTcbWordEpc, kParityTcbWordStatus, watch, count);
    parity_trace_arm(1);
    std::printf("vantrel: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, count);
    std::fflush(stdout);
  }
  if (env_switch_on("PSX_PARITY_TRACE") || env_switch_on("PSX_DEVTRACE")) {
    device_trace_arm(1);
    std::printf("vantrel: device-event trace ARMED\n");
    std::fflush(stdout);
  }
}

extern "C" int SDL_main(int argc, char* argv[]) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;

  // 1. Folders and logging.
  std::string error;
  if (!PSXRuntime::initialize_platform_paths(exe_dir_from_argv(argv0), &error)) {
    if (!PSXRuntime::platform_paths().log_dir.empty()) PSXRuntime::redirect_platform_logs(nullptr);
    std::fprintf(stderr, "vantrel: falha ao preparar os caminhos: %s\n", error.c_str());
    return 1;
  }
  if (!PSXRuntime::redirect_platform_logs(&error)) {
    std::fprintf(stderr, "vantrel: falha ao abrir o log: %s\n", error.c_str());
    return 1;
  }
  const PSXRuntime::PlatformPaths& paths = PSXRuntime::platform_paths();
  if (paths.packaged_mode && paths.create_folders_mode) {
    std::printf("CREATE_FOLDERS_SUCCESS: %s\n", paths.data_dir.string().c_str());
    return 0;
  }
  std::setvbuf(stdout, s_stdout_buffer, _IOLBF, sizeof(s_stdout_buffer));
  std::setvbuf(stderr, s_stderr_buffer, _IOLBF, sizeof(s_stderr_buffer));
  std::fprintf(stderr, "vantrel: main() entered\n");
  std::fflush(stderr);

  // 2. Command line, then the headless switch.
  StartupArgs args = startup_parse_command_line(argc, argv);
  if (env_switch_on("PSX_HEADLESS")) {
    args.headless = true;
    args.no_launcher = true;
  }
  g_headless = args.headless ? 1 : 0;

  // 3. Game configuration path.
  const std::string config_path = game_config_path(args, argv0);
  g_active_config_path = config_path;

  // 4. Configuration.
  RunValues run;
  switch (startup_configure(args, config_path, argv0, run)) {
    case ConfigOutcome::kFailed:
      return 1;
    case ConfigOutcome::kQuit:
      return 0;
    case ConfigOutcome::kContinue:
      break;
  }

  // 5. BIOS image.
  const fs::path bios = resolve_bios_for_runtime(run.bios_path, argv0);
  if (bios.empty()) {
    std::fprintf(stderr, "vantrel: no BIOS selected; exiting.\n");
    return 1;
  }
  run.bios_path = bios.string();

  // 6. Disc image; without a game configuration the BIOS may run alone.
  if (run.game_loaded || args.disc_given || !run.disc_path.empty()) {
    run.disc_path = resolve_disc_for_runtime(run.disc_path, args.disc_given ? args.disc_arg.c_str() : nullptr,
                                             run.game_id, argv0);
  }
  if (run.game_loaded && run.disc_path.empty()) {
    std::fprintf(stderr, "vantrel: no disc image selected; exiting.\n");
    return 1;
  }

  // 7. Memory and renderer.
  std::printf("vantrel runtime: loading BIOS from %s\n", run.bios_path.c_str());
  memory_init(run.bios_path.c_str());
  start_video(run);

  // 8. Devices.
  dma_init();
  mdec_init();
  timers_init();
  interrupts_init();
  sio_init();

  // 9, 10. Players, sound, disc, cards, exit hooks, game range.
  start_players(run);
  start_sound_and_disc(run);

  // 11. Host side.
  if (g_headless) {
    std::printf("vantrel: headless frontend enabled\n");
  } else if (const int rc = startup_host_side(run, argv0); rc != 0) {
    return rc;
  }

  // 12. Machine.
  gpu_set_vblank_callback(sdl_vblank_present);
  const CpuBusEntries bus = {psx_read_word, psx_write_word, psx_read_half,
                             psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(&s_cpu, bus);

  // 13. BIOS high-level hooks.
  const bool hle = env_override("PSX_BIOS_HLE", run.bios_hle);
  const bool keep_intro = env_override("PSX_BIOS_HLE_KEEP_INTRO", run.keep_intro);
  const bool entry_known = run.entry_pc != 0;
  psx_bios_hle_configure(hle ? 1 : 0, entry_known && (run.fast_boot || (hle && !keep_intro)) ? 1 : 0);
  std::printf("vantrel: bios_backend=%s  bios_boot=%s\n", psx_bios_hle_backend_name(),
              psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)");

  // 14. Reset state and publication.
  cpu_state_set_reset(&s_cpu);
  if (entry_known) {
    savestate_configure(run.memcard_dir.string().c_str(), memory_get_bios_checksum(), run.entry_pc);
  }
  memory_set_sr_ptr(&s_cpu.cop0[kPsxCop0SR]);
  debug_server_set_cpu(&s_cpu);
  std::printf("vantrel runtime: executing from PC=0x%08X\n", s_cpu.pc);
  std::printf("vantrel: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);

  // 15. Diagnostics.
  startup_arm_diagnostics();

  // 16. Run, then the run end.
  psx_scheduler_run(&s_cpu);
  return run_end(&s_cpu);
}
