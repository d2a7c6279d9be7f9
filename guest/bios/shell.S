/* The shell: stored at ROM offset 0x18000 and run from RAM 0x80030000. On
   the console this is the intro and the boot menu; here it only leaves its
   mark at 0xDFFC and returns 0, so that a run that skips it can be told from
   one that ran it. The ROM copies `shell_image_size` bytes. */
#include "bios_layout.h"
#include "asm.h"

  .set noreorder
  .set noat
  .section .text, "ax", @progbits

FUNC(shell_main)
  lui $t0, %hi(KSEG0(KV_SHELL_RESULT))
  addiu $t1, $zero, SHELL_RESULT_RAN
  sw $t1, %lo(KSEG0(KV_SHELL_RESULT))($t0)
  jr $ra
  move $v0, $zero
END(shell_main)
shell_image_end:

  .globl shell_image_size
  shell_image_size = shell_image_end - shell_main
