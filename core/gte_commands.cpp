// GTE commands.
//
// Fixed-point products are summed in 64 bits; a MAC register keeps the low
// 32 bits of its shifted sum and the IR saturation tests those 32 bits. Every
// command starts with FLAG clear and ends by raising the summary bit when one
// of the error bits in kFlagSummaryMask is set.
//
// Where this GTE departs from the published command set, it does so on
// purpose and the games it runs were tuned against it:
// - RTPS/RTPT always shift by 12 and saturate IR with a lower bound of
//   -0x8000, whatever sf and lm say;
// - NCDS/NCDT/CDP apply the depth cue to the light colour in IR1-IR3 before
//   the product with RGBC (not to the product);
// - DPCL drops the low 8 bits of the colour product before interpolating;
// - MVMVA with sf = 0 flags MAC overflow past +-2^35, and with sf = 1 never;
//   mx = 3 is the zero matrix and cv = 2 adds the far colour like any vector.
#include <cstdio>
#include <cstdlib>

#include "core/gte.h"
#include "core/gte_internal.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "gpu/gpu.h"

namespace Vantrel::GTE {
namespace {

// Runs the coprocessor's commands on an unpacked register file. gte_execute counts the command,
// records the caller address, unpacks the stored words, dispatches on the low six bits, packs the
// result back and charges the latency. The commands are assembled from small stages that hand
// values on through MAC1-MAC3 and IR1-IR3, so the order of the stages within a command is part of
// its result. Projection also reads the shared s_gte, for the caller address and for the
// reciprocal table, which the first projected vertex builds.
struct GteCore {
  uint64_t exec_count;    // commands started
  uint32_t caller_ra;     // gpr[31] when the last command started
  uint8_t div_table[257]; // reciprocal seeds of the projection divide
  // Starts false through static zero-initialisation; gte_rtps_internal tests it before each
  // divide, since a zeroed table would yield wrong quotients.
  bool div_table_init;
};
static GteCore s_gte;

// Command word fields.
constexpr uint32_t kFunctionMask = 0x3F;
constexpr uint32_t kLmBit = 1u << 10;
constexpr uint32_t kSfBit = 1u << 19;
// Three adjacent two-bit selectors, read by gte_mvmva alone; the other commands take at most sf
// and lm from the command word.
constexpr int kCvShift = 13, kVShift = 15, kMxShift = 17;

// Function codes.
enum : uint32_t {
  kRTPS = 0x01, kNCLIP = 0x06, kOP = 0x0C, kDPCS = 0x10, kINTPL = 0x11,
  kMVMVA = 0x12, kNCDS = 0x13, kCDP = 0x14, kNCDT = 0x16, kNCCS = 0x1B,
  kCC = 0x1C, kNCS = 0x1E, kNCT = 0x20, kSQR = 0x28, kDPCL = 0x29,
  kDPCT = 0x2A, kAVSZ3 = 0x2D, kAVSZ4 = 0x2E, kRTPT = 0x30, kGPF = 0x3D,
  kGPL = 0x3E, kNCCT = 0x3F,
};

constexpr int32_t kIrMin = -0x8000, kIrMax = 0x7FFF;
// Limits of a signed 11-bit screen coordinate, -1024 to 1023.
constexpr int32_t kScreenMin = -0x400, kScreenMax = 0x3FF;
// Just under 2.0 in 1.16 fixed point; both the saturated and the computed quotient stop here.
constexpr uint32_t kQuotientMax = 0x1FFFF;
// 1.0 with 12 fraction bits, the full weight of the far colour in the depth cue.
constexpr int16_t kIr0Max = 0x1000;
// 2^35: MVMVA's overflow threshold with sf = 0.
constexpr int64_t kMvmvaLimit = int64_t{1} << 35;

using I16 = int16_t GTEState::*;
using I32 = int32_t GTEState::*;

// kMac and kIr are indexed by register number, so loops over k = 1 to 3 use them directly. The
// vector, matrix, translation and colour tables below start at 0 and need k - 1; mixing the two
// picks the neighbouring component without any error.
constexpr I32 kMac[4] = {&GTEState::MAC0, &GTEState::MAC1, &GTEState::MAC2, &GTEState::MAC3};
constexpr I16 kIr[4] = {&GTEState::IR0, &GTEState::IR1, &GTEState::IR2, &GTEState::IR3};
constexpr I16 kVec[3][3] = {{&GTEState::VX0, &GTEState::VY0, &GTEState::VZ0},
                            {&GTEState::VX1, &GTEState::VY1, &GTEState::VZ1},
                            {&GTEState::VX2, &GTEState::VY2, &GTEState::VZ2}};
constexpr I16 kRot[3][3] = {{&GTEState::RT11, &GTEState::RT12, &GTEState::RT13},
                            {&GTEState::RT21, &GTEState::RT22, &GTEState::RT23},
                            {&GTEState::RT31, &GTEState::RT32, &GTEState::RT33}};
constexpr I16 kLight[3][3] = {{&GTEState::L11, &GTEState::L12, &GTEState::L13},
                              {&GTEState::L21, &GTEState::L22, &GTEState::L23},
                              {&GTEState::L31, &GTEState::L32, &GTEState::L33}};
constexpr I16 kLightColor[3][3] = {{&GTEState::LR1, &GTEState::LR2, &GTEState::LR3},
                                   {&GTEState::LG1, &GTEState::LG2, &GTEState::LG3},
                                   {&GTEState::LB1, &GTEState::LB2, &GTEState::LB3}};
constexpr I32 kTrans[3] = {&GTEState::TRX, &GTEState::TRY, &GTEState::TRZ};
constexpr I32 kBack[3] = {&GTEState::RBK, &GTEState::GBK, &GTEState::BBK};
constexpr I32 kFar[3] = {&GTEState::RFC, &GTEState::GFC, &GTEState::BFC};

int shift_of(uint32_t command) { return (command & kSfBit) ? 12 : 0; }
bool lm_of(uint32_t command) { return (command & kLmBit) != 0; }

// Bit of component k (1-3) in a group whose first component has `first`.
uint32_t flag_bit(uint32_t first, int k) { return first >> (k - 1); }

// Sets `bit` only when v is out of range and never clears it, so one flag word collects the
// saturations of all stages and vertices of a command.
int32_t clamp(int64_t v, int32_t lo, int32_t hi, uint32_t bit, uint32_t* flag) {
  if (v < lo) {
    *flag |= bit;
    return lo;
  }
  if (v > hi) {
    *flag |= bit;
    return hi;
  }
  return static_cast<int32_t>(v);
}

// The 64-bit value is cut to its low 32 bits here without raising a flag; a caller that reports
// overflow has to test the wide value first.
void set_mac(GTEState* s, int k, int64_t v) { s->*kMac[k] = static_cast<int32_t>(v); }

// IRk from MACk, saturated by lm.
void ir_from_mac(GTEState* s, int k, bool lm) {
  // Reads the MAC register back, so a value that wrapped in set_mac is judged after wrapping. With
  // lm set, MAC1 = -5 gives IR1 = 0 and raises the flag; with lm clear it stays -5.
  s->*kIr[k] = static_cast<int16_t>(
      clamp(s->*kMac[k], lm ? 0 : kIrMin, kIrMax, flag_bit(kFlagIr1, k), &s->FLAG));
}

void irs_from_macs(GTEState* s, bool lm) {
  for (int k = 1; k <= 3; ++k) ir_from_mac(s, k, lm);
}

// MAC carries four fraction bits below the colour byte: 0x800 becomes 0x80, while 0x1234 becomes
// 0x123, which saturates to 255 and sets the component's flag.
uint32_t colour_byte(GTEState* s, int k) {
  return static_cast<uint32_t>(clamp(s->*kMac[k] >> 4, 0, 255, flag_bit(kFlagColR, k), &s->FLAG));
}

void push_colour(GTEState* s) {
  // All three bytes come from the current MAC1-MAC3, so the MACs must be final before the push.
  // The oldest entry, RGB0, is lost, and the new one takes its CODE byte from RGBC.
  const uint32_t r = colour_byte(s, 1), g = colour_byte(s, 2), b = colour_byte(s, 3);
  s->RGB0 = s->RGB1;
  s->RGB1 = s->RGB2;
  s->RGB2 = r | g << 8 | b << 16 | (s->RGBC & 0xFF000000u);
}

uint32_t colour_component(uint32_t rgb, int k) { return (rgb >> (8 * (k - 1))) & 0xFF; }

// The per-vertex steps call neither begin nor finish, which lets a three-vertex command gather the
// flags of all its vertices; clearing inside a step would drop those of the earlier ones.
void begin(GTEState* s) { s->FLAG = 0; }
void finish(GTEState* s) {
  if (s->FLAG & kFlagSummaryMask) s->FLAG |= kFlagSummary;
}

// Interpolation of a base value towards the far colour by IR0 (the common
// tail of DPCS, DPCT, DPCL and INTPL), then the colour push.
void interpolate_to_far(GTEState* s, const int64_t base[4], uint32_t command) {
  const int sh = shift_of(command);
  for (int k = 1; k <= 3; ++k) {
    // The distance is limited to the signed 16-bit range even when lm is set, because a far colour
    // darker than the base needs a negative t. This can raise an IR flag although the final IR
    // value is in range.
    const int64_t t = clamp((int64_t{s->*kFar[k - 1]} * 0x1000 - base[k]) >> sh, kIrMin, kIrMax,
                            flag_bit(kFlagIr1, k), &s->FLAG);
    set_mac(s, k, (base[k] + int64_t{s->IR0} * t) >> sh);
  }
  irs_from_macs(s, lm_of(command));
  push_colour(s);
}

void dpcs_on(GTEState* s, uint32_t rgb, uint32_t command) {
  int64_t base[4] = {};
  // The shift by 16 cancels against the later shifts of 12 (with sf set) and 4: with IR0 = 0,
  // colour 0x80 goes through 0x800000 and 0x800 back to 0x80.
  for (int k = 1; k <= 3; ++k) base[k] = int64_t{colour_component(rgb, k)} << 16;
  interpolate_to_far(s, base, command);
}

// Example for i = 0: x runs 768, 960, 1020, 1023, then ((1023 + 1) >> 1) - 1 = 511, and the cast
// to a byte keeps 255. The cast thus removes 0x100, which project_divide restores as part of its +
// 0x101.
void build_div_table() {
  // Three Newton steps from a linear seed; equals the published reciprocal
  // table max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101).
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t x = 768 - i;
    for (int step = 0; step < 3; ++step) x = ((0x80000u - (256 + i) * x) * x) >> 18;
    s_gte.div_table[i] = static_cast<uint8_t>(((x + 1) >> 1) - 1);
  }
  // Rounding in project_divide can produce index 256: a masked divisor of 0x7FFF gives (0x7FFF +
  // 0x40) >> 7 = 256.
  s_gte.div_table[256] = s_gte.div_table[255];
  s_gte.div_table_init = true;
}

// H / SZ3 as an unsigned 1.16 quotient, by one table seed and two
// Newton-Raphson refinements.
uint32_t project_divide(GTEState* s) {
  // Catches quotients of 2.0 and above, and also SZ3 = 0, for which __builtin_clz below would be
  // undefined. The test must therefore stay ahead of the normalisation.
  if (!(uint32_t{s->H} < 2u * s->SZ3)) {
    s->FLAG |= kFlagDivide;
    return kQuotientMax;
  }
  // Shifts SZ3 until its top bit is bit 15, and H by the same amount, so the ratio is kept and the
  // table needs to cover only divisors from 0x8000 to 0xFFFF.
  const int z = __builtin_clz(s->SZ3) - 16;
  const uint64_t n = uint64_t{s->H} << z;
  const uint64_t d = (uint64_t{s->SZ3} << z) & 0xFFFF;
  // Example with H = 0x100 and SZ3 = 0x200: z = 6, n = 0x4000, d = 0x8000, table index 0, u =
  // 0x200, d1 = 0x10000, d2 = 0x20000, and q = 0x8000, which is 0.5.
  const uint64_t u = uint64_t{s_gte.div_table[((d & 0x7FFF) + 0x40) >> 7]} + 0x101;
  const uint64_t d1 = (0x2000080 - d * u) >> 8;
  const uint64_t d2 = (0x80 + d1 * u) >> 8;
  const uint64_t q = (n * d2 + 0x8000) >> 16;
  return q > kQuotientMax ? kQuotientMax : static_cast<uint32_t>(q);
}

void mvmva_row_result(GTEState* s, int k, int64_t raw, bool sf) {
  if (sf) {
    set_mac(s, k, raw >> 12);
    return;
  }
  // Tested on the full sum, before set_mac drops the high bits. A translation of 0x800000 with
  // zero products gives exactly 2^35: the positive flag is raised, MAC becomes 0, and IR follows
  // from that 0 without a flag of its own.
  if (raw > kMvmvaLimit - 1) s->FLAG |= flag_bit(kFlagMac1Pos, k);
  if (raw < -kMvmvaLimit) s->FLAG |= flag_bit(kFlagMac1Neg, k);
  set_mac(s, k, raw);
}

[[noreturn]] void undefined_command(uint32_t command) {
  // A guest fault with nothing sensible to continue with: leave through the
  // normal exit path so the exit hooks (memory cards, options) still run.
  std::fprintf(stderr, "vantrel: undefined GTE command 0x%07X\n", command);
  std::exit(1);
}

}  // namespace

