/* The demo's picture: an animated scene drawn the way a game draws, once per
   frame, through an ordering table sent to the GPU by DMA.

   Set-up: the display mode through GP1, three 32 x 32 textures (15-bit and
   8-bit through DMA block transfers, 4-bit through the GP0 port) and their
   4-bit and 8-bit colour tables (through the port).

   Each frame: both pads are read (pad_card.c), which turns and shifts the
   cube; the XA stream is started, watched or stopped (xa.c); DMA channel 6 clears the ordering table; the GTE transforms a
   spinning cube (RTPT per triangle, NCLIP to drop the faces turned away,
   AVSZ3 for the table slot); two chains of 2D packets, kept in the order
   written, sit at the table's far end (environment, fill, backdrop) and near
   end (everything drawn over the cube, ending with a VRAM-to-VRAM copy);
   DMA channel 2 walks the table in linked-list mode. The frame goes into the
   buffer not shown; after a vertical blank it is shown.

   After the last frame a rectangle of it is read back through GPUREAD and its
   checksum recorded. Each buffer's complete frame number is recorded too, so
   that whoever watches the display knows which frame it shows. */
#include "gpu.h"
#include "demo_result.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define WAIT_LIMIT GPU_WAIT_LIMIT

/* ---- VRAM layout: two display buffers on the left, textures from x 640,
   colour tables below the second buffer. */
#define TEX_SIZE 32
#define TEX15_X 640
#define TEX8_X 704
#define TEX4_X 768
#define CLUT4_Y 480
#define CLUT8_Y 481
#define PAGE15 TEXPAGE(TEX15_X, 0, 0, TEX_15BIT)
#define PAGE8 TEXPAGE(TEX8_X, 0, 0, TEX_8BIT)
#define PAGE4 TEXPAGE(TEX4_X, 0, 0, TEX_4BIT)
#define CLUT4 CLUT_ID(0, CLUT4_Y)
#define CLUT8 CLUT_ID(0, CLUT8_Y)
#define BLEND(page, mode) ((page) | ((mode) << 5))

/* ---- Ordering table: slot OT_LEN - 1 is sent first (the backdrop), slot 0
   last (the overlay); the cube's triangles land in between by depth. */
#define OT_LEN 64
#define OT_BACK (OT_LEN - 1)
#define OT_FRONT 0
#define OT_NEAREST 2
#define LINK_MASK 0x00FFFFFFu
#define POOL_WORDS 4096

static u32 s_ot[OT_LEN];
static u32 s_pool[POOL_WORDS];
static u32 s_pool_used;
static u32* s_tail;      /* last node of the open chain */
static u32 s_chain_next; /* where the open chain continues when closed */

static u32 s_tex15[TEX_SIZE * TEX_SIZE / 2];
static u32 s_tex8[TEX_SIZE * TEX_SIZE / 4];
static u32 s_tex4[TEX_SIZE * TEX_SIZE / 8];
static u32 s_clut4[16 / 2];
static u32 s_clut8[256 / 2];

static volatile u32 s_vsync;
static void vsync_handler(void) { s_vsync = s_vsync + 1; }

/* ---- Fixed-point sine: 256 steps a turn, 4096 = 1.0 */
static const s16 k_quarter_sine[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189, 1285, 1380, 1474, 1567,
    1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967,
    3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857,
    3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096};

static s32 isin(u32 a) {
  a &= 255;
  if (a < 64) return k_quarter_sine[a];
  if (a < 128) return k_quarter_sine[128 - a];
  if (a < 192) return -k_quarter_sine[a - 128];
  return -k_quarter_sine[256 - a];
}
static s32 icos(u32 a) { return isin(a + 64); }

/* ---- The blank wait, bounded like the others (gpu.h). */
static void wait_vsync(void) {
  u32 seen = s_vsync;
  for (u32 i = 0; i < WAIT_LIMIT && s_vsync == seen; ++i) {
  }
}

/* Everything written to RAM so far is there before a DMA reads it. */
static void memory_barrier(void) { __asm__ volatile("" ::: "memory"); }

static void gp0(u32 word) { GPU_GP0 = word; }

/* ---- Textures */
static u32 pair(u32 left, u32 right) { return (left & 0xFFFF) | (right << 16); }
static u32 rgb15(u32 r, u32 g, u32 b) { return r | (g << 5) | (b << 10); }

