# Dispatcher tests: a tiny BIOS-shaped image. ROM code calls and returns
# through the dispatcher, a kernel function sits at RAM 0x500 (stored at ROM
# offset 0x10000) and a shell function at 0x80030000 (ROM offset 0x18000).
# Addresses 0xBFC0F000 and 0xBFC0F100 hold no code: the tests hook them.
        .set noreorder
        .set noat

        .section .text.reset, "ax"
        .globl _start
_start:                         # two calls, the second one nested, then stop
        jal     add_one
        nop
        jal     add_two
        nop
        jr      $zero
        nop

        .section .text.rom, "ax"
        .globl add_one
add_one:
        addiu   $v0, $v0, 1
        jr      $ra
        nop

        .globl add_two
add_two:                        # a guest call inside a guest call
        move    $s0, $ra
        jal     add_one
        addiu   $v0, $v0, 1
        jr      $s0
        nop

        .globl call_hook
call_hook:                      # calls the hooked address, then returns
        move    $s0, $ra
        jal     0xBFC0F000
        nop
        addiu   $v0, $v0, 16
        jr      $s0
        nop

        .globl lose_way
lose_way:                       # leaves with nothing to continue and ra = s2
        move    $ra, $s2
        jr      $zero
        nop

        .globl bounce
bounce:                         # s1 passes that each leave with pc 0 and
        jal     0xBFC0F100      # ra = bounce; the last returns to s2
        nop
        addiu   $s1, $s1, -1
        beqz    $s1, 1f
        nop
        lui     $ra, %hi(bounce)
        addiu   $ra, $ra, %lo(bounce)
        jr      $zero
        nop
1:      move    $ra, $s2
        jr      $zero
        nop

        .globl bench_loop
bench_loop:                     # s1 calls of add_one, then stop
        jal     add_one
        nop
        addiu   $s1, $s1, -1
        bnez    $s1, bench_loop
        nop
        jr      $zero
        nop

        .section .text.kernel, "ax"
        .globl k_add_hundred
k_add_hundred:                  # RAM 0x500
        addiu   $v0, $v0, 100
        jr      $ra
        nop

        .text
        .globl sh_add_thousand
sh_add_thousand:                # RAM 0x80030000
        addiu   $v0, $v0, 1000
        jr      $ra
        nop
