// The overlay loader's side of the compile tier's shard cache.
#include "overlay/overlay_loader_sljit.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "devices/crc32.h"
#include "overlay/overlay_hash.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"

namespace {

// Compiles single functions on request and stores their code as shard files that are tied to the
// RAM they came from by a CRC. The probe drives the path: compile, register as a candidate, write
// the shard, then release what is no longer needed. The writer leaves its outcome and call count
// in s_ol, while the file counters come from sljit_shard_counters. The folder depends on the cache
// directory, the game id and the codegen hash, so a change in one of them leads to a different set
// of shards.
std::string shard_dir() { return sljit_shard_dir(s_ol.cache_dir, s_ol.game_id, kOverlayCodegenHash); }

// The writer's returns go through here, so overlay_loader_sljit_persist_dbg agrees with what the
// last call returned.
int persist_outcome(int outcome) {
  s_ol.sljit_persist_dbg = outcome;
  return outcome;
}

}  // namespace

int persist_sljit_shard(uint32_t entry, uint32_t region_start, uint32_t region_length, const uint8_t* body,
                        uint32_t body_length) {
  // Counted before the checks, so refused calls are included. The first check that fails decides
  // the outcome.
  ++s_ol.sljit_persist_calls;
  if (s_ol.sljit_persist == 0) return persist_outcome(kSljitPersistOff);
  if (body == nullptr || body_length == 0) return persist_outcome(kSljitPersistNoBody);
  if (region_length == 0) return persist_outcome(kSljitPersistNoRegion);
  const uint8_t* ram = ol_ram();
  const uint32_t start = region_start & kOlPhysMask;
  // start is tested first so that the subtraction cannot wrap. With start 16 bytes below the end
  // of RAM, a length of 16 passes and 17 is refused; adding start and length instead could
  // overflow.
  if (ram == nullptr || start >= kOlRamSize || region_length > kOlRamSize - start) {
    return persist_outcome(kSljitPersistNoRam);
  }
  const uint32_t crc = crc32_compute(ram + start, region_length);
  // Through a temporary file renamed over the final name: a reader never
  // meets half a shard.
  if (!sljit_shard_write(shard_dir(), entry, start, region_length, crc, body, body_length)) {
    return persist_outcome(kSljitPersistNotCreated);
  }
  loader_log("sljit shard persisted %08X_%08X [%lu bytes]", entry & kOlPhysMask, crc,
             static_cast<unsigned long>(body_length));
  return persist_outcome(kSljitPersistWritten);
}

int overlay_loader_sljit_probe(uint32_t address, SljitCompileResult* result) {
  if (result == nullptr) return 0;
  *result = {};
  const uint32_t pa = address & kOlPhysMask;
  // The range test comes first, so an address outside RAM is not handed to the compiler.
  if (pa >= kOlRamSize || overlay_sljit_try_compile(address, ol_ram(), kOlRamSize, 0, result) == 0) return 0;
  const int ci = register_sljit_candidate(pa, result->function, result->region_start, result->region_length, 0);
  // Registration may fail or give a candidate that holds other code; only a candidate with this
  // very function pointer has taken the new copy.
  const bool registered = ci >= 0 && s_ol.cand[static_cast<size_t>(ci)].fn == result->function;
  if (registered) {
    // The write's outcome is not passed on: the probe returns 1 for a registered function even if
    // no shard was written.
    persist_sljit_shard(pa, result->region_start, result->region_length, result->serialized, result->body_length);
  } else {
    // A repeat of a live registration: the copy just made is not kept.
    overlay_sljit_free_code(result->function);
    result->function = nullptr;
  }
  // Released on both branches, and only after the shard writer has read it.
  overlay_sljit_free_serialized(result->serialized);
  result->serialized = nullptr;
  result->body_length = 0;
  return registered ? 1 : 0;
}

void overlay_loader_sljit_cache_dir(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  const std::string dir = shard_dir();
  // One byte is kept for the terminator: a size of 16 takes at most 15 characters.
  const size_t n = std::min(dir.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, dir.data(), n);
  buffer[n] = '\0';
}

uint64_t overlay_loader_sljit_reload_seen() { return sljit_shard_counters().seen; }
uint64_t overlay_loader_sljit_reload_hdrbad() { return sljit_shard_counters().bad_header; }
uint64_t overlay_loader_sljit_reload_deserfail() { return sljit_shard_counters().deserialize_failed; }
uint64_t overlay_loader_sljit_reloaded() { return sljit_shard_counters().reloaded; }
uint32_t overlay_loader_sljit_persist_calls() { return s_ol.sljit_persist_calls; }
uint64_t overlay_loader_sljit_persist_writes() { return sljit_shard_counters().written; }
int overlay_loader_sljit_persist_on() { return s_ol.sljit_persist; }
int overlay_loader_sljit_persist_dbg() { return s_ol.sljit_persist_dbg; }
