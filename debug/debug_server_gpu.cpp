// GPU and video-memory commands: the GPU's state and its own diagnostic
// histories (GP0 packets, VRAM uploads and reads, shaded quads), and the
// debug server's GP1 trace ring. They only read, except "capture_quads".
#include <algorithm>
#include <memory>
#include <new>

#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_gpu.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"

namespace {

// Must stay a power of two, because slots are found by masking with the size minus one.
constexpr uint32_t kGp1RingSize = 524288;
// A one-line reply never outgrows the reply buffer: at most this many
// entries of up to 512 bytes each.
constexpr int kGp1DumpMax = 131072;
constexpr size_t kGp1EntryBudget = 512;
// Caps the text budget of large requests, leaving 1024 bytes below the reply limit for the head
// and the closing.
constexpr size_t kGp1TextLimit = kDebugReplyMax - 1024;

struct Gp1TraceEntry {
  uint64_t seq;
  uint32_t val, func, pc, cpu_pc, ra, sp, a0, a1, sr, epc, frame;
  uint32_t unused[7];
};
// The entry is 8 bytes of seq, eleven words and seven unused ones: 8 + 44 + 28 = 80. The whole
// ring thus takes 41943040 bytes, and a new field should use up an unused word.
static_assert(sizeof(Gp1TraceEntry) == 80);

// Since head and seq start at 0 and advance together, head equals seq masked with the ring size
// minus one. The dump finds slots from seq alone, so changing one of them without the other would
// make it look in the wrong places.
struct Gp1TraceState {
  Gp1TraceEntry* ring;  // null until the server starts
  uint32_t head;        // next slot
  uint64_t seq;         // entries ever written
};
Gp1TraceState s_gp1;

}  // namespace

void debug_gp1_trace_start() {
  // Has to be taken before debug_ring_get sets the pointer. A ring kept from an earlier start is
  // cleared, as its old entries could match the numbers that start again at 0.
  const bool fresh = s_gp1.ring == nullptr;
  debug_ring_get(&s_gp1.ring, kGp1RingSize);
  if (!fresh) debug_ring_clear(s_gp1.ring, kGp1RingSize * sizeof(Gp1TraceEntry));
  s_gp1.head = 0;
  s_gp1.seq = 0;
}

void debug_gp1_trace_test_append(uint32_t val, uint32_t frame) {
  if (s_gp1.ring == nullptr) return;
  Gp1TraceEntry& e = s_gp1.ring[s_gp1.head];
  // The slot may hold an overwritten entry, so it is zeroed first; fields without a parameter then
  // show as 0.
  e = Gp1TraceEntry{};
  e.seq = s_gp1.seq++;
  e.val = val;
  e.frame = frame;
  s_gp1.head = (s_gp1.head + 1) & (kGp1RingSize - 1);
}

// Changes just the number stored in the slot of seq, leaving head and the total alone. With a
// different stored number handle_gp1_dump skips the entry, as it would an overwritten one.
void debug_gp1_trace_test_stamp(uint64_t seq, uint64_t stored) {
  if (s_gp1.ring != nullptr) s_gp1.ring[seq & (kGp1RingSize - 1)].seq = stored;
}

void debug_gp1_trace_reset() {
  // Comes before the state is replaced, which drops the pointer.
  debug_ring_unmap(s_gp1.ring, kGp1RingSize * sizeof(Gp1TraceEntry));
  s_gp1 = Gp1TraceState{};
}

// ---- Commands

void handle_gpu_state(int id, const char*) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  GpuDrawArea area{};
  gpu_get_draw_area(&area);
  GpuWsDebugInfo ws{};
  gpu_ws_get_debug(&ws);
  uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  // Arguments must keep the order of the format's members. The 64-bit counters are cast because
  // uint64_t need not be the type that %llu expects, and depth is derived: 24 if depth24 is set,
  // else 15.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"depth\":%d,"
      "\"depth24\":%d,\"disabled\":%d,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,"
      "\"gp0_draw\":%llu,\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],"
      "\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
      "\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%llu,\"last_tag_frame\":%u,\"last_3d_frame\":%u,"
      "\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,\"last_ovh_frame\":%u}}",
      id, info.display_x, info.display_y, info.width, info.height, info.depth24 != 0 ? 24 : 15, info.depth24,
      info.disabled, gpu_read_gpustat(), static_cast<unsigned long long>(gpu_get_gp0_count()),
      static_cast<unsigned long long>(nop), static_cast<unsigned long long>(fill),
      static_cast<unsigned long long>(draw), static_cast<unsigned long long>(env),
      static_cast<unsigned long long>(copy), area.left, area.top, area.right, area.bottom, area.offset_x,
      area.offset_y, ws.configured, ws.active, ws.game_mode, ws.present_43, ws.x_margin, ws.squash_num,
      ws.squash_den, ws.mode, ws.nw_extra, static_cast<unsigned long long>(ws.frame), ws.last_tag_frame,
      ws.last_3d_frame, ws.gte_vertices_prev, ws.last_sustained_3d_frame, ws.overhang_prev,
      ws.last_sustained_overhang_frame);
}

