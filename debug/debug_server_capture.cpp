// Pictures for a client: the displayed picture, a fixed window of video
// memory, the native-wide surfaces, and the display ring that keeps the
// picture and a copy of video memory for each of the last 64 recorded frames.
// Files go through debug/debug_files (inside the diagnostics folder, written
// whole or not at all).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/png_write.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"

namespace {

// Larger pictures are cropped to these limits, not scaled: render_display starts at the picture's
// top left corner and stops at the given width and height.
constexpr int kShotMaxWidth = 640;
constexpr int kShotMaxHeight = 512;
constexpr int kBufferWidth = 512;
constexpr int kBufferHeight = 240;
// A capacity in pixels, not bytes. At four bytes a pixel the buffer takes 16 MiB, and a 2048 x
// 2048 surface fills it exactly.
constexpr int kWidePixels = 4194304;

// Has to stay a power of two, because slots are picked with frame & (kRingEntries - 1). Frame 130,
// for example, lands in slot 2.
constexpr uint32_t kRingEntries = 64;
constexpr int kRingMaxWidth = 640;
constexpr int kRingMaxHeight = 256;
constexpr size_t kRingPixelWords = static_cast<size_t>(kRingMaxWidth) * kRingMaxHeight;
constexpr size_t kVramWords = 1024 * 512;
// One entry is 163840 picture words followed by 524288 words of video memory, 688128 in all. The
// 64 entries together take 84 MiB, which is why the block is allocated on first use.
constexpr size_t kRingEntryWords = kRingPixelWords + kVramWords;

// One recorded frame. The two pointers lead into the block held by DisplayRingState::px, so an
// entry owns nothing and must not free them. Rows in pixels are packed at the entry's own width,
// not at kRingMaxWidth. The other fields can be relied on only while valid is 1.
struct DisplayRingEntry {
  uint32_t frame;
  uint16_t width;
  uint16_t height;
  uint8_t depth24;
  uint8_t valid;
  uint16_t* pixels;
  uint16_t* vram;
};

// The all-zero state means nothing allocated and the environment not read yet.
// debug_display_ring_reset goes back to it by plain assignment.
struct DisplayRingState {
  DisplayRingEntry ring[kRingEntries];
  uint16_t* px;    // all entries' buffers; null until the first recorded frame
  int switch_read;
  int enabled;
};
DisplayRingState s_disp;

// Writes `rgb` as a PNG at the checked relative `path`; null or the error.
const char* write_png(const char* path, const uint8_t* rgb, int width, int height) {
  DebugOutFile out;
  if (!debug_out_open(path, &out)) return "cannot open file";
  // The encoder returns zero on failure. The output is then aborted instead of committed, so that
  // no partial picture appears under the requested path.
  if (png_write_rgb(out.file, rgb, static_cast<uint32_t>(width), static_cast<uint32_t>(height)) == 0) {
    debug_out_abort(&out);
    return "png encode failed";
  }
  return debug_out_commit(&out) ? nullptr : "png encode failed";
}

// The members go into the reply verbatim, so the caller must pass finished JSON without a leading
// or trailing comma. The path is escaped here and should be given raw.
void reply_path_size(int id, const char* path, const char* size_members) {
  char escaped[kJsonEscapeSize];
  json_escape_string(escaped, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",%s}", id, escaped, size_members);
}

// Paints width x height pixels of the described picture into rgb.
void render_display(const GpuDisplayInfo& info, int width, int height, uint8_t* rgb) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are packed without padding, so the buffer needs width * height * 3 bytes. The cast
      // comes first so that the product is formed in size_t.
      uint8_t* p = rgb + (static_cast<size_t>(y) * width + x) * 3;
      gpu_display_pixel_rgb(&info, x, y, p, p + 1, p + 2);
    }
  }
}

// Drops the top byte and stores red first, whatever the host's byte order: 0xFF102030 becomes the
// bytes 10, 20, 30 in hex.
void argb_to_rgb(const uint32_t* argb, size_t count, uint8_t* rgb) {
  for (size_t i = 0; i < count; ++i) {
    rgb[3 * i] = static_cast<uint8_t>(argb[i] >> 16);
    rgb[3 * i + 1] = static_cast<uint8_t>(argb[i] >> 8);
    rgb[3 * i + 2] = static_cast<uint8_t>(argb[i]);
  }
}

