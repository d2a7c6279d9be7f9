// A small, deliberately plain reference of the GTE for the tests: registers
// held as wide integers, each command written straight from its formulas,
// and its own packing into the stored register words. It shares no code with
// core/gte*.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/cpu_state.h"

namespace gteref {

// Computes GTE commands on registers held as 64-bit integers, giving tests expected values to
// compare with. run() clears the flag word, picks a command by its low six bits and chains small
// steps that hand values on through mac and ir; most commands end in summary(), while those that
// set their complete flag word themselves return early. store() then packs the model into register
// words. Nothing here has a default value, so a caller must fill the registers first, with 16-bit
// values already sign- or zero-extended.
struct Model {
  int64_t v[3][3];                    // V0..V2: x, y, z
  int64_t rt[3][3], lm[3][3], lc[3][3];
  int64_t tr[3], bk[3], fc[3];
  int64_t ofx, ofy, h, dqa, dqb, zsf3, zsf4;
  int64_t ir[4];                      // IR0..IR3
  int64_t mac[4];                     // MAC0..MAC3 (32-bit values)
  int64_t sz[4];                      // SZ0..SZ3
  int64_t sx[3], sy[3];               // SXY0..SXY2
  uint32_t rgbc, rgb[3];
  int64_t otz;
  uint32_t flag;
};

// Wraps instead of saturating: 0x80000000 becomes -2147483648. IR values are later clamped from
// this wrapped number.
inline int64_t to_i32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Flag bits are only added, so an earlier saturation in the same command stays visible. A value
// equal to either limit sets nothing.
inline int64_t sat(int64_t v, int64_t lo, int64_t hi, uint32_t bit, uint32_t& flag) {
  if (v < lo || v > hi) flag |= bit;
  return std::clamp(v, lo, hi);
}

inline void summary(Model& m) {
  // The mask covers bits 30-23 and 18-13. Saturation of IR3 (bit 22), a colour (21-19) or IR0 (12)
  // alone therefore leaves bit 31 clear.
  if (m.flag & 0x7F87E000u) m.flag |= 0x80000000u;
}

// IRk from MACk; k = 1..3 own FLAG bits 24..22.
inline void ir_lm(Model& m, int k, bool lm) {
  // With lm set the lower limit is 0, so MAC1 = -5 gives IR1 = 0 and sets bit 24; without lm it
  // stays -5 and sets nothing.
  m.ir[k] = sat(m.mac[k], lm ? 0 : -0x8000, 0x7FFF, 1u << (25 - k), m.flag);
}

inline void push_colour(Model& m) {
  uint32_t c[4] = {};
  // Colour channels own bits 21..19. MAC1 = 0x1000 gives 256, which is clamped to 255 and sets bit
  // 21.
  for (int k = 1; k <= 3; ++k) c[k] = static_cast<uint32_t>(sat(m.mac[k] >> 4, 0, 255, 1u << (22 - k), m.flag));
  m.rgb[0] = m.rgb[1];
  m.rgb[1] = m.rgb[2];
  // The top byte comes from RGBC, not from the FIFO entry being replaced.
  m.rgb[2] = c[1] | c[2] << 8 | c[3] << 16 | (m.rgbc & 0xFF000000u);
}

// k counts from 1, as for MAC and IR; 1 is the low byte.
inline int64_t colour(uint32_t word, int k) { return (word >> (8 * (k - 1))) & 0xFF; }

// The published reciprocal table.
inline int64_t unr(int64_t i) {
  // Entry 0 is (1024 + 1) / 2 - 257 = 255. Entry 256 works out as -1, hence the clamp to 0;
  // divisors from 0xFFC0 up reach it.
  const int64_t v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
  return v < 0 ? 0 : v;
}

inline int64_t divide(Model& m) {
  const int64_t sz3 = m.sz[3];
  // Also catches SZ3 = 0, which would keep the loop below from ending: past this test SZ3 is at
  // least 1.
  if (!(m.h < 2 * sz3)) {
    m.flag |= 1u << 17;
    return 0x1FFFF;
  }
  int z = 0;
  while (((sz3 << z) & 0x8000) == 0) ++z;
  // Both are scaled alike, which leaves the quotient unchanged and puts d in 0x8000..0xFFFF for
  // the table. For H = SZ3 = 1000, z is 6 and both are 64000; u = 262, d1 = 65572, d2 = 67109, and
  // the result is 65536, or 1.0.
  const int64_t n = m.h << z, d = sz3 << z;
  const int64_t u = unr(((d - 0x8000) + 0x40) >> 7) + 0x101;
  const int64_t d1 = (0x2000080 - d * u) >> 8;
  const int64_t d2 = (0x80 + d1 * u) >> 8;
  return std::min<int64_t>((n * d2 + 0x8000) >> 16, 0x1FFFF);
}

// One projected vertex; sf and lm do not matter here. `widen` may rewrite X.
template <typename Widen>
void rtp_vertex(Model& m, int vi, bool last, Widen widen) {
  // The translation is scaled by 0x1000 to match the 12 fraction bits of the matrix products.
  for (int k = 0; k < 3; ++k) {
    const int64_t sum = m.tr[k] * 0x1000 + m.rt[k][0] * m.v[vi][0] + m.rt[k][1] * m.v[vi][1] + m.rt[k][2] * m.v[vi][2];
    m.mac[k + 1] = to_i32(sum >> 12);
  }
  m.ir[1] = sat(m.mac[1], -0x8000, 0x7FFF, 1u << 24, m.flag);
  m.ir[2] = sat(m.mac[2], -0x8000, 0x7FFF, 1u << 23, m.flag);
  m.sz[0] = m.sz[1];
  m.sz[1] = m.sz[2];
  m.sz[2] = m.sz[3];
  // IR3 and SZ3 clamp the same MAC3 to different ranges: 40000 gives IR3 = 32767 with bit 22 set,
  // but SZ3 = 40000 with no flag.
  m.ir[3] = sat(m.mac[3], -0x8000, 0x7FFF, 1u << 22, m.flag);
  m.sz[3] = sat(m.mac[3], 0, 0xFFFF, 1u << 18, m.flag);
  // Must follow the SZ push, because divide() reads the new SZ3.
  const int64_t q = divide(m);
  const int64_t x = widen(m.ir[1] * q, m.sz[3]);
  // The offset is added while the value is still 16.16, so its fraction can affect the pixel. The
  // shift rounds down.
  const int64_t sx = sat((x + m.ofx) >> 16, -0x400, 0x3FF, 1u << 14, m.flag);
  const int64_t sy = sat((m.ir[2] * q + m.ofy) >> 16, -0x400, 0x3FF, 1u << 13, m.flag);
  for (int i = 0; i < 2; ++i) {
    m.sx[i] = m.sx[i + 1];
    m.sy[i] = m.sy[i + 1];
  }
  m.sx[2] = sx;
  m.sy[2] = sy;
  // Depth cueing runs for the last vertex only, so after a triple projection MAC0 and IR0 come
  // from V2.
  if (!last) return;
  const int64_t dq = q * m.dqa + m.dqb;
  m.mac[0] = to_i32(dq);
  // Tested on the unwrapped sum, since MAC0 has lost the overflow: 0x80000000 makes MAC0 negative
  // while IR0 is still 0x1000.
  if (dq > INT32_MAX) {
    m.ir[0] = 0x1000;
    m.flag |= (1u << 16) | (1u << 12);
  } else if (dq < INT32_MIN) {
    m.ir[0] = 0;
    m.flag |= (1u << 15) | (1u << 12);
  } else {
    m.ir[0] = sat(dq >> 12, 0, 0x1000, 1u << 12, m.flag);
  }
}

// Leaves X as it is; this is the form run() uses.
inline void rtp_vertex(Model& m, int vi, bool last) {
  rtp_vertex(m, vi, last, [](int64_t x, int64_t) { return x; });
}

// Light matrix times vertex, with no translation and a fixed shift by 12. It leaves its result in
// IR1-IR3, where lc() expects its input.
inline void lt(Model& m, int vi, bool lm) {
  for (int k = 1; k <= 3; ++k) {
    m.mac[k] = to_i32((m.lm[k - 1][0] * m.v[vi][0] + m.lm[k - 1][1] * m.v[vi][1] + m.lm[k - 1][2] * m.v[vi][2]) >> 12);
  }
  for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
}

inline void lc(Model& m, bool lm) {
  // Each row needs all three inputs, so they are taken before any IR is overwritten.
  const int64_t i1 = m.ir[1], i2 = m.ir[2], i3 = m.ir[3];
  for (int k = 1; k <= 3; ++k) {
    m.mac[k] = to_i32((m.bk[k - 1] * 0x1000 + m.lc[k - 1][0] * i1 + m.lc[k - 1][1] * i2 + m.lc[k - 1][2] * i3) >> 12);
  }
  for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
}

inline void dq(Model& m, int s, bool lm) {
  for (int k = 1; k <= 3; ++k) {
    // The step to the far colour is clamped to the signed range even when lm is set, and shares
    // the IR flag bits. For IR = 256, far = 768 and s = 12 it is 512; with s = 0 it is 2097152,
    // clamped to 0x7FFF.
    const int64_t t = sat((m.fc[k - 1] * 0x1000 - m.ir[k] * 0x1000) >> s, -0x8000, 0x7FFF, 1u << (25 - k), m.flag);
    m.mac[k] = to_i32((m.ir[k] * 0x1000 + m.ir[0] * t) >> s);
  }
  for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
}

inline void co(Model& m, bool lm) {
  // IR 0x1000 stands for 1.0: colour 128 gives 128 * 4096 >> 8 = 2048, and push_colour() shifts
  // that back to 128.
  for (int k = 1; k <= 3; ++k) m.mac[k] = to_i32((colour(m.rgbc, k) * m.ir[k]) >> 8);
  for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
  push_colour(m);
}

// DPCS-family tail from the three base values.
inline void towards_far(Model& m, const int64_t base[3], int s, bool lm) {
  // base carries 12 extra fraction bits. Colour 128 arrives as 128 << 16; with IR0 = 0 and s = 12,
  // MAC is 2048 and the pushed channel is 128 again.
  for (int k = 1; k <= 3; ++k) {
    const int64_t t = sat((m.fc[k - 1] * 0x1000 - base[k - 1]) >> s, -0x8000, 0x7FFF, 1u << (25 - k), m.flag);
    m.mac[k] = to_i32((base[k - 1] + m.ir[0] * t) >> s);
  }
  for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
  push_colour(m);
}

// Runs one command word on the model (the function codes of the command set).
inline bool run(Model& m, uint32_t cmd) {
  const int s = (cmd >> 19) & 1 ? 12 : 0;
  const bool lm = (cmd >> 10) & 1;
  const uint32_t fn = cmd & 0x3F;
  // Cleared before dispatch, so an unknown function code also leaves the flag word at 0.
  m.flag = 0;
  switch (fn) {
    case 0x01: rtp_vertex(m, 0, true); break;
    case 0x30: rtp_vertex(m, 0, false); rtp_vertex(m, 1, false); rtp_vertex(m, 2, true); break;
    case 0x06: {
      // Twice the signed area: (0,0), (10,0), (0,10) gives 100, and swapping two points gives
      // -100.
      const int64_t sum = m.sx[0] * (m.sy[1] - m.sy[2]) + m.sx[1] * (m.sy[2] - m.sy[0]) + m.sx[2] * (m.sy[0] - m.sy[1]);
      m.mac[0] = to_i32(sum);
      // These constants already contain bit 31, so this case and the averages below return without
      // summary().
      m.flag = sum > INT32_MAX ? 0x80010000u : sum < INT32_MIN ? 0x80008000u : 0;
      return true;
    }
    case 0x2D:
    case 0x2E: {
      const int64_t p = fn == 0x2D ? (m.sz[1] + m.sz[2] + m.sz[3]) * m.zsf3 : (m.sz[0] + m.sz[1] + m.sz[2] + m.sz[3]) * m.zsf4;
      m.mac[0] = to_i32(p >> 12);
      // Overflow is tested before the plain range checks because it sets bit 16 or 15 as well as
      // bit 18. In range, three depths of 1000 with ZSF3 = 1365 give 4095000 >> 12 = 999.
      if (p > INT32_MAX) { m.otz = 0xFFFF; m.flag = 0x80050000u; }
      else if (p < INT32_MIN) { m.otz = 0; m.flag = 0x80048000u; }
      else if (p < 0) { m.otz = 0; m.flag = 0x80040000u; }
      else if ((p >> 12) > 0xFFFF) { m.otz = 0xFFFF; m.flag = 0x80040000u; }
      else { m.otz = p >> 12; m.flag = 0; }
      return true;
    }
    case 0x1E: lt(m, 0, lm); lc(m, lm); push_colour(m); break;
    case 0x20: for (int i = 0; i < 3; ++i) { lt(m, i, lm); lc(m, lm); push_colour(m); } break;
    case 0x1B: lt(m, 0, lm); lc(m, lm); co(m, lm); break;
    case 0x3F: for (int i = 0; i < 3; ++i) { lt(m, i, lm); lc(m, lm); co(m, lm); } break;
    case 0x13: lt(m, 0, lm); lc(m, lm); dq(m, s, lm); co(m, lm); break;
    case 0x16: for (int i = 0; i < 3; ++i) { lt(m, i, lm); lc(m, lm); dq(m, s, lm); co(m, lm); } break;
    case 0x14: lc(m, lm); dq(m, s, lm); co(m, lm); break;
    case 0x1C: lc(m, lm); co(m, lm); break;
    case 0x10: {
      const int64_t base[3] = {colour(m.rgbc, 1) << 16, colour(m.rgbc, 2) << 16, colour(m.rgbc, 3) << 16};
      towards_far(m, base, s, lm);
      break;
    }
    case 0x2A:
      for (int pass = 0; pass < 3; ++pass) {
        // Read afresh in each pass: push_colour() shifts the FIFO, so the front entry is the next
        // old colour, and after three passes all three are replaced.
        const uint32_t c = m.rgb[0];
        const int64_t base[3] = {colour(c, 1) << 16, colour(c, 2) << 16, colour(c, 3) << 16};
        towards_far(m, base, s, lm);
      }
      break;
    case 0x29: {
      int64_t base[3];
      for (int k = 1; k <= 3; ++k) {
        int64_t p = (colour(m.rgbc, k) * m.ir[k]) >> 8;
        // With lm set, a negative product becomes 0 before the interpolation, not just after it.
        if (lm && p < 0) { p = 0; m.flag |= 1u << (25 - k); }
        base[k - 1] = p * 4096;
      }
      towards_far(m, base, s, lm);
      break;
    }
    case 0x11: {
      const int64_t base[3] = {m.ir[1] * 0x1000, m.ir[2] * 0x1000, m.ir[3] * 0x1000};
      towards_far(m, base, s, lm);
      break;
    }
    case 0x12: {
      const uint32_t mx = (cmd >> 17) & 3, vs = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
      // Selector 3 takes IR1-IR3 in place of a vertex; the test on each element also keeps v[3]
      // from being read. The copy is made before IR is overwritten.
      const int64_t vec[3] = {vs == 3 ? m.ir[1] : m.v[vs][0], vs == 3 ? m.ir[2] : m.v[vs][1], vs == 3 ? m.ir[3] : m.v[vs][2]};
      const int64_t zero[3][3] = {};
      const int64_t(*mat)[3] = mx == 0 ? m.rt : mx == 1 ? m.lm : mx == 2 ? m.lc : zero;
      const int64_t none[3] = {};
      const int64_t* t = cv == 0 ? m.tr : cv == 1 ? m.bk : cv == 2 ? m.fc : none;
      for (int k = 1; k <= 3; ++k) {
        const int64_t raw = t[k - 1] * 0x1000 + mat[k - 1][0] * vec[0] + mat[k - 1][1] * vec[1] + mat[k - 1][2] * vec[2];
        if (s) {
          m.mac[k] = to_i32(raw >> 12);
        } else {
          // Unshifted sums are checked against 36 signed bits, with bits 30..28 for too large and
          // 27..25 for too small. A first row of 2^35 sets bit 30 and wraps MAC1 to 0.
          if (raw > (int64_t{1} << 35) - 1) m.flag |= 1u << (31 - k);
          if (raw < -(int64_t{1} << 35)) m.flag |= 1u << (28 - k);
          m.mac[k] = to_i32(raw);
        }
      }
      for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
      break;
    }
    case 0x0C: {
      // The diagonal of the rotation matrix serves as the other vector of the cross product.
      const int64_t d1 = m.rt[0][0], d2 = m.rt[1][1], d3 = m.rt[2][2];
      const int64_t a = m.ir[1], b = m.ir[2], c = m.ir[3];
      m.mac[1] = to_i32((c * d2 - b * d3) >> s);
      m.mac[2] = to_i32((a * d3 - c * d1) >> s);
      m.mac[3] = to_i32((b * d1 - a * d2) >> s);
      for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
      break;
    }
    case 0x28:
      // The largest square is 2^30, so nothing wraps and lm makes no difference; IR can still
      // saturate at 0x7FFF.
      for (int k = 1; k <= 3; ++k) m.mac[k] = to_i32((m.ir[k] * m.ir[k]) >> s);
      for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
      break;
    case 0x3D:
      for (int k = 1; k <= 3; ++k) m.mac[k] = to_i32((m.ir[0] * m.ir[k]) >> s);
      for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
      push_colour(m);
      break;
    case 0x3E:
      // The old MAC is scaled up by s so the final shift cancels out for it: with s = 12, MAC 100,
      // IR0 0x1000 and IR 50 give 150.
      for (int k = 1; k <= 3; ++k) m.mac[k] = to_i32((m.mac[k] * (int64_t{1} << s) + m.ir[0] * m.ir[k]) >> s);
      for (int k = 1; k <= 3; ++k) ir_lm(m, k, lm);
      push_colour(m);
      break;
    default: return false;
  }
  summary(m);
  return true;
}

// ---- Stored register words ------------------------------------------------

inline uint32_t pk(int64_t lo, int64_t hi) { return (static_cast<uint32_t>(lo) & 0xFFFF) | static_cast<uint32_t>(hi) << 16; }
// Unsigned registers are zero-extended and signed ones sign-extended: -0x8000 is stored as
// 0x00008000 here and as 0xFFFF8000 by sx16().
inline uint32_t zx(int64_t v) { return static_cast<uint32_t>(v) & 0xFFFF; }
inline uint32_t sx16(int64_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

inline uint32_t orgb_of(const Model& m) {
  uint32_t out = 0;
  for (int k = 1; k <= 3; ++k) {
    // Five bits per channel, clamped without setting flags: 0xF80 gives 31, and so does 0x1000,
    // whose shifted value is 32.
    const int64_t c = m.ir[k] < 0 ? 0 : std::min<int64_t>(m.ir[k] >> 7, 31);
    out |= static_cast<uint32_t>(c) << (5 * (k - 1));
  }
  return out;
}

// The normal form of the model's registers (LZCS 0, so LZCR 32).
inline void store(const Model& m, CPUState* c) {
  uint32_t* d = c->gte_data;
  uint32_t* k = c->gte_ctrl;
  for (int i = 0; i < 3; ++i) {
    d[2 * i] = pk(m.v[i][0], m.v[i][1]);
    d[2 * i + 1] = zx(m.v[i][2]);
  }
  d[6] = m.rgbc;
  d[7] = zx(m.otz);
  for (int i = 0; i < 4; ++i) d[8 + i] = sx16(m.ir[i]);
  for (int i = 0; i < 3; ++i) d[12 + i] = pk(m.sx[i], m.sy[i]);
  // SXYP mirrors SXY2, so it is copied once the loop above has written word 14.
  d[15] = d[14];
  for (int i = 0; i < 4; ++i) d[16 + i] = zx(m.sz[i]);
  for (int i = 0; i < 3; ++i) d[20 + i] = m.rgb[i];
  d[23] = 0;
  for (int i = 0; i < 4; ++i) d[24 + i] = static_cast<uint32_t>(m.mac[i]);
  d[28] = d[29] = orgb_of(m);
  d[30] = 0;
  d[31] = 32;
  // Nine coefficients go row by row into five words, the last one alone and zero-extended. Each
  // matrix is followed by its three-word vector, so the groups start 8 words apart.
  auto mat = [&](int base, const int64_t (&a)[3][3]) {
    k[base] = pk(a[0][0], a[0][1]);
    k[base + 1] = pk(a[0][2], a[1][0]);
    k[base + 2] = pk(a[1][1], a[1][2]);
    k[base + 3] = pk(a[2][0], a[2][1]);
    k[base + 4] = zx(a[2][2]);
  };
  mat(0, m.rt);
  mat(8, m.lm);
  mat(16, m.lc);
  for (int i = 0; i < 3; ++i) {
    k[5 + i] = static_cast<uint32_t>(m.tr[i]);
    k[13 + i] = static_cast<uint32_t>(m.bk[i]);
    k[21 + i] = static_cast<uint32_t>(m.fc[i]);
  }
  k[24] = static_cast<uint32_t>(m.ofx);
  k[25] = static_cast<uint32_t>(m.ofy);
  k[26] = zx(m.h);
  k[27] = sx16(m.dqa);
  k[28] = static_cast<uint32_t>(m.dqb);
  k[29] = sx16(m.zsf3);
  k[30] = sx16(m.zsf4);
  k[31] = m.flag;
}

}  // namespace gteref
