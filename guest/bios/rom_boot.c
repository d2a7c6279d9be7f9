/* Vantrel firmware: the boot path and the ROM-resident A0 services.

   Boot, as on the console: reset (rom_start.S) -> copy the kernel image from
   ROM 0x10000 to RAM 0x500 and set the kernel up -> fill the A0 table ->
   copy the shell to 0x80030000 and call it (it returns; the runtime may skip
   it) -> boot the game.

   Booting the game: from the disc when the drive answers with one (its
   SYSTEM.CNF names the executable; rom_cd.c). When no disc answers, the
   fallback: the build places a PS-X EXE into this image at ROM offset
   0x48000, and the boot checks its header, copies its payload to RAM and runs
   it with Exec. Without a usable executable there, or when the game returns,
   the run ends (A(06h) exit). */
#include "bios.h"

/* ---- A0 services in C */

static ROM_CODE u32 rom_a0_unimplemented(void) { return 0; }

/* A(2Ah) memcpy(dst, src, len): returns dst; nothing for dst = 0. */
ROM_CODE void* rom_memcpy(void* dst, const void* src, s32 len) {
  if (dst == 0) return 0;
  u8* d = (u8*)dst;
  const u8* s = (const u8*)src;
  if ((((u32)d | (u32)s) & 3) == 0) {
    for (; len >= 4; len -= 4, d += 4, s += 4) *(u32*)d = *(const u32*)s;
  }
  for (; len > 0; --len) *d++ = *s++;
  return dst;
}

/* A(2Bh) memset(dst, byte, len): returns dst. */
ROM_CODE void* rom_memset(void* dst, s32 c, s32 len) {
  if (dst == 0) return 0;
  u8* d = (u8*)dst;
  for (; len > 0; --len) *d++ = (u8)c;
  return dst;
}

/* A(28h) bzero(dst, len), A(27h) bcopy(src, dst, len). */
ROM_CODE void* rom_bzero(void* dst, s32 len) { return rom_memset(dst, 0, len); }
ROM_CODE void* rom_bcopy(const void* src, void* dst, s32 len) { return rom_memcpy(dst, src, len); }

/* A(1Bh) strlen(s); 0 for a null pointer. */
ROM_CODE s32 rom_strlen(const char* s) {
  s32 n = 0;
  if (s == 0) return 0;
  while (s[n]) ++n;
  return n;
}

/* A(2Fh) rand(), A(30h) srand(seed). */
ROM_CODE s32 rom_rand(void) {
  u32 x = KWORD(KV_RAND_SEED) * 0x41C64E6Du + 0x3039u;
  KWORD(KV_RAND_SEED) = x;
  return (s32)((x >> 16) & 0x7FFF);
}
ROM_CODE void rom_srand(u32 seed) { KWORD(KV_RAND_SEED) = seed; }

/* A(44h) FlushCache(): empties the instruction cache, so that code loaded or
   patched since it was last run is fetched from memory again (stores never
   update the cache). The console's way: from uncached code (this runs from
   the ROM, KSEG1) with interrupts off, the cache isolated from memory (SR
   IsC) and the cache control register set to reach the instruction cache's
   tags, a store to each line's address writes its tag with the valid bits
   clear; then SR and the control register as they were. While the cache is
   isolated no access may touch memory (a store would not reach it, a load
   would read the cache), so the sequence is one block of register code. */
