# Interrupt, thread, trap and BIOS-hook tests: a tiny BIOS-shaped image.
#
# RAM words the programs share with the tests (KSEG0 0x80000200 onward):
#   0x200 handler runs          0x204 value the handler writes to I_STAT
#   0x208 nesting handler runs  0x20C syscall handler runs
#   0x210 Cause seen by the syscall handler
#   0x214 event handler runs    0x218 thread flag
#   0x21C TCB the switching handler makes current
#   0x220 spin count of the long handler
#   0x224 k0 as the stub-register handler found it
# Reading the CD-ROM port 0x1F801800 is how guest code pokes the tests: their
# port stand-in notes the native stack there and may raise an interrupt.
        .set noreorder
        .set noat

        .section .text.reset, "ax"
        .globl _start
_start:
        jr      $zero
        nop

        .org    0x180
        .globl bev_handler
bev_handler:                    # 0xBFC00180: count, acknowledge, return
        lui     $k0, 0x8000
        lw      $k1, 0x200($k0)
        nop
        addiu   $k1, $k1, 1
        sw      $k1, 0x200($k0)
        lw      $k1, 0x204($k0)
        lui     $k0, 0x1F80
        sw      $k1, 0x1070($k0)
        lbu     $k1, 0x1800($k0)
        addiu   $v0, $zero, 0x5A5   # clobbered: the register restore undoes it
        mfc0    $k0, $14
        nop
        jr      $k0
        rfe

        .org    0x400
        .globl restore_ctx
restore_ctx:                    # 0xBFC00400: a context restore ending in JR ra
        jr      $ra             # (translated with the restore escape after it)
        nop

        .section .text.rom, "ax"
        .globl restore_handler
restore_handler:                # abandons itself through the context restore
        lui     $ra, %hi(after_restore)
        addiu   $ra, $ra, %lo(after_restore)
        j       restore_ctx
        nop

        .globl after_restore
after_restore:                  # where the restarted handler goes on
        lui     $k0, 0x8000
        lw      $k1, 0x200($k0)
        nop
        addiu   $k1, $k1, 1
        sw      $k1, 0x200($k0)
        j       ack_all_return
        nop

        .globl switch_handler
switch_handler:                 # makes the TCB in RAM word 0x21C the kernel's current thread
        lui     $k0, 0x8000
        lw      $k1, 0x21C($k0)
        lw      $k0, 0x108($k0)
        nop
        sw      $k1, 0($k0)
        j       ack_all_return
        nop

        .globl reload_handler
reload_handler:                 # ChangeThread inside a handler: the thread is reloaded
        addiu   $a0, $zero, 3
        lui     $a1, 0x8000
        lw      $a1, 0x21C($a1)
        nop
        syscall
        jr      $zero           # not reached: the reload ends the handler
        nop

        .globl nest_handler
nest_handler:                   # enables interrupts inside itself, then acks all
        lui     $k0, 0x8000
        lw      $k1, 0x208($k0)
        nop
        addiu   $k1, $k1, 1
        sw      $k1, 0x208($k0)
        mfc0    $k0, $12
        nop
        ori     $k0, $k0, 1
        mtc0    $k0, $12
        beq     $zero, $zero, 1f    # a check point inside the handler
        nop
1:      j       ack_all_return
        nop

        .globl syscall_handler
syscall_handler:                # notes the Cause and ends the nested dispatch
        lui     $k0, 0x8000
        lw      $k1, 0x20C($k0)
        nop
        addiu   $k1, $k1, 1
        sw      $k1, 0x20C($k0)
        mfc0    $k1, $13
        nop
        sw      $k1, 0x210($k0)
        jr      $zero
        nop

        .globl rom_loop
rom_loop:                       # counts s0 up to s1 (ROM code: no RAM resume address)
        addiu   $s0, $s0, 1
        bne     $s0, $s1, rom_loop
        nop
        jr      $ra
        nop

        .globl ev_handler
ev_handler:                     # an event handler that clobbers a0 and a1
        lui     $t0, 0x8000
        lw      $t1, 0x214($t0)
        nop
        addiu   $t1, $t1, 1
        sw      $t1, 0x214($t0)
        addiu   $a0, $zero, 0x55
        addiu   $a1, $zero, 0x66
        jr      $ra
        nop

        .text
        .globl shell_entry