// ---- Lighting stages --------------------------------------------------------

void light_transform(GTEState* s, int vector, uint32_t command) {
  // Widened to 64 bits because three products of 16-bit values can reach 3 * 2^30, beyond a signed
  // 32-bit sum.
  const int64_t v[3] = {s->*kVec[vector][0], s->*kVec[vector][1], s->*kVec[vector][2]};
  for (int k = 1; k <= 3; ++k) {
    const I16* row = kLight[k - 1];
    // The shift is a fixed 12 whatever sf says; only lm matters in this stage. With lm set, a
    // negative sum, as from a normal turned away from the light, becomes 0 in IR before
    // light_color uses it.
    set_mac(s, k, (s->*row[0] * v[0] + s->*row[1] * v[1] + s->*row[2] * v[2]) >> 12);
  }
  irs_from_macs(s, lm_of(command));
}

void light_color(GTEState* s, uint32_t command) {
  // Takes its input from IR1-IR3 and leaves its output there too, so it has to follow
  // light_transform, or, in CDP and CC, rely on values the program loaded. Running it twice would
  // apply the colour matrix twice.
  const int64_t ir[3] = {s->IR1, s->IR2, s->IR3};
  for (int k = 1; k <= 3; ++k) {
    const I16* row = kLightColor[k - 1];
    set_mac(s, k,
            (int64_t{s->*kBack[k - 1]} * 0x1000 + s->*row[0] * ir[0] + s->*row[1] * ir[1] +
             s->*row[2] * ir[2]) >> 12);
  }
  irs_from_macs(s, lm_of(command));
}

