// Internal glue between the GTE source files (gte*.cpp); not for other units.
#pragma once

#include <cstdint>

#include "core/gte.h"

namespace Vantrel::GTE {

// FLAG bits.
inline constexpr uint32_t kFlagSummary = 1u << 31;
inline constexpr uint32_t kFlagMac1Pos = 1u << 30;  // MAC2, MAC3: 29, 28
inline constexpr uint32_t kFlagMac1Neg = 1u << 27;  // MAC2, MAC3: 26, 25
inline constexpr uint32_t kFlagIr1 = 1u << 24;      // IR2, IR3: 23, 22
inline constexpr uint32_t kFlagColR = 1u << 21;     // G, B: 20, 19
inline constexpr uint32_t kFlagSz3Otz = 1u << 18;
inline constexpr uint32_t kFlagDivide = 1u << 17;
inline constexpr uint32_t kFlagMac0Pos = 1u << 16;
inline constexpr uint32_t kFlagMac0Neg = 1u << 15;
inline constexpr uint32_t kFlagSx2 = 1u << 14;
inline constexpr uint32_t kFlagSy2 = 1u << 13;
inline constexpr uint32_t kFlagIr0 = 1u << 12;
// The error bits that raise the summary bit.
inline constexpr uint32_t kFlagSummaryMask = 0x7F87E000u;
// What a FLAG write keeps.
inline constexpr uint32_t kFlagWriteMask = 0x7FFFF000u;

// Widescreen step of a projected vertex: X = IR1 * q before the screen offset,
// the vertex's new SZ3 and general register 31 when the command started.
int64_t ws_adjust_x(int64_t x, uint16_t sz3, uint32_t caller_ra);

// Diagnostic records of one finished command (registers as left by it).
void diag_note_projection(const GTEState& after, uint32_t command, uint32_t caller_ra);
void diag_note_intpl(const GTEState& before, const GTEState& after, uint32_t caller_ra);

}  // namespace Vantrel::GTE