/* A ball: texel 0 (transparent) outside its circle, an opaque black 0x8000
   dot at its centre, colours in between, every other ring flagged for
   semi-transparency. */
static u32 ball_texel(s32 x, s32 y) {
  s32 dx = 2 * x - 31, dy = 2 * y - 31;
  s32 r2 = dx * dx + dy * dy;
  if (r2 > 31 * 31) return 0;
  if (r2 < 24) return 0x8000;
  u32 c = rgb15((u32)x, (u32)y, 31 - ((u32)r2 >> 5));
  return ((r2 >> 7) & 1) ? c | 0x8000 : c;
}

/* A rainbow ramp whose upper half is flagged for semi-transparency; entry 0
   is transparent. */
static u32 ramp5(u32 t) {
  t &= 255;
  return t < 128 ? t >> 2 : (255 - t) >> 2;
}
static u32 clut8_entry(u32 i) {
  if (i == 0) return 0;
  u32 c = rgb15(ramp5(i), ramp5(i + 85), ramp5(i + 170));
  return i & 0x80 ? c | 0x8000 : c | (c == 0);
}

static const u16 k_clut4[16] = {
    0x0000, 0x001F, 0x03E0, 0x7C00, 0x03FF, 0x7FE0, 0x7C1F, 0x7FFF,
    0x0010, 0x0200, 0x4000, 0x0210, 0x4200, 0x4010, 0x4210, 0x8000,
};

static void make_textures(void) {
  for (u32 y = 0; y < TEX_SIZE; ++y) {
    for (u32 x = 0; x < TEX_SIZE; x += 2)
      s_tex15[(y * TEX_SIZE + x) / 2] = pair(ball_texel((s32)x, (s32)y), ball_texel((s32)x + 1, (s32)y));
    for (u32 x = 0; x < TEX_SIZE; x += 4) {
      u32 w = 0;
      for (u32 k = 0; k < 4; ++k) w |= ((((x + k) * 8) ^ (y * 8)) & 0xFF) << (8 * k);
      s_tex8[(y * TEX_SIZE + x) / 4] = w;
    }
    for (u32 x = 0; x < TEX_SIZE; x += 8) {
      u32 w = 0;
      for (u32 k = 0; k < 8; ++k) {
        u32 xx = x + k;
        u32 idx = (((xx >> 2) + (y >> 2)) & 7) + ((((xx >> 4) ^ (y >> 4)) & 1) << 3);
        w |= idx << (4 * k);
      }
      s_tex4[(y * TEX_SIZE + x) / 8] = w;
    }
  }
  for (u32 i = 0; i < 16; i += 2) s_clut4[i / 2] = pair(k_clut4[i], k_clut4[i + 1]);
  for (u32 i = 0; i < 256; i += 2) s_clut8[i / 2] = pair(clut8_entry(i), clut8_entry(i + 1));
}

static void upload_begin(u32 x, u32 y, u32 w, u32 h) {
  gpu_wait_status(GPUSTAT_READY_CMD);
  gp0(0xA0000000u);
  gp0(XY(x, y));
  gp0(XY(w, h));
}

/* Through the port, word by word. */
static void upload_port(u32 x, u32 y, u32 w, u32 h, const u32* words) {
  upload_begin(x, y, w, h);
  for (u32 i = 0; i < w * h / 2; ++i) gp0(words[i]);
}

/* Through DMA channel 2 in 16-word slices; w x h / 2 must be a multiple of 16. */
static void upload_dma(u32 x, u32 y, u32 w, u32 h, const u32* words) {
  upload_begin(x, y, w, h);
  gpu_wait_status(GPUSTAT_READY_DMA);
  GPU_GP1 = GP1_DMA_TO_GP0;
  memory_barrier();
  D2_MADR = (u32)words;
  D2_BCR = ((w * h / 32) << 16) | 16;
  D2_CHCR = CHCR_GPU_BLOCK_WRITE;
  gpu_wait_dma(&D2_CHCR);
}

