# A tiny guest program wrapped as a PS-X EXE for the header parser's test:
# some code, an initialised word and a cleared area after the payload.
        .set noreorder
        .section .text.start, "ax"
        .globl _start
_start:
        li      $v0, 1
        addiu   $v0, $v0, 2
        la      $t0, counter
        sw      $v0, 0($t0)
1:      j       1b
        nop

        .data
marker: .word 0x12345678

        .bss
counter:
        .space  64
