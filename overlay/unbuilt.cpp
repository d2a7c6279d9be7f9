// Placeholders for overlay units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include "overlay/overlay_sljit.h"

void overlay_sljit_init_helpers(CPUState*) {}
int overlay_sljit_available() { return 0; }
uint32_t overlay_sljit_compile_fragment(uint32_t, const uint8_t*, uint32_t, uint32_t, CodeFragmentResult*) {
  return 0;
}
void overlay_sljit_scan_cache() {}

// The compile worker: not built, nothing is ever queued.
#include "overlay/overlay_compile_worker.h"

void overlay_compile_worker_start() {}
void overlay_compile_worker_stop() {}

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


// Lockstep replay and precise slices: not built, so never active.
int32_t g_ls_replay_active = 0;
int32_t g_precise_mode = 0;




// Lockstep recordings: not built, exception entries are not noted.
void ls_note_exception_entry() {}

// Asynchronous return from exception: not built, no resume address is ever
// published.
uint32_t g_async_rfe_resume_pc = 0;
int32_t g_insn_log_frozen = 0;

// Precise slices: not built, so every block runs in its generated code.
#include "core/psx_abi.h"

int psx_slice_block(CPUState*, uint32_t, uint32_t, int) { return 0; }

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

