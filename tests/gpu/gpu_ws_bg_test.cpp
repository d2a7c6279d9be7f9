// Wide background streaming: tile capture from sprite packets, the margin
// tiles drawn after a wide clear, the column hooks, and the guest-RAM refill
// checked by the validator.
#include <gtest/gtest.h>

#include <cstring>

#include "core/memory.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"

namespace {

constexpr uint32_t kLayer = 0x80100000;
constexpr uint32_t kRing = 0x80101000;
constexpr uint32_t kMapSize = 0x80102000;
constexpr uint32_t kLayerStride = 0x80102004;
constexpr uint32_t kAttr = 0x80103000;
constexpr uint32_t kMapBase = 0x80104000;
constexpr uint32_t kCellBase = 0x80105000;
constexpr uint32_t kTilePacket = 0x800B91C0;
constexpr int kRingCols = 64;
constexpr int kPage15 = 8 | (2 << 7);
constexpr uint16_t kBlue = 0x7C00;
constexpr uint16_t kClutId = 0x7983;  // 0x7980 | nibble 3

void put(uint32_t a, uint32_t v, int bytes) {
  uint8_t* p = (a & 0x1FFFFFFF) >= 0x1F800000 ? memory_get_scratchpad_ptr() + (a & 0x3FF)
                                              : memory_get_ram_ptr() + (a & 0x1FFFFF);
  std::memcpy(p, &v, static_cast<size_t>(bytes));
}
uint32_t get(uint32_t a, int bytes) {
  uint32_t v = 0;
  std::memcpy(&v, memory_get_ram_ptr() + (a & 0x1FFFFF), static_cast<size_t>(bytes));
  return v;
}
uint32_t ring_cell(int row, int col) {
  return kRing + 2 * static_cast<uint32_t>((row & 31) * kRingCols + (col & (kRingCols - 1)));
}

class GpuWsBg : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_install_backend(nullptr, 0);
    gpu_reset_for_tests();
    gpu_ws_reset();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    std::memset(memory_get_scratchpad_ptr(), 0, 0x400);
    s_frame_count = 500;
    gpu_write_gp1(0x08000001);  // 320 x 240
    gpu_write_gp1(0x05000000);  // display base x 0
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, false, 2);
    gpu_ws_bg2d_configure(kLayer, kRing, kMapSize, kLayerStride, kRingCols, 1, 84, 1000);
    put(kLayer + 10, 35, 2);   // scroll x
    put(kLayer + 82, 0xFF, 1);  // no parent
    put(0x1F80000C, kAttr, 4);
    // A 16 x 16 blue tile at u 16, v 0 of the 15-bit page at x 512.
    for (int v = 0; v < 16; ++v)
      for (int u = 0; u < 16; ++u) gpu_get_vram()[v * 1024 + 512 + 16 + u] = kBlue;
  }
  void TearDown() override {
    gr_wide_configure(0, 0);
    gpu_ws_reset();
  }
  // Attribute word of a tile at u 16 with CLUT nibble 3.
  static void attr(uint32_t cell, uint32_t word) { put(kAttr + 4 * (cell & 0x3FFF), word, 4); }
  static void gp0(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) gpu_write_gp0(w);
  }
  static uint16_t wide_px(int X, int Y, int base = 0) { return wide_surf_for(base)[Y * sw_wide_width() + X]; }
};

TEST_F(GpuWsBg, OnlyTheHostSideRevealCapturesTiles) {
  gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10});
  gpu_set_gp0_source(kTilePacket);
  gp0({0x7D808080, 0, (kClutId & 0x7FFFu) << 16});
  EXPECT_EQ(gpu_ws_zorv_clut_count(), 0);
  EXPECT_EQ(zorv_hostside_active(), 0);
  gpu_ws_zorv_set_hostside(1);
  EXPECT_EQ(zorv_hostside_active(), 1);
  gpu_set_gp0_source(kTilePacket + 0x100);
  gp0({0x7D808080, 0, (kClutId & 0x7FFFu) << 16});
  EXPECT_EQ(gpu_ws_zorv_clut_count(), 1);
  gpu_set_gp0_source(0x800C2000);  // outside the tile packet window
  gp0({0x7D808080, 0, 5u << 16});
  EXPECT_EQ(gpu_ws_zorv_clut_count(), 1);
}

