/* The firmware's fixed addresses: where the runtime, the ROM code, the kernel
   and the tests meet. Plain macros, so that MIPS assembly, guest C and host
   C++ can all include this file.

   Three address numberings appear here: ROM offsets (into the 512 KiB image),
   kernel RAM addresses (physical, below 64 KiB) and KSEG0 addresses
   (0x80000000 | physical) for data the guest touches through cached RAM. */
#ifndef VANTREL_GUEST_BIOS_LAYOUT_H
#define VANTREL_GUEST_BIOS_LAYOUT_H

/* ---- The ROM image */
#define BIOS_ROM_BASE 0xBFC00000        /* ROM numbering of offset 0 */
#define BIOS_ROM_SIZE 0x80000           /* exactly 512 KiB */
#define BIOS_BEV_VECTOR_OFF 0x180       /* the reset code runs on into it */
#define BIOS_KERNEL_ROM_OFF 0x10000     /* kernel image, copied to RAM 0x500 */
#define BIOS_KERNEL_RAM 0x00000500
#define BIOS_KERNEL_MAX 0x8000          /* ROM 0x10000-0x17FFF, RAM 0x500-0x84FF */
#define BIOS_SHELL_ROM_OFF 0x18000      /* shell image, copied to 0x80030000 */
#define BIOS_SHELL_RAM 0x80030000
#define BIOS_SHELL_MAX 0x2B000          /* up to RAM 0x8005AFFF */
/* A PS-X EXE that the build places into the image: the boot's stand-in for a
   disc (header and payload together, at most BIOS_GAME_EXE_MAX bytes). */
#define BIOS_GAME_EXE_ROM_OFF 0x48000
#define BIOS_GAME_EXE_MAX 0x38000

/* Fixed ROM-resident code (ROM addresses). */
#define BIOS_ROM_LONGJMP 0xBFC0227C     /* A(14h): context restore */
#define BIOS_ROM_LONGJMP_JR 0xBFC022B0  /* ... its JR ra, the restore escape */
#define BIOS_ROM_BOOT_STUB 0xBFC02324   /* a jump stub without generated body */

/* ---- Low kernel RAM (physical addresses) */
#define K_VECTOR_COPY 0x0000            /* copy of the exception vector; word 0 non-zero */
#define K_BREAK_VECTOR 0x0040
#define K_RAM_SIZE_MIB 0x0060
#define K_EXC_VECTOR 0x0080             /* LUI k0 / ADDIU k0 / JR k0 / NOP */
#define K_A0_VECTOR 0x00A0
#define K_B0_VECTOR 0x00B0
#define K_C0_VECTOR 0x00C0

/* Table of tables: {pointer, size in bytes} pairs. */
#define K_EXCB_PTR 0x0100
#define K_EXCB_SIZE 0x0104
#define K_PCB_PTR 0x0108                /* -> PCB, whose word 0 is the current TCB */
#define K_PCB_SIZE 0x010C
#define K_TCB_PTR 0x0110
#define K_TCB_SIZE 0x0114
#define K_EVCB_PTR 0x0120
#define K_EVCB_SIZE 0x0124

#define K_A0_TABLE 0x0200
#define K_A0_COUNT 0xC0

/* ---- Fixed points of the kernel image (RAM addresses) */
#define K_TEMPLATE_BREAK 0x0500         /* jump templates: LUI t0 / ADDIU t0 / JR t0 / NOP */
#define K_TEMPLATE_A0 0x0510
#define K_TEMPLATE_B0 0x0520
#define K_TEMPLATE_C0 0x0530
#define K_EXC_VECTOR_TEMPLATE 0x0540
#define K_BREAK_HANDLER 0x0598
#define K_A0_DISPATCH 0x05C4
#define K_B0_DISPATCH 0x05E0
#define K_C0_DISPATCH 0x0600
#define K_GET_CAUSE 0x0620
#define K_GET_SR 0x0630
#define K_SET_SR 0x0640
#define K_SYSCALL_FN 0x0650
#define K_GET_C0_TABLE 0x065C
#define K_GET_B0_TABLE 0x0668
#define K_C0_TABLE 0x0674
#define K_C0_COUNT 0x80
#define K_B0_TABLE 0x0874
#define K_B0_COUNT 0x60
#define K_EXC_HANDLER 0x0C80
#define K_EXC_PATCH_SLOT 0x0CF0         /* zero in the image; guests may hook here */
#define K_EXC_CHAINS_RESUME 0x0E10      /* return point of the interrupt-chain call */
#define K_EXC_RESTORE 0x0E64            /* reload from the exit buffer ... */
#define K_EXC_RESTORE_JR 0x0E98         /* ... and its JR ra, the restore escape */
#define K_RETURN_FROM_EXC 0x0F40

