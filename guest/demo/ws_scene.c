/* The widescreen scene: a picture laid out the way the widescreen section of
   the demo's game configuration describes it, so that a widened run has
   something to widen (demo_result.h lists the layout):
     - each frame starts with a backdrop drawn as one full-screen rectangle
       and a fill of its buffer's top line (where a widened picture gets the
       background's margin columns);
     - a tiled background layer scrolls sideways: its tile ring and the tile
       attributes live in RAM as the background streamer reads them, and one
       16 x 16 sprite packet per visible cell goes out from the tile packet
       window;
     - a row of GTE-projected pillars reaches past both 4:3 edges;
     - sprite objects whose packets sit four bytes into each object, to be
       tagged with the camera anchor;
     - two HUD sprites near the left and right edges, their packets in the
       configured HUD packet range.
   Everything goes out as one DMA linked list per frame. A few frames are
   shown in 24-bit colour, and mid-scene the MDEC decodes a movie frame, both
   of which a widened picture shows as plain 4:3. At the end the display
   returns to the picture scene's last frame. */
#include "gpu.h"
#include "demo_result.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define WS_RESULT ((volatile u32*)DEMO_WS_RESULT_ADDR)
#define WAIT_LIMIT GPU_WAIT_LIMIT
#define LIST_END 0x00FFFFFFu
#define POOL_WORDS 512
#define GP1_MODE_24BIT 0x00000010u

#define TEX_X 640 /* the picture scene's 15-bit texture, 32 x 32 */
#define TILE_PAGE TEXPAGE(TEX_X, 0, 0, TEX_15BIT)
#define TILE_CLUT_BASE 0x7980
#define RING_COLS 64
#define NATIVE_COLS 21
#define GROUND_ROW 8 /* ring rows from here on hold tiles */
#define LAYER_SCROLL_X 10
#define LAYER_SCROLL_Y 14
#define LAYER_PARENT 82
#define SCRATCH_TILE_ATTR (*(volatile u32*)0x1F80000C)

#define SKY RGB(90, 140, 220)
#define PILLARS 8
#define PILLAR_SPACING 80
#define PILLAR_Z 400
#define PILLAR_H 320

static u32 s_pool[POOL_WORDS];
static u32 s_pool_used;
static u32* s_last; /* header of the list's last node */
static u32* s_first;

static volatile u32 s_vsync;
static void vsync_handler(void) { s_vsync = s_vsync + 1; }

static void wait_vsync(void) {
  u32 seen = s_vsync;
  for (u32 i = 0; i < WAIT_LIMIT && s_vsync == seen; ++i) {
  }
}

/* ---- The linked list: nodes are a header (payload count << 24 | next) and
   their payload, wherever the game keeps them. */
static u32* node_at(u32* at, u32 words) {
  at[0] = (words << 24) | LIST_END;
  if (s_last)
    *s_last = (*s_last & ~LIST_END) | ((u32)at & LIST_END);
  else
    s_first = at;
  s_last = at;
  return at + 1;
}

static u32* node(u32 words) {
  u32* at = &s_pool[s_pool_used];
  s_pool_used += words + 1;
  return node_at(at, words);
}

static void send_list(void) {
  __asm__ volatile("" ::: "memory");
  gpu_wait_status(GPUSTAT_READY_DMA);
  GPU_GP1 = GP1_DMA_TO_GP0;
  D2_MADR = (u32)s_first;
  D2_BCR = 0;
  D2_CHCR = CHCR_GPU_LIST;
  gpu_wait_dma(&D2_CHCR);
}

/* ---- Layout in RAM */
#define LAYER ((volatile u8*)DEMO_WS_LAYER)
#define RING ((volatile u16*)DEMO_WS_RING)
#define ATTR ((volatile u32*)DEMO_WS_ATTR)
#define TILE_NODES ((u32*)DEMO_WS_TILE_PACKETS)
#define ANCHOR (*(volatile u16*)DEMO_WS_ANCHOR)

/* Tile attribute: texel block (u, v) of 16 and the CLUT id's low nibble. */
static u32 tile_attr(u32 u, u32 v, u32 clut) { return (v << 20) | (u << 16) | (clut << 8); }

