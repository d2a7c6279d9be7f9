// Little-endian field writer and reader for the devices' snapshot sections.
// Each section lists its fields one call at a time in its fixed order; the
// caller has already checked that the buffer holds the whole section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct SnapshotWriter {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u32s(const uint32_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) u32(src[i]);
  }
  void bytes(const uint8_t* src, size_t n) {
    std::memcpy(p, src, n);
    p += n;
  }
  void zeros(size_t n) {
    std::memset(p, 0, n);
    p += n;
  }
};

struct SnapshotReader {
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(*p++) << (8 * i);
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  void u32s(uint32_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = u32();
  }
  void bytes(uint8_t* dst, size_t n) {
    std::memcpy(dst, p, n);
    p += n;
  }
  void skip(size_t n) { p += n; }
};