/* ---- Kernel variables (physical; the kernel reaches them through KSEG0) */
#define KV_EXIT_BUF_PTR 0x8600          /* exit buffer used after the chains */
#define KV_DEFAULT_EXIT_BUF 0x8610      /* 0x30 bytes: ra, sp, fp, s0-s7, gp */
#define KV_EXEC_INFO 0x8640             /* 0x3C bytes: header 0x10-0x4B of the game */
#define KV_RCNT_AUTOACK 0x8680          /* 4 words: counters 0-2, vblank */
#define KV_VBLANK_COUNT 0x8690
#define KV_EXIT_CODE 0x8694
#define KV_BOOT_STAGE 0x8698
#define KV_RAND_SEED 0x869C
#define KV_BOOT_DEVICE 0x86A0           /* where the game came from (BOOT_FROM_*) */
/* Pads and cards (kernel_sio.c) */
#define KV_PAD_BUF 0x86B0               /* 2 words: the buffers InitPAD2 registered */
#define KV_PAD_SIZE 0x86B8              /* 2 words: their sizes in bytes */
#define KV_PAD_RUNNING 0x86C0           /* 1 between StartPAD2 and StopPAD2 */
#define KV_SIO_BUSY 0x86C4              /* 1 while a card transfer owns the port */
#define KV_SHELL_RESULT 0xDFFC          /* written by the shell when it runs */

#define BOOT_STAGE_KERNEL 1             /* kernel set up */
#define BOOT_STAGE_SHELL 2              /* the call into the shell returned */
#define BOOT_STAGE_GAME 3               /* the game's entry is about to run */
#define BOOT_STAGE_GAME_RETURNED 4      /* the game returned to the boot */
#define BOOT_STAGE_NO_GAME 0xE0         /* no usable executable was found */
#define SHELL_RESULT_RAN 0x5E11         /* the shell's mark */
#define BOOT_FROM_CD 1                  /* the disc's boot file, named by SYSTEM.CNF */
#define BOOT_FROM_ROM 2                 /* the executable in the image (no disc answered) */

#define K_EXC_STACK_TOP 0x8000A000      /* KSEG0 */
#define K_BOOT_STACK_TOP 0x8000DF00

/* Kernel heap: control blocks. */
#define K_HEAP_EXCB 0xE000              /* 4 priority chains x 8 bytes */
#define K_HEAP_PCB 0xE020
#define K_HEAP_TCB 0xE030
#define K_TCB_COUNT 4
#define K_TCB_BYTES 0xC0
#define K_HEAP_EVCB 0xE330
#define K_EVCB_COUNT 16
#define K_EVCB_BYTES 0x1C
/* One sector (2048 bytes) for the boot's disc reads: descriptor, directory
   and SYSTEM.CNF. */
#define K_CD_SECTOR_BUF 0xF000

/* TCB fields (byte offsets) */
#define TCB_STATUS 0x00
#define TCB_MODE 0x04
#define TCB_REG(r) (0x08 + 4 * (r))
#define TCB_EPC 0x88
#define TCB_HI 0x8C
#define TCB_LO 0x90
#define TCB_SR 0x94
#define TCB_CAUSE 0x98
#define TCB_CALLER 0x9C   /* the thread that last switched to this one (kernel only) */
#define TCB_FREE 0x1000
#define TCB_IN_USE 0x4000

/* EvCB fields and values */
#define EVCB_CLASS 0x00
#define EVCB_STATUS 0x04
#define EVCB_SPEC 0x08
#define EVCB_MODE 0x0C
#define EVCB_FUNC 0x10
#define EV_FREE 0
#define EV_DISABLED 0x1000
#define EV_ENABLED 0x2000
#define EV_DELIVERED 0x4000
#define EV_MODE_CALL 0x1000
#define EV_MODE_MARK 0x2000
#define EV_HANDLE_BASE 0xF1000000
#define TH_HANDLE_BASE 0xFF000000

#define EV_CLASS_RCNT(n) (0xF2000000 + (n))  /* n = 3: vertical blank */
#define EV_CLASS_EXCEPTION 0xF0000010
#define EV_CLASS_CARD_LOW 0xF0000011     /* the card's low-level events */
#define EV_CLASS_CARD 0xF4000001         /* ... and its high-level ones */
#define EV_SPEC_IOE 0x0004               /* transfer done */
#define EV_SPEC_NEW_DEVICE 0x2000        /* no card */
#define EV_SPEC_ERROR 0x8000
#define EV_SPEC_INTERRUPTED 0x0002
#define EV_SPEC_GENERAL 0x1000
#define EV_SPEC_SYSCALL 0x4000

/* ---- I/O */
#define IO_I_STAT 0x1F801070
#define IO_I_MASK 0x1F801074
#define IO_JOY_DATA 0x1F801040
#define IO_JOY_STAT 0x1F801044
#define IO_JOY_MODE 0x1F801048
#define IO_JOY_CTRL 0x1F80104A
#define IO_JOY_BAUD 0x1F80104E

#endif
