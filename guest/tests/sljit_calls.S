# Compiled code calling compiled code: a caller that calls through t9 and
# goes on with v1 = v0 + 100, and callees that keep the call contract or
# break it (another stack pointer, another return address).
        .set noreorder
        .set noat

        .section .text.start, "ax"
        .globl _start
_start:
        jalr    $t9
        nop
        addiu   $v1, $v0, 100
        jr      $ra
        nop

        .text
        .globl keeps
keeps:
        jr      $ra
        addiu   $v0, $v0, 1

        .globl moves_sp
moves_sp:                       # returns with 16 bytes of stack still taken
        addiu   $sp, $sp, -16
        jr      $ra
        addiu   $v0, $v0, 1

        .globl skips_return
skips_return:                   # returns one instruction past its link
        addiu   $ra, $ra, 4
        jr      $ra
        addiu   $v0, $v0, 1

        # Keeps the linker's end-of-image symbols out of the code sections.
        .data
        .word   0
