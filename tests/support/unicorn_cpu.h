// An independent reference for instruction semantics: unicorn's MIPS32
// little-endian emulator over a copy of a 2 MiB RAM image. Users link
// PkgConfig::UNICORN.
#pragma once

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"

class UnicornCpu {
 public:
  static constexpr uint32_t kRamBytes = 2 * 1024 * 1024;

  // `ram` is the machine's RAM that load() copies and expect_same() compares.
  explicit UnicornCpu(const uint8_t* ram) : ram_(ram) {
    ok_ = uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_) == UC_ERR_OK &&
          uc_mem_map(uc_, 0, kRamBytes, UC_PROT_ALL) == UC_ERR_OK;
  }
  ~UnicornCpu() {
    if (uc_) uc_close(uc_);
  }
  UnicornCpu(const UnicornCpu&) = delete;
  UnicornCpu& operator=(const UnicornCpu&) = delete;
  bool ok() const { return ok_; }

  // Copies the RAM and the CPU's registers in.
  void load(const CPUState& cpu) {
    uc_mem_write(uc_, 0, ram_, kRamBytes);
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
    uc_mem_read(uc_, address & (kRamBytes - 1), out.data(), size);
    return out;
  }
  // Expects the CPU's registers, HI/LO and `size` bytes of RAM from
  // `address` to be what this reference holds.
  void expect_same(const CPUState& cpu, uint32_t address, uint32_t size, const std::string& what) {
    for (int r = 1; r < 32; ++r) EXPECT_EQ(cpu.gpr[r], reg(r)) << what << " register " << r;
    EXPECT_EQ(cpu.hi, reg(32)) << what;
    EXPECT_EQ(cpu.lo, reg(33)) << what;
    const std::vector<uint8_t> mem = memory(address, size);
    EXPECT_EQ(0, std::memcmp(mem.data(), ram_ + (address & (kRamBytes - 1)), size)) << what;
  }

 private:
  const uint8_t* ram_;
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};