static void gpu_setup(void) {
  DMA_DPCR = DMA_DPCR | DPCR_ENABLE_GPU | DPCR_ENABLE_OTC;
  GPU_GP1 = GP1_MODE_320x240;
  GPU_GP1 = GP1_H_RANGE;
  GPU_GP1 = GP1_V_RANGE;
  make_textures();
  upload_dma(TEX15_X, 0, TEX_SIZE, TEX_SIZE, s_tex15);
  upload_dma(TEX8_X, 0, TEX_SIZE / 2, TEX_SIZE, s_tex8);
  upload_port(TEX4_X, 0, TEX_SIZE / 4, TEX_SIZE, s_tex4);
  upload_port(0, CLUT4_Y, 16, 1, s_clut4);
  upload_port(0, CLUT8_Y, 256, 1, s_clut8);
}

/* ---- Packets. A node is a header word (payload count << 24 | next node)
   and its payload; pool_node returns the payload. */
static u32* pool_node(u32 words) {
  u32* node = &s_pool[s_pool_used];
  s_pool_used += words + 1;
  node[0] = words << 24;
  return node + 1;
}

static void ot_add(u32 slot, u32* payload) {
  u32* node = payload - 1;
  node[0] |= s_ot[slot] & LINK_MASK;
  s_ot[slot] = (u32)node & LINK_MASK;
}

/* A chain keeps its packets in the order written, hung off one slot. */
static void chain_open(u32 slot) {
  s_tail = &s_ot[slot];
  s_chain_next = s_ot[slot] & LINK_MASK;
}

static u32* chain(u32 words) {
  u32* payload = pool_node(words);
  *s_tail = (*s_tail & ~LINK_MASK) | ((u32)(payload - 1) & LINK_MASK);
  s_tail = payload - 1;
  return payload;
}

static void chain_close(void) { *s_tail = (*s_tail & ~LINK_MASK) | s_chain_next; }

static void put1(u32 w0) { chain(1)[0] = w0; }
static void put2(u32 w0, u32 w1) {
  u32* p = chain(2);
  p[0] = w0;
  p[1] = w1;
}
static void put3(u32 w0, u32 w1, u32 w2) {
  u32* p = chain(3);
  p[0] = w0;
  p[1] = w1;
  p[2] = w2;
}

/* ---- GTE */
#define CTC2(value, reg) __asm__ volatile("ctc2 %0, $" #reg : : "r"(value))
#define MTC2(value, reg) __asm__ volatile("mtc2 %0, $" #reg : : "r"(value))
#define MFC2(var, reg) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(var))
#define COP2(op) COP2_WORD(op)
#define COP2_WORD(op) __asm__ volatile("nop\n\tnop\n\tcop2 " #op)
#define GTE_RTPT 0x0280030
#define GTE_NCLIP 0x1400006
#define GTE_AVSZ3 0x158002D

#define CUBE_HALF 32
#define CUBE_Z 400
#define SCREEN_H 320
#define CUBE_CX 160
#define CUBE_CY 108

static u32 half_pair(s32 lo, s32 hi) { return ((u32)lo & 0xFFFF) | ((u32)hi << 16); }

/* Rotation about Y by a, then about X by b; the cube sways sideways. */
static void gte_camera(u32 a, u32 b, s32 trx) {
  s32 ca = icos(a), sa = isin(a), cb = icos(b), sb = isin(b);
  CTC2(half_pair(ca, (sa * sb) >> 12), 0);
  CTC2(half_pair((sa * cb) >> 12, 0), 1);
  CTC2(half_pair(cb, -sb), 2);
  CTC2(half_pair(-sa, (ca * sb) >> 12), 3);
  CTC2((ca * cb) >> 12, 4);
  CTC2(trx, 5);
  CTC2(0, 6);
  CTC2(CUBE_Z, 7);
  CTC2(CUBE_CX << 16, 24);
  CTC2(CUBE_CY << 16, 25);
  CTC2(SCREEN_H, 26);
  CTC2(0x1000 / 3, 29); /* ZSF3: AVSZ3 gives the mean depth */
}

/* Corner i of the cube: bit 0 x, bit 1 y, bit 2 z, each -half or +half. */
static void cube_vertex(u32 i, u32* xy, u32* z) {
  s32 x = i & 1 ? CUBE_HALF : -CUBE_HALF;
  s32 y = i & 2 ? CUBE_HALF : -CUBE_HALF;
  *xy = half_pair(x, y);
  *z = (u32)(i & 4 ? CUBE_HALF : -CUBE_HALF);
}

