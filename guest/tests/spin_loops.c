/* Polling loops in the shapes gcc makes them, for the exact skip of pure
   polling loops: the demo's wait for the vertical blank (a flag in RAM read
   until it changes or a count-down runs out), the same wait on a port, and a
   loop whose counter counts down by two, and the demo's waits on the CD-ROM
   drive's registers. Built at -O2 and at -O0; each
   exported function takes a0..a3 and returns in v0. The variables live at
   fixed RAM addresses: the image is raw, without a loader to clear .bss. */
#include <stdint.h>

#define SPIN_FLAG (*(volatile uint32_t*)0x80080000u)
#define SPIN_BASE_SLOT ((volatile uint32_t* volatile*)0x80080010u)
#define I_STAT_PORT (*(volatile uint32_t*)0x1F801070u)
#define CD_REG(n) (*(volatile uint8_t*)(0x1F801800u + (n)))

/* Keeps the linker's end-of-image symbols out of the code (the entry list
   takes every text symbol as a function). */
uint32_t spin_data_end = 1;

void _start(void) __attribute__((section(".text.start"), noreturn));
void _start(void) {
  for (;;) {
  }
}

/* The demo's wait: at most `limit` polls of the flag, counted down;
   returns the polls left. */
uint32_t spin_wait_flag(uint32_t limit) {
  uint32_t seen = SPIN_FLAG;
  uint32_t n = limit;
  while (n != 0 && SPIN_FLAG == seen) --n;
  return n;
}

/* Counted up against a limit held in a register: the count is compared
   with more than zero, so no register may be counted down at once. */
uint32_t spin_wait_upward(uint32_t limit) {
  uint32_t seen = SPIN_FLAG;
  uint32_t i;
  for (i = 0; i < limit && SPIN_FLAG == seen; ++i) {
  }
  return limit - i;
}

/* The flag reached through a pointer that is read again on every poll. */
uint32_t spin_wait_pointer(uint32_t limit) {
  uint32_t seen = **SPIN_BASE_SLOT;
  uint32_t n = limit;
  while (n != 0 && **SPIN_BASE_SLOT == seen) --n;
  return n;
}

/* The same wait on the interrupt controller's status port. */
uint32_t spin_wait_port(uint32_t limit, uint32_t bit) {
  uint32_t i;
  for (i = 0; i < limit && (I_STAT_PORT & bit) == 0; ++i) {
  }
  return i;
}

/* A count-down by two: no register the skip may count. */
uint32_t spin_wait_by_two(uint32_t limit) {
  uint32_t seen = SPIN_FLAG;
  int32_t n = (int32_t)limit;
  while (n > 0 && SPIN_FLAG == seen) n -= 2;
  return (uint32_t)n;
}

/* No counter: the wait ends only when the flag changes. At -O0 the flag's
   first value is read back from the stack on every poll. */
uint32_t spin_wait_change(void) {
  uint32_t seen = SPIN_FLAG;
  while (SPIN_FLAG == seen) {
  }
  return seen;
}

/* The demo's cd_wait: the drive's register 3 (the interrupt flag while the
   index is 1) polled until an interrupt type shows or the count runs out;
   returns the type, or 0. */
uint32_t spin_wait_cd_flag(uint32_t limit) {
  uint32_t n = limit;
  while (n != 0) {
    uint32_t type = CD_REG(3) & 7;
    if (type != 0) return type;
    --n;
  }
  return 0;
}

/* The drive's status register polled for a bit; returns the polls left. */
uint32_t spin_wait_cd_status(uint32_t limit, uint32_t bit) {
  uint32_t n = limit;
  while (n != 0 && (CD_REG(0) & bit) == 0) --n;
  return n;
}

/* The response FIFO polled until a byte comes: a read there pops one. */
uint32_t spin_wait_cd_response(uint32_t limit) {
  uint32_t n = limit;
  while (n != 0 && CD_REG(1) == 0) --n;
  return n;
}
