/* Shared by the firmware's C units: types, section markers, the kernel's
   variables and the functions one region calls in another. */
#ifndef VANTREL_GUEST_BIOS_H
#define VANTREL_GUEST_BIOS_H

#include "bios_layout.h"

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

/* Code is placed by section: ROM-resident code runs from the ROM, kernel code
   from its RAM copy. Neither may use .rodata, .data or .bss (those land in
   the shell's region): constants stay in code, state at fixed addresses. */
#define ROM_CODE __attribute__((section(".text.rom")))
#define KERNEL_CODE __attribute__((section(".text.kernel")))

/* A kernel word at a physical address, through KSEG0. */
#define KWORD(a) (*(volatile u32*)(0x80000000u | (u32)(a)))
#define KPTR(a) ((volatile u32*)(0x80000000u | (u32)(a)))
#define IO_WORD(a) (*(volatile u32*)(a))

/* ---- Kernel (kernel.c, kernel_fixed.S) */
void kernel_init(void);
u32 k_deliver_event(u32 cls, u32 spec);
void k_thread_exit(void);
u32 k_syscall(u32 fn, u32 arg); /* SYSCALL with a0 = fn, a1 = arg */
/* ---- Pads and cards (kernel_sio.c) */
u32 k_init_pad(u32 buf1, u32 size1, u32 buf2, u32 size2);
u32 k_start_pad(void);
u32 k_stop_pad(void);
void k_pad_vblank(void);
u32 k_init_card(u32 pad_enable);
u32 k_start_card(void);
u32 k_stop_card(void);
u32 k_card_write(u32 port, u32 sector, u32 buf);
u32 k_card_read(u32 port, u32 sector, u32 buf);

/* ---- ROM (rom_boot.c, rom_start.S) */
void rom_boot_main(void);
void rom_boot_load_game(void);
int rom_cd_load_game(volatile u32* info);
void rom_exit(s32 code);
void rom_system_error(void);
u32 rom_exec_enter(volatile u32* info, u32 a0, u32 a1);
u32 rom_setjmp(volatile u32* buf);
void rom_longjmp(volatile u32* buf, u32 value);
extern char shell_image_size[];

/* COP0 status register. */
static inline u32 cop0_get_sr(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}
static inline void cop0_set_sr(u32 v) { __asm__ volatile("mtc0 %0, $12\n\tnop" ::"r"(v)); }

#define SR_IEC 0x00000001u
#define SR_IM_HW 0x00000400u   /* interrupt-mask bit of the controller's line */
#define SR_BEV 0x00400000u
#define SR_CU2 0x40000000u

#endif
