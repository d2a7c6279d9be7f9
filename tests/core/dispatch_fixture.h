// Shared by the dispatcher and function-trace tests: a machine with the
// dispatcher's guest programs loaded (the ROM program as BIOS image, its
// kernel copied to RAM 0x500, the game text at 0x80101000 registered as the
// reference image), and the guest symbols by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/guest_files.h"
#include "tests/support/temp_dir.h"

namespace vtest {

// Addresses nothing has code for; the tests hook them.
inline constexpr uint32_t kHookA = 0xBFC0F000;
inline constexpr uint32_t kHookB = 0xBFC0F100;
// A RAM return address that must never be dispatched (zero words there).
inline constexpr uint32_t kReturnHere = 0x80001230;
inline constexpr uint32_t kGuestSp = 0x801FFF00;
inline constexpr uint32_t kKernelCopyRom = 0x10000;
inline constexpr uint32_t kKernelCopyRam = 0x500;
inline constexpr uint32_t kKernelCopySize = 0x8000;

inline uint32_t lookup_symbol(const std::map<std::string, uint32_t>& m, const char* name) {
  const auto it = m.find(name);
  EXPECT_NE(it, m.end()) << "no guest symbol " << name;
  return it == m.end() ? 0 : it->second;
}

// Address of a symbol of dispatch_rom.S (run address) or dispatch_game.S.
inline uint32_t guest_rom(const char* name) {
  static const auto symbols = read_symbols(DISPATCH_ROM_ENTRIES);
  return lookup_symbol(symbols, name);
}
inline uint32_t guest_game(const char* name) {
  static const auto symbols = read_symbols(DISPATCH_GAME_ENTRIES);
  return lookup_symbol(symbols, name);
}

class DispatchMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal stops write their reports into the working folder.
    cwd_ = std::make_unique<ScopedCwd>(dir_.path());
    memory_init(DISPATCH_ROM_IMAGE);
    code_guard_reset();
    psx_cycles_reset();
    interrupts_reset();
    psx_dispatch_reset();
    fntrace_reset();
    g_insn_log_frozen = 0;
    std::memcpy(memory_get_ram_ptr() + kKernelCopyRam, memory_get_bios_rom_ptr() + kKernelCopyRom,
                kKernelCopySize);

    game_text_ = read_bytes(DISPATCH_GAME_IMAGE);
    std::memcpy(memory_get_ram_ptr() + (game_base() & kRamMask), game_text_.data(), game_text_.size());
    dirty_ram_register_text_image(game_base() & kRamMask, game_text_.data(),
                                  static_cast<uint32_t>(game_text_.size()));

    const CpuBusEntries bus = {psx_read_word, psx_write_word, psx_read_half,
                               psx_write_half, psx_read_byte, psx_write_byte};
    cpu_state_init(&ctx, bus);
    memory_set_sr_ptr(&ctx.cop0[kPsxCop0SR]);
    ctx.gpr[kPsxRegSP] = kGuestSp;
  }

  void TearDown() override {
    memory_set_sr_ptr(nullptr);
    cwd_.reset();
  }

  const std::filesystem::path& work_dir() const { return dir_.path(); }

  static uint32_t rom(const char* name) { return guest_rom(name); }
  static uint32_t game(const char* name) { return guest_game(name); }
  static uint32_t game_base() { return game("_start"); }
  // Direct RAM word (physical offset), bypassing the code-integrity bookkeeping.
  static void put_ram(uint32_t addr, uint32_t word) {
    std::memcpy(memory_get_ram_ptr() + (addr & kRamMask), &word, 4);
  }

  CPUState ctx{};

 private:
  TempDir dir_;
  std::unique_ptr<ScopedCwd> cwd_;
  std::vector<uint8_t> game_text_;
};

}  // namespace vtest