static void layout_setup(void) {
  for (u32 i = 0; i < 84; ++i) LAYER[i] = 0;
  LAYER[LAYER_PARENT] = 0xFF; /* no parent layer */
  ATTR[0] = 0;
  ATTR[1] = tile_attr(0, 0, 0);
  ATTR[2] = tile_attr(1, 1, 1);
  SCRATCH_TILE_ATTR = DEMO_WS_ATTR;
  for (u32 row = 0; row < 32; ++row)
    for (u32 col = 0; col < RING_COLS; ++col)
      RING[row * RING_COLS + col] = row < GROUND_ROW || row >= 16 ? 0 : (u16)(1 + ((row + col / 2) & 1));
  ANCHOR = 160;
}

static void set_scroll(s32 sx) {
  LAYER[LAYER_SCROLL_X] = (u8)sx;
  LAYER[LAYER_SCROLL_X + 1] = (u8)(sx >> 8);
  LAYER[LAYER_SCROLL_Y] = 0;
  LAYER[LAYER_SCROLL_Y + 1] = 0;
}

/* The native columns of the layer: one 16 x 16 sprite per cell. */
static void background(s32 sx) {
  u32* page = node(1);
  page[0] = GP0_TEXPAGE(TILE_PAGE);
  u32 n = 0;
  s32 c0 = sx / 16, fx = sx & 15;
  for (u32 row = GROUND_ROW; row < 16; ++row) {
    for (s32 k = 0; k < NATIVE_COLS; ++k) {
      u32 cell = RING[row * RING_COLS + ((u32)(c0 + k) & (RING_COLS - 1))];
      if (cell == 0) continue;
      u32 a = ATTR[cell & 0x3FFF];
      u32 clut = TILE_CLUT_BASE | ((a >> 8) & 0xF);
      u32* p = node_at(&TILE_NODES[4 * n++], 3);
      p[0] = 0x7D808080u; /* 16 x 16, raw texels */
      p[1] = XY(16 * k - fx, 16 * row);
      p[2] = UV(((a >> 16) & 0xF) * 16, ((a >> 20) & 0xF) * 16, clut);
    }
  }
}

/* ---- GTE pillars */
#define CTC2(value, reg) __asm__ volatile("ctc2 %0, $" #reg : : "r"(value))
#define MTC2(value, reg) __asm__ volatile("mtc2 %0, $" #reg : : "r"(value))
#define MFC2(var, reg) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(var))

static u32 half_pair(s32 lo, s32 hi) { return ((u32)lo & 0xFFFF) | ((u32)hi << 16); }

static void gte_setup(void) {
  CTC2(0x1000, 0);
  CTC2(0, 1);
  CTC2(0x1000, 2);
  CTC2(0, 3);
  CTC2(0x1000, 4);
  CTC2(0, 5);
  CTC2(0, 6);
  CTC2(PILLAR_Z, 7);
  CTC2(160 << 16, 24);
  CTC2(120 << 16, 25);
  CTC2(PILLAR_H, 26);
}

static void pillars(u32 frame) {
  s32 shift = (s32)((frame * 3) % PILLAR_SPACING);
  for (u32 i = 0; i < PILLARS; ++i) {
    s32 x = -320 + (s32)i * PILLAR_SPACING + shift;
    MTC2(half_pair(x - 24, 90), 0);
    MTC2(0, 1);
    MTC2(half_pair(x + 24, 90), 2);
    MTC2(0, 3);
    MTC2(half_pair(x, -60), 4);
    MTC2(0, 5);
    __asm__ volatile("nop\n\tnop\n\tcop2 0x0280030"); /* RTPT */
    u32 a, b, c;
    MFC2(a, 12);
    MFC2(b, 13);
    MFC2(c, 14);
    u32* p = node(6);
    p[0] = 0x30000000u | RGB(40, 40, 200 - 20 * i);
    p[1] = a;
    p[2] = RGB(40 + 25 * i, 200, 80);
    p[3] = b;
    p[4] = RGB(255, 255, 255);
    p[5] = c;
  }
}

