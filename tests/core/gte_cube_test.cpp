// The GTE through generated code: a guest program (guest/tests/gte_cube.S)
// sets up a rotation, translation and projection with CTC2, projects the 8
// corners of a cube with RTPT (three commands, the ninth vertex repeating the
// first) and stores SXY0-2 with SWC2 and MFC2 + SW. The screen coordinates it
// leaves in RAM are checked against the test's own reference of the
// projection (tests/core/gte_test_ref.h), which shares no code with the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "tests/core/gte_test_ref.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"

namespace {

constexpr uint32_t kLoadAddress = 0x80100000;
constexpr uint32_t kSetup = 0x80080000;     // 11 words
constexpr uint32_t kVertices = 0x80080100;  // 9 vertices of 2 words
constexpr uint32_t kOut = 0x80080200;       // 9 SXY words
constexpr uint32_t kGroups = 3;
constexpr uint32_t kStop = 0x80000F00;      // return address; never dispatched
constexpr uint32_t kGuestSp = 0x801FFF00;

// FLAG bits that say which projection paths a case went through.
constexpr uint32_t kFlagDivOverflow = 1u << 17;
constexpr uint32_t kFlagSxSat = 1u << 14;
constexpr uint32_t kFlagSySat = 1u << 13;

struct Projection {
  int64_t rt[3][3];
  int64_t tr[3];
  int64_t ofx, ofy, h;
};

// Rotation about Y by `yaw`, then about X by `pitch`, in 4.12 fixed point.
void rotation(Projection& p, double pitch_deg, double yaw_deg) {
  const double a = pitch_deg * M_PI / 180.0, b = yaw_deg * M_PI / 180.0;
  const double m[3][3] = {{std::cos(b), 0, std::sin(b)},
                          {std::sin(a) * std::sin(b), std::cos(a), -std::sin(a) * std::cos(b)},
                          {-std::cos(a) * std::sin(b), std::sin(a), std::cos(a) * std::cos(b)}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p.rt[r][c] = std::lround(m[r][c] * 4096.0);
}

// The cube's corners in the order the guest projects them; the ninth slot
// pads the last RTPT with the first corner again.
std::vector<std::array<int64_t, 3>> cube_corners(int64_t half) {
  std::vector<std::array<int64_t, 3>> out;
  for (int i = 0; i < 8; ++i) out.push_back({i & 1 ? half : -half, i & 2 ? half : -half, i & 4 ? half : -half});
  out.push_back(out[0]);
  return out;
}

class GteCube : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::reset_machine_with_image(&ctx_, GTE_CUBE_IMAGE, kLoadAddress);  // empty instruction cache
    if (HasFatalFailure()) return;
    const auto syms = vtest::read_symbols(GTE_CUBE_ENTRIES);
    const auto it = syms.find("gte_cube");
    ASSERT_NE(it, syms.end());
    entry_ = it->second;
  }

  // Walks the guest function through the game table as the dispatcher would,
  // until it returns to kStop.
  bool run(uint32_t entry) {
    return vtest::run_game_rows(&ctx_, entry, kStop);
  }

