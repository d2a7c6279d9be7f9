# Small game-convention functions, one per form the recompiler tests check.
# Each is reached by its symbol; comments give the offsets that matter.
        .set noreorder
        .set noat

        .section .text.start, "ax"
        .globl _start
_start:
        b       _start
        nop

        .text
# A delay slot that starts a 16-byte line.
        .balign 16
        .globl f_delay_line
f_delay_line:
        nop                         # +0
        nop                         # +4
        nop                         # +8
        jr      $ra                 # +12
        addiu   $v0, $zero, 7       # +16: line start

# A loop head that is a leader and a line start; the block before it falls
# through into it.
        .balign 16
        .globl f_leader_line
f_leader_line:
        addiu   $v0, $zero, 0       # +0
        addiu   $t0, $zero, 3       # +4
        nop                         # +8
        nop                         # +12
1:      addiu   $v0, $v0, 2         # +16
        addiu   $t0, $t0, -1
        bne     $t0, $zero, 1b
        nop
        jr      $ra
        nop

# The delay slot changes the branch's operand; the branch decides on the
# value read before it.
        .globl f_ds_overwrite
f_ds_overwrite:
        beq     $a0, $a1, 1f
        addiu   $a0, $a0, 1
        addiu   $v0, $zero, 0
        jr      $ra
        nop
1:      addiu   $v0, $zero, 1
        jr      $ra
        nop

# JR through a register: leaves with whatever it holds.
        .globl f_jr_reg
f_jr_reg:
        jr      $a0
        nop

# A call of the function's own entry.
        .globl f_self
f_self:
        jal     f_self
        nop
        jr      $ra
        nop

# A guarded jump table as gcc emits it.
        .globl f_jtab
f_jtab:
        sltiu   $t0, $a0, 3
        beq     $t0, $zero, 9f
        sll     $t1, $a0, 2
        lui     $t2, %hi(jt_guarded)
        addu    $t1, $t1, $t2
        lw      $t1, %lo(jt_guarded)($t1)
        nop
        jr      $t1
        nop
.Ljt_a: jr      $ra
        addiu   $v0, $zero, 10
.Ljt_b: jr      $ra
        addiu   $v0, $zero, 11
.Ljt_c: jr      $ra
        addiu   $v0, $zero, 12
9:      jr      $ra
        addiu   $v0, $zero, -1

# The same without a bound: the table ends at the first word that is no
# target, so an index past it leaves through pc.
        .globl f_jtab_open
f_jtab_open:
        sll     $t1, $a0, 2
        lui     $t2, %hi(jt_open)
        addu    $t1, $t1, $t2
        lw      $t1, %lo(jt_open)($t1)
        nop
        jr      $t1
        nop
.Ljo_a: jr      $ra
        addiu   $v0, $zero, 20
.Ljo_b: jr      $ra
        addiu   $v0, $zero, 21

# A BREAK that is a resume point of its own block.
        .globl f_break
f_break:
        jal     f_delay_line
        nop
        break   1
        nop

# A guarded signed divide, as gcc checks it.
        .globl f_div_checked
f_div_checked:
        div     $zero, $a0, $a1
        bne     $a1, $zero, 1f
        nop
        break   7
1:      addiu   $at, $zero, -1
        bne     $a1, $at, 2f
        lui     $at, 0x8000
        bne     $a0, $at, 2f
        nop
        break   6
2:      mflo    $v0
        jr      $ra
        nop

# A loop whose head is the function's entry.
        .globl f_entry_loop
f_entry_loop:
        addiu   $a0, $a0, -1
        bne     $a0, $zero, f_entry_loop
        nop
        jr      $ra
        nop

# System-call and BIOS-call stubs.
        .globl f_syscall_stub
f_syscall_stub:
        addiu   $a0, $zero, 1
        syscall
        jr      $ra
        nop
        .globl f_bios_stub
f_bios_stub:
        addiu   $t2, $zero, 0xA0
        jr      $t2
        addiu   $t1, $zero, 0x39

# A branch whose delay slot is a leader (the target of the first branch).
        .globl f_ds_leader
f_ds_leader:
        beq     $a0, $zero, 2f      # +0
        nop                         # +4
        bne     $a1, $zero, 1f      # +8
2:      addiu   $v0, $v0, 1         # +12: delay slot and leader
1:      jr      $ra                 # +16
        nop

# Coprocessor forms; the MTC0 marks its block as forced.
        .globl f_cop
f_cop:
        mfc0    $t0, $12
        mtc0    $t0, $12
        mtc2    $a0, $9
        mfc2    $v0, $9
        mtc2    $a0, $0
        mfc2    $v1, $7
        ctc2    $a0, $26
        cfc2    $v1, $0
        cop2    0x0180001
        lwc2    $1, 0($a1)
        swc2    $9, 4($a1)
        jr      $ra
        nop

# Loads into register 0 and the narrow stores.
        .globl f_mem
f_mem:
        lw      $zero, 0($a0)
        lb      $v0, 4($a0)
        lhu     $v1, 6($a0)
        sh      $a1, 8($a0)
        sb      $a1, 10($a0)
        jr      $ra
        nop

# Partial-word pairs.
        .globl f_lwlr
f_lwlr:
        lwl     $v0, 3($a0)
        lwr     $v0, 0($a0)
        jr      $ra
        nop
        .globl f_swlr
f_swlr:
        swl     $a1, 3($a0)
        swr     $a1, 0($a0)
        jr      $ra
        nop

# Multiply and divide with their reads.
        .globl f_muldiv
f_muldiv:
        mult    $a0, $a1
        mflo    $v0
        divu    $zero, $a0, $a1
        mfhi    $v1
        jr      $ra
        nop

# Branch encodings the assembler does not write, as the console's CPU runs
# them: BLEZ/BGTZ ignore rt; REGIMM takes its condition from rt bit 0 and
# links only when rt is 1000x. Each branch skips the ORI of its bit when
# taken; v1 gets ra as the last branch left it.
        .globl f_odd_branches
f_odd_branches:
        move    $t9, $ra
        move    $v0, $zero
        .word   0x18850002              # BLEZ a0 with rt = 5
        nop
        ori     $v0, $v0, 1
        .word   0x1C810002              # BGTZ a0 with rt = 1
        nop
        ori     $v0, $v0, 2
        .word   0x04820002              # REGIMM rt = 0x02: BLTZ a0
        nop
        ori     $v0, $v0, 4
        .word   0x049F0002              # REGIMM rt = 0x1F: BGEZ a0, no link
        nop
        ori     $v0, $v0, 8
        move    $ra, $zero
        .word   0x04920002              # REGIMM rt = 0x12: BLTZ a0, no link (only 0x10 and 0x11 link)
        nop
        ori     $v0, $v0, 16
        move    $v1, $ra
        jr      $t9
        nop

        .section .rodata
        .balign 4
jt_guarded:
        .word .Ljt_a, .Ljt_b, .Ljt_c
jt_open:
        .word .Ljo_a, .Ljo_b
        .word 0
