// The GP0 port: packet assembly, the CPU-to-VRAM pixel stream, the two
// polyline modes, and every command that does not draw (fill, the three VRAM
// transfers, the E1-E6 drawing state, the no-operation codes).
//
// Words arrive one at a time from the bus and from DMA channel 2; a packet
// waits for its words indefinitely. An upload is written straight into the
// GPU's own VRAM while it streams and reaches the backend once, as one
// rectangle, when its last pixel arrives.
#include <cstdio>

#include "debug/crash_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "overlay/dirty_ram_interp.h"
#include "xlate/text_xlate.h"

// Turns the stream of GP0 words into finished commands with a state machine held in s_gpu.
// gpu_write_gp0 passes each word to gp0_take_word, which chooses by gp0_state: an idle port looks
// up the packet length from the top byte, otherwise the word joins the buffer, the pixel stream or
// a polyline. A full packet reaches gp0_execute_command, which hands codes 20-7F to
// gp0_draw_packet and handles the others here. Uploads and polylines hold the port until the last
// pixel or a terminator returns it to idle.
Gp0Counters s_gp0_count;

namespace {

constexpr int32_t kExecPhaseGpu = 4;
// Only the top nibble of each half is compared, so 0x55555555 ends a polyline just as 0x50005000
// does.
constexpr uint32_t kPolylineEndMask = 0xF000F000;
constexpr uint32_t kPolylineEnd = 0x50005000;
constexpr int kMaxUploadPixels = kVramWidth * kVramHeight;

// Sized for the largest rectangle, 1024 x 512 = 524288 pixels. There is one buffer, so each commit
// overwrites the pixels of the previous one.
uint16_t s_vram_write_pixels[kMaxUploadPixels];

// Packet lengths by command byte; 0 marks a polyline start and -1 the
// unknown F0-FE.
constexpr int kLenPolyline = 0;
constexpr int kLenUnknown = -1;

struct LenRange {
  uint8_t lo, hi;
  int8_t words;
};
// Lengths include the command word; codes not listed take one word. A0-BF counts only its three
// header words, as the pixels are handled by a port state of their own. No length may exceed
// kGp0BufWords (16); the longest here is 12.
constexpr LenRange kPacketLengths[] = {
    {0x02, 0x02, 3},  {0x20, 0x23, 4},  {0x24, 0x27, 7},  {0x28, 0x2B, 5},  {0x2C, 0x2F, 9},
    {0x30, 0x33, 6},  {0x34, 0x37, 9},  {0x38, 0x3B, 8},  {0x3C, 0x3F, 12}, {0x40, 0x47, 3},
    {0x48, 0x4F, 0},  {0x50, 0x57, 4},  {0x58, 0x5F, 0},  {0x60, 0x63, 3},  {0x64, 0x67, 4},
    {0x68, 0x6B, 2},  {0x6C, 0x6F, 3},  {0x70, 0x73, 2},  {0x74, 0x77, 3},  {0x78, 0x7B, 2},
    {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},  {0xA0, 0xBF, 3},  {0xC0, 0xDF, 3},  {0xF0, 0xFE, -1},
};

struct LengthTable {
  int8_t words[256];
};
constexpr LengthTable make_length_table() {
  LengthTable t = {};
  for (int c = 0; c < 256; ++c) t.words[c] = 1;
  for (const LenRange& r : kPacketLengths) {
    for (int c = r.lo; c <= r.hi; ++c) t.words[c] = r.words;
  }
  return t;
}
constexpr LengthTable kLengths = make_length_table();
static_assert(sizeof(kLengths.words) == 256);
static_assert(kLengths.words[0x3C] == 12 && kLengths.words[0x48] == kLenPolyline &&
              kLengths.words[0xFE] == kLenUnknown && kLengths.words[0xFF] == 1);

// Declared noreturn, so psx_fatal_halt must not come back; gp0_new_packet relies on this to keep
// -1 from being used as a length.
[[noreturn]] void gp0_fatal(const char* what, uint32_t word) {
  char reason[96];
  std::snprintf(reason, sizeof(reason), "GPU GP0 %s command 0x%02X (word 0x%08X)", what, word >> 24, word);
  psx_fatal_halt(reason);
}

// The 10-bit field cannot hold 1024, so 0 stands for the full width; the height works likewise
// with 512. Size word 0x00F00000 gives 1024 x 240.
int xfer_width(uint32_t w) {
  const int v = static_cast<int>(w & 0x3FF);
  return v == 0 ? kVramWidth : v;
}
int xfer_height(uint32_t w) {
  const int v = static_cast<int>((w >> 16) & 0x1FF);
  return v == 0 ? kVramHeight : v;
}
uint16_t xfer_x(uint32_t w) { return static_cast<uint16_t>(w & 0x3FF); }
uint16_t xfer_y(uint32_t w) { return static_cast<uint16_t>((w >> 16) & 0x1FF); }

void gp0_fill() {
  const uint32_t* p = s_gpu.gp0_cmd_buf;
  const uint16_t colour = gp0_rgb555(p[0]);
  const int x = static_cast<int>(p[1] & 0x3F0);
  const int y = static_cast<int>((p[1] >> 16) & 0x1FF);
  // x was rounded down to a multiple of 16 and the width is rounded up: 1 becomes 16, and 0x3FF
  // becomes 1024. Unlike the transfers, a width or height of 0 stays 0.
  const int w = static_cast<int>(((p[2] & 0x3FF) + 15) & 0x7F0);
  const int h = static_cast<int>((p[2] >> 16) & 0x1FF);
  gr_fill_rect(x, y, w, h, colour);
  // A fill that starts at a display base is repeated on the wide surface of that base. The wide
  // clear takes no width, only the base, the rows and the colour.
  if (ws_mode == 2 && gpu_ws_present_native_43() == 0 && gpu_is_display_base(x)) {
    gr_wide_clear(x, y, h, colour);
    gpu_ws_zorv_emit_reveal(x, y);
  }
}

// Word 1 is the source, word 2 the destination and word 3 the size.
void gp0_copy() {
  const uint32_t* p = s_gpu.gp0_cmd_buf;
  gr_copy_rect(xfer_x(p[1]), xfer_y(p[1]), xfer_x(p[2]), xfer_y(p[2]), xfer_width(p[3]), xfer_height(p[3]));
}

// The transfer rectangle of words 1 (position) and 2 (size) of the packet.
void xfer_rect(uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  const uint32_t* p = s_gpu.gp0_cmd_buf;
  *x = xfer_x(p[1]);
  *y = xfer_y(p[1]);
  *w = static_cast<uint16_t>(xfer_width(p[2]));
  *h = static_cast<uint16_t>(xfer_height(p[2]));
}

void gp0_upload_setup() {
  GpuState& g = s_gpu;
  xfer_rect(&g.vram_write_x, &g.vram_write_y, &g.vram_write_w, &g.vram_write_h);
  gpu_a0_history_open();
  g.vram_write_col = 0;
  g.vram_write_row = 0;
  // Counted in words, rounded up for an odd pixel count: 3 x 3 = 9 pixels need 5 words.
  g.vram_write_remaining = (static_cast<uint32_t>(g.vram_write_w) * g.vram_write_h + 1) / 2;
  g.gp0_state = kGp0PixelStream;
}

// Only arms the read and rewinds its cursor; no pixel moves here and gp0_state is left alone, so
// the port keeps accepting commands.
void gp0_read_setup() {
  GpuState& g = s_gpu;
  xfer_rect(&g.vram_read_x, &g.vram_read_y, &g.vram_read_w, &g.vram_read_h);
  gpu_c0_history_open();
  g.vram_read_active = 1;
  g.vram_read_col = 0;
  g.vram_read_row = 0;
}

// In native wide the GPU draws into a wide surface exactly while the draw
// area starts at a display buffer.
void gp0_wide_target_step() {
  if (ws_mode != 2 || gpu_ws_present_native_43() != 0) {
    gr_wide_disable_target();
    return;
  }
  const int m = ws_nw_offset();
  const int w = gpu_display_width_or(320);
  // The margin is added on both sides: a 320-pixel display with a margin of 50 gives a surface 420
  // wide.
  gr_wide_configure(w + 2 * m, m);
  if (ws_fb_n > 0 && gpu_is_display_base(s_gpu.draw_area_left)) {
    gr_wide_set_target(s_gpu.draw_area_left);
  } else {
    gr_wide_disable_target();
  }
}

void gp0_draw_state(uint32_t c, uint32_t w) {
  GpuState& g = s_gpu;
  switch (c) {
    case 0xE1:
      // E1 is only stored, with no backend call. The blend mode reaches the backend later, for
      // example from gp0_polyline_start.
      g.texpage_x = static_cast<int32_t>(w & 0xF);
      g.texpage_y = static_cast<int32_t>((w >> 4) & 1);
      g.semi_transparency = static_cast<int32_t>((w >> 5) & 3);
      g.texpage_colors = static_cast<int32_t>((w >> 7) & 3);
      g.dither_enabled = static_cast<int32_t>((w >> 9) & 1);
      g.draw_to_display = static_cast<int32_t>((w >> 10) & 1);
      g.texture_disable = static_cast<int32_t>((w >> 11) & 1);
      g.texrect_flip_x = static_cast<int32_t>((w >> 12) & 1);
      g.texrect_flip_y = static_cast<int32_t>((w >> 13) & 1);
      break;
    case 0xE2:
      g.texture_window_value = w & 0xFFFFF;
      gr_set_texture_window(g.texture_window_value);
      break;
    case 0xE3:
    case 0xE4:
      // The backend takes all four edges in one call, so either code resends the stored other
      // corner with its own. The wide target is then chosen again, since it depends on the left
      // edge.
      if (c == 0xE3) {
        g.draw_area_left = static_cast<int32_t>(w & 0x3FF);
        g.draw_area_top = static_cast<int32_t>((w >> 10) & 0x3FF);
      } else {
        g.draw_area_right = static_cast<int32_t>(w & 0x3FF);
        g.draw_area_bottom = static_cast<int32_t>((w >> 10) & 0x3FF);
      }
      gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
      gp0_wide_target_step();
      break;
    case 0xE5:
      // Sign-extends two 11-bit fields by moving the top bit of each to bit 31 and shifting back:
      // X field 0x7FF becomes -1, 0x400 becomes -1024. Y starts at bit 11 here, not at bit 16 as
      // in a vertex word, hence the different shift from gp0_vertex_y.
      g.draw_offset_x = static_cast<int32_t>(w << 21) >> 21;
      g.draw_offset_y = static_cast<int32_t>(w << 10) >> 21;
      if (g.draw_offset_y < g_doff_min_this) g_doff_min_this = g.draw_offset_y;
      if (g.draw_offset_y > g_doff_max_this) g_doff_max_this = g.draw_offset_y;
      ++g_doff_cnt_this;
      gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
      break;
    case 0xE6:
      g.set_mask_bit = static_cast<int32_t>(w & 1);
      g.check_mask_bit = static_cast<int32_t>((w >> 1) & 1);
      gr_set_mask_bits(g.set_mask_bit, g.check_mask_bit);
      break;
    default: break;
  }
}

// One data word of an upload: two pixels, low half first. The upload commits
// on the pixel that completes the rectangle, and only there.
void gp0_pixel_stream(uint32_t word) {
  GpuState& g = s_gpu;
  gpu_a0_history_word(word);
  for (int half = 0; half < 2; ++half) {
    const uint16_t pixel = static_cast<uint16_t>(word >> (16 * half));
    // The cursor wraps at the VRAM edges: with x = 1023 and a width of 2, the second pixel lands
    // in column 0 of the same row.
    const uint32_t x = (g.vram_write_x + g.vram_write_col) & kVramXMask;
    const uint32_t y = (g.vram_write_y + g.vram_write_row) & kVramYMask;
    // With mask checking on, a pixel whose bit 15 is already set is kept. The cursor below still
    // advances, so the following pixels stay in place.
    const bool keep = g.check_mask_bit != 0 && (gr_vram_read(static_cast<int>(x), static_cast<int>(y)) & 0x8000) != 0;
    if (!keep) g_vram[y][x] = g.set_mask_bit != 0 ? static_cast<uint16_t>(pixel | 0x8000) : pixel;
    if (++g.vram_write_col >= g.vram_write_w) {
      g.vram_write_col = 0;
      if (++g.vram_write_row >= g.vram_write_h) {
        // The commit puts the port back to idle, so the loop must stop here. A 3 x 3 upload ends
        // this way on the low half of its fifth word.
        gp0_commit_cpu_to_vram();
        return;  // the high half of a rectangle that ended on the low half is dropped
      }
    }
  }
  if (g.vram_write_remaining > 0 && --g.vram_write_remaining == 0) gp0_commit_cpu_to_vram();
}

// Polylines bypass gp0_execute_command, so counting, the ring record and the source address are
// handled here. The ring gets the command word alone, not the vertices.
void gp0_polyline_start(uint32_t word) {
  GpuState& g = s_gpu;
  const uint32_t c = word >> 24;
  g.gp0_cmd_source_addr = g.gp0_next_source_addr;
  g.polyline_semi_trans = static_cast<int32_t>((word >> 25) & 1);
  // Both colours start from the command word, because the first vertex of a shaded polyline has no
  // colour word of its own.
  g.polyline_color = g.polyline_prev_c = gp0_rgb555(word);
  g.polyline_has_prev = 0;
  gr_set_semi_transparency(g.polyline_semi_trans, g.semi_transparency);
  ++s_gp0_count.draw;
  ++s_gp0_count.opcode[c];
  // Bit 4 of the command byte selects shading: 0x48 is mono, 0x58 shaded.
  g.gp0_state = (c & 0x10) != 0 ? kGp0ShadedPolyline : kGp0MonoPolyline;
  gp0_ring_record(&word, 1);
}

// Draws one segment per vertex as soon as it arrives, so no vertex list is kept and the length has
// no limit. The first vertex only sets the start point.
void gp0_mono_polyline(uint32_t word) {
  GpuState& g = s_gpu;
  if ((word & kPolylineEndMask) == kPolylineEnd) {
    g.gp0_state = kGp0Idle;
    return;
  }
  const int x = gp0_vertex_x(word) + g.draw_offset_x;
  const int y = gp0_vertex_y(word) + g.draw_offset_y;
  if (g.polyline_has_prev != 0) gr_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
  g.polyline_prev_x = x;
  g.polyline_prev_y = y;
  g.polyline_has_prev = 1;
}

// polyline_has_prev serves as a three-step state: 0 awaits the first vertex, 1 a colour or the
// terminator, 2 the vertex for that colour. After the command word the order is v0, c1, v1, c2,
// v2, end; the segment v0-v1 is drawn when v1 arrives.
void gp0_shaded_polyline(uint32_t word) {
  GpuState& g = s_gpu;
  if (g.polyline_has_prev == 1) {
    if ((word & kPolylineEndMask) == kPolylineEnd) {
      g.gp0_state = kGp0Idle;
      return;
    }
    g.polyline_color = gp0_rgb555(word);
    g.polyline_has_prev = 2;
    return;
  }
  // The first vertex is never tested for the terminator.
  const int x = gp0_vertex_x(word) + g.draw_offset_x;
  const int y = gp0_vertex_y(word) + g.draw_offset_y;
  if (g.polyline_has_prev == 2) {
    gr_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y, g.polyline_color);
  }
  g.polyline_prev_x = x;
  g.polyline_prev_y = y;
  g.polyline_prev_c = g.polyline_color;
  g.polyline_has_prev = 1;
}

