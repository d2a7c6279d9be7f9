// The GPU's save-state section and its co-simulation image: the registers and
// the GP0 port, little-endian, in one fixed field order. VRAM travels in a
// section of its own through the backend.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"

namespace {

// Visits every field in section order; `sources` includes the two packet
// source addresses that the co-simulation image leaves out.
template <class S, class F>
void visit_fields(S& g, bool sources, F&& f) {
  f("texpage_x", &g.texpage_x);
  f("texpage_y", &g.texpage_y);
  f("semi_transparency", &g.semi_transparency);
  f("texpage_colors", &g.texpage_colors);
  f("dither_enabled", &g.dither_enabled);
  f("draw_to_display", &g.draw_to_display);
  f("texture_disable", &g.texture_disable);
  f("texture_window_value", &g.texture_window_value);
  f("set_mask_bit", &g.set_mask_bit);
  f("check_mask_bit", &g.check_mask_bit);
  f("interlace_field", &g.interlace_field);
  f("reverse_flag", &g.reverse_flag);
  f("draw_area_left", &g.draw_area_left);
  f("draw_area_top", &g.draw_area_top);
  f("draw_area_right", &g.draw_area_right);
  f("draw_area_bottom", &g.draw_area_bottom);
  f("draw_offset_x", &g.draw_offset_x);
  f("draw_offset_y", &g.draw_offset_y);
  f("hres1", &g.hres1);
  f("hres2", &g.hres2);
  f("vres", &g.vres);
  f("video_mode", &g.video_mode);
  f("display_depth", &g.display_depth);
  f("vertical_interlace", &g.vertical_interlace);
  f("display_disabled", &g.display_disabled);
  f("irq1_flag", &g.irq1_flag);
  f("dma_direction", &g.dma_direction);
  f("lcf", &g.lcf);
  f("display_area_x", &g.display_area_x);
  f("display_area_y", &g.display_area_y);
  f("h_display_x1", &g.h_display_x1);
  f("h_display_x2", &g.h_display_x2);
  f("v_display_y1", &g.v_display_y1);
  f("v_display_y2", &g.v_display_y2);
  f("gpuread_latch", &g.gpuread_latch);
  f("gp0_state", &g.gp0_state);
  for (auto& w : g.gp0_cmd_buf) f("gp0_cmd_buf", &w);
  f("gp0_words_collected", &g.gp0_words_collected);
  f("gp0_words_needed", &g.gp0_words_needed);
  if (sources) {
    f("gp0_next_source_addr", &g.gp0_next_source_addr);
    f("gp0_cmd_source_addr", &g.gp0_cmd_source_addr);
  }
  f("polyline_color", &g.polyline_color);
  f("polyline_prev_x", &g.polyline_prev_x);
  f("polyline_prev_y", &g.polyline_prev_y);
  f("polyline_prev_c", &g.polyline_prev_c);
  f("polyline_semi_trans", &g.polyline_semi_trans);
  f("polyline_has_prev", &g.polyline_has_prev);
  f("vram_write_x", &g.vram_write_x);
  f("vram_write_y", &g.vram_write_y);
  f("vram_write_w", &g.vram_write_w);
  f("vram_write_h", &g.vram_write_h);
  f("vram_write_col", &g.vram_write_col);
  f("vram_write_row", &g.vram_write_row);
  f("vram_write_remaining", &g.vram_write_remaining);
  f("vram_read_active", &g.vram_read_active);
  f("vram_read_x", &g.vram_read_x);
  f("vram_read_y", &g.vram_read_y);
  f("vram_read_w", &g.vram_read_w);
  f("vram_read_h", &g.vram_read_h);
  f("vram_read_col", &g.vram_read_col);
  f("vram_read_row", &g.vram_read_row);
}

// Fields are stored little-endian; the host is little-endian too. Returns
// the bytes written.
int write_image(uint8_t* out, bool sources) {
  int at = 0;
  visit_fields(s_gpu, sources, [&](const char*, auto* field) {
    std::memcpy(out + at, field, sizeof(*field));
    at += static_cast<int>(sizeof(*field));
  });
  return at;
}

// The flips follow the fields in the save-state section only; the
// co-simulation image keeps its layout.
constexpr uint32_t kFlipX = 1u << 0, kFlipY = 1u << 1;

bool rect_ok(int w, int h) { return w >= 1 && w <= kVramWidth && h >= 1 && h <= kVramHeight; }

// Every value that later indexes the packet buffer or sizes an upload.
bool port_state_ok(const GpuState& g) {
  if (g.gp0_state < kGp0Idle || g.gp0_state > kGp0ShadedPolyline) return false;
  if (g.gp0_words_needed < 0 || g.gp0_words_needed > kGp0BufWords) return false;
  if (g.gp0_words_collected < 0 || g.gp0_words_collected > kGp0BufWords) return false;
  if (g.gp0_state == kGp0Collect && (g.gp0_words_collected < 1 || g.gp0_words_collected >= g.gp0_words_needed)) {
    return false;
  }
  if (g.polyline_has_prev < 0 || g.polyline_has_prev > 2) return false;
  if (g.gp0_state == kGp0PixelStream &&
      (!rect_ok(g.vram_write_w, g.vram_write_h) || g.vram_write_col >= g.vram_write_w ||
       g.vram_write_row >= g.vram_write_h)) {
    return false;
  }
  if (g.vram_read_active != 0 && (!rect_ok(g.vram_read_w, g.vram_read_h) || g.vram_read_col >= g.vram_read_w ||
                                  g.vram_read_row >= g.vram_read_h)) {
    return false;
  }
  return true;
}

// The registers as the GP0 and GP1 commands set them: each field only ever
// holds the bits its command word gives it.
bool registers_ok(const GpuState& g) {
  auto in = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  for (int32_t flag : {g.texpage_y, g.dither_enabled, g.draw_to_display, g.texture_disable, g.set_mask_bit,
                       g.check_mask_bit, g.interlace_field, g.reverse_flag, g.hres2, g.vres, g.video_mode,
                       g.display_depth, g.vertical_interlace, g.display_disabled, g.irq1_flag, g.lcf}) {
    if (!in(flag, 0, 1)) return false;
  }
  return in(g.texpage_x, 0, 15) && in(g.semi_transparency, 0, 3) && in(g.texpage_colors, 0, 3) &&
         g.texture_window_value <= 0xFFFFF && in(g.draw_area_left, 0, 0x3FF) && in(g.draw_area_top, 0, 0x3FF) &&
         in(g.draw_area_right, 0, 0x3FF) && in(g.draw_area_bottom, 0, 0x3FF) && in(g.draw_offset_x, -1024, 1023) &&
         in(g.draw_offset_y, -1024, 1023) && in(g.hres1, 0, 3) && in(g.dma_direction, 0, 3) &&
         in(g.display_area_x, 0, 0x3FF) && in(g.display_area_y, 0, 0x1FF) && in(g.h_display_x1, 0, 0xFFF) &&
         in(g.h_display_x2, 0, 0xFFF) && in(g.v_display_y1, 0, 0x3FF) && in(g.v_display_y2, 0, 0x3FF);
}

static_assert(kGpuSnapshotBytes == kGpuSnapshotBytesNoFlips + 4 && kGpuSnapshotBytesNoFlips == 276 &&
              kGpuCosimSnapshotBytes == 268);

}  // namespace

