# Bus and timing integration test: a checksum over a RAM buffer, run on the
# real machine core. The test counts its cycles by hand, so the layout is
# fixed: the function starts on a 16-byte line and the offsets below matter.
        .set noreorder
        .set noat
        .set nomacro

        .section .text.start, "ax"
# cg_sum(a0 = word buffer, a1 = word count (>= 1), a2 = out):
#   out[0] = sum, out[1] = low word of sum * count,
#   out[2] = sum / count, out[3] = sum % count (unsigned).
        .balign 16
        .globl cg_sum
        .weak _start                # the linker's entry; weak, so not a function of its own
_start:
cg_sum:
        addiu   $t1, $a1, 0         # +0x00  line 0, entry leader
        addu    $v0, $zero, $zero   # +0x04
1:      lw      $t0, 0($a0)         # +0x08  loop leader
        addiu   $t1, $t1, -1        # +0x0C
        addiu   $a0, $a0, 4         # +0x10  line 1
        bne     $t1, $zero, 1b      # +0x14
        addu    $v0, $v0, $t0       # +0x18  delay slot
        mult    $v0, $a1            # +0x1C  leader after the loop
        mflo    $t2                 # +0x20  line 2
        divu    $zero, $v0, $a1     # +0x24  (the plain instruction, no guard)
        mflo    $t3                 # +0x28
        mfhi    $t4                 # +0x2C
        sw      $v0, 0($a2)         # +0x30  line 3
        sw      $t2, 4($a2)         # +0x34
        sw      $t3, 8($a2)         # +0x38
        sw      $t4, 12($a2)        # +0x3C
        jr      $ra                 # +0x40  line 4
        nop                         # +0x44

        # Keeps the linker's end-of-image symbols out of the code sections
        # (the entry list takes every text symbol as a function).
        .data
        .word   0
