// The compile worker of the native compile tier.
#include "overlay/overlay_compile_worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/crc32.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"

namespace {

// Compiles queued windows of guest code on one background thread and writes each good result as a
// shard for the main thread to load. Enqueue copies the bytes into a ring and records a state
// under window start and CRC, so the same window is not queued twice. The worker takes requests in
// order, compiles without holding the lock, then records state, counters and a timed event. One
// mutex guards the shared data; the published flag is atomic and lives outside it. Start must come
// before enqueue, and stop finishes what is already queued.
constexpr int kQueue = 256;
constexpr int kStates = 4096;
constexpr int kEvents = 64;
constexpr uint32_t kMaxWindow = 8192;

enum : uint8_t { kQueued = 1, kRunning = 2, kDone = 3, kFailed = 4 };

struct Request {
  uint32_t entry, start, crc;
  std::vector<uint8_t> bytes;
};
struct StateEntry {
  uint32_t start, crc;
  uint8_t state;
};

struct {
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<Request> queue = std::vector<Request>(kQueue);
  int head = 0, tail = 0, count = 0;
  std::vector<StateEntry> states;
  CompileEvent events[kEvents] = {};
  uint64_t event_seq = 0;
  uint64_t enqueued = 0, done = 0, failed = 0;
  uint32_t last_ms = 0, max_ms = 0;
  std::thread thread;
  bool running = false;
  // The worker reads this without the lock; it is set before the thread starts and stays unchanged
  // while the thread exists.
  std::string dir;
  std::atomic<int> published{0};
} s_w;

StateEntry* find_state(uint32_t start, uint32_t crc) {
  for (StateEntry& e : s_w.states) {
    if (e.start == start && e.crc == crc) return &e;
  }
  return nullptr;
}

// Outside the lock: compile, check the region against the window, publish.
bool compile_one(const Request& r, CompileEvent* ev) {
  SljitCompileResult res{};
  const uint32_t len = static_cast<uint32_t>(r.bytes.size());
  overlay_sljit_try_compile(r.entry, r.bytes.data(), len, r.start, &res);
  // The region must lie inside the window, compared without segment bits. For a window at
  // 0x80010000 and a region at 0x00010040 the offset is 0x40, so a region of 0x100 bytes needs a
  // window of at least 0x140.
  bool ok = res.function != nullptr && res.serialized != nullptr && res.body_length > 0 && res.region_length > 0 &&
            res.region_start >= (r.start & 0x1FFFFFFF) &&
            res.region_start - (r.start & 0x1FFFFFFF) + res.region_length <= len;
  if (ok) {
    const uint32_t offset = res.region_start - (r.start & 0x1FFFFFFF);
    // The shard carries the CRC of the compiled region alone, not of the whole window under which
    // the request is filed.
    const uint32_t crc = crc32_compute(r.bytes.data() + offset, res.region_length);
    ok = sljit_shard_write(s_w.dir, r.entry, res.region_start, res.region_length, crc, res.serialized,
                           res.body_length);
    if (ok) {
      s_w.published.exchange(1);
      ev->region_start = res.region_start;
      ev->region_length = res.region_length;
    }
  }
  // The main thread loads the shard; this copy of the code is not used.
  overlay_sljit_free_code(res.function);
  overlay_sljit_free_serialized(res.serialized);
  return ok;
}

void worker_main() {
  pthread_setname_np(pthread_self(), "psx-sljit-compile");
  std::unique_lock<std::mutex> lock(s_w.mtx);
  for (;;) {
    // Stopping does not discard work: the loop goes on until the ring is empty.
    s_w.cv.wait(lock, [] { return s_w.count > 0 || !s_w.running; });
    if (s_w.count == 0) break;  // stopped and drained
    Request r = std::move(s_w.queue[s_w.head]);
    s_w.head = (s_w.head + 1) % kQueue;
    --s_w.count;
    if (StateEntry* e = find_state(r.start, r.crc)) e->state = kRunning;
    // Compiling can take long, and holding the lock would block the main thread in enqueue and the
    // statistics calls.
    lock.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    CompileEvent ev{r.entry, r.start, r.crc, 0, 0, 0, 0};
    const bool ok = compile_one(r, &ev);
    ev.ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    ev.ok = ok ? 1 : 0;
    r.bytes = {};
    lock.lock();
    // Looked up again instead of keeping the earlier pointer, because an enqueue in between may
    // have moved or grown the state list.
    if (StateEntry* e = find_state(r.start, r.crc)) e->state = ok ? kDone : kFailed;
    ++(ok ? s_w.done : s_w.failed);
    s_w.events[s_w.event_seq++ % kEvents] = ev;
    s_w.last_ms = ev.ms;
    s_w.max_ms = std::max(s_w.max_ms, ev.ms);
  }
}

}  // namespace

