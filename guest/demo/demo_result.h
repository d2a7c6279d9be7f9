/* The demo's result block: a fixed place in RAM where the demo records what
   it saw, for a test (or a person with a memory viewer) to check after a
   run. Plain macros for guest C and host C++ alike. */
#ifndef VANTREL_GUEST_DEMO_RESULT_H
#define VANTREL_GUEST_DEMO_RESULT_H

#define DEMO_RESULT_ADDR 0x800F0000   /* KSEG0; physical 0x000F0000 */
#define DEMO_RESULT_WORDS 66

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
#define DEMO_R_DISC_SUM 23      /* DEMO_DISC_STEP over the words of DATA.BIN as read from the disc */
#define DEMO_R_DISC_SECTORS 24  /* sectors of DATA.BIN read (0: no disc, or no such file) */
#define DEMO_R_SEEK_CYCLES 25   /* CPU cycles of one far seek (Setloc + SeekL to its second answer) */
#define DEMO_R_PAD1 26          /* pad 1's buffer in the last frame: status << 24 | ID << 16 | buttons */
#define DEMO_R_PAD2 27          /* the same for pad 2 */
#define DEMO_R_PAD_PRESSED 28   /* buttons ever pressed (bits set): pad 1 low half, pad 2 high half */
#define DEMO_R_CUBE_TURN 29     /* the input's turn of the cube: yaw | pitch << 16, 256 steps a turn */
#define DEMO_R_CUBE_SHIFT 30    /* the input's sideways shift of the cube (signed) */
#define DEMO_R_SAVE_FRAME 31    /* scene frame that saved to card 1 (DEMO_NO_FRAME: none) */
#define DEMO_R_SAVE_SUM 32      /* DEMO_SAVE_STEP over the words of the save block written */
#define DEMO_R_LOAD_SUM 33      /* the same over the block read back from the card */
#define DEMO_R_CARD_EVENTS 34   /* card event spec of the write | of the read << 16 (0: none) */
#define DEMO_R_MOVIE_DECODES 35 /* movie frames decoded and shown: 15-bit ones | 24-bit ones << 16 */
#define DEMO_R_SOUND_UPLOAD 36  /* 1: the sounds read back from sound RAM by DMA equal what was uploaded */
#define DEMO_R_SOUND_ENDX 37    /* ENDX once the noise burst has ended by itself */
#define DEMO_R_SOUND_ENV 38     /* the tone voice's envelope level read while it plays */
#define DEMO_R_XA_LBA 39        /* first sector of SOUND.XA when its stream started (0: no disc, no such file) */
#define DEMO_R_XA_DATA 40       /* sectors that came as data while it streamed (0: all played or passed over) */
#define DEMO_R_XA_SECTORS 41    /* sectors of it the drive had read when the demo stopped it (GetlocL) */
#define DEMO_R_XA_SUBHEADER 42  /* GetlocL's subheader then: file | channel << 8 | submode << 16 | coding << 24 */
#define DEMO_R_TEXT_HELLO 43    /* DEMO_TEXT_STEP over the bytes the print function read: the 00-ended string */
#define DEMO_R_TEXT_WELCOME 44  /* the same: the FF FF-ended string with a line feed */
#define DEMO_R_TEXT_KANA 45     /* the same: the katakana string no table translates */
#define DEMO_R_TEXT_LEFT 46     /* the same: the first of the two strings printed by one call */
#define DEMO_R_TEXT_RIGHT 47    /* the same: the second */
#define DEMO_R_TEXT_TITLE 48    /* DEMO_READBACK_STEP over the title rectangle read back after its upload */
#define DEMO_R_TEXT_FIXED0 49   /* the fixed-address message's bytes 0-3 at scene frame DEMO_TEXT_RECORD_FRAME */
#define DEMO_R_TEXT_FIXED1 50   /* its bytes 4-7 */
#define DEMO_R_TEXT_FIXED_END 51 /* its byte 8, the terminator */
#define DEMO_R_TEXT_GLYPH0 52   /* the glyph-table name's bytes 0-3 then */
#define DEMO_R_TEXT_GLYPH1 53   /* its bytes 4-7 */
#define DEMO_R_TEXT_SEP 54      /* the two bytes between the two messages then (first byte low) */
#define DEMO_R_OVERLAY_BYTES 55 /* bytes of OVERLAY.BIN read into RAM (0: no disc, or no such file) */
#define DEMO_R_OVERLAY_SUM 56   /* the overlay's fold of its callback's answers (DEMO_OVERLAY_*) */
#define DEMO_R_OVERLAY_CALLS 57 /* calls of the compiled callback from the overlay */
#define DEMO_R_OVERLAY_BLANKS 58 /* vertical blanks counted while the overlay ran (1 or more) */
#define DEMO_R_PATCHED 59       /* the patched function's answer: before | after << 16 */
#define DEMO_R_OVERLAY2_BYTES 60 /* bytes of OVERLAY2.BIN read over the first overlay */
#define DEMO_R_OVERLAY2_SUM 61  /* the second overlay's fold (DEMO_OVERLAY2_*) */
#define DEMO_R_OVERLAY_AGAIN 62 /* the first overlay's fold when loaded and called again after the second */
#define DEMO_R_OVERLAY_RUNS 63  /* calls of the first overlay's entry */
#define DEMO_R_OVERLAY_LEAVES 64 /* DEMO_OVERLAY_STEP over every leaf call's answer (DEMO_OVERLAY_LEAF_*) */
#define DEMO_R_OVERLAY_LEAF_RUNS 65 /* leaf calls made */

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