void depth_cue_from_ir(GTEState* s, uint32_t command) {
  const int sh = shift_of(command);
  for (int k = 1; k <= 3; ++k) {
    const int64_t ir = s->*kIr[k];
    // The interpolation distance saturates to the signed range whatever lm is.
    const int64_t t = clamp((int64_t{s->*kFar[k - 1]} * 0x1000 - ir * 0x1000) >> sh, kIrMin,
                            kIrMax, flag_bit(kFlagIr1, k), &s->FLAG);
    // With sf = 1, IR1 = 0, RFC = 0x1000 and IR0 = 0x400, t is 0x1000 and MAC1 becomes 0x400, a
    // quarter of the way. With sf = 0 the factor 0x1000 stays in the result, so IR saturates for
    // all but tiny inputs.
    set_mac(s, k, (ir * 0x1000 + int64_t{s->IR0} * t) >> sh);
  }
  irs_from_macs(s, lm_of(command));
}

void color_output(GTEState* s, uint32_t command) {
  for (int k = 1; k <= 3; ++k) {
    // An IR value of 0x1000 acts as 1.0: colour 0x80 gives 0x80000 >> 8 = 0x800, which is pushed
    // as 0x80. The shift of 8 does not depend on sf.
    set_mac(s, k, (int64_t{colour_component(s->RGBC, k)} * (s->*kIr[k])) >> 8);
  }
  irs_from_macs(s, lm_of(command));
  push_colour(s);
}