#define BCC_FLUSH 0x00000804u /* tag test, instruction cache on */
#define ICACHE_BYTES 0x1000u
#define ICACHE_LINE 16u
ROM_CODE void rom_flush_cache(void) {
  u32 sr, bcc, at, end, tmp;
  __asm__ volatile(
      ".set push\n\t"
      ".set noreorder\n\t"
      "mfc0 %[sr], $12\n\t"
      "li %[tmp], -2\n\t"
      "and %[tmp], %[sr], %[tmp]\n\t"
      "mtc0 %[tmp], $12\n\t" /* interrupts off */
      "lui %[at], 0xFFFE\n\t"
      "lw %[bcc], 0x130(%[at])\n\t"
      "li %[tmp], %[flush]\n\t"
      "sw %[tmp], 0x130(%[at])\n\t"
      "lui %[tmp], 0x0001\n\t"
      "mtc0 %[tmp], $12\n\t" /* isolated, interrupts still off */
      "move %[at], $zero\n\t"
      "li %[end], %[bytes]\n"
      "1:\n\t"
      "sw $zero, 0(%[at])\n\t"
      "addiu %[at], %[at], %[line]\n\t"
      "bne %[at], %[end], 1b\n\t"
      "nop\n\t"
      "mtc0 $zero, $12\n\t"
      "lui %[at], 0xFFFE\n\t"
      "sw %[bcc], 0x130(%[at])\n\t"
      "mtc0 %[sr], $12\n\t"
      "nop\n\t"
      ".set pop"
      : [sr] "=&r"(sr), [bcc] "=&r"(bcc), [at] "=&r"(at), [end] "=&r"(end), [tmp] "=&r"(tmp)
      : [flush] "i"(BCC_FLUSH), [bytes] "i"(ICACHE_BYTES), [line] "i"(ICACHE_LINE)
      : "memory");
}

/* A(43h) Exec(info, a0, a1): clears the program's BSS and calls its entry. */
ROM_CODE u32 rom_exec(volatile u32* info, u32 a0, u32 a1) {
  if (info[7] != 0) rom_memset((void*)info[6], 0, (s32)info[7]);
  return rom_exec_enter(info, a0, a1);
}

static ROM_CODE void rom_init_a0_table(void) {
  volatile u32* a0 = KPTR(K_A0_TABLE);
  for (u32 i = 0; i < K_A0_COUNT; ++i) a0[i] = (u32)rom_a0_unimplemented;
  a0[0x06] = (u32)rom_exit;
  a0[0x13] = (u32)rom_setjmp;
  a0[0x14] = (u32)rom_longjmp;
  a0[0x1B] = (u32)rom_strlen;
  a0[0x27] = (u32)rom_bcopy;
  a0[0x28] = (u32)rom_bzero;
  a0[0x2A] = (u32)rom_memcpy;
  a0[0x2B] = (u32)rom_memset;
  a0[0x2F] = (u32)rom_rand;
  a0[0x30] = (u32)rom_srand;
  a0[0x40] = (u32)rom_system_error;
  a0[0x43] = (u32)rom_exec;
  a0[0x44] = (u32)rom_flush_cache;
}

/* ---- Boot */

#define GPU_GP0_PORT 0x1F801810u
#define GPU_GP1_PORT 0x1F801814u

/* The video set-up the console's kernel leaves a game: the GPU reset, a
   320 x 240 NTSC 15-bit mode over the usual screen range showing VRAM (0, 0),
   a drawing environment covering that screen, and the screen cleared to
   black. The display stays off until the game turns it on. */
static ROM_CODE void rom_gpu_init(void) {
  IO_WORD(GPU_GP1_PORT) = 0x00000000u; /* reset: display off, registers cleared */
  IO_WORD(GPU_GP1_PORT) = 0x08000001u; /* 320 wide, 240 lines, NTSC, 15-bit */
  IO_WORD(GPU_GP1_PORT) = 0x06C60260u; /* horizontal range */
  IO_WORD(GPU_GP1_PORT) = 0x07040010u; /* vertical range, lines 16..256 */
  IO_WORD(GPU_GP1_PORT) = 0x05000000u; /* display start (0, 0) */
  IO_WORD(GPU_GP0_PORT) = 0xE1000000u; /* texture page 0, no dithering */
  IO_WORD(GPU_GP0_PORT) = 0xE2000000u; /* no texture window */
  IO_WORD(GPU_GP0_PORT) = 0xE3000000u; /* drawing area (0, 0) .. (319, 239) */
  IO_WORD(GPU_GP0_PORT) = 0xE403BD3Fu;
  IO_WORD(GPU_GP0_PORT) = 0xE5000000u; /* drawing offset (0, 0) */
  IO_WORD(GPU_GP0_PORT) = 0xE6000000u; /* mask bit neither set nor tested */
  IO_WORD(GPU_GP0_PORT) = 0x02000000u; /* fill 320 x 240 at (0, 0) with black */
  IO_WORD(GPU_GP0_PORT) = 0x00000000u;
  IO_WORD(GPU_GP0_PORT) = 0x00F00140u;
}

