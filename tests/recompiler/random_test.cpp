// Random instruction sequences (written by rc_randgen at build time) run
// through generated code on the recording runtime and through unicorn; the
// registers, HI/LO and the data area must agree.
#include <gtest/gtest.h>

#include <random>

#include "tests/recompiler/rc_test_util.h"
#include "tests/recompiler/unicorn_ref.h"

namespace {

constexpr uint32_t kStop = 0x80000F00;  // return address no row holds
constexpr uint32_t kData = 0x80180000;  // s7 points here
constexpr uint32_t kDataSize = 2048;

TEST(RandomSequences, GeneratedCodeMatchesTheReference) {
  const auto symbols = vtest::read_symbols(RC_ENTRIES);
  const std::vector<uint8_t> image = vtest::read_bytes(RC_IMAGE);
  ASSERT_FALSE(image.empty());
  UnicornRef ref;
  ASSERT_TRUE(ref.ok());
  int functions = 0;
  for (const auto& [name, entry] : symbols) {
    if (name == "rnd_leaf") continue;
    ++functions;
    rec_reset();
    rec_load(0x80100000, image);
    CPUState cpu;
    rec_init_cpu(&cpu);
    std::mt19937 rng(entry);
    for (int r = 1; r < 32; ++r) cpu.gpr[r] = rng();
    for (uint32_t i = 0; i < kDataSize; i += 4) rec_write32(kData + i, rng());
    cpu.gpr[23] = kData;
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = kStop;
    cpu.hi = rng();
    cpu.lo = rng();
    ref.load(cpu);

    ASSERT_TRUE(rec_run_game(&cpu, k_psx_game_dispatch, k_psx_game_dispatch_count, entry, kStop, 100000)) << name;
    ASSERT_TRUE(ref.run(entry, kStop)) << name << " stopped at " << rc_hex(ref.pc());
    ref.expect_same(cpu, kData, kDataSize, name);
  }
  EXPECT_GE(functions, 64);
}

}  // namespace
