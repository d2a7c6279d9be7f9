/* The demo's result block: a fixed place in RAM where the demo records what
   it saw, for a test (or a person with a memory viewer) to check after a
   run. Plain macros for guest C and host C++ alike. */
#ifndef VANTREL_GUEST_DEMO_RESULT_H
#define VANTREL_GUEST_DEMO_RESULT_H

#define DEMO_RESULT_ADDR 0x800F0000   /* KSEG0; physical 0x000F0000 */
#define DEMO_RESULT_WORDS 24

/* Word indices */
#define DEMO_R_MAGIC 0          /* DEMO_MAGIC once the demo has started */
#define DEMO_R_VBLANK_EVENT 1   /* descriptor from OpenEvent (0xF10000xx) */
#define DEMO_R_VBLANKS 2        /* deliveries seen by TestEvent */
#define DEMO_R_CALLBACKS 3      /* calls of the vertical-blank handler event */
#define DEMO_R_GTE_SXY2 4       /* RTPS result, screen X | Y << 16 */
#define DEMO_R_GTE_SZ3 5        /* RTPS result, depth */
#define DEMO_R_THREAD 6         /* handle from OpenThread (0xFF0000xx) */
#define DEMO_R_THREAD_MARK 7    /* DEMO_THREAD_MARK when the thread ran */
#define DEMO_R_CHANGE_RESULT 8  /* ChangeThread's result in the main thread */
#define DEMO_R_MEMSET_OK 9      /* 1: memset filled the buffer */
#define DEMO_R_MEMCPY_OK 10     /* 1: memcpy copied it and returned dst */
#define DEMO_R_TIMER_TICKS 11   /* root-counter 2 handler calls in the stress phase */
#define DEMO_R_THREAD_TRIPS 12  /* round trips to the stress thread */
#define DEMO_R_STRESS_THREAD 13 /* handle of the stress thread, whose function returned */
#define DEMO_R_EXITED_SWITCH 14 /* ChangeThread's result for it after that: 0 */
#define DEMO_R_DONE 15          /* DEMO_DONE last, just before exit */
#define DEMO_R_EXIT_ORDER 16    /* DEMO_EXIT_ORDER: nested threads ended, each back to its caller */
#define DEMO_R_FRAMES 17        /* scene frames drawn */
#define DEMO_R_BUF0_FRAME 18    /* scene frame that display buffer 0 holds complete (DEMO_NO_FRAME: none) */
#define DEMO_R_BUF1_FRAME 19    /* the same for buffer 1 */
#define DEMO_R_READBACK_SUM 20  /* DEMO_READBACK_STEP over the words read back through GPUREAD */
#define DEMO_R_READBACK_Y 21    /* VRAM row where the read-back rectangle starts */
#define DEMO_R_CUBE_FACES 22    /* cube triangles that faced the camera in the last frame */

#define DEMO_MAGIC 0x4F4D4456   /* "VDMO" */
#define DEMO_THREAD_MARK 0x7EAD0001
#define DEMO_DONE 0xD0E0D0E0
/* The main thread switches to an outer thread, which switches to an inner
   one; the inner thread's function returns (digit 2), then the outer one's
   (digit 1), and the main thread records the digits in that order. */
#define DEMO_EXIT_ORDER 0x21

/* The stress phase: at least this many timer interrupts and thread round
   trips, with a timer interrupt every DEMO_STRESS_TARGET * 8 cycles. */
#define DEMO_STRESS_TICKS 2000
#define DEMO_STRESS_TRIPS 2000
#define DEMO_STRESS_TARGET 256

/* The GTE input: identity rotation, translation (0, 0, 1000), vertex
   (100, 50, 0), screen offset (160, 120), projection distance 200. */
#define DEMO_GTE_VX 100
#define DEMO_GTE_VY 50
#define DEMO_GTE_TRZ 1000
#define DEMO_GTE_OFX 160
#define DEMO_GTE_OFY 120
#define DEMO_GTE_H 200

/* The scene: DEMO_FRAMES frames of 320 x 240, 15-bit, double-buffered at
   VRAM rows 0 and DEMO_BUFFER_HEIGHT, shown one per vertical blank or slower.
   After the last one the demo reads the rectangle DEMO_READBACK_X..W at
   DEMO_R_READBACK_Y, DEMO_READBACK_H rows, back through GPUREAD (two pixels
   a word, the left one low) and folds the words into a checksum. */
#define DEMO_FRAMES 300
#define DEMO_SCREEN_W 320
#define DEMO_SCREEN_H 240
#define DEMO_BUFFER_HEIGHT 240
#define DEMO_NO_FRAME 0xFFFFFFFF
#define DEMO_READBACK_X 96
#define DEMO_READBACK_OFF_Y 72
#define DEMO_READBACK_W 128
#define DEMO_READBACK_H 96
#define DEMO_READBACK_SEED 5381u
#define DEMO_READBACK_STEP(sum, word) ((sum) * 33u ^ (word))

#endif
