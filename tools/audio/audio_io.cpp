/*
 * Turns raw 16-bit little-endian bytes into host samples, and writes byte buffers under a
 * temporary name before renaming; failures are reported through the caller's error string, which
 * success leaves untouched.
 */
#include "tools/audio/audio_io.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace audio_encode {

// An empty file gives an empty result with no error set, so callers must test the error string,
// not the vector.
std::vector<int16_t> read_raw_s16le(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return {};
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % 2 != 0) {
    error = path + ": odd size, not 16-bit samples";
    return {};
  }
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Assembled by value, so host byte order does not matter: FF FF gives 65535, stored as -1.
    out[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return out;
}

bool write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, flushing its buffer, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      error = "cannot write " + tmp;
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path;
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace audio_encode
