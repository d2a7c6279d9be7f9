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
    if (ls >> addr >> name) out[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  return out;
}

}  // namespace vtest
