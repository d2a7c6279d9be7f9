// An independent reference for instruction semantics: unicorn's MIPS32
// little-endian emulator over the same 2 MiB RAM image.
#pragma once

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/recompiler/rc_test_util.h"
#include "tests/support/recording_runtime.h"

class UnicornRef {
 public:
  UnicornRef() {
    ok_ = uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_) == UC_ERR_OK &&
          uc_mem_map(uc_, 0, kRecRamSize, UC_PROT_ALL) == UC_ERR_OK;
  }
  ~UnicornRef() {
    if (uc_) uc_close(uc_);
  }
  bool ok() const { return ok_; }

  // Copies the recording runtime's RAM and the CPU's registers in.
  void load(const CPUState& cpu) {
    uc_mem_write(uc_, 0, rec_ram(), kRecRamSize);
    for (int r = 1; r < 32; ++r) {
      uint32_t v = cpu.gpr[r];
      uc_reg_write(uc_, UC_MIPS_REG_0 + r, &v);
    }
    uint32_t hi = cpu.hi, lo = cpu.lo;
    uc_reg_write(uc_, UC_MIPS_REG_HI, &hi);
    uc_reg_write(uc_, UC_MIPS_REG_LO, &lo);
  }
  // Runs from `entry` (a KSEG0 address) until `stop`.
  bool run(uint32_t entry, uint32_t stop, uint64_t max_instructions = 50'000'000) {
    return uc_emu_start(uc_, entry, stop, 0, max_instructions) == UC_ERR_OK && pc() == stop;
  }
  uint32_t pc() {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_PC, &v);
    return v;
  }
  uint32_t reg(int r) {
    uint32_t v = 0;
    uc_reg_read(uc_, r == 32 ? UC_MIPS_REG_HI : r == 33 ? UC_MIPS_REG_LO : UC_MIPS_REG_0 + r, &v);
    return v;
  }
  std::vector<uint8_t> memory(uint32_t address, uint32_t size) {
    std::vector<uint8_t> out(size);
    uc_mem_read(uc_, address & (kRecRamSize - 1), out.data(), size);
    return out;
  }
  // Expects the CPU's registers, HI/LO and `size` bytes of RAM from
  // `address` to be what this reference holds.
  void expect_same(const CPUState& cpu, uint32_t address, uint32_t size, const std::string& what) {
    for (int r = 1; r < 32; ++r) EXPECT_EQ(cpu.gpr[r], reg(r)) << what << " register " << r;
    EXPECT_EQ(cpu.hi, reg(32)) << what;
    EXPECT_EQ(cpu.lo, reg(33)) << what;
    const std::vector<uint8_t> mem = memory(address, size);
    EXPECT_EQ(0, std::memcmp(mem.data(), rec_ram() + (address & (kRecRamSize - 1)), size)) << what;
  }

 private:
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};

// A CPU about to call a function of the PS-X EXE at `image`: the recording
// runtime's RAM holds the image, sp points near its top and ra is `stop`.
inline bool rc_game_call_cpu(const char* image, uint32_t stop, CPUState& cpu) {
  rec_reset();
  if (rc_load_exe_image(image) == 0) return false;
  rec_init_cpu(&cpu);
  cpu.gpr[29] = 0x801FFF00;
  cpu.gpr[31] = stop;
  return true;
}

// Calls `function` (named in the entry list `entries`) from `cpu` through
// the generated game code and through unicorn until `stop`; expects the same
// registers, HI/LO and RAM.
inline void rc_expect_call_matches_reference(CPUState& cpu, const char* entries, const std::string& function,
                                             uint32_t stop) {
  const auto symbols = vtest::read_symbols(entries);
  ASSERT_TRUE(symbols.count(function)) << function;
  const uint32_t entry = symbols.at(function);
  UnicornRef ref;
  ASSERT_TRUE(ref.ok());
  ref.load(cpu);
  ASSERT_TRUE(rec_run_game(&cpu, k_psx_game_dispatch, k_psx_game_dispatch_count, entry, stop))
      << function << " left generated code at " << rc_hex(cpu.pc);
  ASSERT_TRUE(ref.run(entry, stop)) << function << ": reference stopped at " << rc_hex(ref.pc());
  ref.expect_same(cpu, 0, kRecRamSize, function);
}