void handle_vram_peek(int id, const char* line) {
  // A negative coordinate turns into a large unsigned one: -1 becomes 4294967295. Column 1 of that
  // row is then 4294967296 in the 64-bit sum below, still outside, so it reads 0 instead of coming
  // round to column 0.
  const uint32_t x = static_cast<uint32_t>(json_get_int(line, "x", 0));
  const uint32_t y = static_cast<uint32_t>(json_get_int(line, "y", 0));
  const int w = std::clamp(json_get_int(line, "w", 8), 1, 128);
  const int h = std::clamp(json_get_int(line, "h", 1), 1, 128);
  TraceText text(static_cast<size_t>(w) * h * 4 + 256);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  text.put("{\"id\":%d,\"ok\":true,\"x\":%u,\"y\":%u,\"w\":%d,\"h\":%d,\"hex\":\"", id, x, y, w, h);
  // Pixels follow row by row in one string, so pixel (col, row) starts at character 4 * (row * w +
  // col).
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      // Coordinates past video memory read as 0, also when they wrap.
      const uint64_t px = static_cast<uint64_t>(x) + col;
      const uint64_t py = static_cast<uint64_t>(y) + row;
      const uint16_t v = px < 1024 && py < 512 ? gpu_vram_peek(static_cast<int>(px), static_cast<int>(py)) : 0;
      text.put("%04x", v);
    }
  }
  text.put("\"}");
  debug_server_send_line(text.data());
}

void handle_gpu_opcodes(int id, const char*) {
  TraceText text(4096);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  text.put("{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
  bool first = true;
  for (int op = 0; op < 256; ++op) {
    const uint32_t n = gpu_get_opcode_count(op);
    // Opcodes with a count of 0 are left out, so one that is absent from the reply was not
    // counted.
    if (n == 0) continue;
    text.put("%s\"0x%02X\":%u", first ? "" : ",", op, n);
    first = false;
  }
  text.put("}}");
  debug_server_send_line(text.data());
}

void handle_gpu_ring_stats(int id, const char*) {
  uint32_t oldest = 0;
  uint32_t newest = 0;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"max_words\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}",
      id, static_cast<unsigned long long>(gpu_gp0_ring_total()), gpu_gp0_ring_capacity(), gpu_gp0_ring_max_words(),
      oldest, newest);
}

