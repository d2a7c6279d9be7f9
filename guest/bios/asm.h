/* Assembly helpers for the firmware's .S files. */
#ifndef VANTREL_GUEST_BIOS_ASM_H
#define VANTREL_GUEST_BIOS_ASM_H

/* A function the recompiler translates: a global, sized text symbol. */
#define FUNC(name) \
  .globl name;     \
  .type name, @function; \
  name:
#define END(name) .size name, . - name

/* KSEG0 form of a kernel variable's physical address (use with %hi/%lo). */
#define KSEG0(a) (0x80000000 | (a))

#endif