/* The disc phase, before the scene: DATA.BIN (DEMO_DISC_SECTORS sectors the
   build writes onto the demo's disc) read at double speed, its words folded
   from DEMO_DISC_SEED. */
#define DEMO_DISC_SECTORS 240
#define DEMO_DISC_SEED 2166136261u
#define DEMO_DISC_STEP(sum, word) (((sum) ^ (word)) * 16777619u)

/* The movie phase, after the disc phase: MOVIE.BIN (tools/movie) read from
   the disc, each of its frames (DEMO_MOVIE_W x DEMO_MOVIE_H, at most
   DEMO_MOVIE_MAX_FRAMES) decoded by the MDEC in 15-bit and in 24-bit colour
   and left in VRAM: frame f's 15-bit picture at (DEMO_MOVIE_X15,
   DEMO_MOVIE_Y + f x DEMO_MOVIE_H), its 24-bit one (three bytes a pixel,
   1.5 VRAM pixels) at DEMO_MOVIE_X24 on the same rows. */
#define DEMO_MOVIE_W 64
#define DEMO_MOVIE_H 48
#define DEMO_MOVIE_MAX_FRAMES 5
#define DEMO_MOVIE_MAX_SECTORS 32
#define DEMO_MOVIE_X15 832
#define DEMO_MOVIE_X24 896
#define DEMO_MOVIE_Y 256

/* Pads: both read every frame. Left/Right (either pad) turn the cube,
   Up/Down tilt it, DEMO_TURN_STEP a frame; an analog pad's left stick shifts
   it sideways by (x - 128) / DEMO_SHIFT_DIV a frame, within
   +-DEMO_SHIFT_LIMIT. Cross on pad 1 saves at once; without it the save runs
   at DEMO_SAVE_FRAME. The save block is one card sector: DEMO_SAVE_MAGIC,
   the frame, pad 1's buttons, the turn, the shift, then bytes i * 7 + frame;
   folded as 32 little-endian words. */
#define DEMO_PAD_BUF_BYTES 0x22
#define DEMO_TURN_STEP 2
#define DEMO_SHIFT_DIV 16
#define DEMO_SHIFT_LIMIT 100
#define DEMO_SAVE_FRAME 200
#define DEMO_SAVE_SECTOR 0x40   /* block 1, frame 0 */
#define DEMO_SAVE_MAGIC 0x45564153 /* "SAVE" */
#define DEMO_SAVE_SEED DEMO_DISC_SEED
#define DEMO_SAVE_STEP(sum, word) DEMO_DISC_STEP(sum, word)
#define DEMO_BTN_UP 0x0010u
#define DEMO_BTN_RIGHT 0x0020u
#define DEMO_BTN_DOWN 0x0040u
#define DEMO_BTN_LEFT 0x0080u
#define DEMO_BTN_CROSS 0x4000u

/* The sound phase, after the disc and before the scene (sound.c): three
   sounds made at build time (vantrel_sound_gen) and ADPCM-encoded, put into
   sound RAM at DEMO_SPU_*_ADDR: the tone by DMA channel 4, the others
   through the data port. The tone (a sine of DEMO_TONE_PERIOD source samples,
   looping whole) plays alone on DEMO_TONE_VOICE at DEMO_TONE_PITCH for
   DEMO_TONE_VBLANKS blanks and is keyed off; then the noise burst, which ends
   by itself within DEMO_NOISE_VBLANKS; then the looped sample (loop from
   block DEMO_LOOP_BLOCK) is keyed on and keeps playing through the scene. */