// Writes 0x..RRGGBB pixels as a PNG and answers with the path and the size.
void write_argb_reply(int id, const char* path, const uint32_t* argb, int width, int height) {
  const size_t count = static_cast<size_t>(width) * height;
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[count * 3]);
  if (!rgb) return debug_server_reply_error(id, "alloc failed");
  argb_to_rgb(argb, count, rgb.get());
  if (const char* error = write_png(path, rgb.get(), width, height)) return debug_server_reply_error(id, error);
  char members[64];
  std::snprintf(members, sizeof members, "\"width\":%d,\"height\":%d", width, height);
  reply_path_size(id, path, members);
}

// The entry holding `frame`, after the checks shared by the ring's file
// commands; null when an error reply was sent. The checked path is in `path`.
const DisplayRingEntry* ring_entry_for(int id, const char* line, char (&path)[kDebugPathMax + 1]) {
  // The default of -1 lets a missing frame and a negative one share a single error.
  const int frame = json_get_int(line, "frame", -1);
  if (frame < 0) {
    debug_server_reply_error(id, "missing frame");
    return nullptr;
  }
  char raw[8];
  // Called for its null result alone, to insist on an explicit path. The short buffer's text is
  // not used; debug_out_path reads the request again.
  if (json_get_str(line, "path", raw, sizeof raw) == nullptr) {
    debug_server_reply_error(id, "missing path");
    return nullptr;
  }
  if (const char* error = debug_out_path(line, "", path)) {
    debug_server_reply_error(id, error);
    return nullptr;
  }
  if (s_disp.px == nullptr) {
    debug_server_reply_error(id, "display ring not started");
    return nullptr;
  }
  // Frames 5 and 69 share slot 5, so the stored number must be compared to tell whether the wanted
  // frame has been overwritten. A matching frame can still be invalid, when the display was off as
  // it was recorded.
  const DisplayRingEntry& e = s_disp.ring[static_cast<uint32_t>(frame) & (kRingEntries - 1)];
  if (e.valid == 0 || e.frame != static_cast<uint32_t>(frame)) {
    debug_server_reply_error(id, "frame not in display ring");
    return nullptr;
  }
  return &e;
}

}  // namespace

// ---- Display ring

void debug_display_ring_record(uint64_t f) {
  // The environment is read once and the answer kept. Recording is on unless the value starts with
  // '0', so an unset variable leaves it on. A reset makes the next call read it again.
  if (s_disp.switch_read == 0) {
    const char* value = std::getenv("PSX_DISPLAY_RING");
    s_disp.enabled = value == nullptr || value[0] != '0';
    s_disp.switch_read = 1;
  }
  if (s_disp.enabled == 0) return;
  if (s_disp.px == nullptr) {
    s_disp.px = static_cast<uint16_t*>(std::malloc(kRingEntries * kRingEntryWords * sizeof(uint16_t)));
    if (s_disp.px == nullptr) return;  // tried again next frame
    // Divides the block among the entries, each with its picture first and its video memory behind
    // it. Entry 1 starts at word 688128 and its vram at word 851968.
    for (uint32_t i = 0; i < kRingEntries; ++i) {
      s_disp.ring[i] = DisplayRingEntry{};
      s_disp.ring[i].pixels = s_disp.px + i * kRingEntryWords;
      s_disp.ring[i].vram = s_disp.ring[i].pixels + kRingPixelWords;
    }
  }
  DisplayRingEntry& e = s_disp.ring[f & (kRingEntries - 1)];
  // The slot is claimed and marked invalid before anything can return early. A frame with the
  // display off therefore still evicts the one 64 frames older, and no lookup can pair an old
  // picture with a new number.
  e.frame = static_cast<uint32_t>(f);
  e.valid = 0;
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  if (info.disabled != 0 || info.width <= 0 || info.height <= 0) return;
  const int width = std::min(info.width, kRingMaxWidth);
  const int height = std::min(info.height, kRingMaxHeight);
  e.width = static_cast<uint16_t>(width);
  e.height = static_cast<uint16_t>(height);
  e.depth24 = static_cast<uint8_t>(info.depth24 != 0);
  // The renderers keep the CPU copy of video memory current; read it there.
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      // Stores one 16-bit word per column even for a 24-bit picture, where words and pixels do not
      // match. That is why depth24 is kept and handle_display_ring_get refuses such frames.
      e.pixels[row * width + column] = gpu_vram_peek(info.display_x + column, info.display_y + row);
    }
  }
  std::memcpy(e.vram, gpu_get_vram(), kVramWords * sizeof(uint16_t));
  // Set last, once both the picture and the video memory copy are complete.
  e.valid = 1;
}

