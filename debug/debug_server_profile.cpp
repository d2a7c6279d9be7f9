// Profile and status commands: the phase sampler's per-second buckets and
// hot-address table, the idle-loop skip, and wrappers of the JSON status
// texts of other parts (translation, latency, Vulkan, game options, native
// stack profile, per-frame entry profile).
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "app/frame_loop.h"
#include "config/game_options.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_profile.h"
#include "debug/debug_trace_text.h"
#include "debug/latency_ring.h"
#include "debug/phase_sampler.h"
#include "gpu/gpu_vk_renderer.h"
#include "xlate/text_xlate.h"

namespace {

// The sampler stamps buckets with seconds of this clock.
uint64_t monotonic_seconds() {
  // The monotonic clock does not jump when the wall clock is set, so stepping back through past
  // seconds stays consistent.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

// An empty total gives 0 instead of a division by zero, whose NaN or infinity JSON cannot express.
// 1 of 4 gives 0.25.
double share(uint64_t part, uint64_t whole) { return whole == 0 ? 0.0 : static_cast<double>(part) / whole; }

// A producer's JSON text: the length it reports, cut to its buffer; a
// producer that writes nothing leaves the member null, never without value.
struct WrappedText {
  std::unique_ptr<char[]> buffer;
  // Points either at this literal or into `buffer`, so the struct has to live until the reply has
  // been formatted.
  const char* text = "null";
};
// Returns false only when the buffer cannot be had, and `text` is still "null" then. Callers may
// therefore ignore the result and send `text` in every case.
template <typename Producer>
bool wrap(Producer producer, int size, WrappedText* out) {
  out->buffer.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!out->buffer) return false;
  out->buffer[0] = '\0';
  const int n = producer(out->buffer.get(), size);
  if (n <= 0) return true;
  // A producer may report the length it wanted, as snprintf does, so the index is held inside the
  // buffer: 3000 reported for a size of 2048 puts the terminator at 2047.
  out->buffer[std::min(n, size - 1)] = '\0';
  if (out->buffer[0] != '\0') out->text = out->buffer.get();
  return true;
}

// Replies {"id","ok",<member>:<text>}; a buffer that cannot be had reads as no text.
template <typename Producer>
void reply_wrapped(int id, const char* member, Producer producer, int size) {
  WrappedText text;
  wrap(producer, size, &text);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, member, text.text);
}

using XlateProducer = int (*)(const char* request, char* out, int size);
// Never null: it starts with the built-in producer, and the setter swaps a null argument for that
// same one, so the xlate command calls it without a test.
XlateProducer s_xlate_producer = text_xlate_debug_json;

}  // namespace

void debug_xlate_set_producer(int (*producer)(const char* request, char* out, int size)) {
  s_xlate_producer = producer != nullptr ? producer : text_xlate_debug_json;
}

void handle_phase_profile(int id, const char* line) {
  const int window = std::clamp(json_get_int(line, "window", 10), 1, 62);
  // Starts at the last finished second, because the current one is still filling and would lower
  // the totals. At clock second 100 a window of 10 covers seconds 99 down to 90.
  const uint64_t s0 = monotonic_seconds() - 1;
  uint64_t total = 0, interp = 0, native = 0, statics = 0, gpu = 0, exc = 0;
  for (int i = 0; i < window; ++i) {
    const uint64_t second = s0 - static_cast<uint64_t>(i);
    // The buckets form a ring indexed by the low bits of the second, which requires kPhaseSeconds
    // to be a power of two.
    const PhaseSecond b = phase_sampler_second(static_cast<uint32_t>(second & (kPhaseSeconds - 1)));
    // A slot may still hold an earlier lap of the ring, so its stamp must match the wanted second
    // exactly. Skipped seconds add nothing, yet "window_s" reports the length asked for.
    if (b.second != second) continue;
    total += b.total;
    interp += b.interp;
    native += b.native;
    statics += b.statics;
    gpu += b.gpu;
    exc += b.exc;
  }
  // Exception samples are left out of this sum and reported on their own, so they do not reduce
  // "other". The comparison below keeps the unsigned subtraction from wrapping if the known phases
  // exceed the total.
  const uint64_t known = interp + native + statics + gpu;
  const uint64_t other = total > known ? total - known : 0;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%llu,\"interp_samples\":%llu,\"interp_share\":%.4f,"
      "\"native_samples\":%llu,\"native_share\":%.4f,\"static_samples\":%llu,\"static_share\":%.4f,"
      "\"gpu_samples\":%llu,\"gpu_share\":%.4f,\"other_samples\":%llu,\"other_share\":%.4f,\"exc_samples\":%llu,"
      "\"exc_share\":%.4f,\"samples_total\":%llu,\"interp_total\":%llu}",
      id, window, static_cast<unsigned long long>(total), static_cast<unsigned long long>(interp),
      share(interp, total), static_cast<unsigned long long>(native), share(native, total),
      static_cast<unsigned long long>(statics), share(statics, total), static_cast<unsigned long long>(gpu),
      share(gpu, total), static_cast<unsigned long long>(other), share(other, total),
      static_cast<unsigned long long>(exc), share(exc, total),
      static_cast<unsigned long long>(phase_sampler_samples_all()),
      static_cast<unsigned long long>(phase_sampler_interp_all()));
}