/* Faces as corner quads a b c d, wound alike; split into (a b c), (a c d). */
static const u8 k_faces[6][4] = {
    {0, 1, 3, 2}, {4, 6, 7, 5}, {0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6},
};
static const u32 k_face_colour[6] = {
    RGB(255, 80, 80), RGB(80, 200, 255), RGB(160, 160, 160), RGB(128, 128, 128), RGB(255, 255, 96), RGB(200, 128, 255),
};
static const u32 k_corner_colour[8] = {
    RGB(255, 0, 0),   RGB(0, 255, 0),   RGB(0, 0, 255),   RGB(255, 255, 0),
    RGB(0, 255, 255), RGB(255, 0, 255), RGB(255, 255, 255), RGB(64, 64, 64),
};

/* One cube triangle, face f, corners ia ib ic with texels ta tb tc; returns
   1 when it faced the camera and went into the table. */
static u32 cube_triangle(u32 f, u32 ia, u32 ib, u32 ic, u32 ta, u32 tb, u32 tc) {
  u32 xy, z;
  cube_vertex(ia, &xy, &z);
  MTC2(xy, 0);
  MTC2(z, 1);
  cube_vertex(ib, &xy, &z);
  MTC2(xy, 2);
  MTC2(z, 3);
  cube_vertex(ic, &xy, &z);
  MTC2(xy, 4);
  MTC2(z, 5);
  COP2(GTE_RTPT);
  COP2(GTE_NCLIP);
  s32 facing;
  MFC2(facing, 24);
  if (facing <= 0) return 0;
  COP2(GTE_AVSZ3);
  u32 otz, s0, s1, s2;
  MFC2(otz, 7);
  MFC2(s0, 12);
  MFC2(s1, 13);
  MFC2(s2, 14);
  u32 slot = otz >> 3;
  if (slot < OT_NEAREST) slot = OT_NEAREST;
  if (slot > OT_BACK - 1) slot = OT_BACK - 1;

  u32 colour = k_face_colour[f];
  u32* p;
  if (f == 0) { /* shaded */
    p = pool_node(6);
    p[0] = 0x30000000u | k_corner_colour[ia];
    p[1] = s0;
    p[2] = k_corner_colour[ib];
    p[3] = s1;
    p[4] = k_corner_colour[ic];
    p[5] = s2;
  } else if (f == 1) { /* flat */
    p = pool_node(4);
    p[0] = 0x20000000u | colour;
    p[1] = s0;
    p[2] = s1;
    p[3] = s2;
  } else if (f == 4) { /* shaded, 8-bit texture */
    p = pool_node(9);
    p[0] = 0x34000000u | k_corner_colour[ia];
    p[1] = s0;
    p[2] = ta | (CLUT8 << 16);
    p[3] = k_corner_colour[ib];
    p[4] = s1;
    p[5] = tb | (PAGE8 << 16);
    p[6] = k_corner_colour[ic];
    p[7] = s2;
    p[8] = tc;
  } else { /* 8-bit modulated, 4-bit raw, 15-bit semi-transparent */
    u32 cmd = f == 2 ? 0x24000000u : f == 3 ? 0x25000000u : 0x26000000u;
    u32 page = f == 2 ? PAGE8 : f == 3 ? PAGE4 : BLEND(PAGE15, 0);
    p = pool_node(7);
    p[0] = cmd | colour;
    p[1] = s0;
    p[2] = ta | ((f == 3 ? CLUT4 : CLUT8) << 16);
    p[3] = s1;
    p[4] = tb | (page << 16);
    p[5] = s2;
    p[6] = tc;
  }
  ot_add(slot, p);
  return 1;
}

/* What the pads have done to the cube; nothing, without input. */
static DemoInput s_input;

static u32 draw_cube(u32 frame) {
  gte_camera(frame * 3 + s_input.yaw, frame * 2 + 40 + s_input.pitch, ((isin(frame * 3) * 24) >> 12) + s_input.shift);
  const u32 t00 = UV(0, 0, 0), t10 = UV(31, 0, 0), t11 = UV(31, 31, 0), t01 = UV(0, 31, 0);
  u32 drawn = 0;
  for (u32 f = 0; f < 6; ++f) {
    const u8* q = k_faces[f];
    drawn += cube_triangle(f, q[0], q[1], q[2], t00, t10, t11);
    drawn += cube_triangle(f, q[0], q[2], q[3], t00, t11, t01);
  }
  return drawn;
}