#define SPU_REG(a) (*(volatile unsigned short*)(a))
#define SPU_MAIN_VOL_L 0x1F801D80u
#define SPU_MAIN_VOL_R 0x1F801D82u
#define SPU_REVERB_VOL_L 0x1F801D84u
#define SPU_REVERB_VOL_R 0x1F801D86u
#define SPU_KOFF_LO 0x1F801D8Cu
#define SPU_KOFF_HI 0x1F801D8Eu
#define SPU_PMON_LO 0x1F801D90u
#define SPU_PMON_HI 0x1F801D92u
#define SPU_NON_LO 0x1F801D94u
#define SPU_NON_HI 0x1F801D96u
#define SPU_EON_LO 0x1F801D98u
#define SPU_EON_HI 0x1F801D9Au
#define SPU_CONTROL 0x1F801DAAu
#define SPU_CD_VOL_L 0x1F801DB0u
#define SPU_CD_VOL_R 0x1F801DB2u
#define SPU_ENABLE_UNMUTE 0xC000u

/* The sound set-up the console's kernel leaves a game: every voice keyed
   off, no pitch modulation, noise or reverb, the SPU enabled and unmuted at
   full main volume, CD audio at its usual level but not mixed in until the
   game enables it. */
static ROM_CODE void rom_spu_init(void) {
  SPU_REG(SPU_CONTROL) = 0;
  SPU_REG(SPU_MAIN_VOL_L) = 0;
  SPU_REG(SPU_MAIN_VOL_R) = 0;
  SPU_REG(SPU_KOFF_LO) = 0xFFFFu;
  SPU_REG(SPU_KOFF_HI) = 0x00FFu;
  SPU_REG(SPU_PMON_LO) = 0;
  SPU_REG(SPU_PMON_HI) = 0;
  SPU_REG(SPU_NON_LO) = 0;
  SPU_REG(SPU_NON_HI) = 0;
  SPU_REG(SPU_EON_LO) = 0;
  SPU_REG(SPU_EON_HI) = 0;
  SPU_REG(SPU_REVERB_VOL_L) = 0;
  SPU_REG(SPU_REVERB_VOL_R) = 0;
  SPU_REG(SPU_CD_VOL_L) = 0x7FFFu;
  SPU_REG(SPU_CD_VOL_R) = 0x7FFFu;
  SPU_REG(SPU_CONTROL) = SPU_ENABLE_UNMUTE;
  SPU_REG(SPU_MAIN_VOL_L) = 0x3FFFu;
  SPU_REG(SPU_MAIN_VOL_R) = 0x3FFFu;
}

static ROM_CODE void copy_words(u32 dst, u32 src, u32 bytes) {
  volatile u32* d = (volatile u32*)dst;
  const volatile u32* s = (const volatile u32*)src;
  for (u32 i = 0; i < bytes / 4; ++i) d[i] = s[i];
}

#define EXE_PHYS(a) ((a) & 0x1FFFFFFFu)
#define RAM_USER_START 0x10000u /* below is the kernel's */
#define RAM_END 0x200000u

/* 1 when [addr, addr + size) lies in user RAM (the kernel's 64 KiB and
   everything past 2 MiB are refused). */
