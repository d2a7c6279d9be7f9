/* ROM-resident assembly: the reset entry, the BEV vector it runs into, and
   the A0 services that must be written in assembly (setjmp/longjmp, Exec's
   register switch, exit). Offsets given to `.org` are ROM offsets. */
#include "bios_layout.h"
#include "asm.h"

  .set noreorder
  .set noat
  .section .text.reset, "ax", @progbits

/* ---- Reset (ROM offset 0). SR.BEV is set and interrupts are off. The code
   programs the memory controller and the cache control register and then
   runs on into 0x180 without a jump, as the console's reset does. */
FUNC(_start)
  lui $t0, 0x1F80
  lui $t1, 0x0013
  ori $t1, $t1, 0x243F
  sw $t1, 0x1010($t0)         /* BIOS ROM delay/size */
  addiu $t2, $zero, 0x0B88
  sw $t2, 0x1060($t0)         /* RAM_SIZE: 2 MiB mirrored over 8 MiB */
  lui $t2, 0x1F00
  sw $t2, 0x1000($t0)         /* expansion 1 base */
  lui $t2, 0x1F80
  ori $t2, $t2, 0x2000
  sw $t2, 0x1004($t0)         /* expansion 2 base */
  sw $t1, 0x1008($t0)         /* expansion 1 delay/size */
  addiu $t2, $zero, 0x3022
  sw $t2, 0x100C($t0)         /* expansion 3 delay/size */
  lui $t2, 0x2009
  ori $t2, $t2, 0x31E1
  sw $t2, 0x1014($t0)         /* SPU delay */
  lui $t2, 0x0002
  ori $t2, $t2, 0x0843
  sw $t2, 0x1018($t0)         /* CD-ROM delay */
  lui $t2, 0x0007
  ori $t2, $t2, 0x0777
  sw $t2, 0x101C($t0)         /* expansion 2 delay/size */
  lui $t2, 0x0003
  ori $t2, $t2, 0x1125
  sw $t2, 0x1020($t0)         /* COM_DELAY */
  lui $t0, 0xFFFE
  lui $t1, 0x0001
  ori $t1, $t1, 0xE988
  sw $t1, 0x0130($t0)         /* cache control: i-cache and scratchpad on */
  mtc0 $zero, $13
  lui $t0, 0x0040
  mtc0 $t0, $12               /* BEV on, interrupts off */
  .org BIOS_BEV_VECTOR_OFF
END(_start)

/* ---- 0xBFC00180: the reset's continuation and the exception vector while
   SR.BEV is set. Nothing raises an exception before the kernel clears BEV,
   so arriving here always means booting. */
FUNC(rom_bev_vector)
  lui $sp, %hi(K_BOOT_STACK_TOP)
  addiu $sp, $sp, %lo(K_BOOT_STACK_TOP)
  move $fp, $sp
  jal rom_boot_main
  nop
  b rom_system_error          /* the boot never returns; if it did, that is an error */
  nop
END(rom_bev_vector)

/* ---- A(06h) exit(code): ends the run. Jumping to address 0 leaves the
   top-level dispatch with nothing to continue, which is how this system ends
   a run; interrupts are switched off first so that none is taken on the way
   out. (On a console address 0 holds the exception vector copy: exit is a
   service of this system only.) Called from a BIOS thread other than the
   main one it ends that thread instead. */
FUNC(rom_exit)
  lui $t0, %hi(KSEG0(KV_EXIT_CODE))
  sw $a0, %lo(KSEG0(KV_EXIT_CODE))($t0)
  mtc0 $zero, $12
  nop
  jr $zero
  nop
END(rom_exit)

/* A(40h) SystemErrorUnresolvedException: an exception the kernel cannot
   handle. The console hangs; here the run ends with code 0x40. */
FUNC(rom_system_error)
  b rom_exit
  addiu $a0, $zero, 0x40
END(rom_system_error)

/* Exec's register switch (a0 = exec info, a1/a2 = the program's a0/a1):
   saves ra, sp, fp, gp and s0 into the info block, takes the stack from
   s_addr + s_size when s_addr is set and gp from gp0, and calls pc0. When the
   program returns, everything is put back and v0 = 1. */
FUNC(rom_exec_enter)
  sw $ra, 0x28($a0)
  sw $sp, 0x2C($a0)
  sw $fp, 0x30($a0)
  sw $gp, 0x34($a0)
  sw $s0, 0x38($a0)
  move $s0, $a0
  lw $t0, 0x20($s0)           /* s_addr */
  lw $t1, 0x24($s0)           /* s_size */
  beq $t0, $zero, 1f
  nop
  addu $sp, $t0, $t1
  move $fp, $sp
1:
  lw $gp, 0x04($s0)           /* gp0 */
  lw $t0, 0x00($s0)           /* pc0 */
  move $a0, $a1
  jalr $t0
  move $a1, $a2
  lw $ra, 0x28($s0)
  lw $sp, 0x2C($s0)
  lw $fp, 0x30($s0)
  lw $gp, 0x34($s0)
  lw $s0, 0x38($s0)
  jr $ra
  addiu $v0, $zero, 1
END(rom_exec_enter)

/* ---- A(13h) setjmp(buf): ra, sp, fp, s0-s7, gp; returns 0. */
  .org 0x2240
FUNC(rom_setjmp)
  sw $ra, 0($a0)
  sw $sp, 4($a0)
  sw $fp, 8($a0)
  sw $s0, 12($a0)
  sw $s1, 16($a0)
  sw $s2, 20($a0)
  sw $s3, 24($a0)
  sw $s4, 28($a0)
  sw $s5, 32($a0)
  sw $s6, 36($a0)
  sw $s7, 40($a0)
  sw $gp, 44($a0)
  jr $ra
  move $v0, $zero
END(rom_setjmp)

/* ---- A(14h) longjmp(buf, value): the context restore whose JR ra the
   runtime treats as a restore escape (0xBFC022B0). */
  .org BIOS_ROM_LONGJMP - BIOS_ROM_BASE
FUNC(rom_longjmp)
  RESTORE_JMP_BUF_AND_RETURN
END(rom_longjmp)

/* ---- A jump stub that the boot calls through a register. It is no function
   of its own (no symbol the recompiler translates): the runtime's table holds
   a placeholder for this address, which follows the J. */
  .org BIOS_ROM_BOOT_STUB - BIOS_ROM_BASE
rom_boot_stub:
  j rom_boot_load_game
  nop
