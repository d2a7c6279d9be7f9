/*
 * Gives parsers that open paths their input as files in one mkdtemp folder per process, and builds
 * small PS-X EXE images in memory. Both write_temp overloads end in the same byte writer, which
 * asks temp_folder for the folder, so the first write creates it and registers its removal. A
 * folder or file that cannot be made aborts the process, so callers get no error to check.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace vfuzz {

namespace {

fs::path s_folder;

void remove_folder() {
  std::error_code ec;
  fs::remove_all(s_folder, ec);
}

// Stores v low byte first on any host; s must already hold at + 4 bytes, as indexing does not grow
// it.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

const fs::path& temp_folder() {
  if (s_folder.empty()) {
    std::string pattern = (fs::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("vantrel fuzz: cannot create a temporary folder");
      std::abort();
    }
    s_folder = pattern;
    std::atexit(remove_folder);
  }
  return s_folder;
}

fs::path write_temp(const std::string& name, const void* data, size_t size) {
  const fs::path path = temp_folder() / name;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (size > 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a write that fails only then is still caught by the check
  // below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "vantrel fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

fs::path write_temp(const std::string& name, std::string_view text) {
  return write_temp(name, text.data(), text.size());
}

bool names_outside_path(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return true;
  // The escapes "\u002F" and "\U0000002F" in either letter case.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("\\u002f") != std::string::npos || lower.find("\\u0000002f") != std::string::npos;
}

std::string tiny_ps1_exe(uint32_t load_address, uint32_t payload_words) {
  // 64 payload words give 2048 + 256 = 2304 bytes; 0 leaves the bare header.
  std::string exe(2048 + 4 * payload_words, '\0');
  std::memcpy(exe.data(), "PS-X EXE", 8);
  put32(exe, 0x10, load_address);       // initial pc
  put32(exe, 0x18, load_address);       // text address
  put32(exe, 0x1C, 4 * payload_words);  // text size
  put32(exe, 0x30, 0x801FFF00);         // stack
  return exe;
}

}  // namespace vfuzz
