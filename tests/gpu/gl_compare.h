// Comparison of pictures (video memories or readouts) drawn by different
// backends, for the OpenGL renderer's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vtest {

inline int ch(uint16_t p, int k) { return (p >> (5 * k)) & 31; }

inline bool near(uint16_t a, uint16_t b, int slack) {
  if ((a & 0x8000) != (b & 0x8000)) return false;
  for (int k = 0; k < 3; ++k) {
    if (std::abs(ch(a, k) - ch(b, k)) > slack) return false;
  }
  return true;
}

// Differences between the two pictures. The tolerance: a pixel may differ
// by `slack` in each 5-bit channel (interpolated colours round differently),
// or hold what the reference holds up to `reach` pixels away (OpenGL's rules for which
// border pixels a primitive covers, and which texel an affine-mapped pixel
// takes, differ from the console's by a pixel or two). Such shifted
// pixels are counted; any other difference is a fault.
struct Diff {
  int wrong = 0;
  int shifted = 0;
  std::string first;
};

// `want` and `got` are w x h pictures, rows of w pixels.
inline Diff compare_pictures(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got, int w, int h,
                             uint16_t mask = 0xFFFF, int slack = 0, int reach = 1) {
  Diff d;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint16_t a = want[y * w + x] & mask, b = got[y * w + x] & mask;
      if (near(a, b, slack)) continue;
      bool shifted = false;
      for (int dy = -reach; dy <= reach && !shifted; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          if (near(want[ny * w + nx] & mask, b, slack)) shifted = true;
        }
      }
      if (shifted) {
        ++d.shifted;
        continue;
      }
      if (d.wrong++ == 0) {
        char t[96];
        std::snprintf(t, sizeof t, "(%d,%d) software %04X opengl %04X", x, y, a, b);
        d.first = t;
      }
    }
  }
  return d;
}

// Two video memories.
inline Diff compare(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got, uint16_t mask = 0xFFFF,
                    int slack = 0, int reach = 1) {
  return compare_pictures(want, got, 1024, 512, mask, slack, reach);
}

// A readout's 0xFFRRGGBB pixels back to 15-bit colour (no mask bit).
inline std::vector<uint16_t> to_15bit(const std::vector<uint32_t>& argb) {
  std::vector<uint16_t> out(argb.size());
  for (size_t i = 0; i < argb.size(); ++i) {
    const uint32_t p = argb[i];
    out[i] = static_cast<uint16_t>(((p >> 19) & 31) | (((p >> 11) & 31) << 5) | (((p >> 3) & 31) << 10));
  }
  return out;
}

}  // namespace vtest