  // Lays out the setup and the vertices, runs the guest, and returns what it
  // stored: 9 SXY words.
  std::vector<uint32_t> project_on_guest(const Projection& p, const std::vector<std::array<int64_t, 3>>& v) {
    using gteref::pk;
    using gteref::zx;
    const uint32_t setup[11] = {
        pk(p.rt[0][0], p.rt[0][1]), pk(p.rt[0][2], p.rt[1][0]), pk(p.rt[1][1], p.rt[1][2]),
        pk(p.rt[2][0], p.rt[2][1]), zx(p.rt[2][2]),
        static_cast<uint32_t>(p.tr[0]), static_cast<uint32_t>(p.tr[1]), static_cast<uint32_t>(p.tr[2]),
        static_cast<uint32_t>(p.ofx), static_cast<uint32_t>(p.ofy), zx(p.h)};
    for (uint32_t i = 0; i < 11; ++i) psx_write_word(kSetup + 4 * i, setup[i]);
    for (uint32_t i = 0; i < v.size(); ++i) {
      psx_write_word(kVertices + 8 * i, pk(v[i][0], v[i][1]));
      psx_write_word(kVertices + 8 * i + 4, zx(v[i][2]));
    }
    for (uint32_t i = 0; i < 3 * kGroups; ++i) psx_write_word(kOut + 4 * i, 0xDEADBEEF);
    ctx_.gpr[4] = kSetup;
    ctx_.gpr[5] = kVertices;
    ctx_.gpr[6] = kOut;
    ctx_.gpr[7] = kGroups;
    ctx_.gpr[29] = kGuestSp;
    ctx_.gpr[31] = kStop;
    std::vector<uint32_t> out;
    if (!run(entry_)) return out;
    for (uint32_t i = 0; i < 3 * kGroups; ++i) out.push_back(psx_read_word(kOut + 4 * i));
    return out;
  }

  CPUState ctx_{};
  uint32_t entry_ = 0;
};

// The reference: RTPT's three vertices per command on the test's own model;
// `flags` collects FLAG over all commands so a case can show its paths.
std::vector<uint32_t> project_on_reference(const Projection& p, const std::vector<std::array<int64_t, 3>>& v,
                                           uint32_t* flags) {
  gteref::Model m{};
  std::memcpy(m.rt, p.rt, sizeof m.rt);
  std::memcpy(m.tr, p.tr, sizeof m.tr);
  m.ofx = p.ofx;
  m.ofy = p.ofy;
  m.h = p.h;
  *flags = 0;
  std::vector<uint32_t> out;
  for (uint32_t g = 0; g < kGroups; ++g) {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) m.v[k][c] = v[3 * g + k][c];
    EXPECT_TRUE(gteref::run(m, 0x280030));
    *flags |= m.flag;
    for (int k = 0; k < 3; ++k) out.push_back(gteref::pk(m.sx[k], m.sy[k]));
  }
  return out;
}

TEST_F(GteCube, ScreenCoordinatesInRamMatchTheReferenceProjection) {
  struct Case {
    const char* what;
    int64_t half;          // half the cube's edge
    int64_t tr[3];
    int64_t h;
    uint32_t flags_seen;   // FLAG bits the case must raise somewhere
    uint32_t flags_clear;  // FLAG bits it must never raise
  };
  const Case cases[] = {
      // Every corner well in front of the plane: only the division path.
      {"cube in view", 0x100, {0x20, -0x10, 0x600}, 0x200, 0, kFlagDivOverflow | kFlagSxSat | kFlagSySat},
      // The near corners sit at or behind H / 2: q saturates with the
      // division overflow flag, and the screen coordinates clamp.
      {"cube through the near plane", 0x100, {0x180, 0x100, 0x100}, 0x300, kFlagDivOverflow | kFlagSxSat | kFlagSySat, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Projection p{};
    rotation(p, 20.0, 30.0);
    std::copy(std::begin(c.tr), std::end(c.tr), p.tr);
    p.ofx = 160 << 16;
    p.ofy = 120 << 16;
    p.h = c.h;
    const auto corners = cube_corners(c.half);

    uint32_t flags = 0;
    const std::vector<uint32_t> expected = project_on_reference(p, corners, &flags);
    EXPECT_EQ(flags & c.flags_seen, c.flags_seen) << std::hex << "reference FLAG 0x" << flags;
    EXPECT_EQ(flags & c.flags_clear, 0u) << std::hex << "reference FLAG 0x" << flags;

    const std::vector<uint32_t> got = project_on_guest(p, corners);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], expected[i]) << "vertex " << i << std::hex << ": guest 0x" << got[i] << ", reference 0x"
                                     << expected[i];
    }
  }
}

}  // namespace
