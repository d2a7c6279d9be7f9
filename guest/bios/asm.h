/* Assembly helpers for the firmware's .S files. */
#ifndef VANTREL_GUEST_BIOS_ASM_H
#define VANTREL_GUEST_BIOS_ASM_H

/* A function the recompiler translates: a global, sized text symbol. */
#define FUNC(name) \
  .globl name;     \
  .type name, @function; \
  name:
#define END(name) .size name, . - name

/* KSEG0 form of a kernel variable's physical address (use with %hi/%lo). */
#define KSEG0(a) (0x80000000 | (a))

/* The longjmp restore: ra, sp, fp, s0-s7 and gp from the buffer in a0, v0 =
   a1, then JR ra (the JR is the restore escape the runtime recognises, so
   each copy stands at its fixed address). */
#define RESTORE_JMP_BUF_AND_RETURN \
  lw $ra, 0($a0);                  \
  lw $sp, 4($a0);                  \
  lw $fp, 8($a0);                  \
  lw $s0, 12($a0);                 \
  lw $s1, 16($a0);                 \
  lw $s2, 20($a0);                 \
  lw $s3, 24($a0);                 \
  lw $s4, 28($a0);                 \
  lw $s5, 32($a0);                 \
  lw $s6, 36($a0);                 \
  lw $s7, 40($a0);                 \
  lw $gp, 44($a0);                 \
  move $v0, $a1;                   \
  jr $ra;                          \
  nop

#endif
