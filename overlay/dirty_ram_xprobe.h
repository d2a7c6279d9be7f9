// The boundary probe: crossings between interpreted and compiled code, per
// frame (crossings, nesting of compiled calls, host-stack use) and in a
// detail ring, with a trip that stops the run when a frame goes over an armed
// threshold. xprobe_event and its report are declared with the dispatcher's
// fallback (overlay/dirty_ram_interp.h).
#pragma once

#include <cstdint>

struct CPUState;

// Whether the probe watches the target (the six game addresses whose calls
// it follows closely).
bool dirty_ram_xprobe_watched(uint32_t target);
// Outcome of a call to a watched target made by an overlay tier: kind 6 with
// sub-kind code + 20.
void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t site, int code);
// Clears the trip and sets the thresholds (0 = off).
void dirty_ram_xprobe_arm(int frame_trip, int stk_kb, int warmup);

struct XprobeSummary {
  uint32_t frame;
  uint32_t crossings;
  uint32_t a954;
  uint32_t depth_max;
  uint32_t stk_max_kb;
  uint64_t cycles;
};
inline constexpr uint32_t kXprobeSummaries = 512;
extern XprobeSummary g_xsum[kXprobeSummaries];
extern uint64_t g_xsum_seq;

struct XprobeDetail {
  uint32_t frame;
  uint64_t cycle;
  uint32_t site;
  uint32_t target;
  uint32_t word;
  uint32_t sp;
  uint32_t ra;
  uint32_t stk_kb;
  uint32_t i_stat;
  uint32_t i_mask;
  uint16_t depth;
  uint8_t kind;
  uint8_t sub_kind;
};
inline constexpr uint32_t kXprobeDetails = 16384;
extern XprobeDetail g_xdet[kXprobeDetails];
extern uint64_t g_xdet_seq;

// Tests: rings, frame state and trip cleared, the environment read again.
void dirty_ram_xprobe_reset();