static ROM_CODE int in_user_ram(u32 addr, u32 size) {
  u32 p = EXE_PHYS(addr);
  return (addr >> 29) != 5 && (addr >> 29) != 7 && p >= RAM_USER_START && p <= RAM_END &&
         size <= RAM_END - p;
}

/* Runs the game whose header (0x10-0x4B) is in info and whose text is in
   place. */
static ROM_CODE void run_game(volatile u32* info, u32 device) {
  rom_flush_cache();
  KWORD(KV_BOOT_DEVICE) = device;
  KWORD(KV_BOOT_STAGE) = BOOT_STAGE_GAME;
  /* The game starts with the GTE usable and interrupts enabled (none is
     unmasked until it asks). */
  cop0_set_sr(SR_CU2 | SR_IM_HW | SR_IEC);
  rom_exec(info, 1, 0);
  cop0_set_sr(cop0_get_sr() & ~SR_IEC);
  KWORD(KV_BOOT_STAGE) = BOOT_STAGE_GAME_RETURNED;
}

/* Reached through the jump stub at 0xBFC02324. Boots the disc's executable
   when a disc answers (rom_cd.c); else checks the executable the build placed
   into the image, loads it and runs it. Every size and address in a header is
   checked against the image (or the file) and RAM before anything is
   copied. */
ROM_CODE void rom_boot_load_game(void) {
  const volatile u32* hdr = (const volatile u32*)(BIOS_ROM_BASE + BIOS_GAME_EXE_ROM_OFF);
  volatile u32* info = KPTR(KV_EXEC_INFO);
  if (rom_cd_load_game(info)) {
    run_game(info, BOOT_FROM_CD);
    return;
  }
  u32 pc0 = hdr[0x10 / 4], t_addr = hdr[0x18 / 4], t_size = hdr[0x1C / 4];
  u32 b_addr = hdr[0x28 / 4], b_size = hdr[0x2C / 4];
  int ok = hdr[0] == 0x582D5350u /* "PS-X" */ && hdr[1] == 0x45584520u /* " EXE" */ &&
           t_size != 0 && (t_size & 3) == 0 && (t_addr & 3) == 0 && t_size <= BIOS_GAME_EXE_MAX - 0x800 &&
           in_user_ram(t_addr, t_size) && (pc0 & 3) == 0 && pc0 - t_addr < t_size &&
           (b_size == 0 || in_user_ram(b_addr, b_size));
  if (!ok) {
    KWORD(KV_BOOT_STAGE) = BOOT_STAGE_NO_GAME;
    rom_exit(1);
    return;
  }
  copy_words(t_addr, BIOS_ROM_BASE + BIOS_GAME_EXE_ROM_OFF + 0x800, t_size);
  for (u32 i = 0; i < 0x3C / 4; ++i) info[i] = hdr[0x10 / 4 + i];
  run_game(info, BOOT_FROM_ROM);
}

ROM_CODE void rom_boot_main(void) {
  copy_words(0x80000000u | BIOS_KERNEL_RAM, BIOS_ROM_BASE + BIOS_KERNEL_ROM_OFF, BIOS_KERNEL_MAX);
  kernel_init();
  rom_init_a0_table();
  rom_gpu_init();
  rom_spu_init();
  KWORD(KV_BOOT_STAGE) = BOOT_STAGE_KERNEL;

  u32 shell_size = (u32)shell_image_size;
  if (shell_size > BIOS_SHELL_MAX) shell_size = BIOS_SHELL_MAX;
  copy_words(BIOS_SHELL_RAM, BIOS_ROM_BASE + BIOS_SHELL_ROM_OFF, (shell_size + 3) & ~3u);
  ((u32(*)(void))BIOS_SHELL_RAM)();
  KWORD(KV_BOOT_STAGE) = BOOT_STAGE_SHELL;

  /* Through the stub, so that the call has a target without generated code. */
  ((void (*)(void))BIOS_ROM_BOOT_STUB)();
  rom_exit(0);
}
