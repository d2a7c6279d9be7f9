/* A 512 KiB BIOS image laid out like the console's: code run from ROM at
   offset 0, the kernel stored at offset 0x10000 and run from RAM 0x500, the
   shell stored at offset 0x18000 and run from RAM 0x80030000. */
OUTPUT_ARCH(mips)
ENTRY(_start)
MEMORY
{
  rom    (rx)  : ORIGIN = 0xBFC00000, LENGTH = 0x10000
  kernel (rwx) : ORIGIN = 0x00000500, LENGTH = 0x8000
  shell  (rwx) : ORIGIN = 0x80030000, LENGTH = 0x2B000
}
SECTIONS
{
  .rom : { KEEP(*(.text.reset)) *(.text.rom .text.rom.*) *(.rodata.rom .rodata.rom.*) } > rom
  .kernel : AT(0xBFC10000) { *(.text.kernel .text.kernel.*) *(.rodata.kernel .rodata.kernel.*) *(.data.kernel .data.kernel.*) } > kernel
  .shell : AT(0xBFC18000) { *(.text .text.*) *(.rodata .rodata.*) *(.data .data.* .sdata .sdata.*) } > shell
  /* The last word of the image, so that the flat binary is 512 KiB. */
  .rom_end 0xBFC7FFFC : AT(0xBFC7FFFC) { LONG(0) }
  .bss (NOLOAD) : { *(.sbss .sbss.* .bss .bss.* COMMON) } > shell
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.note.*) }
}
