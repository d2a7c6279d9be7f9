/* The kernel's fixed part: everything at an address the runtime or a game
   relies on. The kernel image is stored at ROM offset 0x10000 and runs from
   RAM 0x500, so `.org` below is "RAM address - 0x500". The kernel's C code
   (kernel.c) follows this file in the same section.

   Exception model: the vector at 0x80 loads k0 with 0xC80 and jumps there.
   The handler saves the interrupted context into the current thread's TCB
   (found through the process block at 0x108), classifies the exception,
   runs the interrupt work for code 0, and leaves through the exit buffer
   (HookEntryInt, by default one whose ra is ReturnFromException at 0xF40),
   which reloads the TCB and returns with JR k0 / RFE. */
#include "bios_layout.h"
#include "asm.h"

#define AT(ram) .org (ram) - BIOS_KERNEL_RAM

  .set noreorder
  .set noat
  .section .text.kernel, "ax", @progbits

/* ---- Jump templates: copied to the debug-break vector and the A0, B0 and C0
   vectors at reset. The runtime follows the copies as LUI/ADDIU/JR stubs. */
AT(K_TEMPLATE_BREAK)
FUNC(k_template_break)
  lui $t0, 0
  addiu $t0, $t0, K_BREAK_HANDLER
  jr $t0
  nop
END(k_template_break)

AT(K_TEMPLATE_A0)
FUNC(k_template_a0)
  lui $t0, 0
  addiu $t0, $t0, K_A0_DISPATCH
  jr $t0
  nop
END(k_template_a0)

AT(K_TEMPLATE_B0)
FUNC(k_template_b0)
  lui $t0, 0
  addiu $t0, $t0, K_B0_DISPATCH
  jr $t0
  nop
END(k_template_b0)

AT(K_TEMPLATE_C0)
FUNC(k_template_c0)
  lui $t0, 0
  addiu $t0, $t0, K_C0_DISPATCH
  jr $t0
  nop
END(k_template_c0)

/* The exception vector, copied to 0x80 (and 0x0). Data, not a function: the
   runtime decodes the LUI/ADDIU pair to find the handler. */
AT(K_EXC_VECTOR_TEMPLATE)
k_exc_vector_template:
  lui $k0, 0
  addiu $k0, $k0, K_EXC_HANDLER
  jr $k0
  nop

/* Debug-break vector target: there is no debugger, so a break is handled as
   any other exception. */
AT(K_BREAK_HANDLER)
FUNC(k_break_handler)
  j k_exc_handler
  nop
END(k_break_handler)

/* ---- Table dispatchers: t0 = table + t1 * 4, then jump through it. As on
   the console there is no bound check; unused entries point to
   k_unimplemented. */
AT(K_A0_DISPATCH)
FUNC(k_a0_dispatch)
  addiu $t0, $zero, K_A0_TABLE
  sll $t1, $t1, 2
  add $t0, $t0, $t1
  lw $t0, 0($t0)
  nop
  jr $t0
  nop
END(k_a0_dispatch)

AT(K_B0_DISPATCH)
FUNC(k_b0_dispatch)
  addiu $t0, $zero, K_B0_TABLE
  sll $t1, $t1, 2
  add $t0, $t0, $t1
  lw $t0, 0($t0)
  nop
  jr $t0
  nop
END(k_b0_dispatch)

AT(K_C0_DISPATCH)
FUNC(k_c0_dispatch)
  addiu $t0, $zero, K_C0_TABLE
  sll $t1, $t1, 2
  add $t0, $t0, $t1
  lw $t0, 0($t0)
  nop
  jr $t0
  nop
END(k_c0_dispatch)

/* ---- Small accessors */
AT(K_GET_CAUSE)
FUNC(k_get_cause)
  mfc0 $v0, $13
  nop
  jr $ra
  nop
END(k_get_cause)

AT(K_GET_SR)
FUNC(k_get_sr)
  mfc0 $v0, $12
  nop
  jr $ra
  nop
END(k_get_sr)

AT(K_SET_SR)
FUNC(k_set_sr)
  mtc0 $a0, $12
  nop
  jr $ra
  nop
END(k_set_sr)

AT(K_SYSCALL_FN)
FUNC(k_syscall)
  syscall
  jr $ra
  nop
END(k_syscall)

AT(K_GET_C0_TABLE)
FUNC(k_get_c0_table)
  addiu $v0, $zero, K_C0_TABLE
  jr $ra
  nop
END(k_get_c0_table)

AT(K_GET_B0_TABLE)
FUNC(k_get_b0_table)
  addiu $v0, $zero, K_B0_TABLE
  jr $ra
  nop
END(k_get_b0_table)

