// Runs with PSX_SHELLWIN_INTERP=1 and PSX_KERNEL_BLESS=0.
#include <gtest/gtest.h>

#include <cstring>

#include "core/code_guard.h"
#include "core/memory.h"
#include "core/psx_abi.h"

namespace {

// Checks two environment switches: one makes a fixed RAM window count as dirty without any write,
// the other turns kernel body verification off.
TEST(CodeGuardShellWindow, TheShellWindowCountsAsDirty) {
  memory_reset();
  code_guard_reset();
  struct Case {
    // The window runs from 0x30000 up to, but not including, 0x5B000.
    uint32_t addr;
    int dirty;
  } cases[] = {{0x2FFFF, 0}, {0x30000, 1}, {0x5AFFF, 1}, {0x5B000, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(dirty_ram_is_dirty(c.addr), c.dirty) << std::hex << c.addr;
    EXPECT_EQ(dirty_ram_text_native_ok(c.addr), 1 - c.dirty) << std::hex << c.addr;
  }
}

TEST(CodeGuardShellWindow, KernelVerificationSwitchedOff) {
  memory_reset();
  const KernelBody rows[] = {{0x500, 0x500, 0x540}};
  code_guard_set_kernel_bodies(rows, 1);
  code_guard_reset();
  // RAM and ROM both zero: the body would match.
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 0);
  KernelBlessStats s{};
  psx_kernel_bless_stats(&s);
  // A count of 0 shows the body was refused without being compared.
  EXPECT_EQ(s.verifies, 0u);
  // rows is local, so its registration is cleared before the test ends.
  code_guard_set_kernel_bodies(nullptr, 0);
}

}  // namespace