TEST_F(GpuWsBg, AWideClearDrawsTheMarginColumnsOfTheRing) {
  EXPECT_EQ(ws_bg2d_left_cols(), 4);
  gpu_ws_zorv_set_hostside(1);
  gpu_ws_zorv_bg_record(kTilePacket, kClutId, kPage15, 0x808080, 0, 1);
  const uint32_t tile = (1u << 16) | (3u << 8);  // u 16, CLUT nibble 3
  // sx = 35: c0 = 2, left columns -2..1 at x = -67..-19, right ones 23..26 at 333..381.
  put(ring_cell(0, 1), 5, 2);
  attr(5, tile);
  put(ring_cell(1, 23), 6, 2);
  attr(6, tile);
  put(ring_cell(2, 1), 7, 2);
  attr(7, 0xFF000000 | tile);  // hidden
  put(ring_cell(3, 1), 8, 2);
  attr(8, (1u << 16) | (4u << 8));  // a CLUT never captured
  put(ring_cell(4, 10), 9, 2);  // a native column: the game draws it
  attr(9, tile);

  gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10});
  gp0({0x02000000, 0, 320 | 240u << 16});  // fill the frame buffer
  EXPECT_EQ(gpu_ws_zorv_emit_calls(), 1);
  EXPECT_EQ(gpu_ws_zorv_emit_tiles(), 2);
  // Left tile at x = -19 (surface 34), row 0; right tile at 333 (386), row 16.
  EXPECT_EQ(wide_px(34, 0), kBlue);
  EXPECT_EQ(wide_px(49, 15), kBlue);
  EXPECT_EQ(wide_px(33, 0), 0);
  EXPECT_EQ(wide_px(386, 16), kBlue);
  EXPECT_EQ(wide_px(34, 32), 0);  // the hidden cell

  // A frame buffer at x 320 gets its margin tiles at the same surface columns
  // (the fill is one line high, leaving the texture below it alone).
  gpu_write_gp1(0x05000000 | 320);
  gp0({0xE3000000 | 320, 0xE4000000 | 639 | 239 << 10});
  gp0({0x02000000, 320, 320 | 1u << 16});
  EXPECT_EQ(gpu_ws_zorv_emit_tiles(), 2);
  EXPECT_EQ(wide_px(34, 1, 320), kBlue);
  EXPECT_EQ(wide_px(386, 17, 320), kBlue);

  // At 512 wide the background is not widened.
  gpu_write_gp1(0x08000002);
  EXPECT_EQ(ws_bg2d_left_cols(), 0);
  EXPECT_EQ(zorv_hostside_active(), 0);
}

TEST_F(GpuWsBg, ColumnHooksWidenTheStreamByTheMarginColumns) {
  EXPECT_EQ(psx_ws_bg2d_cols(21), 29);
  EXPECT_EQ(psx_ws_bg2d_startcol(2, 0x3F), 62);
  EXPECT_EQ(psx_ws_bg2d_startx(0), -64);
  EXPECT_EQ(psx_ws_bg2d_stream_right(0), 64);
  EXPECT_EQ(psx_ws_bg2d_undercap(1500, 1000), 0);
  gpu_ws_zorv_set_hostside(1);  // the host draws the margins instead
  EXPECT_EQ(psx_ws_bg2d_cols(21), 21);
  EXPECT_EQ(psx_ws_zorv_bg_startcol(2), 2);
  gpu_ws_configure(16, 9, 0, false, 1);
  EXPECT_EQ(psx_ws_bg2d_cols(21), 21);
  EXPECT_EQ(psx_ws_bg2d_stream_left(7), 7);
  EXPECT_EQ(psx_ws_zorv_bg_undercap(999), 1);
}

TEST_F(GpuWsBg, TheRefillCopiesTheMapIntoTheRingAsTheValidatorReadsIt) {
  put(kMapSize, 2, 1);  // 2 x 1 blocks
  put(kMapSize + 1, 1, 1);
  put(kLayerStride, 16, 2);
  put(kLayer + 14, 20, 2);  // scroll y
  put(kLayer + 77, 0, 1);
  put(kLayer + 78, 1, 1);
  put(0x1F800004, kMapBase, 4);
  put(0x1F800008, kCellBase, 4);
  put(kMapBase, 1, 1);  // block column 0 uses block 1, column 1 block 2
  put(kMapBase + 1, 2, 1);
  for (uint32_t b = 1; b <= 2; ++b)
    for (uint32_t i = 0; i < 256; ++i) put(kCellBase + b * 512 + 2 * i, b * 1000 + i, 2);
  int bad = 0;
  const int compared = gpu_ws_zorv_validate(&bad);
  EXPECT_EQ(compared, 21 * 18);
  EXPECT_GT(bad, 0);
  psx_ws_zorv_bg_refill_all();
  EXPECT_EQ(gpu_ws_zorv_refill_cols(), 29);
  EXPECT_EQ(gpu_ws_zorv_validate(&bad), compared);
  EXPECT_EQ(bad, 0);
  // Map row 1 (y 20 -> tile row 1), column 2 + 3 = 5 of block 1.
  EXPECT_EQ(get(ring_cell(1, 5), 2), 1000u + 1 * 16 + 5);
  put(ring_cell(1, 5), 0, 2);
  gpu_ws_zorv_validate(&bad);
  EXPECT_EQ(bad, 1);
}

TEST_F(GpuWsBg, RelocationSeedsALinkedListOnce) {
  EXPECT_EQ(psx_ws_zorv_bg_bufbase(0x800B91C0), 0x800B91C0u);  // relocation off
  gpu_ws_zorv_set_reloc(1);
  EXPECT_EQ(psx_ws_zorv_bg_bufbase(0x800B91C0), 0x80140000u);
  EXPECT_EQ(psx_ws_zorv_bg_bufbase(0x800BD1C0), 0x80148000u);
  EXPECT_EQ(psx_ws_zorv_bg_bufbase(0x800C11C0), 0x800C11C0u);  // past the buffer
  EXPECT_EQ(get(0x80140000, 4), 0x03140010u);
  EXPECT_EQ(get(0x80140004, 4), 0x7D000000u);
  EXPECT_EQ(get(0x80147FF0, 4), 0x03FFFFFFu);
  EXPECT_EQ(psx_ws_zorv_bg_undercap(1700), 1);
}

}  // namespace