/* ---- C0 and B0 tables (data in the kernel image; games may patch entries) */
AT(K_C0_TABLE)
k_c0_table:
  i = 0
  .rept K_C0_COUNT
  .if i == 0x02
  .word k_sys_enq_int_rp
  .elseif i == 0x03
  .word k_sys_deq_int_rp
  .elseif i == 0x06
  .word k_exc_handler
  .elseif i == 0x0A
  .word k_change_clear_rcnt
  .else
  .word k_unimplemented
  .endif
  i = i + 1
  .endr

AT(K_B0_TABLE)
k_b0_table:
  i = 0
  .rept K_B0_COUNT
  .if i == 0x07
  .word k_deliver_event
  .elseif i == 0x08
  .word k_open_event
  .elseif i == 0x09
  .word k_close_event
  .elseif i == 0x0A
  .word k_wait_event
  .elseif i == 0x0B
  .word k_test_event
  .elseif i == 0x0C
  .word k_enable_event
  .elseif i == 0x0D
  .word k_disable_event
  .elseif i == 0x0E
  .word k_open_thread
  .elseif i == 0x0F
  .word k_close_thread
  .elseif i == 0x10
  .word k_change_thread
  .elseif i == 0x12
  .word k_init_pad
  .elseif i == 0x13
  .word k_start_pad
  .elseif i == 0x14
  .word k_stop_pad
  .elseif i == 0x17
  .word k_return_from_exception
  .elseif i == 0x18
  .word k_reset_entry_int
  .elseif i == 0x19
  .word k_hook_entry_int
  .elseif i == 0x20
  .word k_undeliver_event
  .elseif i == 0x4A
  .word k_init_card
  .elseif i == 0x4B
  .word k_start_card
  .elseif i == 0x4C
  .word k_stop_card
  .elseif i == 0x4E
  .word k_card_write
  .elseif i == 0x4F
  .word k_card_read
  .elseif i == 0x56
  .word k_get_c0_table
  .elseif i == 0x57
  .word k_get_b0_table
  .else
  .word k_unimplemented
  .endif
  i = i + 1
  .endr

/* ---- Small assembly services between the tables and the handler */

/* Any table entry nobody implements: returns 0. */
FUNC(k_unimplemented)
  jr $ra
  move $v0, $zero
END(k_unimplemented)

/* B(10h) ChangeThread(handle). The switch itself is system call 3 with the
   target TCB in a1. The target is checked here first: a switch to a thread
   that is not in use would reload the caller from its TCB instead. The target
   remembers the calling thread, which its thread exit switches back to. v0 is
   set before the call because a switched-out thread resumes at its ra with
   the registers it had at the SYSCALL. */
FUNC(k_change_thread)
  lw $t0, K_TCB_PTR($zero)
  andi $t1, $a0, 0xFFFF
  sll $t2, $t1, 7
  sll $t3, $t1, 6
  addu $t2, $t2, $t3          /* index * 0xC0 */
  lw $t3, K_TCB_SIZE($zero)
  nop
  sltu $t3, $t2, $t3
  beq $t3, $zero, 1f
  addu $a1, $t0, $t2
  lw $t3, TCB_STATUS($a1)
  addiu $t4, $zero, TCB_IN_USE
  bne $t3, $t4, 1f
  nop
  lw $t5, K_PCB_PTR($zero)
  nop
  lw $t5, 0($t5)              /* the calling thread */
  nop
  beq $t5, $a1, 2f            /* a switch to itself changes nothing */
  nop
  sw $t5, TCB_CALLER($a1)
2:
  addiu $a0, $zero, 3
  addiu $v0, $zero, 1
  syscall
  jr $ra
  nop
1:
  jr $ra
  move $v0, $zero
END(k_change_thread)

/* Second half of the context save (k0 = TCB, v0 and ra already saved). */
FUNC(k_exc_save_rest)
  sw $8, TCB_REG(8)($k0)
  sw $9, TCB_REG(9)($k0)
  sw $10, TCB_REG(10)($k0)
  sw $11, TCB_REG(11)($k0)
  sw $12, TCB_REG(12)($k0)
  sw $13, TCB_REG(13)($k0)
  sw $14, TCB_REG(14)($k0)
  sw $15, TCB_REG(15)($k0)
  sw $16, TCB_REG(16)($k0)
  sw $17, TCB_REG(17)($k0)
  sw $18, TCB_REG(18)($k0)
  sw $19, TCB_REG(19)($k0)
  sw $20, TCB_REG(20)($k0)
  sw $21, TCB_REG(21)($k0)
  sw $22, TCB_REG(22)($k0)
  sw $23, TCB_REG(23)($k0)
  sw $24, TCB_REG(24)($k0)
  sw $25, TCB_REG(25)($k0)
  sw $27, TCB_REG(27)($k0)
  sw $28, TCB_REG(28)($k0)
  sw $29, TCB_REG(29)($k0)
  sw $30, TCB_REG(30)($k0)
  mfhi $v0
  sw $v0, TCB_HI($k0)
  mflo $v0
  sw $v0, TCB_LO($k0)
  mfc0 $v0, $12
  nop
  sw $v0, TCB_SR($k0)
  mfc0 $v0, $13
  nop
  sw $v0, TCB_CAUSE($k0)
  jr $ra
  nop