int overlay_compile_worker_start(const std::string& shard_dir) {
  std::lock_guard<std::mutex> hold(s_w.mtx);
  // A second start changes nothing: the running worker keeps its folder.
  if (s_w.thread.joinable()) return 1;
  s_w.dir = shard_dir;
  s_w.running = true;
  try {
    s_w.thread = std::thread(worker_main);
  } catch (...) {
    s_w.running = false;
    return 0;
  }
  return 1;
}

void overlay_compile_worker_stop() {
  {
    std::lock_guard<std::mutex> hold(s_w.mtx);
    if (!s_w.thread.joinable()) return;
    s_w.running = false;
  }
  s_w.cv.notify_all();
  // Joined without the lock, which the worker needs to finish its queue; holding it here would
  // deadlock.
  s_w.thread.join();
  std::lock_guard<std::mutex> hold(s_w.mtx);
  for (Request& r : s_w.queue) r.bytes = {};
  s_w.head = s_w.tail = s_w.count = 0;
}

void overlay_compile_worker_enqueue(uint32_t entry, uint32_t window_start, const uint8_t* bytes, uint32_t length,
                                    uint32_t crc) {
  if (bytes == nullptr || length == 0) return;
  {
    std::lock_guard<std::mutex> hold(s_w.mtx);
    // Refuses new work while a stop is draining the ring.
    if (!s_w.thread.joinable() || !s_w.running) return;
    // Failed windows count as known too, so they are not compiled again while their state is held.
    if (find_state(window_start, crc) != nullptr) return;
    if (s_w.count == kQueue) return;  // dropped, no state: it may come again
    // With 4096 states held, a finished one makes room, the last entry filling its gap. Queued and
    // running states are never dropped, since the worker still updates them; if there is no other,
    // the request is refused.
    if (static_cast<int>(s_w.states.size()) == kStates) {
      auto old = std::find_if(s_w.states.begin(), s_w.states.end(),
                              [](const StateEntry& e) { return e.state == kDone || e.state == kFailed; });
      if (old == s_w.states.end()) return;
      *old = s_w.states.back();
      s_w.states.pop_back();
    }
    s_w.states.push_back({window_start, crc, kQueued});
    ++s_w.enqueued;
    Request& r = s_w.queue[s_w.tail];
    r.entry = entry;
    r.start = window_start;
    r.crc = crc;
    // Copies at most the first 8192 bytes, so the caller's buffer is free on return.
    r.bytes.assign(bytes, bytes + std::min(length, kMaxWindow));
    s_w.tail = (s_w.tail + 1) % kQueue;
    ++s_w.count;
  }
  s_w.cv.notify_one();
}

void overlay_compile_worker_stats(uint64_t* enqueued, uint64_t* compiled, uint64_t* failed, uint32_t* queued) {
  std::lock_guard<std::mutex> hold(s_w.mtx);
  if (enqueued != nullptr) *enqueued = s_w.enqueued;
  if (compiled != nullptr) *compiled = s_w.done;
  if (failed != nullptr) *failed = s_w.failed;
  if (queued != nullptr) *queued = static_cast<uint32_t>(s_w.count);
}

void overlay_compile_worker_timing(uint32_t* last_ms, uint32_t* max_ms) {
  std::lock_guard<std::mutex> hold(s_w.mtx);
  if (last_ms != nullptr) *last_ms = s_w.last_ms;
  if (max_ms != nullptr) *max_ms = s_w.max_ms;
}

int overlay_compile_worker_recent(CompileEvent* out, int n) {
  if (out == nullptr || n <= 0) return 0;
  std::lock_guard<std::mutex> hold(s_w.mtx);
  const uint64_t count = std::min<uint64_t>({static_cast<uint64_t>(n), kEvents, s_w.event_seq});
  // Copies oldest first. With 70 events recorded and 10 wanted, it reads slots 60 to 63 and then 0
  // to 5.
  for (uint64_t i = 0; i < count; ++i) out[i] = s_w.events[(s_w.event_seq - count + i) % kEvents];
  return static_cast<int>(count);
}

int overlay_compile_worker_running() {
  std::lock_guard<std::mutex> hold(s_w.mtx);
  return s_w.thread.joinable() ? 1 : 0;
}

// Reads and clears in one step, so a shard published at the same moment is reported now or by the
// next call, never lost.
int overlay_compile_worker_take_published() { return s_w.published.exchange(0); }