#define DEMO_SPU_TONE_ADDR 0x1000
#define DEMO_SPU_NOISE_ADDR 0x2000
#define DEMO_SPU_LOOP_ADDR 0x3000
#define DEMO_TONE_VOICE 0
#define DEMO_NOISE_VOICE 1
#define DEMO_LOOP_VOICE 2
#define DEMO_TONE_PERIOD 100
#define DEMO_TONE_PITCH 0x1800
#define DEMO_TONE_VBLANKS 30
#define DEMO_NOISE_VBLANKS 6
#define DEMO_LOOP_BLOCK 4

/* XA audio in the scene (xa.c): SOUND.XA, made at build time
   (vantrel_sound_gen, vantrel_xa_write) and put on the raw disc image as
   Form 2 sectors (vantrel_disc_image), holds DEMO_XA_CHANNELS channels of
   stereo XA-ADPCM at DEMO_XA_RATE Hz of file DEMO_XA_FILE, interleaved a
   sector each in turn: on DEMO_XA_CHANNEL a sine of DEMO_XA_TONE_PERIOD
   samples (the right side at half the left's amplitude), on
   DEMO_XA_OTHER_CHANNEL one of DEMO_XA_OTHER_PERIOD, the rest silent; each
   DEMO_XA_SECONDS long. At scene frame DEMO_XA_START_FRAME the demo sets the
   filter to DEMO_XA_CHANNEL, XA-ADPCM mode at double speed (so one sector in
   DEMO_XA_CHANNELS is real time) and the SPU's CD input, and streams the
   file; at DEMO_XA_STOP_FRAME it stops the drive. */
#define DEMO_XA_FILE 1
#define DEMO_XA_CHANNELS 8
#define DEMO_XA_CHANNEL 0
#define DEMO_XA_OTHER_CHANNEL 1
#define DEMO_XA_RATE 37800
#define DEMO_XA_TONE_PERIOD 36
#define DEMO_XA_OTHER_PERIOD 84
#define DEMO_XA_SECONDS 3
#define DEMO_XA_START_FRAME 20
#define DEMO_XA_STOP_FRAME 110

/* The widescreen scene (ws_scene.c), after the picture scene: DEMO_WS_FRAMES
   frames of 320 x 240 double-buffered at VRAM x DEMO_WS_X, rows 0 and
   DEMO_BUFFER_HEIGHT, laid out as a game's data that the [widescreen]
   section of game.toml names (fixed addresses in free RAM below the EXE):
   a backdrop drawn as a full-screen rectangle, a tiled background layer
   (layer record, tile ring, tile attributes at the scratchpad's 0x1F80000C,
   tile sprite packets in the packet window from 0x800B91C0), GTE-projected
   pillars reaching past both 4:3 edges, sprite objects whose packets sit at
   their object's address + 4 (tag them with the camera anchor halfword at
   DEMO_WS_ANCHOR), and two HUD sprites whose packets lie in
   [DEMO_WS_HUD_LO, DEMO_WS_HUD_HI). Frames DEMO_WS_24BIT_FROM ..
   + DEMO_WS_24BIT_FRAMES - 1 are shown in 24-bit colour; at frame
   DEMO_WS_MOVIE_AT the MDEC decodes a movie frame again. Its results sit in
   a block of their own at DEMO_WS_RESULT_ADDR. */
#define DEMO_WS_RESULT_ADDR 0x800F0400
#define DEMO_WS_RESULT_WORDS 4
#define DEMO_WS_R_FRAMES 0     /* widescreen frames drawn */
#define DEMO_WS_R_BUF0_FRAME 1 /* frame that buffer 0 holds complete (DEMO_NO_FRAME: none) */
#define DEMO_WS_R_BUF1_FRAME 2
#define DEMO_WS_R_MOVIE 3      /* 1: the movie frame was decoded again */
#define DEMO_WS_FRAMES 48
#define DEMO_WS_X 320
#define DEMO_WS_24BIT_FROM 20
#define DEMO_WS_24BIT_FRAMES 3
#define DEMO_WS_MOVIE_AT 30
#define DEMO_WS_ANCHOR 0x80098F00       /* camera x, 16-bit */
#define DEMO_WS_OBJECTS 0x80099000      /* DEMO_WS_OBJECT_COUNT objects, DEMO_WS_OBJECT_BYTES apart */
#define DEMO_WS_OBJECT_COUNT 4
#define DEMO_WS_OBJECT_BYTES 32
#define DEMO_WS_HUD_LO 0x8009A000
#define DEMO_WS_HUD_HI 0x8009A100
#define DEMO_WS_LAYER 0x800971F8        /* one layer record, 84 bytes */
#define DEMO_WS_RING 0x800A21B8         /* 32 rows of 64 16-bit cells */
#define DEMO_WS_ATTR 0x800A4000         /* tile attribute words */
#define DEMO_WS_TILE_PACKETS 0x800B91C0 /* tile sprite nodes, 16 bytes each */
#define DEMO_WS_SCROLL_X0 40            /* layer scroll x at frame 0, DEMO_WS_SCROLL_STEP more a frame */
#define DEMO_WS_SCROLL_STEP 2

