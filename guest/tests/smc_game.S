# Runtime-loaded-code tests: a tiny game text at 0x80101000 that patches one
# of its own functions and then calls it. _start(a0 = word, a1 = x) stores
# the word over g_add's first instruction (ADDIU v0, a0, 7 as compiled) and
# returns g_leaf(g_add(x)) = (x + 7) * 2 + 1 for the compiled word.
        .set noreorder
        .set noat

        .section .text.start, "ax"
        .globl _start
_start:
        move    $s1, $ra
        jal     g_patch
        nop
        move    $a0, $a1
        jal     g_add
        nop
        jal     g_leaf
        nop
        jr      $s1
        nop

        .text
        .globl g_patch
g_patch:
        lui     $t0, %hi(g_add)
        addiu   $t0, $t0, %lo(g_add)
        jr      $ra
        sw      $a0, 0($t0)

        .globl g_add
g_add:
        addiu   $v0, $a0, 7
        sll     $v0, $v0, 1
        jr      $ra
        nop

        .globl g_leaf
g_leaf:
        addiu   $v0, $v0, 1
        jr      $ra
        nop

        # Keeps the linker's end-of-image symbols out of the code sections.
        .data
        .word   0
