// GTE commands: the coprocessor's registers and the four diagnostic
// histories the GTE keeps, each written as JSON text by the GTE itself and
// wrapped here.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "core/cpu_state.h"
#include "core/gte.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"

namespace {

// The entry text the GTE writes and the reply around it; both or neither.
struct GteDump {
  // Declared ahead of entries because members initialise in declaration order and the allocation
  // below uses this size.
  size_t entry_size;
  std::unique_ptr<char[]> entries;
  TraceText reply;
  // The entry text gets 256 bytes beyond per_item * count, and the reply asks for reply_extra
  // beyond the same product, which leaves room for the wrapper. With 720, 64 and 512 the text has
  // 46,336 bytes and the reply 46,592, so 256 remain. Pass a clamped count: a negative one would
  // become a huge size_t.
  GteDump(size_t per_item, int count, size_t reply_extra)
      : entry_size(per_item * static_cast<size_t>(count) + 256),
        entries(new (std::nothrow) char[entry_size]),
        reply(per_item * static_cast<size_t>(count) + reply_extra) {
    // Terminated at once, so the later %s prints an empty list if the writer adds nothing.
    if (entries) entries[0] = '\0';
  }
  // Check this before touching either buffer: entries is allocated with nothrow, so a failure
  // shows up here and is answered with an error reply.
  bool ok() const { return entries != nullptr && reply.ok(); }
};

}  // namespace

void handle_gte_state(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  if (cpu == nullptr) return debug_server_reply_error(id, "no cpu");
  char text[2048];
  size_t pos = 0;
  pos += std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":", id,
                       static_cast<unsigned long long>(gte_get_exec_count()));
  // pos is passed by address so that the next snprintf continues right after the array.
  append_word_array(text, sizeof text, &pos, cpu->gte_ctrl, 32);
  pos += std::snprintf(text + pos, sizeof text - pos, ",\"gte_data\":");
  append_word_array(text, sizeof text, &pos, cpu->gte_data, 32);
  std::snprintf(text + pos, sizeof text - pos, "}");
  debug_server_send_line(text);
}

void handle_gte_ring_dump(int id, const char* line) {
  // Clamped before GteDump is built, because the count sets the size of both buffers.
  const int count = std::clamp(json_get_int(line, "count", 64), 1, 512);
  const int newest = json_get_int(line, "newest", 1);
  const int frame = json_get_int(line, "frame", -1);
  GteDump d(720, count, 512);
  if (!d.ok()) return debug_server_reply_error(id, "oom");
  const int emitted = gte_rtp_ring_dump_json(d.entries.get(), d.entry_size, count, newest != 0, frame);
  d.reply.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
              static_cast<unsigned long long>(gte_rtp_ring_total()), emitted, d.entries.get());
  debug_server_send_line(d.reply.data());
}

void handle_gte_intpl_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 64), 1, 512);
  const int newest = json_get_int(line, "newest", 1);
  const int frame = json_get_int(line, "frame", -1);
  // A negative offset becomes 0. There is no upper limit here, and the value used is echoed in the
  // reply.
  const int offset = std::max(json_get_int(line, "offset", 0), 0);
  GteDump d(420, count, 512);
  if (!d.ok()) return debug_server_reply_error(id, "oom");
  const int emitted =
      gte_intpl_ring_dump_json(d.entries.get(), d.entry_size, count, newest != 0, frame, offset);
  d.reply.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id,
              static_cast<unsigned long long>(gte_intpl_ring_total()), emitted, offset, d.entries.get());
  debug_server_send_line(d.reply.data());
}

void handle_gte_frame_stats(int id, const char* line) {
  const int frames = std::clamp(json_get_int(line, "frames", 120), 1, 512);
  GteDump d(96, frames, 384);
  if (!d.ok()) return debug_server_reply_error(id, "oom");
  // The same clamped number sizes the buffer and limits the dump, so the two must change together.
  const int emitted = gte_fstat_dump_json(d.entries.get(), d.entry_size, frames);
  d.reply.put("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, emitted, d.entries.get());
  debug_server_send_line(d.reply.data());
}

void handle_gte_latch_dump(int id, const char* line) {
  // The limit is 256 entries here, half that of the other ring dumps.
  const int count = std::clamp(json_get_int(line, "count", 64), 1, 256);
  GteDump d(720, count, 384);
  if (!d.ok()) return debug_server_reply_error(id, "oom");
  const int emitted = gte_latch_dump_json(d.entries.get(), d.entry_size, count);
  d.reply.put("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
              static_cast<unsigned long long>(gte_latch_total()), emitted, d.entries.get());
  debug_server_send_line(d.reply.data());
}