void gp0_new_packet(uint32_t word) {
  GpuState& g = s_gpu;
  const uint32_t c = word >> 24;
  const int words = kLengths.words[c];
  if (words == kLenUnknown) gp0_fatal("unknown", word);
  if (words == kLenPolyline) {
    gp0_polyline_start(word);
    return;
  }
  g.gp0_cmd_buf[0] = word;
  // Latched on the first word, so the packet keeps the address of its command even if the source
  // changes before its last word.
  g.gp0_cmd_source_addr = g.gp0_next_source_addr;
  g.gp0_words_collected = 1;
  // Must be set even for one-word packets: gp0_execute_command records this many words in the
  // ring.
  g.gp0_words_needed = words;
  if (words == 1) {
    gp0_execute_command();
  } else {
    g.gp0_state = kGp0Collect;
  }
}

void gp0_take_word(uint32_t word) {
  GpuState& g = s_gpu;
  switch (g.gp0_state) {
    case kGp0PixelStream: gp0_pixel_stream(word); break;
    case kGp0MonoPolyline: gp0_mono_polyline(word); break;
    case kGp0ShadedPolyline: gp0_shaded_polyline(word); break;
    case kGp0Collect:
      g.gp0_cmd_buf[g.gp0_words_collected++] = word;
      if (g.gp0_words_collected >= g.gp0_words_needed) {
        // Idle must come before the execution, because an upload command switches the port to
        // kGp0PixelStream and a later reset to idle would undo that.
        g.gp0_state = kGp0Idle;
        gp0_execute_command();
      }
      break;
    default: gp0_new_packet(word); break;
  }
}

}  // namespace

