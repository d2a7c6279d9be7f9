// Placeholders for debug units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "debug/card_data_writes.h"
#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "debug/parity_trace.h"

// Device trace: never armed.
void device_trace_arm(int) {}
void device_trace_note(int, int) {}

// Parity trace and card data-write watch: never armed.
void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}
void card_data_writes_check(uint32_t, uint32_t, uint32_t) {}

// Debug server: nothing registered yet.
int32_t g_ram_read_watch_active = 0;
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}



// The machine core's hooks into the debug server: nothing traced.
void debug_server_log_restore_event(uint32_t, uint32_t, uint32_t) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
int parity_trace_is_armed() { return 0; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityWordReader, CPUState*) {}

// Dispatcher hooks of the debug server: nothing traced.
uint64_t g_dispatch_static_hits = 0;
void debug_server_trace_dispatch(uint32_t) {}

// Start-up's configuration of the parity trace: not built, nothing to keep.
void parity_trace_config(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
void parity_trace_arm(int) {}

// Set-up of the debug command families at server start: nothing to arm,
// allocate or reset until each family is built.
#include "debug/debug_server_internal.h"

void debug_read_watch_start() {}
void phase_sampler_start() {}
void debug_wtrace_start() {}
void debug_wtrace_more_start() {}
void debug_fn_trace_start() {}
void debug_call_focus_start() {}
void debug_evcb_start() {}
void debug_mmio_trace_start() {}
void debug_gp1_trace_start() {}
void debug_rtrace_start() {}

// Debug commands whose family is not built: each answers exactly as a name
// the table does not hold.
#include "debug/debug_server_commands.h"

#define UNBUILT_COMMAND(name) \
  void handle_##name(int id, const char*) { debug_server_reply_unknown(id); }
UNBUILT_COMMAND(phase_profile)
UNBUILT_COMMAND(phase_hot)
UNBUILT_COMMAND(idle_skip)
UNBUILT_COMMAND(lockstep)
UNBUILT_COMMAND(lockstep_func)
UNBUILT_COMMAND(xlate)
UNBUILT_COMMAND(parity_dump)
UNBUILT_COMMAND(parity_ctl)
UNBUILT_COMMAND(devtrace_dump)
UNBUILT_COMMAND(devtrace_ctl)
UNBUILT_COMMAND(latency)
UNBUILT_COMMAND(vk_perf)
UNBUILT_COMMAND(game_options)
UNBUILT_COMMAND(stack_profile)
UNBUILT_COMMAND(xprobe)
UNBUILT_COMMAND(xprobe_arm)
UNBUILT_COMMAND(ce_profile)
UNBUILT_COMMAND(gpu_state)
UNBUILT_COMMAND(ws_margin)
UNBUILT_COMMAND(ws_hud_mode)
UNBUILT_COMMAND(kernel_bless)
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
UNBUILT_COMMAND(sio_state)
UNBUILT_COMMAND(mc_status)
UNBUILT_COMMAND(spu_status)
UNBUILT_COMMAND(spu_voices)
UNBUILT_COMMAND(spu_ram)
UNBUILT_COMMAND(spu_events)
UNBUILT_COMMAND(spu_events_reset)
UNBUILT_COMMAND(audio_stats)
UNBUILT_COMMAND(audio_wav)
UNBUILT_COMMAND(audio_events)
UNBUILT_COMMAND(card_buffer_dump)
UNBUILT_COMMAND(sio_arm_audit)
UNBUILT_COMMAND(sio_burst_stats)
UNBUILT_COMMAND(pace_state)
UNBUILT_COMMAND(chain_trace)
UNBUILT_COMMAND(sio_trace)
UNBUILT_COMMAND(sio_trace_window)
UNBUILT_COMMAND(pad_cfg)
UNBUILT_COMMAND(sio_pc_trace)
UNBUILT_COMMAND(sio_pc_window)
UNBUILT_COMMAND(sio_ctrl_reg_trace)
UNBUILT_COMMAND(sio_ctrl_reg_window)
UNBUILT_COMMAND(sio_ctrl_reg_clear)
UNBUILT_COMMAND(restore_trace)
UNBUILT_COMMAND(restore_trace_window)
UNBUILT_COMMAND(restore_trace_clear)
UNBUILT_COMMAND(thread_trace)
UNBUILT_COMMAND(thread_trace_clear)
UNBUILT_COMMAND(thread_ctx_ring)
UNBUILT_COMMAND(sreg_trace_dump)
UNBUILT_COMMAND(sreg_trace_find)
UNBUILT_COMMAND(sreg_trace_stats)
UNBUILT_COMMAND(sreg_trace_clear)
UNBUILT_COMMAND(probe_trace)
UNBUILT_COMMAND(probe_clear)
UNBUILT_COMMAND(dirty_ram_stats)
UNBUILT_COMMAND(overlay_interp_hot)
UNBUILT_COMMAND(static_text_misses)
UNBUILT_COMMAND(dirty_ram_unsupported)
UNBUILT_COMMAND(dirty_block_log)
UNBUILT_COMMAND(dirty_flow_log)
UNBUILT_COMMAND(dirty_insn_log)
UNBUILT_COMMAND(dirty_insn_dump_file)
UNBUILT_COMMAND(dirty_block_dump_file)
UNBUILT_COMMAND(fntrace_arm)
UNBUILT_COMMAND(fntrace_arm_clear)
UNBUILT_COMMAND(fntrace_armed)
UNBUILT_COMMAND(fntrace_clear)
UNBUILT_COMMAND(fntrace_dump)
UNBUILT_COMMAND(unknown_dispatch_log)
UNBUILT_COMMAND(bioscall_dump)
UNBUILT_COMMAND(hle_dump)
UNBUILT_COMMAND(card_trace_dump)
UNBUILT_COMMAND(card_txn_dump)
UNBUILT_COMMAND(card_read_summary)
UNBUILT_COMMAND(card_read_summary_reset)
UNBUILT_COMMAND(card_data_writes)
UNBUILT_COMMAND(card_data_writes_reset)
UNBUILT_COMMAND(sio_irq_dump)
UNBUILT_COMMAND(sio_irq_window)
UNBUILT_COMMAND(evcb_snapshot)
UNBUILT_COMMAND(evcb_walk_dump)
UNBUILT_COMMAND(evcb_walk_stats)
UNBUILT_COMMAND(imask_trace)
UNBUILT_COMMAND(watch)
UNBUILT_COMMAND(unwatch)
UNBUILT_COMMAND(wtrace_arm)
UNBUILT_COMMAND(wtrace_disarm)
UNBUILT_COMMAND(wtrace_disarm_all)
UNBUILT_COMMAND(wtrace_reset)
UNBUILT_COMMAND(wtrace_ranges)
UNBUILT_COMMAND(wtrace_dump)
UNBUILT_COMMAND(wtrace_stats)
UNBUILT_COMMAND(wtrace_boot_dump)
UNBUILT_COMMAND(wtrace_boot_summary)
UNBUILT_COMMAND(wtrace_boot_stats)
UNBUILT_COMMAND(wtrace_boot_reset)
UNBUILT_COMMAND(wtrace_all_dump)
UNBUILT_COMMAND(wtrace_all_stats)
UNBUILT_COMMAND(wtrace_all_reset)
UNBUILT_COMMAND(wtrace_trans_dump)
UNBUILT_COMMAND(wtrace_trans_stats)
UNBUILT_COMMAND(wtrace_trans_reset)
UNBUILT_COMMAND(call_focus_dump)
UNBUILT_COMMAND(call_focus_stats)
UNBUILT_COMMAND(call_focus_reset)
UNBUILT_COMMAND(wtrace_range)
UNBUILT_COMMAND(freeze_check)
UNBUILT_COMMAND(d44_ring)
UNBUILT_COMMAND(irqctx_ring)
UNBUILT_COMMAND(cyc_watch)
UNBUILT_COMMAND(cyc_watch_dump)
UNBUILT_COMMAND(cyc_watch_clear)
UNBUILT_COMMAND(mmio_dump)
UNBUILT_COMMAND(mmio_clear)
UNBUILT_COMMAND(capture_freeze)
UNBUILT_COMMAND(rtrace_dump)
UNBUILT_COMMAND(rtrace_clear)
UNBUILT_COMMAND(rtrace_arm)
UNBUILT_COMMAND(rtrace_ranges)
UNBUILT_COMMAND(rtrace_stats)
UNBUILT_COMMAND(gp1_dump)
UNBUILT_COMMAND(mdec_state)
UNBUILT_COMMAND(mdec_trace)
UNBUILT_COMMAND(fmv_state)
UNBUILT_COMMAND(mdec_trace_clear)
UNBUILT_COMMAND(set_input)
UNBUILT_COMMAND(press)
UNBUILT_COMMAND(pad_status)
UNBUILT_COMMAND(clear_input)
UNBUILT_COMMAND(turbo)
UNBUILT_COMMAND(turbo_state)
UNBUILT_COMMAND(dirty_break_range)
UNBUILT_COMMAND(dirty_break_clear)
UNBUILT_COMMAND(dirty_break_state)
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
UNBUILT_COMMAND(card_mgr_trace)
UNBUILT_COMMAND(card_mgr_clear)
UNBUILT_COMMAND(fn_filter)
UNBUILT_COMMAND(fn_disable)
UNBUILT_COMMAND(fn_clear)
UNBUILT_COMMAND(fn_stats)
UNBUILT_COMMAND(fn_entry_dump)
UNBUILT_COMMAND(fn_entry_tail)
UNBUILT_COMMAND(fn_exit_dump)
UNBUILT_COMMAND(overlay_dump)
UNBUILT_COMMAND(cd_read_log)
UNBUILT_COMMAND(overlay_loader_status)
UNBUILT_COMMAND(overlay_candidates)
UNBUILT_COMMAND(overlay_native_ring)
UNBUILT_COMMAND(overlay_irq_suppress_on)
UNBUILT_COMMAND(overlay_irq_suppress_off)
UNBUILT_COMMAND(overlay_irq_ratelimit)
UNBUILT_COMMAND(overlay_native_event_granularity)
UNBUILT_COMMAND(event_ring_dump)
UNBUILT_COMMAND(event_ring_tail)
UNBUILT_COMMAND(event_ring_clear)
UNBUILT_COMMAND(overlay_diff_on)
UNBUILT_COMMAND(overlay_diff_off)
UNBUILT_COMMAND(overlay_shadow_dump)
UNBUILT_COMMAND(overlay_shadow_detail)
UNBUILT_COMMAND(overlay_fp_dump)
UNBUILT_COMMAND(dirty_insn_gate)
UNBUILT_COMMAND(insn_freeze)
UNBUILT_COMMAND(insn_freeze_status)
UNBUILT_COMMAND(insn_freeze_target)
UNBUILT_COMMAND(insn_freeze_snapshot)
UNBUILT_COMMAND(ra_load_watch)
UNBUILT_COMMAND(overlay_native_on)
UNBUILT_COMMAND(overlay_native_off)
UNBUILT_COMMAND(overlay_native_block)
UNBUILT_COMMAND(overlay_cps_probe)
UNBUILT_COMMAND(overlay_capture_dump)
UNBUILT_COMMAND(cdrom_instant_rate)
UNBUILT_COMMAND(cd_overwrite)
UNBUILT_COMMAND(cdrom_bursts)
UNBUILT_COMMAND(turbo_loads)
UNBUILT_COMMAND(autocompile_status)
UNBUILT_COMMAND(sljit_status)
UNBUILT_COMMAND(sljit_async)
UNBUILT_COMMAND(sljit_try)
UNBUILT_COMMAND(autocompile_run)
UNBUILT_COMMAND(overlay_rescan)
#undef UNBUILT_COMMAND
