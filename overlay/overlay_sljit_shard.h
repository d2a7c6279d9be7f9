// Shard files of the native compile tier: one compiled function per file in
// "<cache>/<game>/sljit/linux-x64/cg5_<hash>", named "<entry>_<crc>.sljit".
// Free functions the overlay loader calls; registering the functions as
// candidates is the loader's part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CPUState;

struct SljitShardInfo {
  uint32_t entry;  // low 29 bits
  uint32_t region_start;
  uint32_t region_length;
  uint32_t crc;  // of the region's bytes when compiled
};

inline constexpr uint32_t kSljitShardHeader = 32;
inline constexpr uint32_t kSljitShardMaxBody = 4u * 1024 * 1024;

std::string sljit_shard_dir(const std::string& cache_root, const std::string& game, uint32_t codegen_hash);
std::string sljit_shard_path(const std::string& dir, uint32_t entry, uint32_t crc);
// CRC-32 of RAM over the region now.
uint32_t sljit_shard_region_crc(uint32_t region_start, uint32_t region_length);
// Whether RAM still holds the bytes the shard was compiled from.
bool sljit_shard_current(const SljitShardInfo& info);

// Writes header and body to a temporary file beside the final name and
// moves it over that name, so a reader sees no file or a whole one; the
// folder chain is created. `crc` is the region's CRC when compiled.
bool sljit_shard_write(const std::string& dir, uint32_t entry, uint32_t region_start, uint32_t region_length,
                       uint32_t crc, const uint8_t* body, uint32_t body_length);
// Reads and checks one shard; false (with the reason) for a damaged one.
bool sljit_shard_read(const std::string& path, SljitShardInfo* info, std::vector<uint8_t>* body,
                      std::string* why);

struct SljitShardCounters {
  uint64_t seen, bad_header, deserialize_failed, reloaded, written;
};
// Loads every shard of the folder not loaded before and hands each function
// to `take` (which owns it from then on); returns the number handed over.
uint32_t sljit_shard_scan(const std::string& dir,
                          const std::function<void(const SljitShardInfo&, void (*)(CPUState*))>& take);
SljitShardCounters sljit_shard_counters();
// Counters and the list of loaded files back to empty (tests).
void sljit_shard_reset();