// ---- Per-vertex steps -------------------------------------------------------

void gte_rtps_internal(GTEState* s, int vector, bool last) {
  if (!s_gte.div_table_init) build_div_table();
  const int64_t v[3] = {s->*kVec[vector][0], s->*kVec[vector][1], s->*kVec[vector][2]};
  for (int k = 1; k <= 3; ++k) {
    const I16* row = kRot[k - 1];
    // The translation is scaled by 0x1000 to match the matrix products, which have 12 fraction
    // bits, and the common shift then removes them from the sum.
    set_mac(s, k,
            (int64_t{s->*kTrans[k - 1]} * 0x1000 + s->*row[0] * v[0] + s->*row[1] * v[1] +
             s->*row[2] * v[2]) >> 12);
  }
  s->IR1 = static_cast<int16_t>(clamp(s->MAC1, kIrMin, kIrMax, kFlagIr1, &s->FLAG));
  s->IR2 = static_cast<int16_t>(clamp(s->MAC2, kIrMin, kIrMax, kFlagIr1 >> 1, &s->FLAG));
  // The depth FIFO must move before SZ3 is overwritten below, or the previous vertex's depth would
  // be lost to AVSZ3 and AVSZ4.
  s->SZ0 = s->SZ1;
  s->SZ1 = s->SZ2;
  s->SZ2 = s->SZ3;
  s->IR3 = static_cast<int16_t>(clamp(s->MAC3, kIrMin, kIrMax, kFlagIr1 >> 2, &s->FLAG));
  // MAC3 is saturated twice, signed for IR3 and unsigned for SZ3, each with its own flag. A vertex
  // with negative depth gets SZ3 = 0, which makes the divide that follows saturate.
  s->SZ3 = static_cast<uint16_t>(clamp(s->MAC3, 0, 0xFFFF, kFlagSz3Otz, &s->FLAG));

  const uint32_t q = project_divide(s);
  // The adjustment is applied before OFX is added, so X is scaled about the projection centre and
  // not about the left screen edge. Y is left alone.
  const int64_t x = ws_adjust_x(int64_t{s->IR1} * q, s->SZ3, s_gte.caller_ra);
  // With a product of 0x800000 after the adjustment (128.0) and OFX = 0xA00000 (160.0), the sum
  // shifts down to 288.
  const int32_t sx = clamp((x + s->OFX) >> 16, kScreenMin, kScreenMax, kFlagSx2, &s->FLAG);
  const int32_t sy =
      clamp((int64_t{s->IR2} * q + s->OFY) >> 16, kScreenMin, kScreenMax, kFlagSy2, &s->FLAG);
  s->SXY0 = s->SXY1;
  s->SXY1 = s->SXY2;
  // SX is masked to 16 bits because the sign bits of a negative X would otherwise overwrite SY in
  // the upper half.
  s->SXY2 = (static_cast<uint32_t>(sx) & 0xFFFF) | static_cast<uint32_t>(sy) << 16;
  s->SXYP = s->SXY2;

  // Only the final vertex sets MAC0 and IR0, so after RTPT the depth cue factor is that of vertex
  // 2.
  if (!last) return;
  // For q = 0x8000, DQA = 0x100 and DQB = 0, dq is 0x800000 and IR0 becomes 0x800, half weight.
  // The 32-bit overflow tests use dq itself, since MAC0 already holds the cut value.
  const int64_t dq = int64_t{q} * s->DQA + s->DQB;
  s->MAC0 = static_cast<int32_t>(dq);
  if (dq > INT32_MAX) {
    s->IR0 = kIr0Max;
    s->FLAG |= kFlagMac0Pos | kFlagIr0;
  } else if (dq < INT32_MIN) {
    s->IR0 = 0;
    s->FLAG |= kFlagMac0Neg | kFlagIr0;
  } else {
    s->IR0 = static_cast<int16_t>(clamp(dq >> 12, 0, kIr0Max, kFlagIr0, &s->FLAG));
  }
}