void handle_gpu_frame_dump(int id, const char* line) {
  const int frame = json_get_int(line, "frame", -1);
  // The default of -1 makes an absent frame and a negative one take the same error path.
  if (frame < 0) return debug_server_reply_error(id, "missing frame");
  const int count = std::clamp(json_get_int(line, "count", 8192), 1, 65536);
  // Sized for the requested count, since the number of matches is known only after the call. The
  // text buffer below is sized by the matches instead.
  std::unique_ptr<Gp0RingEntry[]> items(new (std::nothrow) Gp0RingEntry[count]);
  if (!items) return debug_server_reply_error(id, "alloc failed");
  const int found = gpu_gp0_ring_dump_frame(static_cast<uint32_t>(frame), items.get(), count);
  // Ten packets give a budget of 4000 bytes in a buffer of 4256. With none found it is 0, and the
  // remaining 256 bytes hold the empty reply.
  const size_t budget = static_cast<size_t>(found) * 400;
  TraceText text(budget + 256);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  text.put("{\"id\":%d,\"ok\":true,\"frame\":%d,\"count\":%d,\"max_words\":%d,\"entries\":[", id, frame, found,
           gpu_gp0_ring_max_words());
  for (int i = 0; i < found && text.used() < budget; ++i) {
    const Gp0RingEntry& e = items[i];
    text.put("%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
             "\"ra\":\"0x%08X\",\"w\":[",
             i == 0 ? "" : ",", e.seq, e.opcode, e.words, e.src, e.pc, e.func, e.ra);
    // At most twelve words are printed, while "n" gives the packet's own word count: one with n 20
    // would list 12.
    const int words = std::min<int>(e.words, 12);
    for (int k = 0; k < words; ++k) text.put("%s\"0x%08X\"", k == 0 ? "" : ",", e.w[k]);
    text.put("]");
    // Entries of this opcode carry two more members. The caller list ends at the first 0 or after
    // six addresses.
    if (e.opcode == 0x80) {
      text.put(",\"csp\":\"0x%08X\",\"bld\":[", e.csp);
      for (int k = 0; k < 6 && e.callers[k] != 0; ++k) text.put("%s\"0x%08X\"", k == 0 ? "" : ",", e.callers[k]);
      text.put("]");
    }
    text.put("}");
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_a0_history(int id, const char*) {
  TraceText text(65536);
  if (!text.ok()) return debug_server_reply_error(id, "OOM");
  const int count = gpu_get_a0_count();
  text.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, count);
  // Stops 500 bytes before the buffer's end, room for one more upload with its ten stack words and
  // the closing. The head's count is the number recorded, whether or not the listing stops early.
  for (int i = 0; i < count && text.used() < 65036; ++i) {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t fw0 = 0, fw1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0;
    uint32_t stack[10] = {};
    // One upload is put together from three calls, so they must share the index i. The locals are
    // declared inside the loop and start from 0 for each upload.
    gpu_get_a0_history(i, &x, &y, &w, &h, &fw0, &fw1, &words);
    gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stack);
    gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
    text.put("%s{\"i\":%d,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%u,"
             "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
             "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[",
             i == 0 ? "" : ",", i, x, y, w, h, fw0, fw1, words, func, sp, ra, s1, s2, a0, a1, frame);
    for (int k = 0; k < 10; ++k) text.put("%s\"0x%08X\"", k == 0 ? "" : ",", stack[k]);
    text.put("]}");
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_c0_history(int id, const char*) {
  TraceText text(8192);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const int count = gpu_get_c0_count();
  text.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, count);
  // The mark lies 300 bytes before the end of the buffer; an entry here is shorter than an
  // upload's because it has no stack words.
  for (int i = 0; i < count && text.used() < 7892; ++i) {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0, reads = 0;
    gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
    text.put("%s{\"i\":%d,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"s1\":\"0x%08X\","
             "\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%u}",
             i == 0 ? "" : ",", i, x, y, w, h, func, sp, s1, fw0, fw1, reads);
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

// Only arms the capture and replies at once. The quads are fetched with handle_get_quads, once
// drawing has supplied some.
void handle_capture_quads(int id, const char*) {
  gpu_arm_shaded_quad_capture();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_get_quads(int id, const char*) {
  // Set by the GPU to its own storage, so it isn't freed here. The loop tests it for null besides
  // the count.
  const ShadedQuadCapture* quads = nullptr;
  const int count = gpu_get_shaded_quad_capture(&quads);
  TraceText text(8192);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, count);
  for (int i = 0; i < count && quads != nullptr && text.used() < 7936; ++i) {
    const ShadedQuadCapture& q = quads[i];
    // The corners are flattened to x, y pairs. Colours are masked to their low 24 bits so that six
    // digits suffice: 0x2C808080 prints as 0x808080.
    text.put("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}",
             i == 0 ? "" : ",", q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.colour[0] & 0xFFFFFF,
             q.colour[1] & 0xFFFFFF, q.colour[2] & 0xFFFFFF, q.colour[3] & 0xFFFFFF);
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_gp1_dump(int id, const char* line) {
  if (s_gp1.ring == nullptr) return debug_server_reply_error(id, "gp1 trace not initialized");
  const int frame_lo = json_get_int(line, "frame_lo", 0);
  const int frame_hi = json_get_int(line, "frame_hi", 2147483647);
  const int count = std::clamp(json_get_int(line, "count", 4096), 1, kGp1DumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  // Each requested entry is granted 512 bytes up to the overall cap, so a count of 10 gives 5120.
  // A large count may thus end at the budget before it is reached.
  const size_t budget = std::min(static_cast<size_t>(count) * kGp1EntryBudget, kGp1TextLimit);
  TraceText text(budget + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const bool wrapped = s_gp1.seq >= kGp1RingSize;
  const uint64_t available = wrapped ? kGp1RingSize : s_gp1.seq;
  // With 600000 entries written, 524288 are available and the oldest is number 75712. Before the
  // ring has filled, the result is 0.
  const uint64_t oldest_seq = s_gp1.seq - available;
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(s_gp1.seq), static_cast<unsigned long long>(available));
  int emitted = 0;
  for (uint64_t i = 0; i < available && emitted < count && text.used() < budget; ++i) {
    // Either direction covers the same numbers, so newest matters when count or the budget cuts
    // the list short: it decides which end is kept. With i below available, neither expression
    // leaves the ring's range.
    const uint64_t seq = newest ? s_gp1.seq - 1 - i : oldest_seq + i;
    const Gp1TraceEntry& e = s_gp1.ring[seq & (kGp1RingSize - 1)];
    // A slot that does not hold this position's entry (overwritten or
    // cleared) is not shown as current.
    if (e.seq != seq) continue;
    // Widened so that the comparison with the int bounds is signed; against an unsigned frame a
    // negative frame_lo would turn into a huge value and drop nearly everything. Both bounds are
    // inclusive.
    const int64_t frame = e.frame;
    if (frame < frame_lo || frame > frame_hi) continue;
    text.put("%s{\"seq\":%llu,\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
             "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"sr\":\"0x%08X\","
             "\"epc\":\"0x%08X\",\"frame\":%u}",
             emitted == 0 ? "" : ",", static_cast<unsigned long long>(e.seq), e.val, e.func, e.pc, e.cpu_pc, e.ra,
             e.sp, e.a0, e.a1, e.sr, e.epc, e.frame);
    ++emitted;
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}
