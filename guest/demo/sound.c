/* The sound phase: the build's three encoded sounds go into sound RAM (the
   tone by DMA channel 4, the noise burst and the looped sample through the
   data port), are read back by DMA to check the upload, and play on three
   voices with their own volumes, envelopes and pitches. The looped sample is
   left playing: it carries on through the scene's frames. The SPU renders
   only when the frame loop asks, so the waits here are vertical blanks. */
#include "demo.h"
#include "demo_result.h"

#define RESULT ((volatile u32*)DEMO_RESULT_ADDR)
#define SPU_REG(a) (*(volatile unsigned short*)(a))
#define SPU_VOICE(v, r) SPU_REG(0x1F801C00u + (v) * 16u + (r))
#define VOICE_VOL_L 0x0u
#define VOICE_VOL_R 0x2u
#define VOICE_PITCH 0x4u
#define VOICE_START 0x6u
#define VOICE_ADSR_LO 0x8u
#define VOICE_ADSR_HI 0xAu
#define VOICE_ENV 0xCu
#define SPU_KON_LO 0x1F801D88u
#define SPU_KOFF_LO 0x1F801D8Cu
#define SPU_ENDX_LO 0x1F801D9Cu
#define SPU_TRANSFER_ADDR 0x1F801DA6u
#define SPU_DATA 0x1F801DA8u
#define SPU_CONTROL 0x1F801DAAu
#define SPU_CONTROL_ON 0xC000u /* enabled, unmuted */
#define SPU_MODE_MANUAL 0x0010u
#define SPU_MODE_DMA_WRITE 0x0020u
#define SPU_MODE_DMA_READ 0x0030u

#define D4_MADR (*(volatile u32*)0x1F8010C0)
#define D4_BCR (*(volatile u32*)0x1F8010C4)
#define D4_CHCR (*(volatile u32*)0x1F8010C8)
#define DPCR (*(volatile u32*)0x1F8010F0)
#define DMA_SPU_ENABLE 0x00080000u
#define DMA_BUSY 0x01000000u
#define DMA_RAM_TO_SPU 0x01000201u /* start, block mode, from RAM */
#define DMA_SPU_TO_RAM 0x01000200u
#define DMA_WAIT_POLLS 0x100000u
#define VBLANK_POLLS 2000000u
#define BLOCK_BYTES 16u

/* ADSR: fastest attack to the top, then one step of the fastest decay
   (0x7FFF halved: sustain level 15 lies above the top, and the level is
   tested after the step), a sustain that never moves, a quick linear
   release. */
#define ADSR_LO 0x000Fu
#define ADSR_HI 0x1FC4u

extern const u8 demo_sound_tone[], demo_sound_tone_end[];
extern const u8 demo_sound_noise[], demo_sound_noise_end[];
extern const u8 demo_sound_loop[], demo_sound_loop_end[];

static u32 s_readback[256];

static void spu_mode(u32 mode) { SPU_REG(SPU_CONTROL) = (unsigned short)(SPU_CONTROL_ON | mode); }

static void dma_spu(u32 chcr, const void* ram, u32 spu_addr, u32 bytes) {
  spu_mode(chcr == DMA_RAM_TO_SPU ? SPU_MODE_DMA_WRITE : SPU_MODE_DMA_READ);
  SPU_REG(SPU_TRANSFER_ADDR) = (unsigned short)(spu_addr / 8);
  DPCR = DPCR | DMA_SPU_ENABLE;
  D4_MADR = (u32)ram;
  D4_BCR = (BLOCK_BYTES / 4) | ((bytes / BLOCK_BYTES) << 16);
  D4_CHCR = chcr;
  for (u32 i = 0; i < DMA_WAIT_POLLS && (D4_CHCR & DMA_BUSY); ++i) {
  }
  spu_mode(0);
}

static void fifo_upload(const u8* src, u32 spu_addr, u32 bytes) {
  spu_mode(SPU_MODE_MANUAL);
  SPU_REG(SPU_TRANSFER_ADDR) = (unsigned short)(spu_addr / 8);
  for (u32 i = 0; i + 1 < bytes; i += 2) SPU_REG(SPU_DATA) = (unsigned short)(src[i] | src[i + 1] << 8);
  spu_mode(0);
}

