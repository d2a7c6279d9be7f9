# A small BIOS image for the recompiler tests, with code at the addresses
# the console's BIOS uses for the forms that matter: ROM code from offset 0,
# kernel code run from RAM 0x500 (stored at offset 0x10000), shell code run
# from RAM 0x80030000 (stored at offset 0x18000). Gaps are zero words.
        .set noreorder
        .set noat

# ---- ROM-resident code
        .section .text.reset, "ax"
        .globl _start
_start:                             # 0xBFC00000: runs on into 0xBFC00180
        lui     $t0, 0x1234
        .org    0x180
        .globl rom_vector
rom_vector:                         # 0xBFC00180
        jr      $ra
        nop

        .org    0x227C
        .globl rom_restore
rom_restore:                        # 0xBFC0227C; its JR at 0xBFC022B0
        lw      $ra, 0($a0)
        lw      $sp, 4($a0)
        .org    0x22B0
        jr      $ra
        addu    $v0, $a1, $zero

        .org    0x2400
        .globl rom_calls_placeholder
rom_calls_placeholder:
        jal     0xBFC02324
        nop
        jr      $ra
        nop

# ---- kernel, run from RAM
        .section .text.kernel, "ax"
        .globl k_0500
k_0500:                             # 0x500: a jump template
        lui     $t0, 0
        addiu   $t0, $t0, 0x5C4
        jr      $t0
        nop

        .org    0xC80 - 0x500
        .globl k_handler
k_handler:                          # 0xC80
        .org    0xCB8 - 0x500
        jal     k_1b44              # 0xCB8: resume point 0xCC0
        nop
        .org    0xCEC - 0x500
        sw      $a0, 0($a1)         # 0xCEC
        nop                         # 0xCF0: the patchable slot
        addiu   $v0, $zero, 5       # 0xCF4
        beq     $a2, $zero, 1f      # 0xCF8
        nop
        jr      $ra                 # 0xD00
        nop
1:      .org    0xE98 - 0x500
        jr      $ra                 # 0xE98: ends a context restore
        nop

        .org    0x1000 - 0x500
        .globl k_branch_out
k_branch_out:
        b       k_10b8
        nop
        .org    0x10B8 - 0x500
        .globl k_10b8
k_10b8:
        jr      $ra
        nop

        .org    0x1AFC - 0x500
        .globl k_1afc
k_1afc:                             # the worked example
        ori     $a0, $a0, 0x10
        jal     k_1b44
        addiu   $a1, $zero, 0x1000
        jr      $ra                 # 0x1B08
        nop
        .org    0x1B44 - 0x500
        .globl k_1b44
k_1b44:
        jr      $ra
        nop

        .org    0x2000 - 0x500
        .globl k_add
k_add:
        add     $v0, $a0, $a1
        addi    $v1, $a0, 1
        jr      $ra
        sub     $t0, $a0, $a1
        .org    0x2020 - 0x500
        .globl k_lw
k_lw:
        lw      $v0, 0($a0)
        lh      $v1, 2($a0)
        jr      $ra
        sw      $a1, 0($a0)
        .org    0x2040 - 0x500
        .globl k_syscall
k_syscall:
        syscall
        addiu   $v0, $zero, 9
        jr      $ra
        nop
        .org    0x2060 - 0x500
        .globl k_break
k_break:
        break   7
        .org    0x2070 - 0x500
        .globl k_rfe
k_rfe:
        mfc0    $k0, $14
        mtc0    $a0, $12
        jr      $k0
        rfe
        .org    0x2090 - 0x500
        .globl k_jalr
k_jalr:
        jalr    $a0
        nop
        jr      $ra
        nop

        .org    0x20B0 - 0x500
        .globl k_sw
k_sw:
        sw      $a1, 0($a0)
        jr      $ra
        nop

        .org    0x4DDC - 0x500
        .globl k_probe
k_probe:                            # probe point 0xBFC148DC
        jr      $ra
        nop
        .org    0x5470 - 0x500
        .globl k_probe_jal
k_probe_jal:
        nop
        nop
        jal     k_1b44              # 0x5478: probe point 0xBFC14F78
        nop
        jr      $ra
        nop

# ---- shell, run from RAM 0x80030000
        .text
        .globl s_start
s_start:
        jr      $ra
        nop
        .org    0x6200
        .globl s_6200
s_6200:
        nop
        nop
        jal     s_6300              # 0x80036208: returns to 0x80036210
        nop
        jr      $ra
        nop
        .org    0x6300
        .globl s_6300
s_6300:
        jr      $ra
        nop
        .org    0x63A0
        .globl s_branch
s_branch:
        b       s_63bc
        nop
        .org    0x63BC
        .globl s_63bc
s_63bc:
        jr      $ra
        nop
