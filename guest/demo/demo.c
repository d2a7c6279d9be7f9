/* The first demo game. It boots through our firmware and exercises what the
   machine offers so far, recording each outcome in the result block at
   DEMO_RESULT_ADDR (demo_result.h):
     - a vertical-blank event (mark mode) polled with TestEvent, and a second
       one that calls a handler;
     - one GTE perspective transform (RTPS);
     - a thread switch: a second thread runs and switches back;
     - thread exits: two nested threads whose functions return, each thread
       ending back in the thread that switched to it;
     - the BIOS's memset and memcpy;
     - a stress phase: thousands of root-counter interrupts, whose handler is
       game code called from the BIOS's exception handler, while the main
       thread switches to a second thread and back thousands of times; then
       that thread's function returns, which ends the thread;
     - the disc: a data file read at double speed through the demo's own
       drive routines and DMA channel 3, and one seek timed (cd.c);
     - the picture: an animated scene drawn each frame through ordering
       tables and DMA, a few hundred frames paced by vertical blanks
       (gpu_scene.c), whose cube turns and shifts with both pads, read
       each frame from the BIOS's pad buffers; one save block goes to
       card 1 and is read back (pad_card.c).
     - before the picture, the movie: a few frames from the disc decoded
       by the MDEC in 15-bit and 24-bit colour and shown (movie.c).
     - sound: build-time sounds uploaded to sound RAM and played on three
       voices, the last one looping through the scene (sound.c); during
       the scene an XA audio file streamed from the disc, the drive playing
       one of its interleaved channels through the SPU (xa.c).
     - widescreen: a scene laid out for the [widescreen] section of its
       game configuration (ws_scene.c).
     - text: Japanese strings printed through a print function and shown
       over the scene, and text at fixed places in its data (text.c).
     - runtime-loaded code: an overlay read from the disc and called, and
       one of the demo's own functions rewritten and called (overlay.c).
   Then it writes the done mark and ends the run through A(06h) exit. */
#include "demo.h"
#include "demo_result.h"
#include "gpu.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define VBLANKS_WANTED 2
#define POLL_LIMIT 2000000 /* ends the wait if no blank ever comes */

static volatile u32 s_callbacks;
static volatile u32 s_thread_mark;
static u32 s_thread_stack[256];
static u8 s_src[64];
static u8 s_dst[64];

static void vblank_handler(void) { s_callbacks = s_callbacks + 1; }

static volatile u32 s_ticks;
static volatile u32 s_trips;
static volatile u32 s_stress_stop;
static u32 s_stress_stack[256];
/* Round trips after which the stress phase gives up waiting for interrupts. */
#define STRESS_TRIP_LIMIT 200000

static void wait_vblanks(void) {
  enter_critical_section();
  u32 ev = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPTED, EV_MODE_MARK, 0);
  u32 cb = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPTED, EV_MODE_CALL, vblank_handler);
  bios_enable_event(ev);
  bios_enable_event(cb);
  I_MASK = I_MASK | IRQ_VBLANK;
  exit_critical_section();
  RESULT[DEMO_R_VBLANK_EVENT] = ev;

  u32 seen = 0;
  for (u32 polls = 0; seen < VBLANKS_WANTED && polls < POLL_LIMIT; ++polls)
    if (bios_test_event(ev)) ++seen;
  RESULT[DEMO_R_VBLANKS] = seen;

  enter_critical_section();
  I_MASK = I_MASK & ~IRQ_VBLANK;
  bios_close_event(cb);
  bios_close_event(ev);
  exit_critical_section();
  RESULT[DEMO_R_CALLBACKS] = s_callbacks;
}

/* One RTPS: identity rotation, so the vertex lands at offset + xy * h / z. */
static void gte_transform(void) {
  u32 one = 0x1000;
  u32 vxy = (DEMO_GTE_VY << 16) | DEMO_GTE_VX;
  u32 sxy, sz;
  __asm__ volatile(
      "ctc2 %2, $0\n\t"   /* R11 R12 */
      "ctc2 $zero, $1\n\t"
      "ctc2 %2, $2\n\t"   /* R22 R23 */
      "ctc2 $zero, $3\n\t"
      "ctc2 %2, $4\n\t"   /* R33 */
      "ctc2 $zero, $5\n\t"
      "ctc2 $zero, $6\n\t"
      "ctc2 %3, $7\n\t"   /* TRZ */
      "ctc2 %4, $24\n\t"  /* OFX */
      "ctc2 %5, $25\n\t"  /* OFY */
      "ctc2 %6, $26\n\t"  /* H */
      "mtc2 %7, $0\n\t"   /* VXY0 */
      "mtc2 $zero, $1\n\t" /* VZ0 */
      "nop\n\t"
      "nop\n\t"
      "cop2 0x0180001\n\t" /* RTPS */
      "nop\n\t"
      "mfc2 %0, $14\n\t"  /* SXY2 */
      "mfc2 %1, $19\n\t"  /* SZ3 */
      "nop"
      : "=&r"(sxy), "=&r"(sz)
      : "r"(one), "r"(DEMO_GTE_TRZ), "r"(DEMO_GTE_OFX << 16), "r"(DEMO_GTE_OFY << 16), "r"(DEMO_GTE_H),
        "r"(vxy));
  RESULT[DEMO_R_GTE_SXY2] = sxy;
  RESULT[DEMO_R_GTE_SZ3] = sz;
}

