// Readers for the files the guest builds leave in the build tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vtest {

// A whole file as bytes; empty when it cannot be read.
std::vector<uint8_t> read_bytes(const char* path);

// The "address name" lines of a guest program's entry list (hex addresses;
// lines starting with '#' are comments), by name.
std::map<std::string, uint32_t> read_symbols(const char* path);

}  // namespace vtest
