/* The leaf functions of the demo's two overlays, as plain C for the guest
   overlays and host tests alike: each overlay wraps two of them in functions
   of its own at fixed offsets (DEMO_OVERLAY_LEAF_OFFSET), which the demo
   calls DEMO_OVERLAY_LEAF_CALLS times per overlay call. Their loop counts
   depend on the arguments, so the compiler keeps them loops. */
#ifndef VANTREL_GUEST_DEMO_OVERLAY_LEAVES_H
#define VANTREL_GUEST_DEMO_OVERLAY_LEAVES_H

/* First overlay: registers only. */
static inline unsigned demo_leaf_rotmix(unsigned a, unsigned b) {
  const unsigned n = 8u + (b & 7u);
  for (unsigned k = 0; k < n; ++k) a = ((a << 3) | (a >> 29)) ^ (b + k);
  return a;
}

/* First overlay: through a table on the stack, read back in a stride. */
static inline unsigned demo_leaf_stackmix(unsigned a, unsigned b) {
  unsigned buf[16];
  const unsigned n = 9u + (b & 7u);
  for (unsigned k = 0; k < 16u; ++k) buf[k] = a ^ (b * k);
  for (unsigned k = 0; k < n; ++k) a = a * 31u + buf[(k * 5u + b) & 15u];
  return a;
}

/* Second overlay: multiplies and narrow stores. */
static inline unsigned demo_leaf_mulfold(unsigned a, unsigned b) {
  const unsigned n = 6u + (b & 3u);
  for (unsigned k = 0; k < n; ++k) a = a * (b | 1u) + (k ^ (a >> 16));
  return a;
}

static inline unsigned demo_leaf_bytes(unsigned a, unsigned b) {
  unsigned char bytes[16];
  const unsigned n = 10u + (b & 3u);
  for (unsigned k = 0; k < 16u; ++k) bytes[k] = (unsigned char)(a >> (k & 3u) * 8u) + (unsigned char)k;
  for (unsigned k = 0; k < n; ++k) a = (a << 1 | a >> 31) + bytes[(k + b) & 15u];
  return a;
}

#endif
