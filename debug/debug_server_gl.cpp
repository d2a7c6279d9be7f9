// OpenGL renderer and presentation commands: the renderer's coherence and
// present event rings, the presenter's per-frame ring, the interpolation
// state, a direct read of the renderer's video-memory copy and its comparison
// with the CPU-side copy, and two renderer debug switches.
#include <SDL.h>

#include <algorithm>
#include <memory>
#include <new>

#include "app/present.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_trace_text.h"
#include "gpu/gpu_gl_renderer.h"

namespace {

// Room past the stop mark so the last element and the closing always fit.
// The stop marks count the events' text only: measured with the reply's
// opening members, a request for one event would list none.
constexpr size_t kRingSlack = 256;

// The table is indexed by the event's kind, so its order must follow the renderer's numbering: 5
// gives "draw", 11 "diff", and 12 or more "?".
const char* coherence_kind_name(uint8_t kind) {
  static const char* const kNames[] = {"?",    "flush",  "fill",    "copy_src", "copy", "draw",
                                       "pack", "ensure", "present", "upload",   "peek", "diff"};
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}

const char* present_path_name(uint8_t path) {
  static const char* const kNames[] = {"vram", "wide", "cpu", "blank", "interp"};
  return path < sizeof kNames / sizeof kNames[0] ? kNames[path] : "?";
}

// Indexed like the tables above, with modes 0 to 3 named. A new mode shows as "?" until its name
// is appended.
const char* present_mode_name(uint8_t mode) {
  static const char* const kNames[] = {"blank", "native43", "wide", "canonical"};
  return mode < sizeof kNames / sizeof kNames[0] ? kNames[mode] : "?";
}

// First sequence number of the newest n of total.
uint64_t walk_start(uint64_t total, int n) {
  // With 1000 events and n 200 the walk starts at 800. When total is not above n it starts at 0,
  // as the unsigned subtraction would wrap.
  return total <= static_cast<uint64_t>(n) ? 0 : total - static_cast<uint64_t>(n);
}

}  // namespace

