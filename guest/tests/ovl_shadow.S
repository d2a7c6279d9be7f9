# Overlay code for the loader's shadow-diff tests, laid out where the cached
# test library has its functions. At 0x80100000: t0 counts down from 8,000,
# then v0 = 0x1111 (some 24,000 cycles, past the clock's next device
# service); equal to the library's function when t0 starts at 0. At
# 0x80100100: v0 = 0x2222, as the library's function that checks its entry.
        .set noreorder
        .set noat

        .section .text.start, "ax"
        .globl _start
_start:
        ori     $t0, $zero, 8000
1:      addiu   $t0, $t0, -1
        bnez    $t0, 1b
        nop
        jr      $ra
        ori     $v0, $zero, 0x1111

        .org    0x100
        .globl  entry_checked
entry_checked:
        jr      $ra
        ori     $v0, $zero, 0x2222

        # Keeps the linker's end-of-image symbols out of the code sections.
        .data
        .word   0
