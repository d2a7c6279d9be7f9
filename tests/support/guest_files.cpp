/*
 * Parses whitespace-separated text listings line by line, skipping lines with too few fields; a
 * file that cannot be opened gives an empty result, not an error.
 */
#include "tests/support/guest_files.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace vtest {

std::vector<uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, uint32_t> read_symbols(const char* path) {
  std::map<std::string, uint32_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string addr, name;
    // A repeated name keeps its last address. An address that does not start as a hex number makes
    // stoul throw.
    if (ls >> addr >> name) out[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  return out;
}

std::vector<NmSymbol> read_nm_sized(const char* path) {
  std::vector<NmSymbol> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr, size, kind, name;
    // A symbol without a size has only three fields, so reading the name fails and the line is
    // dropped.
    if (!(ls >> addr >> size >> kind >> name) || kind.size() != 1) continue;
    // A 64-bit nm prints 32-bit addresses sign-extended to 16 digits.
    if (addr.size() > 8) addr = addr.substr(addr.size() - 8);
    out.push_back({static_cast<uint32_t>(std::stoul(addr, nullptr, 16)),
                   static_cast<uint32_t>(std::stoul(size, nullptr, 16)), kind[0], name});
  }
  return out;
}

// Reads the listing anew at each call and returns the first match.
std::pair<uint32_t, uint32_t> nm_symbol(const char* path, const std::string& name) {
  for (const NmSymbol& s : read_nm_sized(path)) {
    if (s.name == name) return {s.address, s.size};
  }
  return {0, 0};
}

}  // namespace vtest