void handle_gl_coh_ring(int id, const char* line) {
  const int n = std::clamp(json_get_int(line, "n", 200), 1, 8192);
  const int frame_min = json_get_int(line, "frame_min", -1);
  // Allows 64 bytes per event plus one spare share: 12864 for the default of 200. The loop wants
  // 128 free, so for n 1 the size of 128 just lets the first event through.
  const size_t size = (static_cast<size_t>(n) + 1) * 64;
  TraceText text(size + kRingSlack);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  const uint64_t total = gl_renderer_coh_total();
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, static_cast<unsigned long long>(total));
  // Length of the opening members, subtracted in the loop so that only event text counts against
  // the budget.
  const size_t head = text.used();
  bool first = true;
  for (uint64_t seq = walk_start(total, n); seq < total && size - (text.used() - head) >= 128; ++seq) {
    CoherenceEvent e{};
    if (gl_renderer_coh_get(seq, &e) == 0) continue;
    // The filter works inside the newest n events and the walk doesn't go further back to make up
    // for those dropped. A negative frame_min, the default, turns it off.
    if (frame_min >= 0 && e.frame < static_cast<uint32_t>(frame_min)) continue;
    text.put("%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", static_cast<unsigned long long>(seq), e.frame,
             coherence_kind_name(e.kind), e.x1, e.y1, e.x2, e.y2);
    first = false;
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_gl_present_ring(int id, const char* line) {
  const int n = std::clamp(json_get_int(line, "n", 300), 1, 4096);
  // For n 300 the mark is 33536 in a buffer of 33952 bytes. For n 1 it is 48, still above the 0
  // bytes of event text at the first test, so one event is written.
  const size_t stop = static_cast<size_t>(n) * 112 - 64;
  TraceText text(static_cast<size_t>(n) * 112 + 96 + kRingSlack);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  const uint64_t total = gl_renderer_pres_total();
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned>(SDL_GetTicks()));
  const size_t head = text.used();
  bool first = true;
  for (uint64_t seq = walk_start(total, n); seq < total && text.used() - head < stop; ++seq) {
    GlPresentEvent e{};
    if (gl_renderer_pres_get(seq, &e) == 0) continue;
    // Each event is an array without member names, so readers depend on the order of its elements;
    // reordering or inserting one changes the meaning of those behind it.
    text.put("%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",",
             static_cast<unsigned long long>(seq), e.frame, present_path_name(e.path), e.ticks, e.src[0], e.src[1],
             e.src[2], e.src[3], e.viewport[0], e.viewport[1], e.viewport[2], e.viewport[3], e.probe_rgb[0],
             e.probe_rgb[1], e.probe_rgb[2], e.gl_error, e.vram_probe_rgb[0], e.vram_probe_rgb[1], e.vram_probe_rgb[2],
             e.vram_probe_valid);
    first = false;
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_present_ring(int id, const char* line) {
  const int n = std::clamp(json_get_int(line, "n", 300), 1, 4096);
  // Differs from the mark of handle_gl_present_ring only in keeping 32 bytes back instead of 64;
  // for n 1 it is 80.
  const size_t stop = static_cast<size_t>(n) * 112 - 32;
  TraceText text(static_cast<size_t>(n) * 112 + 96 + kRingSlack);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  const uint64_t total = present_ring_total();
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, static_cast<unsigned long long>(total));
  const size_t head = text.used();
  bool first = true;
  for (uint64_t seq = walk_start(total, n); seq < total && text.used() - head < stop; ++seq) {
    PresentRecord r{};
    if (present_ring_get(seq, &r) == 0) continue;
    // The literal 0 in the format fills the ninth place of the array and keeps the elements from
    // frames_since_tag on at their positions. It has no argument, which matters when counting
    // arguments against the format.
    text.put("%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,0,%d,%u,%u,%u]", first ? "" : ",", static_cast<unsigned long long>(seq),
             r.frame, present_mode_name(r.mode), r.presented_width, r.width, r.height, r.game_mode, r.native_43,
             r.frames_since_tag, r.nw_extra, r.gte_vertices, r.overhang_prims);
    first = false;
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_frame_perf(int id, const char*) {
  // The renderer keeps no per-frame timer aggregates in this system.
  debug_server_reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

void handle_gl_ws_ablate(int id, const char* line) {
  // Without a mode, or with a negative one, the command is a plain query. The reply shows the
  // value read back from the renderer, not the one requested.
  const int mode = json_get_int(line, "mode", -1);
  if (mode >= 0) gl_renderer_set_ws_ablate(mode);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_renderer_get_ws_ablate());
}

void handle_gl_interp(int id, const char*) {
  uint32_t enabled = 0;
  uint32_t suspended = 0;
  int32_t history = 0;
  double host_hz = 0;
  double target_hz = 0;
  uint64_t swaps = 0;
  gl_renderer_interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%u,\"suspended\":%u,\"history\":%d,\"host_hz\":%.3f,\"target_hz\":%.3f,"
      "\"swaps\":%llu}",
      id, enabled, suspended, history, host_hz, target_hz, static_cast<unsigned long long>(swaps));
}

void handle_gl_wide_fast(int id, const char* line) {
  // Follows the same scheme as the switch above: a negative or absent value changes nothing and
  // just reports the state.
  const int on = json_get_int(line, "on", -1);
  if (on >= 0) gl_renderer_set_wide_fast(on);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast());
}

void handle_gl_fbo_peek(int id, const char* line) {
  const int x = json_get_int(line, "x", 0);
  const int y = json_get_int(line, "y", 0);
  // Width and height are limited here, to at most 16384 pixels, while x and y go to the renderer
  // as given; a result of 0 from it becomes the error reply.
  const int w = std::clamp(json_get_int(line, "w", 8), 1, 128);
  const int h = std::clamp(json_get_int(line, "h", 1), 1, 128);
  // The nothrow form turns a failed allocation into an error reply instead of an exception, and
  // the owning pointer frees the pixels on each early return.
  std::unique_ptr<uint16_t[]> pixels(new (std::nothrow) uint16_t[static_cast<size_t>(w) * h]);
  if (!pixels) return debug_server_reply_error(id, "alloc failed");
  if (gl_renderer_fbo_peek(x, y, w, h, pixels.get()) == 0) {
    return debug_server_reply_error(id, "GL pipeline inactive or rect out of range");
  }
  int gpu_dirty = 0;
  GlRectSummary pending{};
  GlRectSummary pack{};
  // Queried after the peek, so the dirty flag and rectangles describe the state at that point, not
  // the one before the read.
  gl_renderer_diag(&gpu_dirty, &pending, &pack);
  // Each pixel takes four hex digits, so the default 8 by 1 request needs 32 bytes beside the 512
  // for the other members.
  TraceText text(static_cast<size_t>(w) * h * 4 + 512);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  text.put("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
           "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
           id, x, y, w, h, gpu_dirty, pending.a, pending.x1, pending.y1, pending.x2, pending.y2, pack.a, pack.x1,
           pack.y1, pack.x2, pack.y2);
  // Fixed width with leading zeros and no separators, so a reader can cut the string every four
  // characters.
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) text.put("%04x", pixels[i]);
  text.put("\"}");
  debug_server_send_line(text.data());
}

void handle_gl_vram_diff(int id, const char*) {
  uint32_t mismatches = 0;
  int32_t box[4] = {};
  int32_t sample_xy[16] = {};
  uint32_t sample_val[8] = {};
  const int result = gl_renderer_vram_diff(&mismatches, box, sample_xy, sample_val);
  if (result == 0) return debug_server_reply_error(id, "GL pipeline inactive");
  // The result is one more than the number of samples, since 0 already means inactive: 1 gives
  // none, 4 gives three. The clamp keeps the loop within the eight places of the arrays.
  const int samples = std::clamp(result - 1, 0, 8);
  TraceText list(512);
  if (!list.ok()) return debug_server_reply_error(id, "alloc failed");
  for (int i = 0; i < samples; ++i) {
    // One sample word holds two pixels, the low half printed first: 0x7FFF001F becomes
    // "0x001F","0x7FFF". By the reply's key the first is the renderer's, the second the CPU
    // side's.
    list.put("%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i == 0 ? "" : ",", sample_xy[2 * i], sample_xy[2 * i + 1],
             sample_val[i] & 0xFFFFu, sample_val[i] >> 16);
  }
  int gpu_dirty = 0;
  GlRectSummary pending{};
  GlRectSummary pack{};
  gl_renderer_diag(&gpu_dirty, &pending, &pack);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[%s]}",
      id, mismatches, box[0], box[1], box[2], box[3], gpu_dirty, list.data());
}
