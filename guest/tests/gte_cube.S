# GTE through generated code: loads a rotation, translation and projection
# with CTC2, then projects vertices three at a time with RTPT and stores the
# screen coordinates. The stores use both forms: SWC2 for SXY0 and SXY1, and
# MFC2 + SW for SXY2.
        .set noreorder
        .set noat
        .set nomacro

        .section .text.start, "ax"
# gte_cube(a0 = setup: RT pairs 0-3, RT33, TRX, TRY, TRZ, OFX, OFY, H (11 words),
#          a1 = vertices: 3 per group, each as the words VXY and VZ,
#          a2 = out: 3 SXY words per group, a3 = groups (>= 1))
        .globl gte_cube
        .weak _start                # the linker's entry; weak, so not a function of its own
_start:
gte_cube:
        lw      $t0, 0($a0)
        ctc2    $t0, $0             # RT11, RT12
        lw      $t0, 4($a0)
        ctc2    $t0, $1             # RT13, RT21
        lw      $t0, 8($a0)
        ctc2    $t0, $2             # RT22, RT23
        lw      $t0, 12($a0)
        ctc2    $t0, $3             # RT31, RT32
        lw      $t0, 16($a0)
        ctc2    $t0, $4             # RT33
        lw      $t0, 20($a0)
        ctc2    $t0, $5             # TRX
        lw      $t0, 24($a0)
        ctc2    $t0, $6             # TRY
        lw      $t0, 28($a0)
        ctc2    $t0, $7             # TRZ
        lw      $t0, 32($a0)
        ctc2    $t0, $24            # OFX
        lw      $t0, 36($a0)
        ctc2    $t0, $25            # OFY
        lw      $t0, 40($a0)
        ctc2    $t0, $26            # H (through the register interface)
1:      lwc2    $0, 0($a1)          # VXY0
        lwc2    $1, 4($a1)          # VZ0
        lwc2    $2, 8($a1)          # VXY1
        lwc2    $3, 12($a1)         # VZ1
        lwc2    $4, 16($a1)         # VXY2
        lwc2    $5, 20($a1)         # VZ2
        .word   0x4A280030          # RTPT (sf = 1, lm = 0)
        swc2    $12, 0($a2)         # SXY0
        swc2    $13, 4($a2)         # SXY1
        mfc2    $t1, $14            # SXY2
        addiu   $a3, $a3, -1
        sw      $t1, 8($a2)
        addiu   $a1, $a1, 24
        bne     $a3, $zero, 1b
        addiu   $a2, $a2, 12
        jr      $ra
        nop

        # Keeps the linker's end-of-image symbols out of the code sections
        # (the entry list takes every text symbol as a function).
        .data
        .word   0
