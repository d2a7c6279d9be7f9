// Random MIPS I test functions for the recompiler's and the interpreter's
// reference tests: the image for 0x80100000 and its entry list. Fixed seed:
// every call returns the same program.
//
// Each function saves ra in s6, runs random ALU, shift, multiply/divide,
// load/store (every width, LWL/LWR/SWL/SWR) instructions with forward
// branches and jumps (delay slots filled), calls a leaf, and returns through
// s6. Base register s7 points at a data area and is never written; sp and ra
// are never written except by the calls. Divisors are made odd and positive,
// so no division by zero or overflow is generated, and ADD/ADDI/SUB (whose
// traps differ by design) are left out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace rand_mips {

inline constexpr uint32_t kBase = 0x80100000;
inline constexpr int kFunctions = 96;
inline constexpr int kBody = 80;
inline constexpr unsigned kRa = 31, kSave = 22, kData = 23;

inline uint32_t r_type(unsigned rs, unsigned rt, unsigned rd, unsigned sa, unsigned funct) {
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
inline uint32_t i_type(unsigned op, unsigned rs, unsigned rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}

struct Gen {
  std::mt19937 rng{20240611};
  std::vector<uint32_t> code;
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
  unsigned src() { return pick(32); }  // any register may be read
  unsigned dst() {                     // never sp, ra, s6, s7, k0, k1
    for (;;) {
      unsigned r = 1 + pick(30);
      if (r != 29 && r != kSave && r != kData && r != 26 && r != 27) return r;
    }
  }
  // One instruction that does not transfer control.
  void plain() {
    static const unsigned kR[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B, 0x04, 0x06, 0x07};
    static const unsigned kI[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    switch (pick(12)) {
      case 0: case 1: code.push_back(r_type(src(), src(), dst(), 0, kR[pick(11)])); break;
      case 2: code.push_back(r_type(0, src(), dst(), pick(32), std::vector<unsigned>{0, 2, 3}[pick(3)])); break;
      case 3: case 4: code.push_back(i_type(kI[pick(6)], src(), dst(), pick(65536))); break;
      case 5: code.push_back(i_type(0x0F, 0, dst(), pick(65536))); break;
      case 6: {  // multiply or divide, then a read of HI or LO
        const unsigned a = src();
        if (pick(2)) {
          code.push_back(r_type(a, src(), 0, 0, 0x18 + pick(2)));
        } else {
          const unsigned d = dst();
          code.push_back(i_type(0x0D, 0, d, pick(65536) | 1));  // odd, positive divisor
          code.push_back(r_type(a == d ? 0 : a, d, 0, 0, 0x1A + pick(2)));
        }
        code.push_back(r_type(0, 0, dst(), 0, pick(2) ? 0x10 : 0x12));
        break;
      }
      case 7: code.push_back(r_type(src(), 0, 0, 0, pick(2) ? 0x11 : 0x13)); break;  // MTHI/MTLO
      case 8: case 9: {  // aligned loads
        static const unsigned kOp[] = {0x20, 0x24, 0x21, 0x25, 0x23};
        const unsigned op = kOp[pick(5)];
        const unsigned align = op == 0x23 ? 4 : (op == 0x21 || op == 0x25) ? 2 : 1;
        code.push_back(i_type(op, kData, dst(), pick(1024) / align * align));
        break;
      }
      case 10: {  // aligned stores
        static const unsigned kOp[] = {0x28, 0x29, 0x2B};
        const unsigned op = kOp[pick(3)];
        const unsigned align = op == 0x2B ? 4 : op == 0x29 ? 2 : 1;
        code.push_back(i_type(op, kData, src(), pick(1024) / align * align));
        break;
      }
      default: {  // partial-word access at any byte
        static const unsigned kOp[] = {0x22, 0x26, 0x2A, 0x2E};
        const unsigned op = kOp[pick(4)];
        code.push_back(i_type(op, kData, op < 0x28 ? dst() : src(), pick(1024)));
        break;
      }
    }
  }
};

// The program's words (from kBase) and its entry list text.
inline std::vector<uint32_t> program(std::string* entries_out) {
  Gen g;
  std::string entries = "# random test functions\n";
  // The leaf every function may call: v0 += 1.
  const uint32_t leaf = kBase;
  g.code = {i_type(0x09, 2, 2, 1), r_type(kRa, 0, 0, 0, 0x08), 0};
  entries += "80100000 rnd_leaf\n";
  for (int f = 0; f < kFunctions; ++f) {
    const uint32_t start = kBase + 4 * static_cast<uint32_t>(g.code.size());
    char line[64];
    std::snprintf(line, sizeof line, "%08X rnd_%02d\n", start, f);
    entries += line;
    g.code.push_back(r_type(kRa, 0, kSave, 0, 0x21));  // addu s6, ra, zero
    // Forward transfers are recorded and patched once their target exists.
    struct Fix {
      size_t at;
      size_t target;
      bool jump;
    };
    std::vector<Fix> fixes;
    std::vector<size_t> pending_targets;
    for (int n = 0; n < kBody; ++n) {
      const unsigned kind = g.pick(10);
      if (kind == 0 && n + 12 < kBody) {  // conditional branch forward
        static const unsigned kCond[] = {4, 5, 6, 7, 1, 1};
        const unsigned c = kCond[g.pick(6)];
        uint32_t word = c == 1 ? i_type(1, g.src(), g.pick(2), 0) : i_type(c, g.src(), c >= 6 ? 0 : g.src(), 0);
        fixes.push_back({g.code.size(), g.code.size() + 2 + g.pick(8) * 1, false});
        g.code.push_back(word);
        g.plain();
        if (g.code.size() - fixes.back().at > 2) {  // the delay slot must be one word
          g.code.resize(fixes.back().at + 1);
          g.code.push_back(r_type(g.src(), g.src(), g.dst(), 0, 0x21));
        }
      } else if (kind == 1 && n + 12 < kBody) {  // J forward
        fixes.push_back({g.code.size(), g.code.size() + 2 + g.pick(6), true});
        g.code.push_back(2u << 26);
        g.code.push_back(r_type(g.src(), g.src(), g.dst(), 0, 0x25));
      } else if (kind == 2) {  // call the leaf
        g.code.push_back(3u << 26 | ((leaf >> 2) & 0x03FFFFFF));
        g.code.push_back(r_type(g.src(), g.src(), g.dst(), 0, 0x26));
      } else {
        g.plain();
      }
    }
    g.code.push_back(r_type(kSave, 0, 0, 0, 0x08));  // jr s6
    g.code.push_back(0);
    const size_t end = g.code.size() - 2;
    for (const Fix& x : fixes) {
      size_t target = std::min(x.target, end);
      // A target must not be a delay slot of another transfer: move it on
      // until it is not.
      auto is_transfer = [&](size_t i) {
        const uint32_t w = g.code[i], op = w >> 26;
        return op == 1 || (op >= 2 && op <= 7) || (op == 0 && ((w & 0x3F) == 8 || (w & 0x3F) == 9));
      };
      // Nor may it skip the line that makes a divisor nonzero.
      auto is_divide = [&](size_t i) {
        const uint32_t w = g.code[i];
        return (w >> 26) == 0 && ((w & 0x3F) == 0x1A || (w & 0x3F) == 0x1B);
      };
      while (target < end && target > 0 && (is_transfer(target - 1) || is_divide(target))) ++target;
      if (x.jump) {
        const uint32_t addr = kBase + 4 * static_cast<uint32_t>(target);
        g.code[x.at] = 2u << 26 | ((addr >> 2) & 0x03FFFFFF);
      } else {
        const int32_t off = static_cast<int32_t>(target) - static_cast<int32_t>(x.at) - 1;
        g.code[x.at] = (g.code[x.at] & 0xFFFF0000u) | (static_cast<uint32_t>(off) & 0xFFFF);
      }
    }
  }
  *entries_out = entries;
  return g.code;
}

}  // namespace rand_mips