// Leaves every entry pointer dangling-free by clearing the entries along with the block. The next
// recorded frame allocates again, and calling this before any recording is harmless because free
// accepts null.
void debug_display_ring_reset() {
  std::free(s_disp.px);
  s_disp = DisplayRingState{};
}

void handle_display_ring_get(int id, const char* line) {
  char path[kDebugPathMax + 1];
  const DisplayRingEntry* e = ring_entry_for(id, line, path);
  if (e == nullptr) return;
  if (e->depth24 != 0) return debug_server_reply_error(id, "frame is 24bpp scanout (unsupported)");
  const size_t count = static_cast<size_t>(e->width) * e->height;
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[count * 3]);
  if (!rgb) return debug_server_reply_error(id, "alloc failed");
  for (size_t i = 0; i < count; ++i) {
    const uint16_t p = e->pixels[i];
    // Each channel has five bits, red lowest, and is scaled by 8, so full intensity is 248 and not
    // 255. The word 0x7C1F gives 248, 0, 248; bit 15 is ignored.
    rgb[3 * i] = static_cast<uint8_t>((p & 31) * 8);
    rgb[3 * i + 1] = static_cast<uint8_t>(((p >> 5) & 31) * 8);
    rgb[3 * i + 2] = static_cast<uint8_t>(((p >> 10) & 31) * 8);
  }
  if (const char* error = write_png(path, rgb.get(), e->width, e->height)) return debug_server_reply_error(id, error);
  char members[96];
  std::snprintf(members, sizeof members, "\"width\":%u,\"height\":%u", e->width, e->height);
  char escaped[kJsonEscapeSize];
  json_escape_string(escaped, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"path\":\"%s\",%s}", id, e->frame, escaped, members);
}

// Writes the frame's whole video memory as raw words. It does not decode pixels, so it also serves
// the 24-bit frames that handle_display_ring_get turns away. The file holds 512 rows of 2048
// bytes, 1048576 bytes in total.
void handle_display_ring_aux(int id, const char* line) {
  char path[kDebugPathMax + 1];
  const DisplayRingEntry* e = ring_entry_for(id, line, path);
  if (e == nullptr) return;
  DebugOutFile out;
  if (!debug_out_open(path, &out)) return debug_server_reply_error(id, "cannot open file");
  // Little-endian words, whatever the host.
  uint8_t row[2048];
  for (size_t y = 0; y < 512; ++y) {
    for (size_t x = 0; x < 1024; ++x) {
      const uint16_t w = e->vram[y * 1024 + x];
      row[2 * x] = static_cast<uint8_t>(w);
      row[2 * x + 1] = static_cast<uint8_t>(w >> 8);
    }
    std::fwrite(row, 1, sizeof row, out.file);
  }
  if (!debug_out_commit(&out)) return debug_server_reply_error(id, "write failed");
  char escaped[kJsonEscapeSize];
  json_escape_string(escaped, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"path\":\"%s\",\"vram_words\":%zu}", id, e->frame,
                        escaped, kVramWords);
}

void handle_display_ring_stats(int id, const char*) {
  uint32_t valid = 0;
  uint32_t oldest = 0;
  uint32_t newest = 0;
  if (s_disp.px != nullptr) {
    for (const DisplayRingEntry& e : s_disp.ring) {
      if (e.valid == 0) continue;
      // The first valid entry seeds both bounds; otherwise the initial 0 would stay as the oldest
      // frame. Frames between the bounds may be absent, since those recorded with the display off
      // are not counted.
      oldest = valid == 0 ? e.frame : std::min(oldest, e.frame);
      newest = valid == 0 ? e.frame : std::max(newest, e.frame);
      ++valid;
    }
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":%u,\"valid\":%u,\"oldest_frame\":%u,\"newest_frame\":%u}",
                        id, kRingEntries, valid, oldest, newest);
}

// ---- Screenshots

