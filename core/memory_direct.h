// Loads and stores of 1, 2 or 4 bytes at a host pointer into guest memory,
// little-endian as the guest sees it. Shared by the bus's inline paths and by
// the glue of native overlay libraries, so it uses nothing of the runtime.
#pragma once

#include <cstdint>
#include <cstring>

#define MEMORY_ALWAYS_INLINE inline __attribute__((always_inline))

template <uint32_t W>
MEMORY_ALWAYS_INLINE uint32_t memory_load_direct(const uint8_t* p) {
  if constexpr (W == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return *p;
  }
}

template <uint32_t W>
MEMORY_ALWAYS_INLINE void memory_store_direct(uint8_t* p, uint32_t value) {
  if constexpr (W == 4) {
    std::memcpy(p, &value, 4);
  } else if constexpr (W == 2) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else {
    *p = static_cast<uint8_t>(value);
  }
}