void gte_ncs_internal(GTEState* s, int vector, uint32_t command) {
  light_transform(s, vector, command);
  light_color(s, command);
  // Pushes the light colour itself; RGBC contributes just its CODE byte, unlike the variants that
  // go through color_output.
  push_colour(s);
}

void gte_nccs_internal(GTEState* s, int vector, uint32_t command) {
  light_transform(s, vector, command);
  light_color(s, command);
  color_output(s, command);
}

void gte_ncds_internal(GTEState* s, int vector, uint32_t command) {
  light_transform(s, vector, command);
  light_color(s, command);
  // Has to sit between light_color and color_output: it replaces the light colour in IR1-IR3 that
  // the product with RGBC then reads.
  depth_cue_from_ir(s, command);
  color_output(s, command);
}

// ---- Commands ---------------------------------------------------------------

void gte_rtps(GTEState* s, uint32_t) {
  begin(s);
  gte_rtps_internal(s, 0, true);
  finish(s);
}

void gte_rtpt(GTEState* s, uint32_t) {
  begin(s);
  gte_rtps_internal(s, 0, false);
  gte_rtps_internal(s, 1, false);
  // Each step pushes into the FIFOs, so afterwards SXY0-SXY2 and SZ1-SZ3 hold vertices 0-2 in
  // order, and SZ0 holds the SZ3 from before the command.
  gte_rtps_internal(s, 2, true);
  finish(s);
}

