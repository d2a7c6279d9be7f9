// Frame presentation: the last step of every paced frame. It chooses how the
// GPU's displayed picture is shown (blank, plain 4:3, native wide, or
// stretched to the window), records the choice in the present ring, and hands
// the picture to the OpenGL presenter, the Vulkan stub or the SDL 2D renderer
// fed from a CPU read-back.
#pragma once

#include <cstdint>

// One presented frame, as the diagnostics read it.
struct PresentRecord {
  uint32_t frame;             // the widescreen status record's frame (low word)
  uint16_t width;             // display width
  uint16_t height;
  uint16_t presented_width;   // width plus the native-wide extra in mode 2
  uint16_t nw_extra;          // 0 when negative
  uint8_t mode;               // 0 blank, 1 plain 4:3, 2 native wide, 3 other
  uint8_t wide_fallback;      // 1 when the wide picture could not be made
  uint8_t game_mode;
  uint8_t native_43;
  int32_t frames_since_tag;   // 0x7FFFFFFF outside the int32 range
  uint16_t gte_vertices;      // saturated
  uint16_t overhang_prims;    // saturated
};

inline constexpr uint64_t kPresentRingSize = 4096;

// Width at scale 1 of the widest picture presented for display aspect
// num:den: the 640-wide display plus both native-wide margins.
int present_staging_width(int num, int den);

// The presentation step (the frame loop calls it once per paced frame).
void present_frame();

// Fills the next record from the arguments and the widescreen status and
// returns it (the presentation patches the fall-back fields through it).
PresentRecord* present_ring_commit(uint8_t mode, uint16_t width, uint16_t height, uint16_t presented_width);
// Records ever committed.
uint64_t present_ring_total();
// 1 and record n; 0 when n is not committed yet or older than the ring holds.
int present_ring_get(uint64_t n, PresentRecord* out);

// SDL presents slower than 250 ms so far, and whether that turned vsync off.
extern uint32_t g_present_slow_count;
extern int g_present_vsync_disabled;

// Tests: the ring, the blend history and the vsync fall-back back to their start.
void present_reset();