/* ---- The 2D layers */

/* A square of half-size r about (cx, cy) turned by a, as the four corners a
   quad packet takes: top-left, top-right, bottom-left, bottom-right. */
static void turned_square(s32 cx, s32 cy, s32 r, u32 a, u32 xy[4]) {
  s32 c = icos(a), s = isin(a);
  for (u32 k = 0; k < 4; ++k) {
    s32 x = k & 1 ? r : -r, y = k & 2 ? r : -r;
    xy[k] = XY(cx + ((x * c - y * s) >> 12), cy + ((x * s + y * c) >> 12));
  }
}

static void textured_quad(u32 cmd, u32 colour, const u32 xy[4], u32 clut, u32 page) {
  u32* p = chain(9);
  p[0] = cmd | colour;
  p[1] = xy[0];
  p[2] = UV(0, 0, clut);
  p[3] = xy[1];
  p[4] = UV(31, 0, page);
  p[5] = xy[2];
  p[6] = UV(0, 31, 0);
  p[7] = xy[3];
  p[8] = UV(31, 31, 0);
}

static void backdrop(u32 frame, u32 y0) {
  chain_open(OT_BACK);
  u32* p = chain(6);
  p[0] = GP0_TEXPAGE(PAGE15);
  p[1] = GP0_TEXWINDOW(0);
  p[2] = GP0_AREA_TOP_LEFT(0, y0);
  p[3] = GP0_AREA_BOTTOM_RIGHT(DEMO_SCREEN_W - 1, y0 + DEMO_SCREEN_H - 1);
  p[4] = GP0_OFFSET(0, y0);
  p[5] = GP0_MASK(0, 0);
  put3(0x02000000u | RGB(0, 0, 40), XY(0, y0), XY(DEMO_SCREEN_W, DEMO_SCREEN_H));

  /* Sky: a shaded quad; ground: a flat quad that is not the whole screen,
     so it is drawn as two triangles; mountains: flat triangles. */
  p = chain(8);
  p[0] = 0x38000000u | RGB(10, 20, 90);
  p[1] = XY(0, 0);
  p[2] = RGB(10, 20, 90);
  p[3] = XY(320, 0);
  p[4] = RGB(240, 140, 60);
  p[5] = XY(0, 170);
  p[6] = RGB(240, 140, 60);
  p[7] = XY(320, 170);
  p = chain(5);
  p[0] = 0x28000000u | RGB(40, 110, 50);
  p[1] = XY(0, 170);
  p[2] = XY(320, 170);
  p[3] = XY(0, 240);
  p[4] = XY(320, 240);
  for (u32 i = 0; i < 6; ++i) {
    s32 x = (s32)(i * 64) - (s32)(frame & 63);
    p = chain(4);
    p[0] = 0x20000000u | RGB(60 + 16 * i, 60, 90);
    p[1] = XY(x - 20, 170);
    p[2] = XY(x + 30, 124 + 12 * (i & 1));
    p[3] = XY(x + 80, 170);
  }

  /* Shaded polyline along the horizon: colour and vertex pairs, then the
     terminator. */
  p = chain(2 * 9 + 1);
  for (u32 i = 0; i < 9; ++i) {
    s32 y = 171 + ((isin(frame * 4 + i * 32) * 4) >> 12);
    p[2 * i] = (i == 0 ? 0x58000000u : 0) | (i & 1 ? RGB(255, 255, 255) : RGB(255, 200, 0));
    p[2 * i + 1] = XY(i * 40, y);
  }
  p[18] = 0x55555555u;
  chain_close();
}

static void left_column(u32 frame) {
  u32 xy[4];
  turned_square(40, 40, 22, frame * 2, xy);
  textured_quad(0x2C000000u, RGB(255, 160, 96), xy, CLUT4, PAGE4); /* 4-bit, modulated */
  turned_square(40, 100, 22, 256 - frame * 2, xy);
  textured_quad(0x2D000000u, 0, xy, CLUT8, PAGE8); /* 8-bit, raw */
  turned_square(40, 160, 22, frame, xy);
  u32* p = chain(12); /* 15-bit, shaded */
  p[0] = 0x3C000000u | RGB(255, 64, 64);
  p[1] = xy[0];
  p[2] = UV(0, 0, 0);
  p[3] = RGB(64, 255, 64);
  p[4] = xy[1];
  p[5] = UV(31, 0, PAGE15);
  p[6] = RGB(64, 64, 255);
  p[7] = xy[2];
  p[8] = UV(0, 31, 0);
  p[9] = RGB(255, 255, 255);
  p[10] = xy[3];
  p[11] = UV(31, 31, 0);
}