/* The demo's text (text.c): glyphs drawn into the text area at DEMO_TEXT_X,
   DEMO_TEXT_Y (DEMO_TEXT_W x DEMO_TEXT_H, paper DEMO_TEXT_PAPER, ink
   DEMO_TEXT_INK), the title's DEMO_TITLE_W x DEMO_TITLE_H picture at
   DEMO_TITLE_X on its top row, uploaded as part of a DEMO_TITLE_UPLOAD_W
   wide rectangle at DEMO_TEXT_X. Each scene frame copies the area to
   (DEMO_TEXT_SCREEN_X, DEMO_TEXT_SCREEN_Y) of its buffer. The print
   function folds each byte it reads, the terminator included, with
   DEMO_TEXT_STEP from DEMO_TEXT_SEED. */
#define DEMO_TEXT_X 640
#define DEMO_TEXT_Y 64
#define DEMO_TEXT_W 160
#define DEMO_TEXT_H 80
#define DEMO_TITLE_X 656
#define DEMO_TITLE_W 32
#define DEMO_TITLE_H 16
#define DEMO_TITLE_UPLOAD_W 64
#define DEMO_TEXT_SCREEN_X 80
#define DEMO_TEXT_SCREEN_Y 2
#define DEMO_TEXT_INK 0x7FFF
#define DEMO_TEXT_PAPER 0x1084
#define DEMO_TEXT_PAPER_RGB 0x202020 /* the paper as a fill colour */
#define DEMO_TEXT_RECORD_FRAME 10
#define DEMO_TEXT_MAX_BYTES 512
#define DEMO_TEXT_SEED DEMO_DISC_SEED
#define DEMO_TEXT_STEP(sum, byte) DEMO_DISC_STEP(sum, byte)

/* Runtime-loaded code (overlay.c): OVERLAY.BIN, a flat binary linked for
   DEMO_OVERLAY_ADDR (free RAM below the EXE, clear of the widescreen
   scene's data), read there from the disc and called through a pointer with
   a compiled callback (DEMO_OVERLAY_CALLBACK(i) for round i). It folds
   DEMO_OVERLAY_ROUNDS answers with DEMO_OVERLAY_STEP from
   DEMO_OVERLAY_SEED, then spins until a vertical blank's handler has run
   (at most DEMO_OVERLAY_SPIN_LIMIT rounds). Then the demo rewrites one of
   its own compiled functions, which answered DEMO_PATCH_ARG + 1, so that it
   answers DEMO_PATCH_ARG + DEMO_PATCH_ADD, flushes the instruction cache
   and calls it again. */
#define DEMO_OVERLAY_ADDR 0x800E0000
#define DEMO_OVERLAY_MAX_SECTORS 4
#define DEMO_OVERLAY_ROUNDS 64
#define DEMO_OVERLAY_SEED DEMO_DISC_SEED
#define DEMO_OVERLAY_STEP(sum, word) DEMO_DISC_STEP(sum, word)
#define DEMO_OVERLAY_CALLBACK(i) ((i) * (i) + 7u)
#define DEMO_OVERLAY_SPIN_LIMIT 4000000
/* The second overlay, OVERLAY2.BIN, loaded over the first at the same
   address, then the first again, each called once. Each overlay's entry
   hands back its two leaf functions (overlay_code/overlay_leaves.h; at
   DEMO_OVERLAY_LEAF_OFFSET and twice that from the start): for i from 0 to
   DEMO_OVERLAY_LEAF_CALLS - 1, leaf l (0, then 1) is called with the fold
   so far and i, and its answer folded in with DEMO_OVERLAY_STEP from
   DEMO_OVERLAY_SEED, over all three calls. The second overlay's entry folds
   DEMO_OVERLAY2_ROUNDS rounds: sum = leaf1(leaf0(sum, i), i) from
   DEMO_OVERLAY2_SEED. */
#define DEMO_OVERLAY2_ROUNDS 24
#define DEMO_OVERLAY2_SEED 0x0BADC0DEu
#define DEMO_OVERLAY_LEAF_OFFSET 512
#define DEMO_OVERLAY_LEAVES 2
#define DEMO_OVERLAY_LEAF_CALLS 48
#define DEMO_PATCH_ARG 0x100
#define DEMO_PATCH_ADD 0x23

#endif