void gte_nclip(GTEState* s, uint32_t) {
  const int64_t x0 = static_cast<int16_t>(s->SXY0), y0 = static_cast<int16_t>(s->SXY0 >> 16);
  const int64_t x1 = static_cast<int16_t>(s->SXY1), y1 = static_cast<int16_t>(s->SXY1 >> 16);
  const int64_t x2 = static_cast<int16_t>(s->SXY2), y2 = static_cast<int16_t>(s->SXY2 >> 16);
  // Twice the signed area of the triangle; its sign gives the winding and 0 means the points lie
  // on a line. (0,0), (10,0), (0,10) gives 100, and swapping the last two points gives -100.
  const int64_t sum = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
  s->MAC0 = static_cast<int32_t>(sum);
  // FLAG is assigned whole with the summary bit included, so this command needs neither begin nor
  // finish.
  s->FLAG = sum > INT32_MAX ? (kFlagSummary | kFlagMac0Pos)
            : sum < INT32_MIN ? (kFlagSummary | kFlagMac0Neg)
                              : 0;
}

namespace {
void average_z(GTEState* s, int64_t p) {
  s->MAC0 = static_cast<int32_t>(p >> 12);
  // The tests run on the unshifted product and their order matters: both 32-bit overflow cases
  // also meet a later condition, which would leave out the MAC0 flag. Each branch assigns FLAG
  // completely.
  if (p > INT32_MAX) {
    s->OTZ = 0xFFFF;
    s->FLAG = kFlagSummary | kFlagSz3Otz | kFlagMac0Pos;
  } else if (p < INT32_MIN) {
    s->OTZ = 0;
    s->FLAG = kFlagSummary | kFlagSz3Otz | kFlagMac0Neg;
  } else if (p < 0) {
    s->OTZ = 0;
    s->FLAG = kFlagSummary | kFlagSz3Otz;
  } else if ((p >> 12) > 0xFFFF) {
    s->OTZ = 0xFFFF;
    s->FLAG = kFlagSummary | kFlagSz3Otz;
  } else {
    s->OTZ = static_cast<uint16_t>(p >> 12);
    s->FLAG = 0;
  }
}
}  // namespace

void gte_avsz3(GTEState* s, uint32_t) {
  // Uses the three newest depths, which are the vertices of the last RTPT. With all three at 0x100
  // and ZSF3 = 0x555, the product is 768 * 1365 = 1048320 and OTZ is 255, since the shift drops
  // the fraction.
  average_z(s, (int64_t{s->SZ1} + s->SZ2 + s->SZ3) * s->ZSF3);
}

void gte_avsz4(GTEState* s, uint32_t) {
  average_z(s, (int64_t{s->SZ0} + s->SZ1 + s->SZ2 + s->SZ3) * s->ZSF4);
}

void gte_ncs(GTEState* s, uint32_t command) {
  begin(s);
  gte_ncs_internal(s, 0, command);
  finish(s);
}

void gte_nct(GTEState* s, uint32_t command) {
  begin(s);
  // Three pushes replace the whole colour FIFO, with vertex 0 ending in RGB0 and vertex 2 in RGB2.
  for (int v = 0; v < 3; ++v) gte_ncs_internal(s, v, command);
  finish(s);
}

void gte_nccs(GTEState* s, uint32_t command) {
  begin(s);
  gte_nccs_internal(s, 0, command);
  finish(s);
}

void gte_ncct(GTEState* s, uint32_t command) {
  begin(s);
  for (int v = 0; v < 3; ++v) gte_nccs_internal(s, v, command);
  finish(s);
}

void gte_ncds(GTEState* s, uint32_t command) {
  begin(s);
  gte_ncds_internal(s, 0, command);
  finish(s);
}

void gte_ncdt(GTEState* s, uint32_t command) {
  begin(s);
  for (int v = 0; v < 3; ++v) gte_ncds_internal(s, v, command);
  finish(s);
}

void gte_cdp(GTEState* s, uint32_t command) {
  begin(s);
  light_color(s, command);
  depth_cue_from_ir(s, command);
  color_output(s, command);
  finish(s);
}

void gte_cc(GTEState* s, uint32_t command) {
  begin(s);
  light_color(s, command);
  color_output(s, command);
  finish(s);
}

void gte_dpcs(GTEState* s, uint32_t command) {
  begin(s);
  dpcs_on(s, s->RGBC, command);
  finish(s);
}

void gte_dpct(GTEState* s, uint32_t command) {
  begin(s);
  // Each pass takes the FIFO's current oldest entry, so the three passes
  // walk RGB0, RGB1, RGB2 as they stood before the command.
  for (int pass = 0; pass < 3; ++pass) dpcs_on(s, s->RGB0, command);
  finish(s);
}