static u32 same_as_read_back(const u8* src, u32 spu_addr, u32 bytes) {
  if (bytes > sizeof s_readback) return 0;
  dma_spu(DMA_SPU_TO_RAM, s_readback, spu_addr, bytes);
  const u8* back = (const u8*)s_readback;
  for (u32 i = 0; i < bytes; ++i)
    if (back[i] != src[i]) return 0;
  return 1;
}

static void set_voice(u32 v, u32 spu_addr, u32 pitch, u32 volume) {
  SPU_VOICE(v, VOICE_VOL_L) = (unsigned short)volume;
  SPU_VOICE(v, VOICE_VOL_R) = (unsigned short)volume;
  SPU_VOICE(v, VOICE_PITCH) = (unsigned short)pitch;
  SPU_VOICE(v, VOICE_START) = (unsigned short)(spu_addr / 8);
  SPU_VOICE(v, VOICE_ADSR_LO) = ADSR_LO;
  SPU_VOICE(v, VOICE_ADSR_HI) = ADSR_HI;
}

static void wait_blanks(u32 ev, u32 count) {
  u32 seen = 0;
  for (u32 polls = 0; seen < count && polls < VBLANK_POLLS; ++polls)
    if (bios_test_event(ev)) ++seen;
}

void sound_phase(void) {
  const u32 tone_bytes = (u32)(demo_sound_tone_end - demo_sound_tone);
  const u32 noise_bytes = (u32)(demo_sound_noise_end - demo_sound_noise);
  const u32 loop_bytes = (u32)(demo_sound_loop_end - demo_sound_loop);
  dma_spu(DMA_RAM_TO_SPU, demo_sound_tone, DEMO_SPU_TONE_ADDR, tone_bytes);
  fifo_upload(demo_sound_noise, DEMO_SPU_NOISE_ADDR, noise_bytes);
  fifo_upload(demo_sound_loop, DEMO_SPU_LOOP_ADDR, loop_bytes);
  RESULT[DEMO_R_SOUND_UPLOAD] = same_as_read_back(demo_sound_tone, DEMO_SPU_TONE_ADDR, tone_bytes) &
                                same_as_read_back(demo_sound_noise, DEMO_SPU_NOISE_ADDR, noise_bytes) &
                                same_as_read_back(demo_sound_loop, DEMO_SPU_LOOP_ADDR, loop_bytes);

  enter_critical_section();
  u32 ev = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPTED, EV_MODE_MARK, 0);
  bios_enable_event(ev);
  I_MASK = I_MASK | IRQ_VBLANK;
  exit_critical_section();

  set_voice(DEMO_TONE_VOICE, DEMO_SPU_TONE_ADDR, DEMO_TONE_PITCH, 0x3000);
  set_voice(DEMO_NOISE_VOICE, DEMO_SPU_NOISE_ADDR, 0x1000, 0x2000);
  set_voice(DEMO_LOOP_VOICE, DEMO_SPU_LOOP_ADDR, 0x0C00, 0x1800);

  wait_blanks(ev, 1);
  SPU_REG(SPU_KON_LO) = 1u << DEMO_TONE_VOICE;
  wait_blanks(ev, 2);
  RESULT[DEMO_R_SOUND_ENV] = SPU_VOICE(DEMO_TONE_VOICE, VOICE_ENV);
  wait_blanks(ev, DEMO_TONE_VBLANKS - 2);
  SPU_REG(SPU_KOFF_LO) = 1u << DEMO_TONE_VOICE;
  wait_blanks(ev, 2);

  SPU_REG(SPU_KON_LO) = 1u << DEMO_NOISE_VOICE;
  wait_blanks(ev, DEMO_NOISE_VBLANKS);
  RESULT[DEMO_R_SOUND_ENDX] = SPU_REG(SPU_ENDX_LO);

  SPU_REG(SPU_KON_LO) = 1u << DEMO_LOOP_VOICE;

  enter_critical_section();
  I_MASK = I_MASK & ~IRQ_VBLANK;
  bios_close_event(ev);
  exit_critical_section();
}