int gpu_snapshot_bytes() { return kGpuSnapshotBytes; }

void gpu_snapshot_write(uint8_t* out) {
  const int at = write_image(out, true);
  const uint32_t flips = (s_gpu.texrect_flip_x != 0 ? kFlipX : 0) | (s_gpu.texrect_flip_y != 0 ? kFlipY : 0);
  std::memcpy(out + at, &flips, sizeof flips);
}

int gpu_snapshot_read(const uint8_t* in, int length) {
  if (in == nullptr || (length != kGpuSnapshotBytes && length != kGpuSnapshotBytesNoFlips)) return 0;
  GpuState g = s_gpu;
  int at = 0;
  visit_fields(g, true, [&](const char*, auto* field) {
    std::memcpy(field, in + at, sizeof(*field));
    at += static_cast<int>(sizeof(*field));
  });
  // A section from before the flips were kept: that build drew every
  // rectangle unflipped.
  uint32_t flips = 0;
  if (length == kGpuSnapshotBytes) std::memcpy(&flips, in + at, sizeof flips);
  if (!port_state_ok(g) || !registers_ok(g) || (flips & ~(kFlipX | kFlipY)) != 0) return 0;
  g.texrect_flip_x = (flips & kFlipX) != 0 ? 1 : 0;
  g.texrect_flip_y = (flips & kFlipY) != 0 ? 1 : 0;
  s_gpu = g;
  // The renderer keeps its own copy of the drawing state; it must follow the
  // restored registers, not what was drawn before the load.
  gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
  gr_set_texture_window(g.texture_window_value);
  gr_set_mask_bits(g.set_mask_bit, g.check_mask_bit);
  return 1;
}

