// rc_randgen: writes the random MIPS I test functions of
// tests/support/rand_mips.h as a raw image for 0x80100000 and their entry list.
#include <cstdio>
#include <fstream>

#include "tests/support/rand_mips.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rc_randgen IMAGE.bin ENTRIES\n");
    return 2;
  }
  std::string entries;
  const std::vector<uint32_t> code = rand_mips::program(&entries);
  std::ofstream bin(argv[1], std::ios::binary | std::ios::trunc);
  for (uint32_t w : code) {
    const char b[4] = {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
                       static_cast<char>(w >> 24)};
    bin.write(b, 4);
  }
  std::ofstream(argv[2], std::ios::trunc) << entries;
  return bin ? 0 : 1;
}