void gte_dpcl(GTEState* s, uint32_t command) {
  begin(s);
  const bool lm = lm_of(command);
  int64_t base[4] = {};
  for (int k = 1; k <= 3; ++k) {
    int64_t p = (int64_t{colour_component(s->RGBC, k)} * (s->*kIr[k])) >> 8;
    // Clamping happens before the interpolation, so with lm set a negative product starts from
    // black. No upper test is needed: 255 * 0x7FFF >> 8 is 32639, within the IR range.
    if (lm && p < 0) {
      p = 0;
      s->FLAG |= flag_bit(kFlagIr1, k);
    }
    base[k] = p << 12;
  }
  interpolate_to_far(s, base, command);
  finish(s);
}

void gte_intpl(GTEState* s, uint32_t command) {
  begin(s);
  int64_t base[4] = {};
  // The factor 0x1000 gives IR the scale interpolate_to_far expects; the command also pushes a
  // colour as part of that shared tail.
  for (int k = 1; k <= 3; ++k) base[k] = int64_t{s->*kIr[k]} * 0x1000;
  interpolate_to_far(s, base, command);
  finish(s);
}

// Computes matrix times vector plus translation, each operand chosen by the command word. For
// 0x480012, mx, v and cv are all 0 and sf is set, so the result is the rotation matrix times V0
// plus TRX-TRZ, shifted by 12.
void gte_mvmva(GTEState* s, uint32_t command) {
  begin(s);
  const uint32_t mx = (command >> kMxShift) & 3;
  const uint32_t vsel = (command >> kVShift) & 3;
  const uint32_t cv = (command >> kCvShift) & 3;
  const bool sf = (command & kSfBit) != 0;

  int64_t v[3];
  if (vsel == 3) {
    // Copied before the row loop, because irs_from_macs overwrites IR1-IR3 with the result at the
    // end.
    v[0] = s->IR1;
    v[1] = s->IR2;
    v[2] = s->IR3;
  } else {
    for (int i = 0; i < 3; ++i) v[i] = s->*kVec[vsel][i];
  }
  // A null matrix or translation stands for zero; the loop below tests both before indexing, and
  // that is the only guard for selector value 3.
  const I16(*matrix)[3] = mx == 0 ? kRot : mx == 1 ? kLight : mx == 2 ? kLightColor : nullptr;
  const I32* trans = cv == 0 ? kTrans : cv == 1 ? kBack : cv == 2 ? kFar : nullptr;

  for (int k = 1; k <= 3; ++k) {
    int64_t raw = trans ? int64_t{s->*trans[k - 1]} * 0x1000 : 0;
    if (matrix) {
      const I16* row = matrix[k - 1];
      raw += s->*row[0] * v[0] + s->*row[1] * v[1] + s->*row[2] * v[2];
    }
    mvmva_row_result(s, k, raw, sf);
  }
  irs_from_macs(s, lm_of(command));
  finish(s);
}

void gte_op(GTEState* s, uint32_t command) {
  begin(s);
  const int sh = shift_of(command);
  // The cross product D x IR, where D is the diagonal of the rotation matrix. A program has to
  // load the vector into RT11, RT22 and RT33, which displaces part of its rotation.
  const int64_t d1 = s->RT11, d2 = s->RT22, d3 = s->RT33;
  const int64_t ir1 = s->IR1, ir2 = s->IR2, ir3 = s->IR3;
  set_mac(s, 1, (ir3 * d2 - ir2 * d3) >> sh);
  set_mac(s, 2, (ir1 * d3 - ir3 * d1) >> sh);
  set_mac(s, 3, (ir2 * d1 - ir1 * d2) >> sh);
  irs_from_macs(s, lm_of(command));
  finish(s);
}

void gte_sqr(GTEState* s, uint32_t command) {
  begin(s);
  const int sh = shift_of(command);
  for (int k = 1; k <= 3; ++k) {
    const int64_t ir = s->*kIr[k];
    // Squares are not negative, so lm has no effect here. With sf = 0, IR saturates from 182
    // upwards: 181 squared is 32761, while 182 squared is 33124.
    set_mac(s, k, (ir * ir) >> sh);
  }
  irs_from_macs(s, lm_of(command));
  finish(s);
}

void gte_gpf(GTEState* s, uint32_t command) {
  begin(s);
  const int sh = shift_of(command);
  // With sf set, IR0 = 0x800 and IR1 = 0x200 give 0x100. The saturated result replaces IR1-IR3, so
  // the source vector must be loaded again before it is scaled a second time.
  for (int k = 1; k <= 3; ++k) set_mac(s, k, (int64_t{s->IR0} * (s->*kIr[k])) >> sh);
  irs_from_macs(s, lm_of(command));
  push_colour(s);
  finish(s);
}