int gpu_cosim_snapshot_bytes() { return kGpuCosimSnapshotBytes; }

void gpu_cosim_snapshot_write(uint8_t* out) { write_image(out, false); }

void gpu_cosim_dump(char* buffer, unsigned size) {
  if (buffer == nullptr || size < 1) return;
  buffer[0] = '\0';
  unsigned used = 0;
  bool failed = false;
  int cmd_index = 0;
  auto append = [&](int n) {
    if (n < 0) {
      failed = true;
    } else {
      used = used + static_cast<unsigned>(n) >= size ? size - 1 : used + static_cast<unsigned>(n);
    }
  };
  visit_fields(s_gpu, true, [&](const char* name, auto* field) {
    if (failed || used + 1 >= size) return;
    using Field = std::remove_cv_t<std::remove_pointer_t<decltype(field)>>;
    const unsigned long long v = static_cast<std::make_unsigned_t<Field>>(*field);
    if (std::strcmp(name, "gp0_cmd_buf") == 0) {
      append(std::snprintf(buffer + used, size - used, " gp0_cmd_buf%d %08x", cmd_index++, static_cast<unsigned>(v)));
    } else {
      append(std::snprintf(buffer + used, size - used, " %s %llx", name, v));
    }
  });
  if (!failed && used + 1 < size) append(std::snprintf(buffer + used, size - used, "\n"));
  if (failed) buffer[0] = '\0';
}

namespace {

constexpr uint32_t kVramSnapshotBytes = kVramWidth * kVramHeight * 2;
// The pixels go to and from the section as they lie in host memory.
static_assert(std::endian::native == std::endian::little, "video memory sections are little-endian");

}  // namespace

uint32_t gpu_vram_snapshot_bytes() { return kVramSnapshotBytes; }

// The backend works on 16-bit pixels; a section that does not start on a
// pixel boundary goes through a buffer of its own.
void gpu_vram_snapshot_write(uint8_t* out) {
  if (reinterpret_cast<uintptr_t>(out) % alignof(uint16_t) == 0) {
    gr_vram_transfer_out(0, 0, kVramWidth, kVramHeight, reinterpret_cast<uint16_t*>(out));
    return;
  }
  std::vector<uint16_t> pixels(kVramSnapshotBytes / 2);
  gr_vram_transfer_out(0, 0, kVramWidth, kVramHeight, pixels.data());
  std::memcpy(out, pixels.data(), kVramSnapshotBytes);
}

int gpu_vram_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kVramSnapshotBytes) return 0;
  if (reinterpret_cast<uintptr_t>(in) % alignof(uint16_t) == 0) {
    gr_vram_transfer_in(0, 0, kVramWidth, kVramHeight, reinterpret_cast<const uint16_t*>(in));
    return 1;
  }
  std::vector<uint16_t> pixels(kVramSnapshotBytes / 2);
  std::memcpy(pixels.data(), in, kVramSnapshotBytes);
  gr_vram_transfer_in(0, 0, kVramWidth, kVramHeight, pixels.data());
  return 1;
}
