/* The demo's start-up and its calls into the BIOS: three-instruction vector
   stubs (vector in t2, function number in t1) and the two critical-section
   system calls, each a function of its own. */
  .set noreorder
  .set noat

#define FUNC(name) .globl name; .type name, @function; name:
#define END(name) .size name, . - name
#define BIOS_CALL(name, vector, number) \
  FUNC(name) addiu $t2, $zero, vector; jr $t2; addiu $t1, $zero, number; END(name)
#define SYSCALL_STUB(name, number) \
  FUNC(name) addiu $a0, $zero, number; syscall; jr $ra; nop; END(name)

  .section .text.start, "ax", @progbits

/* Entry from Exec: a0/a1 from the BIOS, sp at the header's stack. main's
   result is the exit code; A(06h) exit ends the run. */
FUNC(_start)
  addiu $sp, $sp, -24
  sw $ra, 20($sp)
  jal demo_main
  nop
  jal bios_exit
  move $a0, $v0
  lw $ra, 20($sp)
  addiu $sp, $sp, 24
  jr $ra
  nop
END(_start)

  .text
BIOS_CALL(bios_exit, 0xA0, 0x06)
BIOS_CALL(bios_memcpy, 0xA0, 0x2A)
BIOS_CALL(bios_memset, 0xA0, 0x2B)
BIOS_CALL(bios_flush_cache, 0xA0, 0x44)
BIOS_CALL(bios_deliver_event, 0xB0, 0x07)
BIOS_CALL(bios_open_event, 0xB0, 0x08)
BIOS_CALL(bios_close_event, 0xB0, 0x09)
BIOS_CALL(bios_test_event, 0xB0, 0x0B)
BIOS_CALL(bios_enable_event, 0xB0, 0x0C)
BIOS_CALL(bios_open_thread, 0xB0, 0x0E)
BIOS_CALL(bios_close_thread, 0xB0, 0x0F)
BIOS_CALL(bios_change_thread, 0xB0, 0x10)
BIOS_CALL(bios_init_pad, 0xB0, 0x12)
BIOS_CALL(bios_start_pad, 0xB0, 0x13)
BIOS_CALL(bios_stop_pad, 0xB0, 0x14)
BIOS_CALL(bios_init_card, 0xB0, 0x4A)
BIOS_CALL(bios_start_card, 0xB0, 0x4B)
BIOS_CALL(bios_card_write, 0xB0, 0x4E)
BIOS_CALL(bios_card_read, 0xB0, 0x4F)
SYSCALL_STUB(enter_critical_section, 1)
SYSCALL_STUB(exit_critical_section, 2)
