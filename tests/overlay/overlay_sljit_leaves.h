// Random leaf functions for the native compile tier's tests and benchmark:
// forward branches, counted loops (backward branches), delay slots, every
// load and store width with unaligned pairs, multiply and divide with edge
// operands. A load's destination is never read by the next instruction, so
// load-delay rules cannot tell the tiers apart.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/rand_mips.h"

namespace vtest {

inline constexpr unsigned kLoopReg = 26;  // k0: loop counter, never a random destination

inline bool is_load(uint32_t w) {
  const uint32_t op = w >> 26;
  return op >= 0x20 && op <= 0x26;
}

// A leaf of about `body` instructions ending in JR ra.
inline std::vector<uint32_t> random_leaf(rand_mips::Gen& g, int body) {
  using rand_mips::i_type;
  using rand_mips::r_type;
  std::vector<uint32_t> code;
  auto plain = [&](std::vector<uint32_t>& out) {
    g.code.clear();
    if (g.pick(8) == 0) {  // divide by anything, zero and -1 included
      g.code.push_back(r_type(g.src(), g.src(), 0, 0, 0x1A + g.pick(2)));
      g.code.push_back(r_type(0, 0, g.dst(), 0, g.pick(2) ? 0x10 : 0x12));
    } else {
      g.plain();
    }
    for (uint32_t w : g.code) {
      out.push_back(w);
      if (is_load(w)) out.push_back(0);
    }
  };
  auto delay = [&]() { return r_type(g.src(), g.src(), g.dst(), 0, 0x21 + g.pick(7)); };
  // A segment with forward branches that land inside it or at its end.
  auto segment = [&](std::vector<uint32_t>& seg, int len) {
    struct Fix {
      size_t at;
      size_t target;
    };
    std::vector<Fix> fixes;
    for (int n = 0; n < len; ++n) {
      if (g.pick(8) == 0) {
        static const unsigned kCond[] = {4, 5, 6, 7, 1};
        const unsigned c = kCond[g.pick(5)];
        const uint32_t w = c == 1 ? i_type(1, g.src(), g.pick(2), 0) : i_type(c, g.src(), c >= 6 ? 0 : g.src(), 0);
        fixes.push_back({seg.size(), seg.size() + 2 + g.pick(10)});
        seg.push_back(w);
        seg.push_back(delay());
      } else {
        plain(seg);
      }
    }
    for (const Fix& f : fixes) {
      size_t t = std::min(f.target, seg.size());
      auto transfer = [&](size_t i) {
        const uint32_t w = seg[i], op = w >> 26;
        return (op >= 1 && op <= 7) || (op == 0 && ((w & 0x3F) == 8 || (w & 0x3F) == 9));
      };
      while (t < seg.size() && transfer(t - 1)) ++t;
      seg[f.at] |= static_cast<uint32_t>(static_cast<int32_t>(t) - static_cast<int32_t>(f.at) - 1) & 0xFFFF;
    }
  };
  int left = body;
  while (left > 0) {
    std::vector<uint32_t> seg;
    const int len = 4 + static_cast<int>(g.pick(12));
    if (g.pick(3) == 0) {  // counted loop: ori k0, zero, n; body; addiu k0, k0, -1; bne k0, zero, head
      code.push_back(i_type(0x0D, 0, kLoopReg, 1 + g.pick(5)));
      const size_t head = code.size();
      segment(seg, len);
      code.insert(code.end(), seg.begin(), seg.end());
      code.push_back(i_type(0x09, kLoopReg, kLoopReg, 0xFFFF));
      const int32_t back = static_cast<int32_t>(head) - static_cast<int32_t>(code.size()) - 1;
      code.push_back(i_type(5, kLoopReg, 0, static_cast<uint32_t>(back)));
      code.push_back(delay());
    } else {
      segment(seg, len);
      code.insert(code.end(), seg.begin(), seg.end());
    }
    left -= len;
  }
  code.push_back(r_type(31, 0, 0, 0, 0x08));
  code.push_back(delay());
  return code;
}

}  // namespace vtest
