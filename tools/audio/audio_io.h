// File helpers of the audio tools: raw 16-bit little-endian input, output
// written to a temporary file and renamed over the target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio_encode {

// Empty with `error` set when the file cannot be read or has an odd size.
std::vector<int16_t> read_raw_s16le(const std::string& path, std::string& error);
bool write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace audio_encode