int gp0_packet_words(uint32_t command) { return kLengths.words[command & 0xFF]; }

// An upload cut off here is not committed: pixels already streamed stay in g_vram, but the backend
// is not sent the rectangle. Drawing state and counters are kept.
void gp0_reset_port() {
  GpuState& g = s_gpu;
  g.gp0_state = kGp0Idle;
  g.gp0_words_collected = 0;
  g.gp0_words_needed = 0;
  g.vram_write_remaining = 0;
  g.vram_read_active = 0;
  g.polyline_has_prev = 0;
  gpu_a0_history_close();
  gpu_c0_history_close();
}

// Call before the first word of a packet, which is when the address is copied. It stays in force
// until the next call.
void gpu_set_gp0_source(uint32_t address) { s_gpu.gp0_next_source_addr = address; }

// The previous phase is restored afterwards, so callers see g_exec_phase unchanged; a fatal
// command halts while it still names the GPU.
void gpu_write_gp0(uint32_t word) {
  ++s_gp0_count.write_count;
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = kExecPhaseGpu;
  gp0_take_word(word);
  g_exec_phase = saved_phase;
}

// Expects the whole packet in gp0_cmd_buf and its length in gp0_words_needed.
void gp0_execute_command() {
  GpuState& g = s_gpu;
  const uint32_t word = g.gp0_cmd_buf[0];
  const uint32_t c = word >> 24;
  ++s_gp0_count.opcode[c];
  gp0_ring_record(g.gp0_cmd_buf, g.gp0_words_needed);
  if (c >= 0x20 && c <= 0x7F) {
    gp0_draw_packet(c);
    return;
  }
  gpu_draw_frame_phase(c);
  if (c <= 0x01) {
    ++s_gp0_count.nop;
  } else if (c == 0x02) {
    gp0_fill();
    ++s_gp0_count.fill;
  } else if (c == 0x1F) {
    gp0_fatal("unimplemented", word);
  } else if (c >= 0x80 && c <= 0x9F) {
    gp0_copy();
    ++s_gp0_count.copy;
  } else if (c >= 0xA0 && c <= 0xBF) {
    gp0_upload_setup();
    // Uploads are counted at setup, not when they commit, and share this counter with copies and
    // reads.
    ++s_gp0_count.copy;
  } else if (c >= 0xC0 && c <= 0xDF) {
    gp0_read_setup();
    ++s_gp0_count.copy;
  } else if (c >= 0xE1 && c <= 0xE6) {
    gp0_draw_state(c, word);
    ++s_gp0_count.env;
  }
  // 03-1E, E0 and E7-EF, FF: nothing, not even a counter.
}

// Gathers the rectangle back from g_vram instead of from the streamed words, so pixels kept by the
// mask check and forced mask bits are included. Wrapped rows and columns are unrolled into w x h
// consecutive pixels.
void gp0_commit_cpu_to_vram() {
  GpuState& g = s_gpu;
  const int x = g.vram_write_x, y = g.vram_write_y, w = g.vram_write_w, h = g.vram_write_h;
  uint16_t* out = s_vram_write_pixels;
  for (int row = 0; row < h; ++row) {
    const uint16_t* src = g_vram[(y + row) & static_cast<int>(kVramYMask)];
    for (int col = 0; col < w; ++col) *out++ = src[(x + col) & static_cast<int>(kVramXMask)];
  }
  gr_vram_transfer_in(x, y, w, h, s_vram_write_pixels);
  g.gp0_state = kGp0Idle;
  g.vram_write_remaining = 0;
  gpu_a0_history_close();
  text_xlate_vram_upload(x, y, w, h);
}
