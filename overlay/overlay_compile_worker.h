// The background worker that runs compile requests: the main thread queues a
// copy of a window of guest code, the worker compiles it and publishes the
// result as a shard file that the main thread picks up later.
#pragma once

#include <cstdint>
#include <string>

struct CompileEvent {
  uint32_t entry;
  uint32_t window_start;
  uint32_t window_crc;
  uint32_t region_start;  // 0 unless compiled
  uint32_t region_length;
  uint32_t ms;
  uint8_t ok;
};

// Starts the thread "psx-sljit-compile" publishing into `shard_dir`; 1 when
// a worker runs.
int overlay_compile_worker_start(const std::string& shard_dir);
// Compiles what is still queued, then ends the thread.
void overlay_compile_worker_stop();
void overlay_compile_worker_enqueue(uint32_t entry, uint32_t window_start, const uint8_t* bytes, uint32_t length,
                                    uint32_t crc);
void overlay_compile_worker_stats(uint64_t* enqueued, uint64_t* compiled, uint64_t* failed, uint32_t* queued);
void overlay_compile_worker_timing(uint32_t* last_ms, uint32_t* max_ms);
// The most recent events, oldest first; returns how many were copied.
int overlay_compile_worker_recent(CompileEvent* out, int n);
int overlay_compile_worker_running();
// 1 once since a shard was published (the main thread then scans again).
int overlay_compile_worker_take_published();
