// Shared pieces of the fuzz harnesses. A parser that reads from a path gets
// its input through one temporary folder per process, removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vfuzz {

// The process's temporary folder, created on first use.
const std::filesystem::path& temp_folder();
// Writes the bytes to `name` inside the temporary folder (creating its
// parents) and returns the file's path.
std::filesystem::path write_temp(const std::string& name, const void* data, size_t size);
std::filesystem::path write_temp(const std::string& name, std::string_view text);

// True when the input could name a path outside the temporary folder: a '/'
// (also as a TOML escape). Harnesses whose parsers open the paths they
// read skip such inputs, so runs never depend on the machine's other files and
// never open a device such as /dev/zero.
bool names_outside_path(std::string_view text);

// A minimal PS-X EXE: the header and `payload_words` zero words loaded and
// entered at `load_address`.
std::string tiny_ps1_exe(uint32_t load_address, uint32_t payload_words);

}  // namespace vfuzz
