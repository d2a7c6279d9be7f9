/* The demo's movie phase: MOVIE.BIN (made by tools/movie: a header with the
   decoder's tables, then per frame its word count and the run-length coded
   macroblocks) is read from the disc; each frame goes through the MDEC twice,
   in 15-bit and in 24-bit colour, its input by DMA channel 0 and its pixels
   back by DMA channel 1, then up to VRAM strip by strip (the macroblocks come
   out column by column, so each column is a 16-pixel-wide strip) and onto
   the screen for a few blanks. Every wait is bounded; without the file the
   phase does nothing. */
#include "demo.h"
#include "demo_result.h"
#include "gpu.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define MDEC_DATA (*(volatile u32*)0x1F801820)
#define MDEC_CTRL (*(volatile u32*)0x1F801824)
#define D0_MADR (*(volatile u32*)0x1F801080)
#define D0_BCR (*(volatile u32*)0x1F801084)
#define D0_CHCR (*(volatile u32*)0x1F801088)
#define D1_MADR (*(volatile u32*)0x1F801090)
#define D1_BCR (*(volatile u32*)0x1F801094)
#define D1_CHCR (*(volatile u32*)0x1F801098)
#define I_STAT (*(volatile u32*)0x1F801070)
#define DPCR_ENABLE_MDEC 0x00000088u
#define CHCR_MDEC_IN 0x01000201u
#define CHCR_MDEC_OUT 0x01000200u
#define MDEC_RESET 0x80000000u
#define MDEC_DMA_BOTH 0x60000000u
#define MDEC_SET_QUANT_BOTH 0x40000001u
#define MDEC_SET_SCALE 0x60000000u
#define MDEC_DECODE_15 0x38000000u
#define MDEC_DECODE_24 0x30000000u
#define MOVIE_MAGIC 0x564F4D56u /* "VMOV" */
#define HEADER_WORDS (5 + 32 + 32)
#define SLICE_WORDS 32u
#define WAIT_LIMIT GPU_WAIT_LIMIT
#define BLANKS_SHOWN 2
#define GP1_MODE_24BIT 0x00000010u

static u32 s_movie[DEMO_MOVIE_MAX_SECTORS * 512];
static u32 s_pixels[DEMO_MOVIE_W * DEMO_MOVIE_H * 3 / 4];

static void send_words(u32 command, const u32* words, u32 count) {
  MDEC_DATA = command;
  for (u32 i = 0; i < count; ++i) MDEC_DATA = words[i];
}

/* One decode: `words` input words (whole slices) in, `out_words` back. */
static void decode(u32 command, const u32* in, u32 words, u32 out_words) {
  MDEC_DATA = command | words;
  D0_MADR = (u32)in;
  D0_BCR = (words / SLICE_WORDS) << 16 | SLICE_WORDS;
  D0_CHCR = CHCR_MDEC_IN;
  D1_MADR = (u32)s_pixels;
  D1_BCR = (out_words / SLICE_WORDS) << 16 | SLICE_WORDS;
  D1_CHCR = CHCR_MDEC_OUT;
  gpu_wait_dma(&D1_CHCR);
  gpu_wait_dma(&D0_CHCR);
}

/* The decoded frame to VRAM at (x, y): strip c holds macroblock column c,
   `strip_w` VRAM pixels wide. */
static void upload_strips(u32 x, u32 y, u32 strip_w) {
  u32 strip_words = strip_w * DEMO_MOVIE_H / 2;
  for (u32 c = 0; c < DEMO_MOVIE_W / 16; ++c) {
    const u32* src = s_pixels + c * strip_words;
    gpu_wait_status(GPUSTAT_READY_CMD);
    GPU_GP0 = 0xA0000000u;
    GPU_GP0 = XY(x + c * strip_w, y);
    GPU_GP0 = XY(strip_w, DEMO_MOVIE_H);
    for (u32 i = 0; i < strip_words; ++i) GPU_GP0 = src[i];
  }
}

static void show(u32 x, u32 y, u32 mode) {
  gpu_wait_status(GPUSTAT_READY_CMD);
  GPU_GP1 = GP1_MODE_320x240 | mode;
  GPU_GP1 = GP1_DISPLAY_START(x, y);
  GPU_GP1 = GP1_DISPLAY_ON;
  /* The blank's interrupt is masked here: its flag is polled and cleared. */
  I_STAT = ~0x1u;
  for (u32 seen = 0, i = 0; seen < BLANKS_SHOWN && i < WAIT_LIMIT; ++i) {
    if (I_STAT & 0x1u) {
      I_STAT = ~0x1u;
      ++seen;
    }
  }
}

void movie_phase(void) {
  RESULT[DEMO_R_MOVIE_DECODES] = 0;
  if (cd_read_file("MOVIE.BIN", s_movie, DEMO_MOVIE_MAX_SECTORS) < HEADER_WORDS * 4) return;
  u32 frames = s_movie[1];
  if (s_movie[0] != MOVIE_MAGIC || frames > DEMO_MOVIE_MAX_FRAMES || s_movie[2] != DEMO_MOVIE_W ||
      s_movie[3] != DEMO_MOVIE_H)
    return;

  DMA_DPCR = DMA_DPCR | DPCR_ENABLE_MDEC | DPCR_ENABLE_GPU;
  MDEC_CTRL = MDEC_RESET;
  MDEC_CTRL = MDEC_DMA_BOTH;
  send_words(MDEC_SET_QUANT_BOTH, s_movie + 5, 32);
  send_words(MDEC_SET_SCALE, s_movie + 5 + 32, 32);

  const u32 limit = sizeof s_movie / 4;
  u32 at = HEADER_WORDS;
  u32 shown15 = 0, shown24 = 0;
  for (u32 f = 0; f < frames; ++f) {
    if (at >= limit) break;
    u32 words = s_movie[at++];
    if (words == 0 || words % SLICE_WORDS != 0 || words > 0xFFFFu || words > limit - at) break;
    u32 y = DEMO_MOVIE_Y + f * DEMO_MOVIE_H;
    decode(MDEC_DECODE_15, s_movie + at, words, DEMO_MOVIE_W * DEMO_MOVIE_H / 2);
    upload_strips(DEMO_MOVIE_X15, y, 16);
    show(DEMO_MOVIE_X15, y, 0);
    ++shown15;
    decode(MDEC_DECODE_24, s_movie + at, words, DEMO_MOVIE_W * DEMO_MOVIE_H * 3 / 4);
    upload_strips(DEMO_MOVIE_X24, y, 24);
    show(DEMO_MOVIE_X24, y, GP1_MODE_24BIT);
    ++shown24;
    at += words;
  }
  gpu_wait_status(GPUSTAT_READY_CMD);
  GPU_GP1 = GP1_MODE_320x240;
  RESULT[DEMO_R_MOVIE_DECODES] = shown15 | shown24 << 16;
}

/* The movie's first frame decoded again in 15-bit colour into its place, for
   the widescreen scene's movie moment; 1 when it was. */
u32 movie_replay(void) {
  if (s_movie[0] != MOVIE_MAGIC || s_movie[1] == 0) return 0;
  u32 words = s_movie[HEADER_WORDS];
  if (words == 0 || words % SLICE_WORDS != 0 || words > 0xFFFFu || words > sizeof s_movie / 4 - HEADER_WORDS - 1)
    return 0;
  decode(MDEC_DECODE_15, s_movie + HEADER_WORDS + 1, words, DEMO_MOVIE_W * DEMO_MOVIE_H / 2);
  upload_strips(DEMO_MOVIE_X15, DEMO_MOVIE_Y, 16);
  return 1;
}
