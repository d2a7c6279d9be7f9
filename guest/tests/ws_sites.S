# Screen-test shapes for the widescreen cull detection: each case is a
# global label; the test reads the assembled words from the raw image.
        .set noreorder
        .text

        .globl cull_width_and_height
cull_width_and_height:
        slti    $t0, $a0, 320
        sltiu   $t1, $a1, 224
        jr      $ra
        nop

        .globl cull_width_only
cull_width_only:
        slti    $t0, $a0, 320
        slti    $t1, $a1, 100
        jr      $ra
        nop

        .globl cull_height_as_addiu
cull_height_as_addiu:
        slti    $t0, $a0, 321
        addiu   $t1, $a1, 224
        jr      $ra
        nop

        .globl bltz_then_width
bltz_then_width:
        bltz    $a0, 1f
        slti    $t0, $a0, 320
1:      jr      $ra
        nop

        .globl bltz_sum_recombined
bltz_sum_recombined:
        addu    $v0, $a0, $a1
        bltz    $v0, 1f
        nop
        subu    $t0, $a0, $a1
        nop
        sltiu   $t1, $t0, 321
1:      jr      $ra
        nop

        .globl bltz_sum_too_far
bltz_sum_too_far:
        addu    $v0, $a0, $a1
        bltz    $v0, 1f
        nop
        nop
        nop
        nop
        nop
        subu    $t0, $a0, $a1
        sltiu   $t1, $t0, 320
1:      jr      $ra
        nop

        .globl bltz_other_register
bltz_other_register:
        addu    $v0, $a0, $a1
        bltz    $v1, 1f
        nop
        subu    $t0, $a0, $a1
        sltiu   $t1, $t0, 320
1:      jr      $ra
        nop

        .globl bltz_plain
bltz_plain:
        bltz    $a0, 1f
        nop
1:      jr      $ra
        nop

        .globl cases_end
cases_end:
        nop
