// Readers for the files the guest builds leave in the build tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vtest {

// A whole file as bytes; empty when it cannot be read.
std::vector<uint8_t> read_bytes(const char* path);

// The "address name" lines of a guest program's entry list (hex addresses;
// lines starting with '#' are comments), by name.
std::map<std::string, uint32_t> read_symbols(const char* path);

// A symbol of an `nm -S` listing that carries a size.
struct NmSymbol {
  uint32_t address = 0;
  uint32_t size = 0;
  char kind = 0;  // nm's type letter
  std::string name;
};

// The sized symbols of an `nm -S` listing, in the listing's order.
std::vector<NmSymbol> read_nm_sized(const char* path);

// A symbol's (address, size) in an `nm -S` listing; (0, 0) when absent.
std::pair<uint32_t, uint32_t> nm_symbol(const char* path, const std::string& name);

}  // namespace vtest