shell_entry:                    # RAM 0x80030000
        addiu   $v0, $zero, 7
        jr      $ra
        nop

        .globl ram_loop
ram_loop:                       # counts s0 up to s1 in RAM code
        addiu   $s0, $s0, 1
        bne     $s0, $s1, ram_loop
        nop
        jr      $ra
        nop

        .globl irq_storm
irq_storm:                      # pokes the port until the handler ran s1 times
        lui     $t0, 0x1F80
        lbu     $t1, 0x1800($t0)
        lui     $t0, 0x8000
        lw      $t1, 0x200($t0)
        nop
        bne     $t1, $s1, irq_storm
        nop
        jr      $ra
        nop

        .globl crit_sections
crit_sections:                  # Enter twice, then Exit: v0s in s0, s1, s2
        addiu   $a0, $zero, 1
        syscall
        move    $s0, $v0
        addiu   $a0, $zero, 1
        syscall
        move    $s1, $v0
        addiu   $a0, $zero, 2
        syscall
        move    $s2, $v0
        jr      $ra
        nop

        .globl do_syscall
do_syscall:                     # system call a0 as the test set it
        syscall
        jr      $ra
        nop

        .globl do_break
do_break:
        break   0x123
        jr      $ra
        nop

        .globl do_overflow
do_overflow:
        lui     $t0, 0x7FFF
        ori     $t0, $t0, 0xFFFF
        addi    $t0, $t0, 1
        jr      $ra
        nop

        .globl do_unaligned
do_unaligned:
        lui     $t0, 0x8000
        lw      $t1, 0x202($t0)
        nop
        jr      $ra
        nop

        .globl change_thread
change_thread:                  # ChangeThread(a1), as the kernel's B0 entry would make it
        addiu   $a0, $zero, 3
        syscall
        jr      $ra
        nop

        .globl thread_a
thread_a:                       # switches to s1 until the word at s2 is set; s3 counts resumes
        move    $a1, $s1
        jal     change_thread
        nop
        addiu   $s3, $s3, 1
        lui     $t0, 0x1F80
        lbu     $t1, 0x1800($t0)
        lw      $t2, 0($s2)
        nop
        beqz    $t2, thread_a
        nop
        jr      $zero
        nop

        .globl thread_b
thread_b:                       # switches to s1 s0 times, then sets the word at s2 and ends
        move    $a1, $s1
        jal     change_thread
        nop
        lui     $t0, 0x1F80
        lbu     $t1, 0x1800($t0)
        addiu   $s0, $s0, -1
        bnez    $s0, thread_b
        nop
        addiu   $t0, $zero, 1
        sw      $t0, 0($s2)
        jr      $zero
        nop

        .globl spin_thread
spin_thread:                    # spins until the word at s2 is set, then ends
        lw      $t0, 0($s2)
        nop
        beqz    $t0, spin_thread
        nop
        jr      $zero
        nop

        .globl flag_thread
flag_thread:                    # sets the word at s2, switches to s1, then ends
        addiu   $t0, $zero, 1
        sw      $t0, 0($s2)
        move    $a1, $s1
        jal     change_thread
        nop
        jr      $zero
        nop

        .globl call_b0
call_b0:                        # a B0 call as game code makes it: function number in t1
        addiu   $t2, $zero, 0xB0
        jr      $t2
        nop

        .section .text.rom, "ax"
        .globl long_handler
long_handler:                   # spins the count in 0x220, then acknowledges every line
        lui     $k0, 0x8000
        lw      $k1, 0x220($k0)
        nop
1:      addiu   $k1, $k1, -1
        bnez    $k1, 1b
        nop
        j       ack_all_return
        nop

        .globl stub_reg_handler
stub_reg_handler:               # notes k0 as the kernel's jump stub left it
        lui     $k1, 0x8000
        sw      $k0, 0x224($k1)
        j       ack_all_return
        nop

        .globl ack_all_return
ack_all_return:                 # the handlers' common end: acknowledges every line, returns
        lui     $k0, 0x1F80
        sw      $zero, 0x1070($k0)
        mfc0    $k0, $14
        nop
        jr      $k0
        rfe

        .globl calling_ev_handler
calling_ev_handler:             # an event handler that goes on in another function: the jump's check polls
        j       ev_handler
        nop