/* The second thread: leaves its mark and switches back to the main thread,
   which never switches to it again: it stays parked. */
static void demo_thread(void) {
  s_thread_mark = DEMO_THREAD_MARK;
  bios_change_thread(MAIN_THREAD);
}

static void thread_switch(void) {
  u32 th = bios_open_thread(demo_thread, (u32)&s_thread_stack[252], 0);
  RESULT[DEMO_R_THREAD] = th;
  RESULT[DEMO_R_CHANGE_RESULT] = bios_change_thread(th);
  RESULT[DEMO_R_THREAD_MARK] = s_thread_mark;
}

static u32 s_exit_order;
static u32 s_inner_thread;
static u32 s_outer_stack[256];
static u32 s_inner_stack[256];

static void inner_thread(void) { s_exit_order = s_exit_order * 16 + 2; }

/* Its switch to the inner thread comes back here when the inner thread's
   function returns, since the outer thread switched to it. */
static void outer_thread(void) {
  bios_change_thread(s_inner_thread);
  s_exit_order = s_exit_order * 16 + 1;
}

static void thread_exits(void) {
  u32 outer = bios_open_thread(outer_thread, (u32)&s_outer_stack[252], 0);
  s_inner_thread = bios_open_thread(inner_thread, (u32)&s_inner_stack[252], 0);
  bios_change_thread(outer);
  RESULT[DEMO_R_EXIT_ORDER] = s_exit_order;
}

static void memory_calls(void) {
  for (u32 i = 0; i < sizeof s_src; ++i) s_src[i] = (u8)(i * 3 + 1);
  bios_memset(s_dst, 0xAB, sizeof s_dst);
  u32 ok = 1;
  for (u32 i = 0; i < sizeof s_dst; ++i) ok &= s_dst[i] == 0xAB;
  RESULT[DEMO_R_MEMSET_OK] = ok;
  ok = bios_memcpy(s_dst, s_src, sizeof s_dst) == s_dst;
  for (u32 i = 0; i < sizeof s_dst; ++i) ok &= s_dst[i] == s_src[i];
  RESULT[DEMO_R_MEMCPY_OK] = ok;
}

static void timer_handler(void) { s_ticks = s_ticks + 1; }

/* Counts each time it is switched to and switches straight back, until told
   to stop: then its function returns into the kernel's thread exit, which
   frees the thread and switches back to the thread that switched to it, the
   main thread. */
static void stress_thread(void) {
  while (!s_stress_stop) {
    s_trips = s_trips + 1;
    bios_change_thread(MAIN_THREAD);
  }
}

static void stress(void) {
  enter_critical_section();
  u32 ev = bios_open_event(EV_CLASS_RCNT2, EV_SPEC_INTERRUPTED, EV_MODE_CALL, timer_handler);
  bios_enable_event(ev);
  RCNT2_TARGET = DEMO_STRESS_TARGET;
  RCNT2_MODE = RCNT_RESET_ON_TARGET | RCNT_IRQ_ON_TARGET | RCNT_IRQ_REPEAT | RCNT2_CLOCK_DIV8;
  I_MASK = I_MASK | IRQ_RCNT2;
  exit_critical_section();

  u32 th = bios_open_thread(stress_thread, (u32)&s_stress_stack[252], 0);
  for (u32 i = 0; i < STRESS_TRIP_LIMIT && (s_ticks < DEMO_STRESS_TICKS || s_trips < DEMO_STRESS_TRIPS); ++i)
    bios_change_thread(th);
  s_stress_stop = 1;
  bios_change_thread(th);
  /* The thread has ended: the kernel refuses a switch to it, and there is
     nothing left to close. */
  RESULT[DEMO_R_STRESS_THREAD] = th;
  RESULT[DEMO_R_EXITED_SWITCH] = bios_change_thread(th);

  enter_critical_section();
  I_MASK = I_MASK & ~IRQ_RCNT2;
  RCNT2_MODE = 0;
  bios_close_event(ev);
  exit_critical_section();
  RESULT[DEMO_R_TIMER_TICKS] = s_ticks;
  RESULT[DEMO_R_THREAD_TRIPS] = s_trips;
}

int demo_main(void) {
  for (u32 i = 0; i < DEMO_RESULT_WORDS; ++i) RESULT[i] = 0;
  RESULT[DEMO_R_MAGIC] = DEMO_MAGIC;
  wait_vblanks();
  gte_transform();
  thread_switch();
  thread_exits();
  memory_calls();
  stress();
  disc_phase();
  movie_phase();
  sound_phase();
  text_phase();
  gpu_scene();
  ws_scene();
  overlay_phase();
  RESULT[DEMO_R_DONE] = DEMO_DONE;
  return 0;
}
