/* The demo's runtime-loaded code, as games load theirs: OVERLAY.BIN read
   from the disc into RAM outside the demo's text and called through a
   pointer, and one of the demo's own functions rewritten in place and called
   again. Neither has a translated function behind it any more, so both run
   interpreted; the overlay calls back into the demo's translated code and
   runs until a vertical blank's interrupt has come. */
#include "demo.h"
#include "demo_result.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define OVERLAY ((u32*)DEMO_OVERLAY_ADDR)

/* jr $ra, with addiu $v0, $a0, DEMO_PATCH_ADD in its delay slot. */
#define PATCH_WORD0 0x03E00008u
#define PATCH_WORD1 (0x24820000u | DEMO_PATCH_ADD)

typedef u32 (*OverlayEntry)(u32 (*callback)(u32), volatile u32* blanks, u32* spins);
typedef u32 (*PatchedFn)(u32 x);

static volatile u32 s_blanks;
static u32 s_calls;

static void blank_handler(void) { s_blanks = s_blanks + 1; }

static u32 overlay_callback(u32 i) {
  ++s_calls;
  return DEMO_OVERLAY_CALLBACK(i);
}

/* Two words long once compiled (jr $ra, addiu in its slot), the size of the
   patch; noipa keeps its callers from assuming its answer. */
__attribute__((noipa)) u32 demo_patch_target(u32 x) { return x + 1; }

static void run_overlay(void) {
  u32 bytes = cd_load_file("OVERLAY.BIN", OVERLAY, DEMO_OVERLAY_MAX_SECTORS);
  RESULT[DEMO_R_OVERLAY_BYTES] = bytes;
  if (bytes == 0) return;
  bios_flush_cache();

  enter_critical_section();
  u32 ev = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPTED, EV_MODE_CALL, blank_handler);
  bios_enable_event(ev);
  I_MASK = I_MASK | IRQ_VBLANK;
  exit_critical_section();

  u32 spins = 0;
  const u32 before = s_blanks;
  RESULT[DEMO_R_OVERLAY_SUM] = ((OverlayEntry)OVERLAY)(overlay_callback, &s_blanks, &spins);
  RESULT[DEMO_R_OVERLAY_BLANKS] = s_blanks - before;
  RESULT[DEMO_R_OVERLAY_CALLS] = s_calls;

  enter_critical_section();
  I_MASK = I_MASK & ~IRQ_VBLANK;
  bios_close_event(ev);
  exit_critical_section();
}

static void patch_own_code(void) {
  /* Through a volatile pointer, so each call is a real call through it. */
  PatchedFn volatile fn = demo_patch_target;
  u32 before = fn(DEMO_PATCH_ARG);
  volatile u32* code = (volatile u32*)demo_patch_target;
  code[0] = PATCH_WORD0;
  code[1] = PATCH_WORD1;
  bios_flush_cache();
  u32 after = fn(DEMO_PATCH_ARG);
  RESULT[DEMO_R_PATCHED] = (before & 0xFFFFu) | after << 16;
}

void overlay_phase(void) {
  run_overlay();
  patch_own_code();
}
