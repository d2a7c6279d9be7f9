// Shard files: written whole, reloaded once, checked before anything is
// trusted, and stale while RAM holds other bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"
#include "tests/support/guest_machine.h"
#include "tests/support/rand_mips.h"
#include "tests/support/temp_dir.h"

namespace vtest {
namespace {

// Compiles one three-word function, saves it as a shard file in a temporary directory, and checks
// how writing, scanning and the staleness check treat it. SetUp puts the code in guest RAM,
// compiles it from there and takes the CRC of that region, so RAM, compiled body and CRC agree
// when a test starts. Tests then save through write(), change the file or RAM, and read back
// through scan(), which also runs the functions it is handed. The module's counters show which
// path the files took.
constexpr uint32_t kCode = 0x80100000;

class Shard : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_machine(&ctx_);
    // The tests below compare counters with absolute values, so each one must start from a reset.
    sljit_shard_reset();
    dir_ = sljit_shard_dir(tmp_.path().string(), "SLUS_000.00", 0x1234ABCD);
    // v0 = a0 + 5
    const uint32_t words[] = {rand_mips::i_type(9, 4, 2, 5), 0x03E00008, 0};
    std::memcpy(memory_get_ram_ptr() + (kCode & kRamMask), words, sizeof words);
    ASSERT_EQ(overlay_sljit_try_compile(kCode, memory_get_ram_ptr() + (kCode & kRamMask), sizeof words, kCode,
                                        &compiled_),
              1);
    crc_ = sljit_shard_region_crc(compiled_.region_start, compiled_.region_length);
  }
  // The compile result holds two separate allocations, the callable code and its serialized body,
  // and each has its own free routine.
  void TearDown() override {
    overlay_sljit_free_code(compiled_.function);
    overlay_sljit_free_serialized(compiled_.serialized);
  }
  bool write() {
    return sljit_shard_write(dir_, kCode, compiled_.region_start, compiled_.region_length, crc_,
                             compiled_.serialized, compiled_.body_length);
  }
  // Collects what the scan offers and proves that the code works: with a0 = 10 it must leave v0 =
  // 15. The callback owns fn, so it frees the code after the run.
  std::vector<SljitShardInfo> scan() {
    std::vector<SljitShardInfo> got;
    sljit_shard_scan(dir_, [&](const SljitShardInfo& info, void (*fn)(CPUState*)) {
      got.push_back(info);
      ctx_.gpr[4] = 10;
      ctx_.pc = 0;
      fn(&ctx_);
      EXPECT_EQ(ctx_.gpr[2], 15u);
      overlay_sljit_free_code(fn);
    });
    return got;
  }
  TempDir tmp_;
  std::string dir_;
  SljitCompileResult compiled_{};
  uint32_t crc_ = 0;
  CPUState ctx_{};
};

TEST_F(Shard, WrittenOnceReloadedOnce) {
  EXPECT_NE(dir_.find("/SLUS_000.00/sljit/linux-x64/cg5_1234abcd"), std::string::npos);
  ASSERT_TRUE(write());
  ASSERT_TRUE(write());  // the same entry and CRC replace the file
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    ++files;
    // An empty directory gives a path that starts with the separator, and substr(1) drops it to
    // leave the bare file name.
    EXPECT_EQ(e.path().filename().string(), sljit_shard_path("", kCode, crc_).substr(1));
  }
  EXPECT_EQ(files, 1u);
  const std::vector<SljitShardInfo> got = scan();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entry, kCode & 0x1FFFFFFF);
  EXPECT_EQ(got[0].crc, crc_);
  // The file is still there and is counted as seen again, but it was already reloaded, hence seen
  // 2 and reloaded 1 below.
  EXPECT_TRUE(scan().empty());
  const SljitShardCounters c = sljit_shard_counters();
  EXPECT_EQ(c.seen, 2u);
  EXPECT_EQ(c.reloaded, 1u);
  EXPECT_EQ(c.written, 2u);
}

TEST_F(Shard, StaleWhileRamDiffers) {
  const SljitShardInfo info{kCode & 0x1FFFFFFF, compiled_.region_start, compiled_.region_length, crc_};
  EXPECT_TRUE(sljit_shard_current(info));
  const uint32_t saved = psx_read_word(kCode);
  // The new word is addiu v0, zero, 99, which changes the region's CRC while info stays the same.
  // Staleness is judged from RAM at each call, so restoring the old word makes the shard current
  // again.
  psx_write_word(kCode, 0x24020063);
  EXPECT_FALSE(sljit_shard_current(info));
  psx_write_word(kCode, saved);
  EXPECT_TRUE(sljit_shard_current(info));
}

TEST_F(Shard, DamagedShardsAreRefusedAndCounted) {
  ASSERT_TRUE(write());
  const std::string good_path = sljit_shard_path(dir_, kCode, crc_);
  std::vector<uint8_t> good(std::filesystem::file_size(good_path));
  {
    std::ifstream in(good_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(good.data()), static_cast<std::streamsize>(good.size()));
  }
  ASSERT_GT(good.size(), size_t{kSljitShardHeader} + 24);
  // Only the damaged copies may remain, or the scan would reload the good file.
  std::filesystem::remove(good_path);
  // Returns a copy of the good file with one 32-bit field replaced, low byte first.
  auto field = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> b = good;
    const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    std::copy(le, le + 4, b.begin() + static_cast<std::ptrdiff_t>(offset));
    return b;
  };
  std::vector<uint8_t> flipped = good;
  // The last byte belongs to the body, so the header stays valid and the refusal must come from
  // the deserializer, which has its own counter.
  flipped[good.size() - 1] ^= 0x01;
  // Each entry must fail on its header or file size. A body length equal to the whole file size
  // cannot fit, because the header takes up part of the file, and 8196 bytes is 2049 words, one
  // more than the 2048-word limit.
  const std::vector<std::vector<uint8_t>> bad_header = {
      field(4, 1),                                      // version 1
      field(8, 2),                                      // the constant
      field(28, 0),                                     // body length 0
      field(28, kSljitShardMaxBody + 1),                // too long
      field(28, static_cast<uint32_t>(good.size())),    // longer than the file
      field(16, 0x00300000),                            // region outside RAM
      field(12, 0x00100004),                            // entry inside the region
      field(20, 6),                                     // length not a multiple of 4
      field(20, 8196),                                  // region too long
      std::vector<uint8_t>(good.begin(), good.end() - 1),
      std::vector<uint8_t>(good.begin(), good.begin() + 20),
  };
  uint32_t n = 0;
  auto put = [&](const std::vector<uint8_t>& b) {
    std::ofstream out(dir_ + "/" + std::to_string(n++) + ".sljit", std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  for (const auto& b : bad_header) put(b);
  put(flipped);
  EXPECT_TRUE(scan().empty());
  const SljitShardCounters c = sljit_shard_counters();
  EXPECT_EQ(c.bad_header, bad_header.size());
  EXPECT_EQ(c.deserialize_failed, 1u);
  EXPECT_EQ(c.reloaded, 0u);
}

TEST_F(Shard, WriterRefusesWhatAReaderWould) {
  EXPECT_FALSE(sljit_shard_write(dir_, kCode, compiled_.region_start, 0, crc_, compiled_.serialized,
                                 compiled_.body_length));
  EXPECT_FALSE(sljit_shard_write(dir_, kCode, compiled_.region_start, compiled_.region_length, crc_, nullptr, 4));
  // A refused write may leave the directory missing or empty, but not a partial file.
  EXPECT_FALSE(std::filesystem::exists(dir_) && !std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace vtest
