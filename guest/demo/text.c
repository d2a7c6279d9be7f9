/* The demo's text, printed the way a Japanese game prints it: Shift-JIS
   strings passed by pointer to a print function, which draws one glyph per
   character into video memory. A glyph is the character's 16-bit code as a
   4 x 4 grid of bits (bit 15 top left, each bit 2 x 2 pixels), so a picture
   of the text tells full-width Latin letters from Japanese ones.

   The text phase, before the scene, clears the text area (DEMO_TEXT_X/Y),
   uploads the title picture (eight Japanese glyphs) inside a larger
   rectangle and reads it back, then prints: a string ending in 00, one
   ending in FF FF with a line feed inside, a katakana string that no table
   translates, and two strings in one call. The data also holds a message at
   a fixed address, a name in a glyph table and two messages separated by a
   full-width space, which the scene records after a few frames. Each scene
   frame shows the text area in the top of the picture.

   Every string array starts with a zero byte, so that its text (symbol + 1)
   begins where a string boundary is; the build reads the strings from the
   image by these symbols to write the demo's translation table. */
#include "demo_result.h"
#include "gpu.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define WAIT_LIMIT 4000000
#define GLYPH 8        /* pixels a side */
#define ADVANCE 10     /* pixels from one glyph to the next, and one line to the next */
#define LINE_Y0 (DEMO_TEXT_Y + DEMO_TITLE_H + 4)

/* こんにちは */
const u8 demo_text_hello[] = {0, 0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD, 0x00};
/* ようこそ, line feed, デモへ, ended by FF FF */
const u8 demo_text_welcome[] = {0,    0x82, 0xE6, 0x82, 0xA4, 0x82, 0xB1, 0x82, 0xBB, 0x0A,
                                0x83, 0x66, 0x83, 0x82, 0x82, 0xD6, 0xFF, 0xFF};
/* カタカナ: no translation, left for the translators */
const u8 demo_text_kana[] = {0, 0x83, 0x4A, 0x83, 0x5E, 0x83, 0x4A, 0x83, 0x69, 0x00};
/* ひだり and みぎ, printed by one call */
const u8 demo_text_left[] = {0, 0x82, 0xD0, 0x82, 0xBE, 0x82, 0xE8, 0x00};
const u8 demo_text_right[] = {0, 0x82, 0xDD, 0x82, 0xAC, 0x00};
/* メニュー at a fixed address, rewritten in place */
u8 demo_text_fixed[] = {0, 0x83, 0x8C, 0x83, 0x6A, 0x83, 0x85, 0x81, 0x5B, 0x00, 0x00, 0x00};
/* つるぎ in a glyph table: codes as little-endian halfwords, padded with a
   full-width space */
u8 demo_text_glyph_name[] = {0xC2, 0x82, 0xE9, 0x82, 0xAC, 0x82, 0x40, 0x81};
/* はい, a full-width space (40 81), いいえ */
u8 demo_text_two_msgs[] = {0, 0x82, 0xCD, 0x82, 0xA2, 0x40, 0x81, 0x82, 0xA2, 0x82, 0xA2, 0x82, 0xA6, 0x00};
/* The title: テキスト 画面です, eight glyph codes */
const unsigned short demo_text_title[8] = {0x8365, 0x834C, 0x8358, 0x8367, 0x89E6, 0x96CA, 0x82C5, 0x82B7};

static u32 s_line;
static u32 s_glyph_words[GLYPH * GLYPH / 2];
static u32 s_title_words[DEMO_TITLE_UPLOAD_W * DEMO_TITLE_H / 2];

static void wait_gpu(u32 bit) {
  for (u32 i = 0; i < WAIT_LIMIT && !(GPU_GP1 & bit); ++i) {
  }
}

static void gp0(u32 word) { GPU_GP0 = word; }

/* Pixel (x, y) of a glyph, 0 <= x, y < GLYPH. */
static u32 glyph_pixel(u32 code, u32 x, u32 y) {
  u32 bit = 15 - ((y / 2) * 4 + x / 2);
  return (code >> bit) & 1 ? DEMO_TEXT_INK : DEMO_TEXT_PAPER;
}

static void upload(u32 x, u32 y, u32 w, u32 h, const u32* words) {
  wait_gpu(GPUSTAT_READY_CMD);
  gp0(0xA0000000u);
  gp0(XY(x, y));
  gp0(XY(w, h));
  for (u32 i = 0; i < w * h / 2; ++i) gp0(words[i]);
}

static void draw_glyph(u32 code, u32 x, u32 y) {
  for (u32 py = 0; py < GLYPH; ++py)
    for (u32 px = 0; px < GLYPH; px += 2)
      s_glyph_words[(py * GLYPH + px) / 2] = glyph_pixel(code, px, py) | glyph_pixel(code, px + 1, py) << 16;
  upload(x, y, GLYPH, GLYPH, s_glyph_words);
}