/* Stripes under four semi-transparent bars, one per blend mode, and a
   semi-transparent shaded triangle and textured sprite (only the flagged
   texels of the ball blend). */
static void blend_panel(u32 frame) {
  for (u32 i = 0; i < 4; ++i)
    put3(0x60000000u | (i & 1 ? RGB(240, 240, 240) : RGB(30, 30, 30)), XY(248, 8 + 16 * i), XY(64, 16));
  for (u32 m = 0; m < 4; ++m) {
    put1(GP0_TEXPAGE(BLEND(PAGE15, m)));
    put3(0x62000000u | RGB(96, 160, 224), XY(250 + 16 * m, 10), XY(12, 60));
  }
  u32* p = chain(6);
  p[0] = 0x32000000u | RGB(255, 0, 0);
  p[1] = XY(250, 70);
  p[2] = RGB(0, 255, 0);
  p[3] = XY(310, 70);
  p[4] = RGB(0, 0, 255);
  p[5] = XY(280, 40 + (frame & 15));
  put1(GP0_TEXPAGE(BLEND(PAGE15, 1)));
  p = chain(4);
  p[0] = 0x66000000u | RGB(128, 128, 128);
  p[1] = XY(264, 24);
  p[2] = UV(0, 0, 0);
  p[3] = XY(32, 32);
}

/* The mask bit: a red square drawn with bit 15 set, then a green one over it
   that tests the bit, so green shows only beside the red. */
static void mask_panel(u32 frame) {
  put1(GP0_MASK(1, 0));
  put3(0x60000000u | RGB(255, 40, 40), XY(252, 84), XY(30, 30));
  put1(GP0_MASK(0, 1));
  put3(0x60000000u | RGB(40, 255, 40), XY(262 + (frame & 7), 94), XY(44, 28));
  put1(GP0_MASK(0, 0));
}

static void line_panel(u32 frame) {
  s32 cx = 280, cy = 152;
  s32 c = icos(frame * 3), s = isin(frame * 3);
  s32 dx = (24 * c) >> 12, dy = (24 * s) >> 12;
  put3(0x40000000u | RGB(255, 255, 0), XY(cx - dx, cy - dy), XY(cx + dx, cy + dy));
  u32* p = chain(4);
  p[0] = 0x50000000u | RGB(255, 0, 255);
  p[1] = XY(cx + dy, cy - dx);
  p[2] = RGB(0, 255, 255);
  p[3] = XY(cx - dy, cy + dx);
  p = chain(7); /* monochrome polyline: a zigzag, then the terminator */
  p[0] = 0x48000000u | RGB(255, 255, 255);
  for (u32 i = 0; i < 5; ++i) p[1 + i] = XY(250 + 15 * i, i & 1 ? 178 : 168);
  p[6] = 0x55555555u;
}

/* Rectangles (variable, 1x1, 8x8, 16x16) and sprites of each size, bobbing;
   then a textured quad that is really a sprite. */
static void bottom_row(u32 frame) {
  s32 y = 196 + ((isin(frame * 4) * 6) >> 12);
  put3(0x60000000u | RGB(255, 128, 0), XY(6, y), XY(24, 24));
  put2(0x78000000u | RGB(0, 128, 255), XY(34, y));
  put2(0x70000000u | RGB(255, 255, 255), XY(54, y));
  for (u32 i = 0; i < 4; ++i) put2(0x68000000u | RGB(255, 255, 0), XY(66 + 3 * i, y + 2 * i));

  put1(GP0_TEXPAGE(PAGE15));
  u32* p = chain(4);
  p[0] = 0x65000000u;
  p[1] = XY(80, y - 6);
  p[2] = UV(0, 0, 0);
  p[3] = XY(32, 32);
  put1(GP0_TEXPAGE(PAGE4));
  put3(0x7C000000u | RGB(96, 255, 160), XY(116, y), UV(8, 8, CLUT4));
  put1(GP0_TEXPAGE(PAGE8));
  put3(0x74000000u | RGB(128, 128, 128), XY(136, y), UV(4, 4, CLUT8));
  put3(0x75000000u, XY(148, y), UV(12, 0, CLUT8));
  for (u32 i = 0; i < 4; ++i) put3(0x6D000000u, XY(160 + 2 * i, y), UV(4 * i + 1, 9, CLUT8));

  u32 xy[4] = {XY(172, y - 4), XY(204, y - 4), XY(172, y + 28), XY(204, y + 28)};
  textured_quad(0x2D000000u, 0, xy, CLUT4, PAGE4);
}