/* ---- Sprites and HUD */
static void objects(u32 frame) {
  u32* page = node(1);
  page[0] = GP0_TEXPAGE(TILE_PAGE);
  for (u32 i = 0; i < DEMO_WS_OBJECT_COUNT; ++i) {
    u32* p = node_at((u32*)(DEMO_WS_OBJECTS + i * DEMO_WS_OBJECT_BYTES), 4);
    p[0] = 0x65808080u; /* variable size, raw texels */
    p[1] = XY(20 + 90 * i + (frame & 15), 130 + 12 * (i & 1));
    p[2] = UV(0, 0, 0);
    p[3] = XY(32, 32);
  }
}

static void hud(void) {
  u32* left = node_at((u32*)DEMO_WS_HUD_LO, 4);
  left[0] = 0x65808080u;
  left[1] = XY(8, 8);
  left[2] = UV(0, 0, 0);
  left[3] = XY(32, 16);
  u32* right = node_at((u32*)(DEMO_WS_HUD_LO + 32), 4);
  right[0] = 0x65808080u;
  right[1] = XY(280, 8);
  right[2] = UV(0, 16, 0);
  right[3] = XY(32, 16);
}

static void draw_frame(u32 frame, u32 y0) {
  s_pool_used = 0;
  s_last = 0;
  u32* env = node(5);
  env[0] = GP0_AREA_TOP_LEFT(DEMO_WS_X, y0);
  env[1] = GP0_AREA_BOTTOM_RIGHT(DEMO_WS_X + 319, y0 + 239);
  env[2] = GP0_OFFSET(DEMO_WS_X, y0);
  env[3] = GP0_TEXPAGE(TILE_PAGE);
  env[4] = GP0_MASK(0, 0);
  u32* sky = node(3); /* the backdrop: one full-screen rectangle */
  sky[0] = 0x60000000u | SKY;
  sky[1] = XY(0, 0);
  sky[2] = XY(320, 240);
  /* A fill at the buffer's top left (one line, in the sky's colour): where
     a widened picture gets the background's margin columns. */
  u32* fill = node(3);
  fill[0] = 0x02000000u | SKY;
  fill[1] = XY(DEMO_WS_X, y0);
  fill[2] = XY(320, 1);
  s32 sx = DEMO_WS_SCROLL_X0 + (s32)(frame * DEMO_WS_SCROLL_STEP);
  set_scroll(sx);
  background(sx);
  pillars(frame);
  objects(frame);
  hud();
  send_list();
}

void ws_scene(void) {
  for (u32 i = 0; i < DEMO_WS_RESULT_WORDS; ++i) WS_RESULT[i] = 0;
  WS_RESULT[DEMO_WS_R_BUF0_FRAME] = DEMO_NO_FRAME;
  WS_RESULT[DEMO_WS_R_BUF1_FRAME] = DEMO_NO_FRAME;
  enter_critical_section();
  u32 ev = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPTED, EV_MODE_CALL, vsync_handler);
  bios_enable_event(ev);
  I_MASK = I_MASK | IRQ_VBLANK;
  exit_critical_section();

  layout_setup();
  gte_setup();
  for (u32 frame = 0; frame < DEMO_WS_FRAMES; ++frame) {
    u32 buffer = frame & 1;
    u32 y0 = buffer * DEMO_BUFFER_HEIGHT;
    draw_frame(frame, y0);
    if (frame == DEMO_WS_MOVIE_AT) WS_RESULT[DEMO_WS_R_MOVIE] = movie_replay();
    WS_RESULT[DEMO_WS_R_BUF0_FRAME + buffer] = frame;
    WS_RESULT[DEMO_WS_R_FRAMES] = frame + 1;
    wait_vsync();
    u32 deep = frame >= DEMO_WS_24BIT_FROM && frame < DEMO_WS_24BIT_FROM + DEMO_WS_24BIT_FRAMES;
    GPU_GP1 = GP1_MODE_320x240 | (deep ? GP1_MODE_24BIT : 0);
    GPU_GP1 = GP1_DISPLAY_START(DEMO_WS_X, y0);
  }
  wait_vsync();
  GPU_GP1 = GP1_MODE_320x240;
  GPU_GP1 = GP1_DISPLAY_START(0, ((DEMO_FRAMES - 1) & 1) * DEMO_BUFFER_HEIGHT);

  enter_critical_section();
  I_MASK = I_MASK & ~IRQ_VBLANK;
  bios_close_event(ev);
  exit_critical_section();
}
