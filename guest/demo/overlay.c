/* The demo's runtime-loaded code, as games load theirs: OVERLAY.BIN read
   from the disc into RAM outside the demo's text and called through a
   pointer, OVERLAY2.BIN read over it and called, the first read and called
   again, each overlay's leaf functions called from here; and one of the
   demo's own functions rewritten in place and called again. None has a
   translated function behind it, so all run interpreted unless a native
   tier has code for them; the first overlay calls back into the demo's
   translated code and runs until a vertical blank's interrupt has come. */
#include "demo.h"
#include "demo_result.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define OVERLAY ((u32*)DEMO_OVERLAY_ADDR)

/* jr $ra, with addiu $v0, $a0, DEMO_PATCH_ADD in its delay slot. */
#define PATCH_WORD0 0x03E00008u
#define PATCH_WORD1 (0x24820000u | DEMO_PATCH_ADD)

typedef u32 (*OverlayLeaf)(u32 a, u32 b);
typedef u32 (*OverlayEntry)(u32 (*callback)(u32), volatile u32* blanks, u32* spins, OverlayLeaf* leaves);
typedef u32 (*PatchedFn)(u32 x);

static volatile u32 s_blanks;
static u32 s_calls;
/* Zeroed data, set when the phase starts: the EXE's initialised data lies
   in its text, which must stay as the disc holds it. */
static u32 s_leaf_fold;
static u32 s_leaf_runs;

static void blank_handler(void) { s_blanks = s_blanks + 1; }

static u32 overlay_callback(u32 i) {
  ++s_calls;
  return DEMO_OVERLAY_CALLBACK(i);
}

/* Two words long once compiled (jr $ra, addiu in its slot), the size of the
   patch; noipa keeps its callers from assuming its answer. */
__attribute__((noipa)) u32 demo_patch_target(u32 x) { return x + 1; }

/* Reads an overlay file over whatever sits at DEMO_OVERLAY_ADDR; its bytes. */
static u32 load_overlay(const char* name) {
  const u32 bytes = cd_load_file(name, OVERLAY, DEMO_OVERLAY_MAX_SECTORS);
  if (bytes != 0) bios_flush_cache();
  return bytes;
}

/* Calls the overlay in RAM, then its leaves from here, each call a call
   through a pointer into the loaded code. */
static u32 call_overlay(void) {
  OverlayLeaf leaves[DEMO_OVERLAY_LEAVES] = {0, 0};
  u32 spins = 0;
  const u32 sum = ((OverlayEntry)OVERLAY)(overlay_callback, &s_blanks, &spins, leaves);
  for (u32 i = 0; i < DEMO_OVERLAY_LEAF_CALLS; ++i) {
    for (u32 l = 0; l < DEMO_OVERLAY_LEAVES; ++l) {
      s_leaf_fold = DEMO_OVERLAY_STEP(s_leaf_fold, leaves[l](s_leaf_fold, i));
      ++s_leaf_runs;
    }
  }
  return sum;
}

static void run_overlay(void) {
  s_leaf_fold = DEMO_OVERLAY_SEED;
  const u32 bytes = load_overlay("OVERLAY.BIN");
  RESULT[DEMO_R_OVERLAY_BYTES] = bytes;
  if (bytes == 0) return;

  enter_critical_section();
  u32 ev = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPTED, EV_MODE_CALL, blank_handler);
  bios_enable_event(ev);
  I_MASK = I_MASK | IRQ_VBLANK;
  exit_critical_section();

  const u32 before = s_blanks;
  RESULT[DEMO_R_OVERLAY_SUM] = call_overlay();
  RESULT[DEMO_R_OVERLAY_BLANKS] = s_blanks - before;
  u32 runs = 1;
  /* The second overlay over the first, then the first again. */
  const u32 second = load_overlay("OVERLAY2.BIN");
  RESULT[DEMO_R_OVERLAY2_BYTES] = second;
  if (second != 0) RESULT[DEMO_R_OVERLAY2_SUM] = call_overlay();
  if (load_overlay("OVERLAY.BIN") == bytes) {
    RESULT[DEMO_R_OVERLAY_AGAIN] = call_overlay();
    ++runs;
  }
  RESULT[DEMO_R_OVERLAY_RUNS] = runs;
  RESULT[DEMO_R_OVERLAY_CALLS] = s_calls;
  RESULT[DEMO_R_OVERLAY_LEAVES] = s_leaf_fold;
  RESULT[DEMO_R_OVERLAY_LEAF_RUNS] = s_leaf_runs;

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
