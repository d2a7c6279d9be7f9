#include "devices/crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Entry i is the remainder of byte value i. The table depends on nothing but
// the polynomial, so it is complete before any caller (on any thread) runs.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ kPolynomial : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> s_table = make_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < length; ++i) crc = s_table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_compute(const void* data, uint64_t length) {
  return ~crc32_update(0xFFFFFFFFu, data, length);
}
