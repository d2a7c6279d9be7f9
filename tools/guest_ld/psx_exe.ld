/* A PS-X EXE program: everything loaded from the load address on, in one
   payload; .bss follows it and is cleared by the loader, not stored. */
OUTPUT_ARCH(mips)
ENTRY(_start)
PSX_LOAD_ADDRESS = DEFINED(PSX_LOAD_ADDRESS) ? PSX_LOAD_ADDRESS : 0x80010000;
SECTIONS
{
  . = PSX_LOAD_ADDRESS;
  .text : { KEEP(*(.text.start)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(4);
  __bss_start = .;
  .bss (NOLOAD) : { *(.sbss .sbss.* .bss .bss.* COMMON) }
  . = ALIGN(4);
  _end = .;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.note.*) }
}
