// The unicorn reference of the recompiler tests, over the recording
// runtime's RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/recompiler/rc_test_util.h"
#include "tests/support/recording_runtime.h"
#include "tests/support/unicorn_cpu.h"

// The reference over the recording runtime's RAM.
class UnicornRef : public UnicornCpu {
 public:
  UnicornRef() : UnicornCpu(rec_ram()) {}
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
