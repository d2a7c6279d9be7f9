// Commands over native overlay code as it runs (fingerprints, shadow diff,
// interrupt-check thinning, call totals, device-stepping granularity) and
// over the interrupt and DMA event ring. Files go inside the diagnostics
// folder, written whole or not at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/psx_cycles.h"
#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "overlay/event_ring.h"
#include "overlay/overlay_irq.h"
#include "overlay/overlay_loader.h"

namespace {

// Both sizes reach the renderers through send_rendered as the full buffer length: 8 KiB for the
// detail text and 256 KiB for the shadow listing. They live on the heap only while one request is
// answered.
constexpr size_t kShadowDetailSize = 8192;
constexpr size_t kShadowDumpSize = 262144;
constexpr size_t kNativeRingSize = 2u << 20;
// Room for the text wrapped around the ring listing. The opening members with the longest int id
// take 35 characters, and the closing brace and terminator bring that to 37, so 128 leaves a
// margin for a further short member.
constexpr size_t kNativeRingReserve = 128;
constexpr int kEventTailDefault = 64;
constexpr int kEventTailMax = 4000;
// Budget per event when the tail buffer is sized. An event whose text grows past this average eats
// into the room of the others, so raise it along with the event format.
constexpr int kEventEntryBytes = 256;

// Runs `writer` on a fresh temporary file beside the checked `path` and
// renames it into place; the writer's entry count, -1 when the path is
// refused or the file could not be written whole (an older file stays).
int write_whole_file(const char* path, int (*writer)(const char* file)) {
  // The order is open, close, write by name, reopen, commit. Opening first settles whether the
  // path is acceptable and fixes the temporary name; the commit at the end needs an open handle
  // again, which is why the file is opened twice.
  DebugOutFile out;
  if (!debug_out_open(path, &out)) return -1;
  // The writer opens the temporary name itself.
  std::fclose(out.file);
  out.file = nullptr;
  const int entries = writer(out.temp_path);
  // Append mode keeps what the writer has just stored, where "wb" would empty it. A negative count
  // skips the reopening and so falls into the same cleanup as a failed reopen. A count of 0 is a
  // success and commits a file without entries.
  out.file = entries >= 0 ? std::fopen(out.temp_path, "ab") : nullptr;
  if (out.file == nullptr) {
    std::remove(out.temp_path);
    return -1;
  }
  return debug_out_commit(&out) ? entries : -1;
}

// Sends the JSON a renderer fills into `size` bytes as the member `member`.
void send_rendered(int id, const char* member, size_t size, int (*render)(char*, int)) {
  // The non-throwing allocation turns a lack of memory into an error reply, so no exception leaves
  // the command handler.
  std::unique_ptr<char[]> json(new (std::nothrow) char[size]);
  if (!json) return debug_server_reply_error(id, "oom");
  // The buffer is a valid empty string before the renderer runs, so the %s below has a terminator
  // to stop at even if nothing is written.
  json[0] = '\0';
  render(json.get(), static_cast<int>(size));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}\n", id, member, json.get());
}

int write_fp_file(const char* file) { return overlay_loader_write_fp_file(file); }
int write_event_ring_file(const char* file) { return event_ring_dump_file(file); }

}  // namespace

// ---- Native overlay diagnostics

void handle_overlay_fp_dump(int id, const char* line) {
  char path[kDebugPathMax + 1];
  const char* error = debug_out_path(line, "overlay_fp.json", path);
  // A refused path skips the writer altogether. Refusal and failed writing both come out as -1 in
  // "entries" while "ok" stays true, so a client has to test the count to learn whether the file
  // exists.
  const int entries = error == nullptr ? write_whole_file(path, write_fp_file) : -1;
  // A refused path is echoed as asked, so the client sees which one.
  char asked[kDebugPathMax + 1];
  // Runs the lookup only after a refusal, as `asked` is read only in that case. A request without
  // a path gets the default name back.
  if (error != nullptr && json_get_str(line, "path", asked) == nullptr) std::strcpy(asked, "overlay_fp.json");
  char escaped[kJsonEscapeSize];
  json_escape_string(escaped, error == nullptr ? path : asked);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, escaped, entries);
}

void handle_overlay_shadow_detail(int id, const char*) {
  send_rendered(id, "detail", kShadowDetailSize, overlay_loader_dump_shadow_detail);
}

void handle_overlay_shadow_dump(int id, const char*) {
  send_rendered(id, "shadow", kShadowDumpSize, overlay_loader_dump_shadow);
}

