// The overlay loader's side of the compile tier's shard cache: the main
// thread's shard writer with the outcome of its last write, the probe that
// compiles one address on request, the shard folder and the counters.
#pragma once

#include <cstdint>

struct SljitCompileResult;

// Outcomes of persist_sljit_shard.
enum SljitPersistOutcome : int {
  kSljitPersistNone = 0,  // nothing written yet
  kSljitPersistOff = 1,
  kSljitPersistNoBody = 2,
  kSljitPersistNoRegion = 3,
  kSljitPersistNoRam = 4,
  kSljitPersistNotCreated = 5,
  kSljitPersistWritten = 6,
};

// Writes the shard of one compiled function over [region_start,
// region_start + region_length), its CRC taken from RAM now; the outcome.
int persist_sljit_shard(uint32_t entry, uint32_t region_start, uint32_t region_length, const uint8_t* body,
                        uint32_t body_length);
// Compiles the function at `address` now, registers it and writes its shard.
// `result` is zeroed first, then holds the compile's result with the body
// released (serialized null, body length 0) and, when the function could
// not be registered, no function. 1 when a function was registered.
int overlay_loader_sljit_probe(uint32_t address, SljitCompileResult* result);
// The shard folder, cut to the buffer and always ended (nothing for a null
// buffer or a size of 0 or less).
void overlay_loader_sljit_cache_dir(char* buffer, int size);

// Cumulative over scans: shard files seen, bad headers or short bodies,
// failed deserialisations, shards registered.
uint64_t overlay_loader_sljit_reload_seen();
uint64_t overlay_loader_sljit_reload_hdrbad();
uint64_t overlay_loader_sljit_reload_deserfail();
uint64_t overlay_loader_sljit_reloaded();
// persist_sljit_shard calls; shard files written by either writer.
uint32_t overlay_loader_sljit_persist_calls();
uint64_t overlay_loader_sljit_persist_writes();
int overlay_loader_sljit_persist_on();
// The last persist_sljit_shard outcome.
int overlay_loader_sljit_persist_dbg();
