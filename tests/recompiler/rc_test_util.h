// Helpers shared by the recompiler tests: filters over the recorded calls.
// Entry lists and images are read with tests/support/guest_files.h.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/guest_files.h"
#include "tests/support/recording_runtime.h"

// Copies a PS-X EXE's payload into the recording runtime's RAM; returns the
// load address.
inline uint32_t rc_load_exe_image(const char* path) {
  std::vector<uint8_t> file = vtest::read_bytes(path);
  if (file.size() < 2048) return 0;
  const uint32_t load = file[0x18] | file[0x19] << 8 | file[0x1A] << 16 | uint32_t{file[0x1B]} << 24;
  rec_load(load, std::vector<uint8_t>(file.begin() + 2048, file.end()));
  return load;
}

inline std::string rc_hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The recorded calls whose text starts with one of the prefixes.
inline std::vector<std::string> rc_only(const std::vector<std::string>& calls,
                                        const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    for (const std::string& p : prefixes)
      if (c.rfind(p, 0) == 0) {
        out.push_back(c);
        break;
      }
  return out;
}

inline size_t rc_count(const std::vector<std::string>& calls, const std::string& text) {
  size_t n = 0;
  for (const auto& c : calls) n += c == text;
  return n;
}
