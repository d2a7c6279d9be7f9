# Dispatcher tests: a tiny game text at 0x80101000 with one function that
# calls a leaf twice, so its rows are an entry and two resume points.
        .set noreorder
        .set noat

        .section .text.start, "ax"
        .globl _start
_start:
        move    $s0, $ra
        jal     g_leaf
        nop
        jal     g_leaf
        nop
        jr      $s0
        nop

        .text
        .globl g_leaf
g_leaf:
        addiu   $v0, $v0, 1
        jr      $ra
        nop

        # Keeps the linker's end-of-image symbols out of the code sections
        # (the entry list takes every text symbol as a function).
        .data
        .word   0