END(k_exc_save_rest)

/* ---- The exception handler. Its return points (0xCC0, 0xD00, 0xE10), the
   patch slot (0xCF0) and the restore path (JR at 0xE98) are fixed. */
AT(K_EXC_HANDLER)
FUNC(k_exc_handler)
  lw $k0, K_PCB_PTR($zero)
  nop
  lw $k0, 0($k0)              /* the current TCB */
  nop
  sw $1, TCB_REG(1)($k0)
  sw $2, TCB_REG(2)($k0)
  sw $3, TCB_REG(3)($k0)
  sw $4, TCB_REG(4)($k0)
  sw $5, TCB_REG(5)($k0)
  sw $6, TCB_REG(6)($k0)
  sw $7, TCB_REG(7)($k0)
  sw $31, TCB_REG(31)($k0)
  mfc0 $v0, $14
  nop
  jal k_exc_save_rest         /* returns to 0xCC0 */
  sw $v0, TCB_EPC($k0)
  /* 0xCC0: the kernel's own stack. EPC is kept as it is: the runtime's EPC
     is the address at which the interrupted code continues, never a GTE
     command that has already run. (The console's CPU runs a GTE command at
     EPC before it takes the interrupt, and its kernel steps over it; this
     one does not, so there such a command would run twice.) */
  lui $sp, %hi(K_EXC_STACK_TOP)
  addiu $sp, $sp, %lo(K_EXC_STACK_TOP)
  move $fp, $sp
AT(K_EXC_PATCH_SLOT)
  nop                         /* patch slot: games may hook the handler here */
  move $a0, $k0
  jal k_exception_body        /* returns to 0xD00: v0 = 0 for an interrupt */
  nop
  bne $v0, $zero, exc_leave
  nop
  j exc_chains
  nop
AT(0x0E00)
exc_chains:
  nop
  nop
  jal k_irq_chains            /* returns to 0xE10 */
  nop
exc_leave:                    /* 0xE10 */
  lui $a0, %hi(KSEG0(KV_EXIT_BUF_PTR))
  lw $a0, %lo(KSEG0(KV_EXIT_BUF_PTR))($a0)
  addiu $a1, $zero, 1
  b exc_restore
  nop
AT(K_EXC_RESTORE)
exc_restore:                  /* longjmp to the exit buffer, v0 = 1 */
  RESTORE_JMP_BUF_AND_RETURN   /* its JR at 0xE98 */
END(k_exc_handler)

/* B(17h) ReturnFromException: reload the current thread from its TCB and
   return to its EPC, popping the interrupt-enable stack with RFE. */
AT(K_RETURN_FROM_EXC)
FUNC(k_return_from_exception)
  lw $k0, K_PCB_PTR($zero)
  nop
  lw $k0, 0($k0)
  nop
  lw $1, TCB_HI($k0)
  nop
  mthi $1
  lw $1, TCB_LO($k0)
  nop
  mtlo $1
  lw $1, TCB_SR($k0)
  nop
  mtc0 $1, $12
  lw $1, TCB_REG(1)($k0)
  lw $2, TCB_REG(2)($k0)
  lw $3, TCB_REG(3)($k0)
  lw $4, TCB_REG(4)($k0)
  lw $5, TCB_REG(5)($k0)
  lw $6, TCB_REG(6)($k0)
  lw $7, TCB_REG(7)($k0)
  lw $8, TCB_REG(8)($k0)
  lw $9, TCB_REG(9)($k0)
  lw $10, TCB_REG(10)($k0)
  lw $11, TCB_REG(11)($k0)
  lw $12, TCB_REG(12)($k0)
  lw $13, TCB_REG(13)($k0)
  lw $14, TCB_REG(14)($k0)
  lw $15, TCB_REG(15)($k0)
  lw $16, TCB_REG(16)($k0)
  lw $17, TCB_REG(17)($k0)
  lw $18, TCB_REG(18)($k0)
  lw $19, TCB_REG(19)($k0)
  lw $20, TCB_REG(20)($k0)
  lw $21, TCB_REG(21)($k0)
  lw $22, TCB_REG(22)($k0)
  lw $23, TCB_REG(23)($k0)
  lw $24, TCB_REG(24)($k0)
  lw $25, TCB_REG(25)($k0)
  lw $27, TCB_REG(27)($k0)
  lw $28, TCB_REG(28)($k0)
  lw $29, TCB_REG(29)($k0)
  lw $30, TCB_REG(30)($k0)
  lw $31, TCB_REG(31)($k0)
  lw $k0, TCB_EPC($k0)
  nop
  jr $k0
  rfe
END(k_return_from_exception)