void handle_screenshot(int id, const char* line) {
  // Both syncs come before the display is described and read, so that the pixels fetched on the
  // CPU side include what the renderers have drawn.
  gl_renderer_sync_cpu();
  vk_renderer_sync_cpu();
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  if (info.disabled != 0 || info.width <= 0 || info.height <= 0) return debug_server_reply_error(id, "display disabled");
  const int width = std::min(info.width, kShotMaxWidth);
  const int height = std::min(info.height, kShotMaxHeight);
  char path[kDebugPathMax + 1];
  if (const char* error = debug_out_path(line, "psx_screenshot.png", path)) return debug_server_reply_error(id, error);
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[static_cast<size_t>(width) * height * 3]);
  if (!rgb) return debug_server_reply_error(id, "alloc failed");
  render_display(info, width, height, rgb.get());
  if (const char* error = write_png(path, rgb.get(), width, height)) return debug_server_reply_error(id, error);
  char members[64];
  std::snprintf(members, sizeof members, "\"width\":%d,\"height\":%d", width, height);
  reply_path_size(id, path, members);
}

// Shows the 512 x 240 window at column 0 and row y. The description is built by hand instead of
// asked from the GPU, so this works while the display is disabled, and depth24 stays 0 whatever
// mode the display uses.
void handle_dump_buffer(int id, const char* line) {
  gl_renderer_sync_cpu();
  vk_renderer_sync_cpu();
  const int y = json_get_int(line, "y", 0);
  char path[kDebugPathMax + 1];
  if (const char* error = debug_out_path(line, "psx_buffer.png", path)) return debug_server_reply_error(id, error);
  GpuDisplayInfo info{};
  info.display_x = 0;
  info.display_y = y;
  info.width = kBufferWidth;
  info.height = kBufferHeight;
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[kBufferWidth * kBufferHeight * 3]);
  if (!rgb) return debug_server_reply_error(id, "alloc failed");
  render_display(info, kBufferWidth, kBufferHeight, rgb.get());
  if (const char* error = write_png(path, rgb.get(), kBufferWidth, kBufferHeight)) return debug_server_reply_error(id, error);
  char members[32];
  std::snprintf(members, sizeof members, "\"y\":%d", y);
  reply_path_size(id, path, members);
}

void handle_wide_full(int id, const char* line) {
  gl_renderer_sync_cpu();
  const int base_x = json_get_int(line, "base_x", 0);
  char path[kDebugPathMax + 1];
  if (const char* error = debug_out_path(line, "psx_wide_full.png", path)) return debug_server_reply_error(id, error);
  std::unique_ptr<uint32_t[]> argb(new (std::nothrow) uint32_t[kWidePixels]);
  if (!argb) return debug_server_reply_error(id, "alloc failed");
  int width = 0;
  int height = 0;
  // The reported size is checked before write_argb_reply, which reads width * height pixels
  // without knowing the capacity. The product is formed in 64 bits so that large dimensions cannot
  // wrap past the test.
  if (gr_wide_dump_full(argb.get(), kWidePixels, &width, &height, base_x) <= 0 || width <= 0 || height <= 0 ||
      static_cast<int64_t>(width) * height > kWidePixels) {
    return debug_server_reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
  }
  write_argb_reply(id, path, argb.get(), width, height);
}

// Renders the displayed picture with its extra columns through the active backend. The refusals
// run from the general to the specific, so the error tells whether the backend, the wide mode, the
// display or the buffer is the obstacle.
void handle_wide_shot(int id, const char* line) {
  gl_renderer_sync_cpu();
  if (gr_wide_supported() == 0) return debug_server_reply_error(id, "active backend has no wide compositor");
  const int extra = ws_nw_extra();
  if (extra <= 0) return debug_server_reply_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  if (info.disabled != 0 || info.width <= 0 || info.height <= 0) return debug_server_reply_error(id, "display disabled");
  char path[kDebugPathMax + 1];
  if (const char* error = debug_out_path(line, "psx_wide.png", path)) return debug_server_reply_error(id, error);
  const int scale = std::max(gr_scale(), 1);
  // The extra columns are in unscaled pixels, so they are added before scaling. With scale 2,
  // extra 100 and a 320 x 240 picture, the result is 840 x 480.
  const int width = scale * (extra + info.width);
  const int height = scale * info.height;
  const size_t count = static_cast<size_t>(width) * height;
  std::unique_ptr<uint32_t[]> argb(new (std::nothrow) uint32_t[count]);
  if (!argb) return debug_server_reply_error(id, "alloc failed");
  // The second argument is the row stride in bytes, four for each pixel, while the height is
  // passed unscaled.
  if (gr_render_wide_display(argb.get(), width * 4, info.display_x, info.display_y, info.height) <= 0) {
    return debug_server_reply_error(id, "no wide surface for displayed buffer");
  }
  write_argb_reply(id, path, argb.get(), width, height);
}
