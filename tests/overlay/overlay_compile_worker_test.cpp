// The compile worker: requests queued once, compiled off the main thread,
// published as shards, drained on stop; the main thread compiling beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "devices/crc32.h"
#include "overlay/overlay_compile_worker.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"
#include "tests/support/rand_mips.h"
#include "tests/support/temp_dir.h"

namespace vtest {
namespace {

// Feeds the worker 40 distinct compilable code windows and one truncated one, then stops it and
// compares its counters, shard files, publish flag and event list. The counts are read only after
// the stop, when the queue has been drained, so they don't depend on thread timing.
constexpr uint32_t kCode = 0x80100000;

// Encodes addiu v0, zero, value; jr ra; nop as 12 bytes. A different value gives different code,
// so no two windows pass for the same request.
std::vector<uint8_t> leaf_bytes(uint32_t value) {
  const uint32_t words[] = {rand_mips::i_type(9, 0, 2, value), 0x03E00008, 0};
  std::vector<uint8_t> b(sizeof words);
  std::memcpy(b.data(), words, sizeof words);
  return b;
}

// A directory that can't be opened counts as 0, because the error code overload yields an end
// iterator instead of throwing.
size_t shard_files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.path().extension() == ".sljit" ? 1 : 0;
  return n;
}

TEST(CompileWorker, QueuesOnceCompilesAndDrainsOnStop) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "shards").string();
  // Clears a publish left pending by an earlier test; otherwise the check after the stop could
  // pass without this run's shards.
  overlay_compile_worker_take_published();
  ASSERT_EQ(overlay_compile_worker_start(dir), 1);
  EXPECT_EQ(overlay_compile_worker_running(), 1);
  std::vector<std::vector<uint8_t>> windows;
  for (uint32_t i = 0; i < 40; ++i) windows.push_back(leaf_bytes(i + 1));
  for (uint32_t i = 0; i < 40; ++i) {
    const std::vector<uint8_t>& b = windows[i];
    const uint32_t start = kCode + 0x100 * i;
    const uint32_t crc = crc32_compute(b.data(), b.size());
    overlay_compile_worker_enqueue(start, start, b.data(), static_cast<uint32_t>(b.size()), crc);
    // The identical repeat must not count: 40 windows plus the truncated one give 41 enqueued, not
    // 81.
    overlay_compile_worker_enqueue(start, start, b.data(), static_cast<uint32_t>(b.size()), crc);
    // The main thread compiles beside the worker.
    SljitCompileResult r{};
    EXPECT_EQ(overlay_sljit_try_compile(start, b.data(), static_cast<uint32_t>(b.size()), start, &r), 1);
    overlay_sljit_free_code(r.function);
    overlay_sljit_free_serialized(r.serialized);
  }
  // Cut before the delay slot of JR ra: refused, nothing published.
  overlay_compile_worker_enqueue(kCode + 0x8000, kCode + 0x8000, windows[0].data(), 8, 7);
  overlay_compile_worker_stop();
  EXPECT_EQ(overlay_compile_worker_running(), 0);
  uint64_t enq = 0, done = 0, failed = 0;
  // Starts nonzero so that the 0 expected below must have been written by the stats call.
  uint32_t queued = 9;
  overlay_compile_worker_stats(&enq, &done, &failed, &queued);
  EXPECT_EQ(enq, 41u);
  EXPECT_EQ(done, 40u);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(queued, 0u);
  EXPECT_EQ(shard_files(dir), 40u);
  // Taking clears the flag: 40 shards read as one publish, and the second take finds none.
  EXPECT_EQ(overlay_compile_worker_take_published(), 1);
  EXPECT_EQ(overlay_compile_worker_take_published(), 0);
  CompileEvent ev[64];
  const int n = overlay_compile_worker_recent(ev, 64);
  ASSERT_EQ(n, 41);
  // Events run oldest first, so the refused request, queued last, ends the list behind the last
  // 12-byte leaf.
  EXPECT_EQ(ev[n - 1].ok, 0);
  EXPECT_EQ(ev[n - 2].ok, 1);
  EXPECT_EQ(ev[n - 2].region_length, 12u);
  // Once stopped, nothing is queued.
  overlay_compile_worker_enqueue(kCode, kCode, windows[0].data(), 12, 1);
  overlay_compile_worker_stats(&enq, nullptr, nullptr, nullptr);
  EXPECT_EQ(enq, 41u);
}

}  // namespace
}  // namespace vtest