static int is_lead(u32 b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
static int is_trail(u32 b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

/* Prints a Shift-JIS string from the start of a new line and returns the
   checksum of the bytes it read, its terminator (00 or FF FF) included. A
   line feed, or FE FF, starts a new line. */
u32 __attribute__((noinline, noclone)) demo_print(const u8* s) {
  u32 sum = DEMO_TEXT_SEED;
  u32 x = DEMO_TEXT_X + 2;
  for (u32 i = 0; i < DEMO_TEXT_MAX_BYTES;) {
    u32 b = s[i];
    u32 next = s[i + 1];
    if (b == 0) {
      sum = DEMO_TEXT_STEP(sum, b);
      break;
    }
    if (b == 0xFF && next == 0xFF) {
      sum = DEMO_TEXT_STEP(DEMO_TEXT_STEP(sum, b), next);
      break;
    }
    if (b == 0x0A || (b == 0xFE && next == 0xFF)) {
      u32 n = b == 0x0A ? 1 : 2;
      for (u32 k = 0; k < n; ++k) sum = DEMO_TEXT_STEP(sum, s[i + k]);
      i += n;
      s_line = s_line + 1;
      x = DEMO_TEXT_X + 2;
      continue;
    }
    u32 code = b;
    u32 n = 1;
    if (is_lead(b) && is_trail(next)) {
      code = b << 8 | next;
      n = 2;
    }
    for (u32 k = 0; k < n; ++k) sum = DEMO_TEXT_STEP(sum, s[i + k]);
    i += n;
    if (x + GLYPH <= DEMO_TEXT_X + DEMO_TEXT_W) draw_glyph(code, x, LINE_Y0 + s_line * ADVANCE);
    x += ADVANCE;
  }
  s_line = s_line + 1;
  return sum;
}

/* Two strings in one call: the first on one line, the second below it. */
void __attribute__((noinline, noclone)) demo_print_two(const u8* a, const u8* b) {
  RESULT[DEMO_R_TEXT_LEFT] = demo_print(a);
  RESULT[DEMO_R_TEXT_RIGHT] = demo_print(b);
}

static void upload_title(void) {
  /* The 32 x 16 title in the middle of a 64 x 16 rectangle of paper. */
  for (u32 y = 0; y < DEMO_TITLE_H; ++y) {
    for (u32 x = 0; x < DEMO_TITLE_UPLOAD_W; x += 2) {
      u32 pix[2];
      for (u32 k = 0; k < 2; ++k) {
        u32 tx = x + k - (DEMO_TITLE_X - DEMO_TEXT_X);
        pix[k] = DEMO_TEXT_PAPER;
        if (tx < DEMO_TITLE_W)
          pix[k] = glyph_pixel(demo_text_title[(y / GLYPH) * 4 + tx / GLYPH], tx % GLYPH, y % GLYPH);
      }
      s_title_words[(y * DEMO_TITLE_UPLOAD_W + x) / 2] = pix[0] | pix[1] << 16;
    }
  }
  upload(DEMO_TEXT_X, DEMO_TEXT_Y, DEMO_TITLE_UPLOAD_W, DEMO_TITLE_H, s_title_words);

  /* What video memory holds there now: the picture as uploaded, or its
     translation. */
  wait_gpu(GPUSTAT_READY_CMD);
  gp0(0xC0000000u);
  gp0(XY(DEMO_TITLE_X, DEMO_TEXT_Y));
  gp0(XY(DEMO_TITLE_W, DEMO_TITLE_H));
  wait_gpu(GPUSTAT_READY_READ);
  u32 sum = DEMO_READBACK_SEED;
  for (u32 i = 0; i < DEMO_TITLE_W * DEMO_TITLE_H / 2; ++i) sum = DEMO_READBACK_STEP(sum, GPU_GP0);
  RESULT[DEMO_R_TEXT_TITLE] = sum;
}

void text_phase(void) {
  wait_gpu(GPUSTAT_READY_CMD);
  gp0(0x02000000u | DEMO_TEXT_PAPER_RGB);
  gp0(XY(DEMO_TEXT_X, DEMO_TEXT_Y));
  gp0(XY(DEMO_TEXT_W, DEMO_TEXT_H));
  upload_title();
  s_line = 0;
  RESULT[DEMO_R_TEXT_HELLO] = demo_print(demo_text_hello + 1);
  RESULT[DEMO_R_TEXT_WELCOME] = demo_print(demo_text_welcome + 1);
  RESULT[DEMO_R_TEXT_KANA] = demo_print(demo_text_kana + 1);
  demo_print_two(demo_text_left + 1, demo_text_right + 1);
}

static u32 bytes_word(const volatile u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

void text_scene_frame(u32 frame, u32 y0) {
  /* The text area over the top of the frame just drawn. */
  wait_gpu(GPUSTAT_READY_CMD);
  gp0(0x80000000u);
  gp0(XY(DEMO_TEXT_X, DEMO_TEXT_Y));
  gp0(XY(DEMO_TEXT_SCREEN_X, y0 + DEMO_TEXT_SCREEN_Y));
  gp0(XY(DEMO_TEXT_W, DEMO_TEXT_H));
  if (frame != DEMO_TEXT_RECORD_FRAME) return;
  const volatile u8* fixed = demo_text_fixed + 1;
  const volatile u8* name = demo_text_glyph_name;
  const volatile u8* two = demo_text_two_msgs + 1;
  RESULT[DEMO_R_TEXT_FIXED0] = bytes_word(fixed);
  RESULT[DEMO_R_TEXT_FIXED1] = bytes_word(fixed + 4);
  RESULT[DEMO_R_TEXT_FIXED_END] = fixed[8];
  RESULT[DEMO_R_TEXT_GLYPH0] = bytes_word(name);
  RESULT[DEMO_R_TEXT_GLYPH1] = bytes_word(name + 4);
  RESULT[DEMO_R_TEXT_SEP] = two[4] | two[5] << 8;
}
