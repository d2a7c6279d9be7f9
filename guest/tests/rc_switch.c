/* Switches as gcc compiles them for the recompiler's jump-table analysis:
   dense switches inside loops (the table's address is computed once before
   the loop and kept in a register across calls), several per function, one
   nested in another's case, and calls and tail calls through pointers. Each
   exported function takes a0..a3 and returns in v0. */
#include <stdint.h>

void _start(void) __attribute__((section(".text.start"), noreturn));
void _start(void) {
  for (;;) {
  }
}

uint32_t sw_out[64];

/* Not inlined: a call inside the loop keeps the table base in a
   callee-saved register. */
__attribute__((noinline)) uint32_t sw_mix(uint32_t x, uint32_t y) { return (x ^ (y >> 3)) * 0x9E3779B1u + y; }

/* One switch in a loop with calls. */
uint32_t sw_loop(uint32_t seed, uint32_t n) {
  uint32_t acc = seed, x = seed;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 11) {
      case 0: acc += sw_mix(acc, i); break;
      case 1: acc ^= x; break;
      case 2: acc = sw_mix(acc ^ 0x55, x); break;
      case 3: acc -= i * 7; break;
      case 4: acc = (acc << 3) | (acc >> 29); break;
      case 5: acc += sw_mix(x, 5); break;
      case 6: acc *= 3; break;
      case 7: sw_out[i & 63] = acc; break;
      case 8: acc += sw_out[(i * 5) & 63]; break;
      case 9: acc = ~acc; break;
      default: acc += 1; break;
    }
  }
  return acc;
}

/* Two switches on different values in one loop, and a third after it. */
uint32_t sw_two(uint32_t seed, uint32_t n) {
  uint32_t a = seed, b = seed ^ 0xA5A5A5A5u;
  for (uint32_t i = 0; i < n; ++i) {
    switch (a & 7) {
      case 0: a = sw_mix(a, b); break;
      case 1: b += a; break;
      case 2: a ^= b << 1; break;
      case 3: b = sw_mix(b, i); break;
      case 4: a -= 0x1234; break;
      case 5: b ^= 0xFFFF; break;
      case 6: a += b; break;
      default: a = (a >> 1) | 0x80000000u; break;
    }
    switch ((b >> 4) & 7) {
      case 0: b += 17; break;
      case 1: a = sw_mix(b, a); break;
      case 2: b = (b << 5) ^ a; break;
      case 3: sw_out[i & 63] ^= b; break;
      case 4: b -= a >> 2; break;
      case 5: a ^= sw_mix(i, b); break;
      case 6: b *= 5; break;
      default: b = ~b; break;
    }
  }
  switch (a % 9) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a ^ b;
    case 4: return sw_mix(a, b);
    case 5: return a | b;
    case 6: return a & b;
    case 7: return b - a;
    default: return b;
  }
}

/* A switch nested in a case of another, both in a loop. */
uint32_t sw_nested(uint32_t seed, uint32_t n) {
  uint32_t acc = seed;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = sw_mix(acc, i);
    switch (v % 7) {
      case 0: acc += 1; break;
      case 1:
        switch ((v >> 8) % 6) {
          case 0: acc += v; break;
          case 1: acc ^= v >> 3; break;
          case 2: acc = sw_mix(acc, 2); break;
          case 3: acc -= 99; break;
          case 4: acc *= 7; break;
          default: acc += i; break;
        }
        break;
      case 2: acc ^= 0x5A5A; break;
      case 3: acc = sw_mix(v, acc); break;
      case 4: acc += v * 3; break;
      case 5: acc -= v; break;
      default: acc = (acc >> 7) | (acc << 25); break;
    }
  }
  return acc;
}

/* A state machine: the switch is the loop. */
uint32_t sw_machine(uint32_t seed, uint32_t steps) {
  uint32_t state = seed % 8, acc = seed;
  while (steps--) {
    switch (state) {
      case 0: acc += 3; state = acc % 8; break;
      case 1: acc ^= acc << 7; state = 4; break;
      case 2: acc = sw_mix(acc, steps); state = (acc >> 3) % 8; break;
      case 3: acc -= 11; state = 6; break;
      case 4: acc ^= acc >> 9; state = (acc & 1) ? 2 : 7; break;
      case 5: acc *= 13; state = 0; break;
      case 6: acc += steps; state = 5; break;
      case 7: acc = sw_mix(steps, acc); state = acc % 8; break;
    }
  }
  return acc ^ state;
}

/* Cases that start far from 0 (the index is rebased before the table), on
   the bytes of a buffer, with an early return from inside the switch. */
uint32_t sw_parse(uint32_t seed, uint32_t n) {
  uint8_t* text = (uint8_t*)sw_out;
  for (uint32_t i = 0; i < sizeof sw_out; ++i) {
    seed = seed * 1664525u + 1013904223u;
    text[i] = (uint8_t)('a' + (seed >> 24) % 12);
  }
  uint32_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    switch (text[i % sizeof sw_out]) {
      case 'a': acc += 1; break;
      case 'b': acc = sw_mix(acc, 'b'); break;
      case 'c': acc ^= i; break;
      case 'd': acc <<= 1; break;
      case 'e': acc -= 3; break;
      case 'f': acc = sw_mix(i, acc); break;
      case 'g': acc |= 0x100; break;
      case 'h': acc *= 5; break;
      case 'i':
        if (acc > 0x80000000u) return acc;
        break;
      default: acc += 'z'; break;
    }
  }
  return acc;
}

/* Calls and a tail call through pointers: a table of other functions, and
   a pointer given as an argument. */
__attribute__((noinline)) uint32_t sw_op_add(uint32_t a, uint32_t b) { return a + b; }
__attribute__((noinline)) uint32_t sw_op_sub(uint32_t a, uint32_t b) { return a - b; }
__attribute__((noinline)) uint32_t sw_op_xor(uint32_t a, uint32_t b) { return a ^ b; }
typedef uint32_t (*sw_op)(uint32_t, uint32_t);
static sw_op const sw_ops[3] = {sw_op_add, sw_op_sub, sw_op_xor};

__attribute__((noinline)) uint32_t sw_apply(sw_op f, uint32_t a, uint32_t b) { return f(a, b); }
__attribute__((noinline)) uint32_t sw_pick(uint32_t which, uint32_t a, uint32_t b) { return sw_ops[which % 3](a, b); }

uint32_t sw_pointers(uint32_t seed, uint32_t n) {
  uint32_t acc = seed;
  for (uint32_t i = 0; i < n; ++i) acc = sw_pick(acc >> 5, acc, i) + sw_apply(sw_ops[i % 3], acc, 7);
  return acc;
}