void handle_phase_hot(int id, const char* line) {
  const int top = std::clamp(json_get_int(line, "top", 20), 1, 64);
  // These arrays hold the best entries so far, largest count first, and their size must match the
  // upper limit of `top`. One pass over the table fills them, so the table itself is never sorted
  // or copied.
  uint32_t kept_addr[64];
  uint64_t kept_count[64];
  int kept = 0;
  for (uint32_t slot = 0; slot < kPhaseHotSize; ++slot) {
    const uint32_t addr = phase_sampler_hot_addr(slot);
    // Address 0 marks a slot without an entry.
    if (addr == 0) continue;
    const uint64_t count = phase_sampler_hot_count(slot);
    if (kept == top) {
      // With the list full, a count must beat the smallest one kept; on a tie the earlier slot
      // stays.
      if (count <= kept_count[kept - 1]) continue;
      --kept;  // the smallest drops out
    }
    // Smaller counts move down one place to open the gap. With top 3 and 9, 5, 3 kept, a count of
    // 7 drops the 3, shifts the 5 and leaves 9, 7, 5. Equal counts are not shifted, so they stay
    // in slot order.
    int at = kept;
    while (at > 0 && kept_count[at - 1] < count) {
      kept_addr[at] = kept_addr[at - 1];
      kept_count[at] = kept_count[at - 1];
      --at;
    }
    kept_addr[at] = addr;
    kept_count[at] = count;
    ++kept;
  }
  const uint64_t native_total = phase_sampler_native_total();
  TraceText text(4096);
  text.put("{\"id\":%d,\"ok\":true,\"native_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[", id,
           static_cast<unsigned long long>(native_total),
           static_cast<unsigned long long>(phase_sampler_hot_drops()));
  // Stopping at 4000 keeps 96 bytes of the 4096 for the last entry and the closing brackets; an
  // entry takes at most about 70 characters unless its share is unusually large.
  for (int i = 0; i < kept && text.used() < 4000; ++i) {
    text.put("%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", i == 0 ? "" : ",", kept_addr[i],
             static_cast<unsigned long long>(kept_count[i]), share(kept_count[i], native_total));
  }
  text.put("]}");
  debug_server_send_line(text.ok() ? text.data() : "");
}

void handle_idle_skip(int id, const char* line) {
  const int enable = json_get_int(line, "enable", -1);
  // Only 0 and 1 change the switch. Any other value, including the -1 that stands for a missing
  // member, makes the request a plain query.
  if (enable == 0 || enable == 1) g_idle_skip_enabled = enable;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
      "\"last_quantum\":%u}",
      id, g_idle_skip_enabled, static_cast<unsigned long long>(g_idle_skip_count),
      static_cast<unsigned long long>(g_idle_skip_cycles), g_idle_skip_last_pc, g_idle_skip_last_quantum);
}

void handle_xlate(int id, const char* line) {
  char sub[32] = "stats";
  json_get_str(line, "sub", sub);
  // The lambda refers to the local `sub`, which is fine because reply_wrapped runs the producer
  // before it returns.
  reply_wrapped(id, "xlate", [&](char* buffer, int size) { return s_xlate_producer(sub, buffer, size); },
                1048576);
}

void handle_latency(int id, const char* line) {
  const int window = json_get_int(line, "window", 240);
  const int raw = json_get_int(line, "raw", 0);
  const int count = json_get_int(line, "count", 120);
  WrappedText summary;
  // The summary is part of both reply forms, while the frame listing is built only when "raw" is
  // nonzero. "window" applies to the summary and "count" to the frames.
  wrap([&](char* buffer, int size) { return latency_ring_summary_json(buffer, size, window); }, 2048, &summary);
  if (raw == 0) {
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary.text);
  }
  WrappedText frames;
  wrap([&](char* buffer, int size) { return latency_ring_dump_json(buffer, size, count); }, 16384, &frames);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary.text, frames.text);
}

void handle_vk_perf(int id, const char* line) {
  json_get_int(line, "count", 60);  // the Vulkan record keeps no frames
  reply_wrapped(id, "vk_perf", vk_perf_json, 49152);
}

void handle_game_options(int id, const char*) {
  // The lambda adapts the size argument, as the options producer takes a size_t where wrap passes
  // an int.
  reply_wrapped(id, "go",
                [](char* buffer, int size) { return game_options_debug_json(buffer, static_cast<size_t>(size)); },
                3072);
}

void handle_stack_profile(int id, const char*) { reply_wrapped(id, "sp", stack_profile_json, 24576); }

void handle_ce_profile(int id, const char*) { reply_wrapped(id, "ce", ce_profile_json, 49152); }
