// Per-frame host times from input sampling to pacing and to the buffer
// swap, for judging input-to-display latency and frame pacing.
#include "debug/latency_ring.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Each frame opens a numbered record in a fixed ring, later marks fill in its remaining stamps,
// and two JSON writers read back a window of the newest records. Slots are reused once the ring
// wraps, so readers compare the stored number with the one they want. Marks go to the most
// recently opened record, so a frame must be begun before it can be marked.
constexpr uint32_t kRingSize = 4096;

struct LatencyRecord {
  uint64_t input, paced, swap_begin, swap_end, seq;
};

// head counts the frames begun and is also the next record's number. work holds one interval's
// samples at a time, filled by collect() and sorted in place by stat_obj().
struct LatencyState {
  LatencyRecord ring[kRingSize];
  uint64_t head;
  char backend[16] = "?";
  int present_mode = 1;
  double work[kRingSize];
};
LatencyState s_lat;

// Host time in nanoseconds: a stamp of 0 means "not taken", so never 0.
uint64_t now_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec) + 1;
}
double to_us(uint64_t ticks) { return static_cast<double>(ticks) / 1000.0; }

// head is already one past the newest record. The mask stands in for a modulo, which needs
// kRingSize to be a power of two: with head at 4098 this is record 4097, in slot 1.
LatencyRecord* current() { return s_lat.head == 0 ? nullptr : &s_lat.ring[(s_lat.head - 1) & (kRingSize - 1)]; }

// Null once a newer frame has taken the slot: frame 4101 replaces frame 5.
const LatencyRecord* held(uint64_t seq) {
  const LatencyRecord& r = s_lat.ring[seq & (kRingSize - 1)];
  return r.seq == seq ? &r : nullptr;
}

uint64_t window_start(int window) {
  const uint64_t w = static_cast<uint64_t>(window);
  // Limits the step back to head, as the unsigned subtraction would wrap: 100 frames with a window
  // of 240 start at 0.
  return s_lat.head - std::min(w, s_lat.head);
}

using Field = uint64_t LatencyRecord::*;

// Samples over the last `window` frames: the interval a..b of each record,
// or (a null) the period between consecutive input stamps.
int collect(int window, Field a, Field b) {
  int n = 0;
  for (uint64_t seq = window_start(window); seq < s_lat.head && n < static_cast<int>(kRingSize); ++seq) {
    const LatencyRecord* r = held(seq);
    if (r == nullptr) continue;
    if (a == nullptr) {
      // The predecessor may lie just before the window; only frame 0 has none by nature.
      const LatencyRecord* prev = seq > 0 ? held(seq - 1) : nullptr;
      if (prev != nullptr && prev->input != 0 && prev->input <= r->input) s_lat.work[n++] = to_us(r->input - prev->input);
    } else if (r->*a != 0 && r->*b != 0 && r->*b >= r->*a) {
      s_lat.work[n++] = to_us(r->*b - r->*a);
    }
  }
  return n;
}

struct Out {
  char* buffer;
  size_t size;
  size_t pos;
};
void put(Out* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(Out* out, const char* format, ...) {
  if (out->pos + 1 >= out->size) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out->buffer + out->pos, out->size - out->pos, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, so a clipped text leaves pos on the terminator: size
  // 10, pos 6 and a result of 8 give 9, and later calls add nothing.
  if (n > 0) out->pos = std::min(out->size - 1, out->pos + static_cast<size_t>(n));
}

void stat_obj(Out* out, const char* name, int n) {
  double mean = 0;
  double lo = 0;
  double hi = 0;
  double p50 = 0;
  double p95 = 0;
  if (n > 0) {
    std::sort(s_lat.work, s_lat.work + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += s_lat.work[i];
    mean = sum / n;
    lo = s_lat.work[0];
    hi = s_lat.work[n - 1];
    // Truncated indexes stay below n: 10 sorted samples take index 5 here and 9 for the 95th
    // percentile.
    p50 = s_lat.work[static_cast<int>(0.5 * n)];
    p95 = s_lat.work[static_cast<int>(0.95 * n)];
  }
  put(out, "\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}", name,
      mean, lo, hi, p50, p95, n);
}

}  // namespace

void latency_ring_set_backend(const char* name) {
  if (name == nullptr) return;
  std::snprintf(s_lat.backend, sizeof s_lat.backend, "%s", name);
}

void latency_ring_set_present_mode(int vsync) { s_lat.present_mode = vsync; }

void latency_ring_frame_begin() {
  LatencyRecord& r = s_lat.ring[s_lat.head & (kRingSize - 1)];
  // Zeroing the other stamps keeps the slot's former frame from passing as this one's marks.
  r = LatencyRecord{now_ticks(), 0, 0, 0, s_lat.head};
  ++s_lat.head;
}

void latency_ring_mark(int mark) {
  LatencyRecord* r = current();
  if (r == nullptr) return;
  if (mark == 1) r->paced = now_ticks();
  if (mark == 2) r->swap_begin = now_ticks();
  if (mark == 3) r->swap_end = now_ticks();
}

void latency_ring_restamp_input() {
  if (LatencyRecord* r = current()) r->input = now_ticks();
}

int latency_ring_summary_json(char* buffer, int size, int window) {
  if (buffer == nullptr || size <= 0) return 0;
  if (window <= 0) window = 240;
  Out out{buffer, static_cast<size_t>(size), 0};
  buffer[0] = '\0';
  put(&out, "{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_lat.backend, s_lat.present_mode,
      static_cast<unsigned long long>(s_lat.head));
  stat_obj(&out, "frame_period", collect(window, nullptr, nullptr));
  put(&out, ",");
  stat_obj(&out, "input_to_swap", collect(window, &LatencyRecord::input, &LatencyRecord::swap_begin));
  put(&out, ",");
  stat_obj(&out, "swap_block", collect(window, &LatencyRecord::swap_begin, &LatencyRecord::swap_end));
  put(&out, ",");
  stat_obj(&out, "input_to_paced", collect(window, &LatencyRecord::input, &LatencyRecord::paced));
  put(&out, "}");
  return static_cast<int>(out.pos);
}

int latency_ring_dump_json(char* buffer, int size, int window) {
  if (buffer == nullptr || size <= 0) return 0;
  if (window <= 0) window = 120;
  Out out{buffer, static_cast<size_t>(size), 0};
  buffer[0] = '\0';
  put(&out, "[");
  uint64_t origin = 0;
  bool first = true;
  // An entry is started only with more than 128 bytes left, which keeps room for the closing
  // bracket; a buffer of 129 bytes gets just [].
  for (uint64_t seq = window_start(window); seq < s_lat.head && out.pos + 128 < out.size; ++seq) {
    const LatencyRecord* r = held(seq);
    if (r == nullptr) continue;
    if (first) origin = r->input;
    // An untaken stamp becomes -1, since 0 is the origin itself.
    const auto offset = [origin](uint64_t stamp) { return stamp == 0 ? -1.0 : to_us(stamp) - to_us(origin); };
    put(&out, "%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}", first ? "" : ",",
        static_cast<unsigned long long>(seq), first ? 0.0 : offset(r->input), offset(r->paced),
        offset(r->swap_begin), offset(r->swap_end));
    first = false;
  }
  put(&out, "]");
  return static_cast<int>(out.pos);
}

void latency_ring_reset() { s_lat = LatencyState{}; }
