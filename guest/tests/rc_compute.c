/* Compute kernels for the recompiler tests and benchmark: each exported
   function takes its arguments in a0..a3 and returns in v0, so a test can run
   it through generated code and through an independent MIPS emulator and
   compare registers and memory. */
#include <stdint.h>

#define BUF_WORDS (64 * 1024 / 4)

uint32_t rc_buf[BUF_WORDS];
uint8_t rc_bytes[256];
int16_t rc_halves[128];

void _start(void) __attribute__((section(".text.start"), noreturn));
void _start(void) {
  for (;;) {
  }
}

/* Fills the buffer with a xorshift sequence seeded by a0. */
uint32_t rc_fill(uint32_t seed, uint32_t words) {
  uint32_t x = seed | 1;
  if (words > BUF_WORDS) words = BUF_WORDS;
  for (uint32_t i = 0; i < words; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rc_buf[i] = x;
  }
  return x;
}

/* Adler-like checksum with multiplies, divides and byte reads. */
uint32_t rc_checksum(uint32_t words) {
  uint32_t a = 1, b = 0;
  const uint8_t* p = (const uint8_t*)rc_buf;
  if (words > BUF_WORDS) words = BUF_WORDS;
  for (uint32_t i = 0; i < words * 4; ++i) {
    a = (a + p[i]) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}

static void sift_down(uint32_t* v, int start, int end) {
  int root = start;
  while (2 * root + 1 <= end) {
    int child = 2 * root + 1;
    if (child + 1 <= end && v[child] < v[child + 1]) child++;
    if (v[root] < v[child]) {
      uint32_t t = v[root];
      v[root] = v[child];
      v[child] = t;
      root = child;
    } else {
      return;
    }
  }
}

/* Heap sort of the first `words` words; returns the number out of order
   afterwards (0). */
uint32_t rc_sort(uint32_t words) {
  int n = (int)(words > BUF_WORDS ? BUF_WORDS : words);
  for (int start = (n - 2) / 2; start >= 0; --start) sift_down(rc_buf, start, n - 1);
  for (int end = n - 1; end > 0; --end) {
    uint32_t t = rc_buf[end];
    rc_buf[end] = rc_buf[0];
    rc_buf[0] = t;
    sift_down(rc_buf, 0, end - 1);
  }
  uint32_t bad = 0;
  for (int i = 1; i < n; ++i) bad += rc_buf[i - 1] > rc_buf[i];
  return bad;
}

/* A dense switch: gcc turns it into a jump table. */
int32_t rc_switch(int32_t op, int32_t a, int32_t b) {
  switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return b ? a / b : -1;
    case 4: return b ? a % b : -1;
    case 5: return a & b;
    case 6: return a | b;
    case 7: return a ^ b;
    case 8: return a << (b & 31);
    case 9: return a >> (b & 31);
    case 10: return (int32_t)((uint32_t)a >> (b & 31));
    default: return 0x7777;
  }
}

uint32_t rc_switch_all(int32_t a, int32_t b) {
  uint32_t acc = 0;
  for (int32_t op = -1; op < 13; ++op) acc = acc * 31u + (uint32_t)rc_switch(op, a, b);
  return acc;
}

/* Signed and unsigned narrow memory traffic. */
int32_t rc_narrow(int32_t seed) {
  int32_t acc = 0;
  for (int i = 0; i < 256; ++i) rc_bytes[i] = (uint8_t)(seed * (i + 3));
  for (int i = 0; i < 128; ++i) rc_halves[i] = (int16_t)(seed * (i - 60) * 257);
  for (int i = 0; i < 256; ++i) acc += (int8_t)rc_bytes[i] * 3 + rc_bytes[255 - i];
  for (int i = 0; i < 128; ++i) acc ^= rc_halves[i] + (uint16_t)rc_halves[127 - i];
  return acc;
}

/* Recursion: calls and returns through the dispatcher. */
uint32_t rc_fib(uint32_t n) { return n < 2 ? n : rc_fib(n - 1) + rc_fib(n - 2); }

/* Unaligned copies: gcc emits LWL/LWR and SWL/SWR for packed structs. */
struct __attribute__((packed)) rc_packed {
  uint8_t tag;
  uint32_t value;
};
uint32_t rc_unaligned(uint32_t seed) {
  struct rc_packed* p = (struct rc_packed*)(rc_bytes + 1);
  uint32_t acc = 0;
  for (int i = 0; i < 20; ++i) {
    p[i].tag = (uint8_t)i;
    p[i].value = seed * (uint32_t)(i + 1) + 0x01020304u;
  }
  for (int i = 0; i < 20; ++i) acc = acc * 33u + p[i].value + p[i].tag;
  return acc;
}

/* 64-bit products through MULT/MULTU and HI. */
uint32_t rc_mulhi(uint32_t a, uint32_t b) {
  uint32_t acc = 0;
  for (int i = 0; i < 16; ++i) {
    acc += (uint32_t)(((uint64_t)a * b) >> 32);
    acc ^= (uint32_t)(((int64_t)(int32_t)a * (int32_t)b) >> 32);
    a = a * 2654435761u + 1;
    b ^= a >> 7;
  }
  return acc;
}
