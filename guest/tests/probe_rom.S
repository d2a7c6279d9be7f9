# Probe points: a tiny BIOS-shaped image whose generated code carries probe
# calls where the firmware's kernel has them: at a kernel function's entry
# (RAM 0x500, ROM-numbered 0xBFC10000), at a JAL's leave (0xBFC10004) and at
# the leader that call returns to (0xBFC1000C).
        .set noreorder
        .set noat

        .section .text.reset, "ax"
        .globl _start
_start:
        addiu   $v0, $zero, 1
        li      $t0, 0x500
        jalr    $t0
        nop
        jr      $zero
        nop

        .section .text.kernel, "ax"
        .globl k_entry
k_entry:
        move    $s0, $ra
        jal     k_leaf
        addiu   $v0, $v0, 2
        addiu   $v0, $v0, 16
        jr      $s0
        nop

        .globl k_leaf
k_leaf:
        addiu   $v0, $v0, 4
        jr      $ra
        nop