/* Copies the turning 4-bit quad into the bottom-right corner. */
static void copy_corner(u32 y0) {
  u32* p = chain(4);
  p[0] = 0x80000000u;
  p[1] = XY(8, y0 + 8);
  p[2] = XY(256, y0 + 188);
  p[3] = XY(64, 48);
}

static void overlay(u32 frame, u32 y0) {
  chain_open(OT_FRONT);
  left_column(frame);
  blend_panel(frame);
  mask_panel(frame);
  line_panel(frame);
  bottom_row(frame);
  copy_corner(y0);
  chain_close();
}

static void send_table(void) {
  memory_barrier();
  gpu_wait_status(GPUSTAT_READY_DMA);
  GPU_GP1 = GP1_DMA_TO_GP0;
  D2_MADR = (u32)&s_ot[OT_LEN - 1];
  D2_BCR = 0;
  D2_CHCR = CHCR_GPU_LIST;
  gpu_wait_dma(&D2_CHCR);
}

static u32 draw_frame(u32 frame, u32 y0) {
  D6_MADR = (u32)&s_ot[OT_LEN - 1];
  D6_BCR = OT_LEN;
  D6_CHCR = CHCR_OTC_CLEAR;
  gpu_wait_dma(&D6_CHCR);
  memory_barrier();
  s_pool_used = 0;
  u32 faces = draw_cube(frame);
  backdrop(frame, y0);
  overlay(frame, y0);
  send_table();
  return faces;
}

static void read_back(u32 y0) {
  gpu_wait_status(GPUSTAT_READY_CMD);
  gp0(0xC0000000u);
  gp0(XY(DEMO_READBACK_X, y0 + DEMO_READBACK_OFF_Y));
  gp0(XY(DEMO_READBACK_W, DEMO_READBACK_H));
  gpu_wait_status(GPUSTAT_READY_READ);
  u32 sum = DEMO_READBACK_SEED;
  for (u32 i = 0; i < DEMO_READBACK_W * DEMO_READBACK_H / 2; ++i) sum = DEMO_READBACK_STEP(sum, GPU_GP0);
  RESULT[DEMO_R_READBACK_Y] = y0 + DEMO_READBACK_OFF_Y;
  RESULT[DEMO_R_READBACK_SUM] = sum;
}

void gpu_scene(void) {
  RESULT[DEMO_R_BUF0_FRAME] = DEMO_NO_FRAME;
  RESULT[DEMO_R_BUF1_FRAME] = DEMO_NO_FRAME;
  enter_critical_section();
  u32 ev = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPTED, EV_MODE_CALL, vsync_handler);
  bios_enable_event(ev);
  I_MASK = I_MASK | IRQ_VBLANK;
  exit_critical_section();

  gpu_setup();
  pads_start();
  u32 y0 = 0;
  for (u32 frame = 0; frame < DEMO_FRAMES; ++frame) {
    u32 buffer = frame & 1;
    y0 = buffer * DEMO_BUFFER_HEIGHT;
    pads_frame(frame, &s_input);
    xa_scene_frame(frame);
    RESULT[DEMO_R_CUBE_FACES] = draw_frame(frame, y0);
    text_scene_frame(frame, y0);
    RESULT[DEMO_R_BUF0_FRAME + buffer] = frame;
    RESULT[DEMO_R_FRAMES] = frame + 1;
    wait_vsync();
    GPU_GP1 = GP1_DISPLAY_START(0, y0);
    if (frame == 0) GPU_GP1 = GP1_DISPLAY_ON;
  }
  read_back(y0);
  pads_stop();

  enter_critical_section();
  I_MASK = I_MASK & ~IRQ_VBLANK;
  bios_close_event(ev);
  exit_critical_section();
}
