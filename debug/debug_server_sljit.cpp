// Commands over the two producers of native overlay code: the run-time
// compile tier (compile one function, its state, its worker) and the
// external compile step with the overlay capture. A request names no code to
// load and no command to run: "autocompile_run" starts only what the
// configuration set.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_compile_worker.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_sljit.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"

namespace {

// Answers the commands about compiled overlay code: probe one address, show the state of the
// compile worker and of the tier, write the overlay capture, and start or describe the external
// compile step. The handlers keep no state of their own; each asks the overlay modules for its
// numbers when it runs and sends them as one JSON reply. Two of them build text in an allocated
// buffer first, and a failed allocation is answered with an error instead of the reply.
constexpr size_t kAsyncSize = 16384;
// Leaves 161 bytes: one more event of at most 140 characters, the closing text and the terminator
// still fit.
constexpr size_t kAsyncLimit = 16223;
constexpr int kCacheDirSize = 768;
constexpr int kRecentMax = 64;
constexpr size_t kCompileStatusSize = 4096;

// %llu needs this exact type, while uint64_t is unsigned long on some platforms.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The number after "addr" and its colon, with automatic base; a quoted or
// missing value reads as 0.
uint32_t bare_number_arg(const char* line, const char* key) {
  char quoted[64];
  // The quotes are part of the search, so "addr" does not match inside "addr_lo".
  std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* p = std::strstr(line, quoted);
  if (p == nullptr) return 0;
  p += std::strlen(quoted);
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != ':') return 0;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  // Also refuses a minus sign, which strtoul would turn into a large number. The cast is needed
  // because isdigit is undefined for negative char values.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  // A bare 0x80010000 gives that address; 4096 is read as decimal and 010 as octal 8.
  return static_cast<uint32_t>(std::strtoul(p, nullptr, 0));
}

}  // namespace

void handle_sljit_try(int id, const char* line) {
  const uint32_t addr = bare_number_arg(line, "addr");
  // 0 stands for a missing number, so address 0 cannot be probed.
  if (addr == 0) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"need addr\"}\n", id);
  SljitCompileResult r{};
  overlay_loader_sljit_probe(addr, &r);
  // ok tells that the probe ran; compiled tells whether it produced a function.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"compiled\":%d,\"insns\":%u,\"code_lo\":\"0x%08X\","
                        "\"code_len\":%u}\n",
                        id, addr, r.function != nullptr ? 1 : 0, r.instruction_count, r.region_start, r.region_length);
}

void handle_sljit_async(int id, const char*) {
  uint64_t enqueued = 0, compiled = 0, failed = 0;
  uint32_t queued = 0, last_ms = 0, max_ms = 0;
  overlay_compile_worker_stats(&enqueued, &compiled, &failed, &queued);
  overlay_compile_worker_timing(&last_ms, &max_ms);
  char dir[kCacheDirSize] = {};
  overlay_loader_sljit_cache_dir(dir, kCacheDirSize);
  char escaped[kJsonEscapeSize];
  // A backslash or quote in the path would otherwise break the JSON string.
  json_escape_string(escaped, dir);
  TraceText text(kAsyncSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"tier_enabled\":%d,\"worker_running\":%d,\"async_on\":%d,\"enqueued\":%llu,"
           "\"compiled\":%llu,\"failed\":%llu,\"queued_now\":%u,\"last_compile_ms\":%u,\"max_compile_ms\":%u,"
           "\"cache_dir\":\"%s\",\"recent\":[",
           id, overlay_loader_sljit_tier_enabled(), overlay_compile_worker_running(), overlay_loader_sljit_async_on(),
           ull(enqueued), ull(compiled), ull(failed), queued, last_ms, max_ms, escaped);
  CompileEvent recent[kRecentMax];
  const int n = overlay_compile_worker_recent(recent, kRecentMax);
  // Stops early when the buffer is nearly full, so the list may hold fewer than n events but is
  // still closed below.
  for (int i = 0; i < n && text.used() <= kAsyncLimit; ++i) {
    const CompileEvent& e = recent[i];
    text.put("%s{\"vaddr\":\"0x%08X\",\"phys\":\"0x%08X\",\"crc\":\"0x%08X\",\"code_lo\":\"0x%08X\",\"code_len\":%u,"
             "\"ms\":%u,\"ok\":%d}",
             i == 0 ? "" : ",", e.entry, e.window_start, e.window_crc, e.region_start, e.region_length, e.ms, e.ok);
  }
  text.put("]}\n");
  debug_server_send_line(text.data());
}

