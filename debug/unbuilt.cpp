// Placeholders for debug units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "debug/debug_server.h"

// Debug server: nothing registered yet.

// Dispatcher count of the debug server.
uint64_t g_dispatch_static_hits = 0;

// Set-up of the debug command families at server start: nothing to arm,
// allocate or reset until each family is built.
#include "debug/debug_server_internal.h"

void debug_fn_trace_start() {}
void debug_gp1_trace_start() {}

// Function-entry ring: not kept until its commands are built.
#include "debug/debug_server_devices.h"

uint64_t debug_fn_entry_total() { return 0; }
bool debug_fn_entry_func(uint64_t, uint32_t*) { return false; }

// Cycle watch: never armed until its commands are built.
bool g_cyc_watch_armed = false;
void debug_cyc_watch_capture(uint32_t) {}

// Debug commands whose family is not built: each answers exactly as a name
// the table does not hold.
#include "debug/debug_server_commands.h"

#define UNBUILT_COMMAND(name) \
  void handle_##name(int id, const char*) { debug_server_reply_unknown(id); }
UNBUILT_COMMAND(phase_profile)
UNBUILT_COMMAND(phase_hot)
UNBUILT_COMMAND(idle_skip)
UNBUILT_COMMAND(xlate)
UNBUILT_COMMAND(latency)
UNBUILT_COMMAND(vk_perf)
UNBUILT_COMMAND(game_options)
UNBUILT_COMMAND(stack_profile)
UNBUILT_COMMAND(ce_profile)
UNBUILT_COMMAND(gpu_state)
UNBUILT_COMMAND(ws_margin)
UNBUILT_COMMAND(ws_hud_mode)
UNBUILT_COMMAND(ws_aspect)
UNBUILT_COMMAND(ws_nw)
UNBUILT_COMMAND(ws_backdrop_ring)
UNBUILT_COMMAND(ws_backdrop_margin)
UNBUILT_COMMAND(ws_backdrop_stretch)
UNBUILT_COMMAND(ws_dbg_stretch)
UNBUILT_COMMAND(ws_far_threshold)
UNBUILT_COMMAND(ws_dome)
UNBUILT_COMMAND(ws_dome_probe)
UNBUILT_COMMAND(ws_census)
UNBUILT_COMMAND(zorv_freshfix)
UNBUILT_COMMAND(zorv_reveal)
UNBUILT_COMMAND(vram_peek)
UNBUILT_COMMAND(gl_coh_ring)
UNBUILT_COMMAND(gl_present_ring)
UNBUILT_COMMAND(present_ring)
UNBUILT_COMMAND(frame_perf)
UNBUILT_COMMAND(gl_ws_ablate)
UNBUILT_COMMAND(gl_interp)
UNBUILT_COMMAND(gl_wide_fast)
UNBUILT_COMMAND(gl_fbo_peek)
UNBUILT_COMMAND(gl_vram_diff)
UNBUILT_COMMAND(irq_state)
UNBUILT_COMMAND(vblank_rate)
UNBUILT_COMMAND(cycles_to_next_event)
UNBUILT_COMMAND(timers_state)
UNBUILT_COMMAND(cdrom_state)
UNBUILT_COMMAND(cdrom_sector_dump)
UNBUILT_COMMAND(cdrom_sector_history)
UNBUILT_COMMAND(cdrom_sector_history_clear)
UNBUILT_COMMAND(cdrom_command_history)
UNBUILT_COMMAND(cdrom_command_history_clear)
UNBUILT_COMMAND(cdrom_trace_dump)
UNBUILT_COMMAND(cdrom_trace_clear)
UNBUILT_COMMAND(dma_state)
UNBUILT_COMMAND(dma_trace_dump)
UNBUILT_COMMAND(dma_trace_clear)
UNBUILT_COMMAND(dma_cdrom_history)
UNBUILT_COMMAND(spu_status)
UNBUILT_COMMAND(spu_voices)
UNBUILT_COMMAND(spu_ram)
UNBUILT_COMMAND(spu_events)
UNBUILT_COMMAND(spu_events_reset)
UNBUILT_COMMAND(audio_stats)
UNBUILT_COMMAND(audio_wav)
UNBUILT_COMMAND(audio_events)
UNBUILT_COMMAND(fntrace_arm)
UNBUILT_COMMAND(fntrace_arm_clear)
UNBUILT_COMMAND(fntrace_armed)
UNBUILT_COMMAND(fntrace_clear)
UNBUILT_COMMAND(fntrace_dump)
UNBUILT_COMMAND(unknown_dispatch_log)
UNBUILT_COMMAND(d44_ring)
UNBUILT_COMMAND(irqctx_ring)
UNBUILT_COMMAND(cyc_watch)
UNBUILT_COMMAND(cyc_watch_dump)
UNBUILT_COMMAND(cyc_watch_clear)
UNBUILT_COMMAND(gp1_dump)
UNBUILT_COMMAND(mdec_state)
UNBUILT_COMMAND(mdec_trace)
UNBUILT_COMMAND(fmv_state)
UNBUILT_COMMAND(mdec_trace_clear)
UNBUILT_COMMAND(gpu_opcodes)
UNBUILT_COMMAND(gpu_ring_stats)
UNBUILT_COMMAND(gpu_frame_dump)
UNBUILT_COMMAND(a0_history)
UNBUILT_COMMAND(c0_history)
UNBUILT_COMMAND(capture_quads)
UNBUILT_COMMAND(get_quads)
UNBUILT_COMMAND(gte_state)
UNBUILT_COMMAND(gte_ring_dump)
UNBUILT_COMMAND(gte_intpl_dump)
UNBUILT_COMMAND(gte_frame_stats)
UNBUILT_COMMAND(gte_latch_dump)
UNBUILT_COMMAND(dispatch_stats)
UNBUILT_COMMAND(dispatch_check)
UNBUILT_COMMAND(dispatch_tail)
UNBUILT_COMMAND(fn_filter)
UNBUILT_COMMAND(fn_disable)
UNBUILT_COMMAND(fn_clear)
UNBUILT_COMMAND(fn_stats)
UNBUILT_COMMAND(fn_entry_dump)
UNBUILT_COMMAND(fn_entry_tail)
UNBUILT_COMMAND(fn_exit_dump)
UNBUILT_COMMAND(cdrom_instant_rate)
UNBUILT_COMMAND(cd_overwrite)
UNBUILT_COMMAND(cdrom_bursts)
UNBUILT_COMMAND(turbo_loads)
#undef UNBUILT_COMMAND
