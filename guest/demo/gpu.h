/* The demo's view of the GPU and of the DMA channels that feed it: ports,
   packet words and the scene phase (gpu_scene.c). */
#ifndef VANTREL_GUEST_DEMO_GPU_H
#define VANTREL_GUEST_DEMO_GPU_H

#include "demo.h"

typedef unsigned short u16;
typedef short s16;

/* Ports */
#define GPU_GP0 (*(volatile u32*)0x1F801810)     /* write: GP0; read: GPUREAD */
#define GPU_GP1 (*(volatile u32*)0x1F801814)     /* write: GP1; read: GPUSTAT */
#define GPUSTAT_READY_CMD 0x04000000u
#define GPUSTAT_READY_READ 0x08000000u
#define GPUSTAT_READY_DMA 0x10000000u

#define DMA_DPCR (*(volatile u32*)0x1F8010F0)
#define D2_MADR (*(volatile u32*)0x1F8010A0)
#define D2_BCR (*(volatile u32*)0x1F8010A4)
#define D2_CHCR (*(volatile u32*)0x1F8010A8)
#define D6_MADR (*(volatile u32*)0x1F8010E0)
#define D6_BCR (*(volatile u32*)0x1F8010E4)
#define D6_CHCR (*(volatile u32*)0x1F8010E8)
#define DPCR_ENABLE_GPU 0x00000800u
#define DPCR_ENABLE_OTC 0x08000000u
#define CHCR_BUSY 0x01000000u
#define CHCR_GPU_BLOCK_WRITE 0x01000201u /* slices from RAM */
#define CHCR_GPU_LIST 0x01000401u        /* linked list from RAM */
#define CHCR_OTC_CLEAR 0x11000002u

/* GP1 commands */
#define GP1_RESET 0x00000000u
#define GP1_DISPLAY_ON 0x03000000u
#define GP1_DMA_TO_GP0 0x04000002u
#define GP1_DISPLAY_START(x, y) (0x05000000u | (u32)(x) | ((u32)(y) << 10))
#define GP1_H_RANGE 0x06C60260u /* the usual left edge, 320 pixels wide */
#define GP1_V_RANGE 0x07040010u /* lines 16..256 */
#define GP1_MODE_320x240 0x08000001u

/* GP0 words */
#define XY(x, y) (((u32)(x) & 0xFFFF) | ((u32)(y) << 16))
#define RGB(r, g, b) ((u32)(r) | ((u32)(g) << 8) | ((u32)(b) << 16))
#define UV(u, v, hi) ((u32)(u) | ((u32)(v) << 8) | ((u32)(hi) << 16))
#define CLUT_ID(x, y) (((x) >> 4) | ((y) << 6))
#define TEXPAGE(x, y, blend, depth) (((x) >> 6) | (((y) >> 8) << 4) | ((blend) << 5) | ((depth) << 7))
#define TEX_4BIT 0
#define TEX_8BIT 1
#define TEX_15BIT 2
#define GP0_TEXPAGE(page) (0xE1000000u | (page))
#define GP0_TEXWINDOW(v) (0xE2000000u | (v))
#define GP0_AREA_TOP_LEFT(x, y) (0xE3000000u | (u32)(x) | ((u32)(y) << 10))
#define GP0_AREA_BOTTOM_RIGHT(x, y) (0xE4000000u | (u32)(x) | ((u32)(y) << 10))
#define GP0_OFFSET(x, y) (0xE5000000u | ((u32)(x) & 0x7FF) | (((u32)(y) & 0x7FF) << 11))
#define GP0_MASK(set, check) (0xE6000000u | (set) | ((check) << 1))

/* Waits, each bounded so that a machine that never answers ends the wait
   instead of hanging it. */
#define GPU_WAIT_LIMIT 4000000
static inline void gpu_wait_dma(volatile u32* chcr) {
  for (u32 i = 0; i < GPU_WAIT_LIMIT && (*chcr & CHCR_BUSY); ++i) {
  }
}
static inline void gpu_wait_status(u32 bit) {
  for (u32 i = 0; i < GPU_WAIT_LIMIT && !(GPU_GP1 & bit); ++i) {
  }
}

/* Draws the animated scene for DEMO_FRAMES frames, then reads a rectangle of
   the last one back; records what it did in the result block. */
void gpu_scene(void);

#endif