void handle_overlay_diff_on(int id, const char*) {
  overlay_loader_set_diff_mode(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":1}\n", id);
}

void handle_overlay_diff_off(int id, const char*) {
  overlay_loader_set_diff_mode(0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":0}\n", id);
}

void handle_overlay_irq_ratelimit(int id, const char* line) {
  // Values below 1 are raised to 1, because 0 is what the plain suppress command passes as its
  // second argument. A request with "n":0 or "n":-5 therefore sets a limit of 1, and the reply
  // shows the value used.
  const int n = std::max(json_get_int(line, "n", 1), 1);
  overlay_loader_set_irq_suppress(1, static_cast<uint32_t>(n));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}\n", id, n);
}

void handle_overlay_irq_suppress_on(int id, const char*) {
  overlay_loader_set_irq_suppress(1, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}\n", id);
}

void handle_overlay_irq_suppress_off(int id, const char*) {
  uint64_t suppressed = 0;
  // The total is fetched before suppression is switched off, so the reply describes the period
  // that is ending whatever the switch does to the counter. The two null arguments leave out
  // values this reply does not need.
  overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
  overlay_loader_set_irq_suppress(0, 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}\n", id,
                        static_cast<unsigned long long>(suppressed));
}

void handle_overlay_native_ring(int id, const char*) {
  std::unique_ptr<char[]> ring(new (std::nothrow) char[kNativeRingSize]);
  if (!ring) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}\n", id);
  const int length = overlay_loader_dump_native_ring(ring.get(), static_cast<int>(kNativeRingSize));
  // The reply is sized from the length the ring dump reports, so the second buffer is only as
  // large as the listing needs. Both buffers exist together while the text is copied, which makes
  // the peak about 2 MiB plus the listing.
  const size_t size = static_cast<size_t>(length) + kNativeRingReserve;
  std::unique_ptr<char[]> reply(new (std::nothrow) char[size]);
  if (!reply) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}\n", id);
  std::snprintf(reply.get(), size, "{\"id\":%d,\"ok\":true,\"ring\":%s}", id, ring.get());
  debug_server_send_line(reply.get());
}

void handle_overlay_native_event_granularity(int id, const char* line) {
  char mode[16];
  if (json_get_str(line, "mode", mode) == nullptr) {
    return debug_server_reply_error(id, "missing mode (conservative|normal)");
  }
  // Only the exact word "conservative" turns the mode on; every other string, not just "normal",
  // turns it off. The reply reads the global back instead of echoing the request, so it shows the
  // state in force.
  psx_cycles_set_conservative(std::strcmp(mode, "conservative") == 0 ? 1 : 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}\n", id,
                        g_event_step_conservative != 0 ? "conservative" : "normal");
}

// ---- Event ring

void handle_event_ring_clear(int id, const char*) {
  event_ring_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}\n", id);
}

void handle_event_ring_tail(int id, const char* line) {
  const int n = std::clamp(json_get_int(line, "n", kEventTailDefault), 1, kEventTailMax);
  // Two spare entries pay for the wrapper text around the events. The default of 64 gives 66 * 256
  // = 16896 bytes, and the cap of 4000 gives 1024512.
  const size_t size = static_cast<size_t>(n + 2) * kEventEntryBytes;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return debug_server_reply_error(id, "alloc failed");
  const int head = std::snprintf(text.get(), size, "{\"id\":%d,\"ok\":true,\"ring\":", id);
  // The dump gets what is left after the opening text, less two bytes kept back for the closing
  // brace and its terminator.
  const int body = event_ring_dump_json(text.get() + head, static_cast<int>(size) - head - 2, n);
  // Copies the brace and the terminator over the end of the events. This depends on `body` being
  // the number of characters really stored, since it fixes where the brace lands.
  std::memcpy(text.get() + head + body, "}", 2);
  debug_server_send_line(text.get());
}

void handle_event_ring_dump(int id, const char* line) {
  char path[kDebugPathMax + 1];
  if (const char* error = debug_out_path(line, "event_ring.json", path)) return debug_server_reply_error(id, error);
  // Unlike the fingerprint dump, this command answers a refused path or a failed write with an
  // error, so "entries" in its reply is never negative.
  const int entries = write_whole_file(path, write_event_ring_file);
  if (entries < 0) return debug_server_reply_error(id, "event_ring file open failed");
  char escaped[kJsonEscapeSize];
  json_escape_string(escaped, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, escaped, entries);
}
