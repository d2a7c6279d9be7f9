// Helpers shared by the configuration tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace cfgtest {

// A PS-X EXE image: a header with the given words and `text_size` payload bytes.
struct ExeSpec {
  uint32_t initial_pc = 0x80010000;
  uint32_t text_addr = 0x80010000;
  uint32_t text_size = 0x800;
  uint32_t bss_addr = 0;
  uint32_t bss_size = 0;
  uint32_t saved_sp = 0x801FFF00;
  const char* magic = "PS-X EXE";
  size_t payload = SIZE_MAX;  // payload bytes actually appended; text_size when SIZE_MAX
};

inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> make_exe(const ExeSpec& s) {
  const size_t payload = s.payload == SIZE_MAX ? s.text_size : s.payload;
  std::vector<uint8_t> b(2048 + payload, 0);
  std::memcpy(b.data(), s.magic, std::min<size_t>(8, std::strlen(s.magic)));
  put32(b, 0x10, s.initial_pc);
  put32(b, 0x18, s.text_addr);
  put32(b, 0x1C, s.text_size);
  put32(b, 0x28, s.bss_addr);
  put32(b, 0x2C, s.bss_size);
  put32(b, 0x38, s.saved_sp);
  for (size_t i = 0; i < payload; i++) b[2048 + i] = static_cast<uint8_t>(i * 7);
  return b;
}

inline std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The text of what `fn` throws; "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Replaces every "{}" of `pattern` by `path` (messages that start with the file).
inline std::string with_path(std::string pattern, const std::string& path) {
  for (size_t p = pattern.find("{}"); p != std::string::npos; p = pattern.find("{}", p + path.size())) {
    pattern.replace(p, 2, path);
  }
  return pattern;
}

}  // namespace cfgtest