void gte_gpl(GTEState* s, uint32_t command) {
  begin(s);
  const int sh = shift_of(command);
  for (int k = 1; k <= 3; ++k) {
    const int64_t mac = s->*kMac[k];
    // Shifting the old MAC up first brings it to the scale of the product. With sf = 1, MAC1 =
    // 0x100, IR0 = 0x800 and IR1 = 0x200, the sum is 0x100000 + 0x100000 and MAC1 becomes 0x200.
    set_mac(s, k, ((mac << sh) + int64_t{s->IR0} * (s->*kIr[k])) >> sh);
  }
  irs_from_macs(s, lm_of(command));
  push_colour(s);
  finish(s);
}

}  // namespace Vantrel::GTE

namespace GTE = Vantrel::GTE;

void gte_execute(CPUState* ctx, uint32_t command) {
  // Counts commands and not vertices, so RTPT adds one; an undefined code is counted too, before
  // the process exits.
  ++GTE::s_gte.exec_count;
  // Must be set before the dispatch, because gte_rtps_internal passes it to ws_adjust_x to
  // identify the call site.
  GTE::s_gte.caller_ra = ctx->gpr[kPsxRegRA];
  const uint32_t ra = GTE::s_gte.caller_ra;

  GTE::GTEState s;
  GTE::gte_unpack(ctx, &s);
  // Every command replaces FLAG, so this masked value lives on only in the `before` copy made for
  // INTPL.
  s.FLAG &= GTE::kFlagWriteMask;

  switch (command & GTE::kFunctionMask) {
    case GTE::kRTPS:
      // The argument is the number of vertices projected, 1 here and 3 for RTPT.
      psx_ws_note_gte_project(1);
      GTE::gte_rtps(&s, command);
      GTE::diag_note_projection(s, command, ra);
      break;
    case GTE::kRTPT:
      psx_ws_note_gte_project(3);
      GTE::gte_rtpt(&s, command);
      GTE::diag_note_projection(s, command, ra);
      break;
    case GTE::kINTPL: {
      // INTPL overwrites its own inputs in IR1-IR3, so the diagnostic record needs a copy taken
      // before the command runs.
      const GTE::GTEState before = s;
      GTE::gte_intpl(&s, command);
      GTE::diag_note_intpl(before, s, ra);
      break;
    }
    case GTE::kNCLIP: GTE::gte_nclip(&s, command); break;
    case GTE::kOP: GTE::gte_op(&s, command); break;
    case GTE::kDPCS: GTE::gte_dpcs(&s, command); break;
    case GTE::kMVMVA: GTE::gte_mvmva(&s, command); break;
    case GTE::kNCDS: GTE::gte_ncds(&s, command); break;
    case GTE::kCDP: GTE::gte_cdp(&s, command); break;
    case GTE::kNCDT: GTE::gte_ncdt(&s, command); break;
    case GTE::kNCCS: GTE::gte_nccs(&s, command); break;
    case GTE::kCC: GTE::gte_cc(&s, command); break;
    case GTE::kNCS: GTE::gte_ncs(&s, command); break;
    case GTE::kNCT: GTE::gte_nct(&s, command); break;
    case GTE::kSQR: GTE::gte_sqr(&s, command); break;
    case GTE::kDPCL: GTE::gte_dpcl(&s, command); break;
    case GTE::kDPCT: GTE::gte_dpct(&s, command); break;
    case GTE::kAVSZ3: GTE::gte_avsz3(&s, command); break;
    case GTE::kAVSZ4: GTE::gte_avsz4(&s, command); break;
    case GTE::kGPF: GTE::gte_gpf(&s, command); break;
    case GTE::kGPL: GTE::gte_gpl(&s, command); break;
    case GTE::kNCCT: GTE::gte_ncct(&s, command); break;
    // Does not return, so the state is not packed and no latency is charged for an undefined code.
    default: GTE::undefined_command(command);
  }

  // The results reach the stored registers only here; until this call ctx still holds the register
  // words from before the command.
  GTE::gte_pack(&s, ctx);
  psx_gte_set(ctx, psx_gte_cmd_latency(command));
}

uint64_t gte_get_exec_count() { return GTE::s_gte.exec_count; }

void gte_reset() {
  GTE::s_gte.exec_count = 0;
  GTE::s_gte.caller_ra = 0;
}