void handle_sljit_status(int id, const char*) {
  // Called before the counters are read, so whatever it adds to them is in this reply.
  const int selftest = overlay_sljit_selftest();
  int available = 0;
  uint64_t compiles = 0, declines = 0, bytes = 0;
  overlay_sljit_get_status(&available, nullptr, &compiles, &declines, &bytes);
  // Taken as one copy, so the four reload fields come from the same call.
  const SljitShardCounters shards = sljit_shard_counters();
  int persist_on = 0, persist_last = 0;
  uint32_t persist_calls = 0, persist_writes = 0;
  overlay_loader_sljit_persist_stats(&persist_on, &persist_calls, &persist_writes, &persist_last);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"available\":%d,\"selftest_ok\":%d,\"live\":%d,\"compiles\":%llu,"
      "\"declines\":%llu,\"bytes_emitted\":%llu,\"shards_registered\":%u,\"obsoleted\":%u,\"reloaded\":%u,"
      "\"reload_seen\":%u,\"reload_hdrbad\":%u,\"reload_deserfail\":%u,\"persist_on\":%d,\"persist_calls\":%u,"
      "\"persist_writes\":%u,\"persist_dbg\":%d}\n",
      id, overlay_backend_name(overlay_backend_active()), available, selftest, overlay_loader_get_sljit_live(),
      ull(compiles), ull(declines), ull(bytes), overlay_loader_sljit_registered(), overlay_loader_sljit_obsoleted(),
      static_cast<uint32_t>(shards.reloaded), static_cast<uint32_t>(shards.seen),
      static_cast<uint32_t>(shards.bad_header), static_cast<uint32_t>(shards.deserialize_failed), persist_on,
      persist_calls, persist_writes, persist_last);
}

void handle_overlay_capture_dump(int id, const char*) {
  // Runs before the count is read. The reply carries the number of entries and no result of the
  // write.
  overlay_capture_write_json();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}\n", id, overlay_capture_count());
}

void handle_autocompile_run(int id, const char*) {
  const CodeProvider* provider = code_provider_active();
  // No active provider, or one without a request function, gives started 0 in a reply that is
  // still ok.
  const int started = provider != nullptr && provider->request != nullptr ? provider->request() : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}\n", id, started,
                        provider != nullptr ? provider->name : "");
}

void handle_autocompile_status(int id, const char*) {
  int enabled = 0;
  uint32_t triggers = 0, backoff = 0, futile = 0;
  uint64_t growth = 0;
  overlay_autocapture_get_status(&enabled, &triggers, &growth);
  overlay_autocapture_get_futility(&backoff, &futile);
  std::unique_ptr<char[]> compile(new (std::nothrow) char[kCompileStatusSize]);
  if (!compile) return debug_server_reply_error(id, "oom");
  // Makes the buffer a valid string for %s even before the writer fills it.
  compile[0] = '\0';
  autocompile_status_json(compile.get(), static_cast<int>(kCompileStatusSize));
  // The compile text goes in without quotes because it is a JSON value itself. In the arguments
  // futile comes before backoff, following the keys.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,"
                        "\"backoff_mult\":%u,\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"compile\":%s}\n",
                        id, enabled, triggers, futile, backoff, ull(growth), ull(overlay_autocapture_last_insns_delta()),
                        compile.get());
}
