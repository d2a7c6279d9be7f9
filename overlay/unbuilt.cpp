// Placeholders for overlay units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
// The lockstep checker: not built; it stays off and checks no function.
#include "overlay/dirty_ram_interp.h"

int32_t g_ls_mode = 0;
int32_t g_ls_suppress_record = 0;
int ls_suppress_begin() { return 0; }
int ls_suppress_end() { return 0; }
uint32_t ls_read_hook(uint32_t, uint32_t, uint32_t) { return 0; }
void ls_write_hook(uint32_t, uint32_t, uint32_t) {}
void ls_func_enter(uint32_t, CPUState*) {}
void ls_func_exit(uint32_t, CPUState*, int) {}

// Boundary probe: not built, crossings are not recorded and it has nothing
// to report.
void xprobe_event(uint32_t, int, int, uint32_t, uint32_t, uint32_t, uint32_t, int) {}
int dirty_ram_xprobe_json(char*, int) { return 0; }

// Block log: nothing writes it yet, so it stays empty.
DirtyBlockLogEntry g_dirty_ram_block_log[kDirtyBlockLogSize];
uint64_t g_dirty_ram_block_log_seq = 0;

// Overlay loader: no native overlay code is ever loaded.
#include "overlay/overlay_loader.h"

void (*g_overlay_flush_pending_cycles)() = nullptr;
void overlay_loader_active_write_check(uint32_t, uint32_t) {}
int32_t g_shadow_mmio_watch = 0;
int overlay_loader_dispatch(CPUState*, uint32_t) { return 0; }
int overlay_loader_is_candidate(uint32_t) { return 0; }
int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }
// Register fingerprints: the log is off and never written.
int overlay_fp_enabled() { return 0; }
void overlay_regs_snap(uint32_t*, const CPUState*) {}
void overlay_fp_log(uint32_t, const uint32_t*, const CPUState*, int) {}

// Lockstep replay and precise slices: not built, so never active.
int32_t g_ls_replay_active = 0;
int32_t g_precise_mode = 0;

// Overlay capture: not built, DMA blocks are not kept.
#include "overlay/overlay_capture.h"

void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}

// Event ring: an empty hook in this system.
#include "overlay/event_ring.h"

void event_ring_record() {}
void event_ring_record_aux(uint32_t, uint32_t, uint32_t) {}

// Native call units seen by exception entry and thread switches: no overlay
// code runs yet, so none is ever open.
int32_t g_call_unit_depth = 0;
void ls_note_exception_entry() {}
void overlay_loader_shadow_escape_fixup(uint64_t, uint32_t) {}

// Asynchronous return from exception: not built, no resume address is ever
// published.
uint32_t g_async_rfe_resume_pc = 0;
int32_t g_insn_log_frozen = 0;

// Precise slices: not built, so every block runs in its generated code.
#include "core/psx_abi.h"

int psx_slice_block(CPUState*, uint32_t, uint32_t, int) { return 0; }

// Overlay tiers at start-up and shutdown: no loader, capture, compile step or
// backend is built, so nothing is set up, no toolchain is found and there is
// no backend (0, named "none").
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_backend.h"

void overlay_capture_set_out_dir(const char*) {}
void overlay_capture_set_enabled(int) {}
void overlay_autocapture_set_enabled(int) {}
void overlay_capture_write_json() {}
void overlay_loader_init(const char*, const char*) {}
int overlay_loader_native_block_add(uint32_t) { return 0; }
void overlay_loader_apply_live_policy() {}
int autocompile_toolchain_available() { return 0; }
void autocompile_set_cache_paths(const char*, const char*) {}
void autocompile_configure(const char*, const char*) {}
void autocompile_configure_argv(const std::vector<std::string>&, const char*) {}
int overlay_backend_resolve(const char*, int) { return 0; }
const char* overlay_backend_name(int) { return "none"; }
void code_provider_init(const char*, int) {}

// Precise slices never run, so their counters stay 0.
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
uint32_t g_slice_exit_pc = 0;
uint32_t g_slice_exit_reason = 0;
uint32_t g_slice_exit_iter = 0;
uint32_t g_slice_exit_dispatchable = 0;
uint32_t g_slice_exit_dirty = 0;
uint32_t g_slice_exit_in_text = 0;
uint32_t g_slice_exit_want = 0;

#include <initializer_list>

// Per-frame overlay work and its counters: no capture, no provider, no DLLs.
void overlay_autocapture_tick() {}
const CodeProvider* code_provider_active() { return nullptr; }
void overlay_loader_get_counters(uint32_t* dlls, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint32_t* native_dispatches, uint32_t* interp_fallbacks, uint32_t* stale_blocks,
                                 uint32_t* smc_pc, uint32_t* smc_addr, uint32_t* smc_size, uint32_t* reloads,
                                 uint32_t* revalidations) {
  for (uint32_t* p : {dlls, invalidations, no_manifest, native_dispatches, interp_fallbacks, stale_blocks, smc_pc,
                      smc_addr, smc_size, reloads, revalidations}) {
    if (p != nullptr) *p = 0;
  }
}
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us) {
  for (uint64_t* p : {total_us, max_us, last_us}) {
    if (p != nullptr) *p = 0;
  }
}
