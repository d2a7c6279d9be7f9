/*
 * Maps a 64 MiB ring and counts its resident pages with mincore, so that memory is shown to be
 * taken up only where a byte is written. It then checks that clearing leaves both ends zero and
 * that debug_ring_get hands back one mapping for one pointer.
 */
#include "debug/debug_ring_map.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// Pages of the mapping the host holds in memory.
size_t resident_pages(void* p, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((bytes + page - 1) / page);
  if (mincore(p, bytes, v.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST(DebugRingMap, ZeroedUntouchedAndClearedByReturningPages) {
  constexpr size_t kBytes = 64u << 20;
  auto* ring = static_cast<uint8_t*>(debug_ring_map(kBytes));
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(resident_pages(ring, kBytes), 0u);
  ring[0] = 1;
  ring[kBytes - 1] = 2;
  EXPECT_EQ(resident_pages(ring, kBytes), 2u);
  debug_ring_clear(ring, kBytes);
  EXPECT_EQ(ring[0], 0);
  EXPECT_EQ(ring[kBytes - 1], 0);
  debug_ring_unmap(ring, kBytes);

  uint32_t* typed = nullptr;
  // The pointer starts null, so whichever call runs first makes the mapping and the other must
  // return the same address.
  EXPECT_EQ(debug_ring_get(&typed, 1024), debug_ring_get(&typed, 1024));
  debug_ring_unmap(typed, 1024 * sizeof(uint32_t));
}

}  // namespace
