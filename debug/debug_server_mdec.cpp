// MDEC and FMV commands: the movie decoder's registers and counters, its
// event trace, and the movie-skip configuration with the decoder and CD
// counters that tell whether a movie plays.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/frame_loop.h"
#include "core/interrupts.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"

namespace {

// Number of newest events covered when the request names no lower bound; it equals the default
// count, so a plain request can return the whole window.
constexpr uint64_t kDefaultWindow = 256;
constexpr int kTraceCountMax = 4096;
// Room per listed event. With every number at its widest an entry stays below 320 characters,
// which leaves a margin that the loop limit in handle_mdec_trace depends on.
constexpr size_t kEntryBytes = 384;
constexpr size_t kEntrySlack = 128;
constexpr size_t kReplyHeadBytes = 256;

// The table is indexed by the event code, so its order must follow the codes the decoder records.
// The bound 12 is the table's length and must grow with it; codes beyond it read as "unknown".
const char* event_kind(uint32_t kind) {
  static const char* const kNames[] = {"unknown",       "reset",       "ctrl_write",    "cmd_begin",
                                       "cmd_done",      "decode_done", "dma_in_start",  "dma_in_end",
                                       "dma_out_start", "dma_out_end", "output_drained", "read_underflow"};
  return kind < 12 ? kNames[kind] : "unknown";
}

// A sequence bound: text in any base (0x hex, leading 0 octal; a bare
// number arrives as hex text from the reader and means the same value).
bool seq_arg(const char* line, const char* key, uint64_t* out) {
  char text[32];
  if (json_get_str(line, key, text) == nullptr) return false;
  // Parsed as signed so that a negative bound can be raised to 0 instead of wrapping to a huge
  // sequence number. Text without a leading number also gives 0.
  const long long v = std::strtoll(text, nullptr, 0);
  *out = v < 0 ? 0 : static_cast<uint64_t>(v);
  return true;
}

}  // namespace

// Copies the decoder's state once and prints from the copy. Some reply keys differ from the field
// names, such as "input_count" for received and "expected_halfwords" for expected, so arguments
// must be kept in the order of the format.
void handle_mdec_state(int id, const char*) {
  MdecDebugState s{};
  mdec_debug_get_state(&s);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,\"output_size\":%u,"
      "\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,\"busy\":%u,\"input_full\":%u,"
      "\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\",\"decode_macroblocks\":%u,"
      "\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,\"decode_input_end\":%u,"
      "\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,\"trace_total\":%llu}",
      id, s.command, s.expected, s.received, s.output_size, s.output_pos, s.depth, s.is_signed, s.bit15, s.busy,
      s.input_full, s.dma_in_enable, s.dma_out_enable, s.last_status, s.macroblocks, s.blocks, s.stop_reason,
      s.input_pos, s.input_end, s.dma_in_words, s.dma_out_words, s.read_underflows,
      static_cast<unsigned long long>(mdec_debug_get_event_total()));
}

// Lists events with lo <= seq < hi. The bounds start as the newest 256 events, are replaced by the
// request's own and are then cut to what the ring still holds. The reply returns the bounds
// actually used, beside "oldest", so a client can notice that it asked for events already
// overwritten.
void handle_mdec_trace(int id, const char* line) {
  const uint64_t total = mdec_debug_get_event_total();
  // With 1000 events recorded the default window runs from 744 to 1000; with 256 or fewer it
  // starts at 0.
  uint64_t lo = total > kDefaultWindow ? total - kDefaultWindow : 0;
  uint64_t hi = total;
  // The result can be ignored: an absent key leaves the default in lo.
  seq_arg(line, "seq_lo", &lo);
  if (seq_arg(line, "seq_hi", &hi)) hi = std::min(hi, total);
  // Clamped before the allocation, so neither a negative nor a huge count reaches new.
  const int count = std::clamp(json_get_int(line, "count", 256), 1, kTraceCountMax);
  std::unique_ptr<MdecEvent[]> events(new (std::nothrow) MdecEvent[count]);
  if (!events) return debug_server_reply_error(id, "oom");
  const uint64_t oldest = total > kMdecTraceSize ? total - kMdecTraceSize : 0;
  lo = std::max(lo, oldest);
  // An empty window, as with no events yet or a seq_lo at or past the end, skips the copy and
  // yields an empty list, not an error.
  const uint32_t copied = lo < hi ? mdec_debug_copy_events(lo, hi, events.get(), static_cast<uint32_t>(count)) : 0;
  // Sized by the events copied, not by the count asked for, so a short result needs a small
  // buffer.
  const size_t size = static_cast<size_t>(copied) * kEntryBytes + kReplyHeadBytes;
  TraceText t(size);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest),
        static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
  // For one event the limit is 384 - 128 = 256, above the longest head, so that event is still
  // printed. As entries stay below their 384 bytes, the limit is not reached before the last one,
  // and copied is also the number emitted. With nothing copied the subtraction wraps, but i <
  // copied already ends the loop.
  const size_t limit = copied * kEntryBytes - kEntrySlack;
  for (uint32_t i = 0; i < copied && t.used() < limit; ++i) {
    const MdecEvent& e = events[i];
    t.put("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":%u,\"command\":\"0x%08X\",\"input_count\":%u,"
          "\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,\"blocks\":%u,"
          "\"stop_reason\":%u,\"underruns\":%u}",
          i == 0 ? "" : ",", static_cast<unsigned long long>(e.seq), e.frame, event_kind(e.kind), e.value, e.command,
          e.received, e.expected, e.output_size, e.output_pos, e.macroblocks, e.blocks, e.stop_reason,
          e.read_underflows);
  }
  t.put("],\"emitted\":%u}", copied);
  debug_server_send_line(t.data());
}

void handle_mdec_trace_clear(int id, const char*) {
  mdec_debug_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Puts the skip settings beside the decoder and CD counters. One reply is a snapshot; whether a
// movie is being decoded shows when the decode and DMA counters rise between two of them.
void handle_fmv_state(int id, const char*) {
  uint32_t auto_skip = 0;
  uint32_t total_table = 0;
  uint32_t movie_id = 0;
  uint32_t no_xa_hold = 0;
  const char* config_path = nullptr;
  debug_get_fmv_config(&auto_skip, &total_table, &movie_id, &no_xa_hold, &config_path);
  char path[kJsonEscapeSize];
  // A path may contain backslashes or quotes, which would break the JSON string unescaped. A null
  // path is shown as the text "(null)".
  json_escape_string(path, config_path != nullptr ? config_path : "(null)");
  MdecDebugState s{};
  mdec_debug_get_state(&s);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%u,\"fmv_skip_no_xa_hold\":%u,"
      "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%d,"
      "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,\"cd_dataready_fires\":%llu,"
      "\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
      id, path, auto_skip, no_xa_hold, total_table, movie_id, mdec_get_decode_count(), s.macroblocks, s.dma_out_words,
      cdrom_xa_stream_active(), static_cast<unsigned long long>(cdrom_get_dataready_fires()),
      static_cast<unsigned long long>(g_cdrom_deliver_count), sio_get_pad_buttons());
}
