// Runs with PSX_FORCE_INTERP=1.
#include <gtest/gtest.h>

#include "core/code_guard.h"
#include "core/memory.h"

namespace {

// With interpretation forced, RAM from 0x10000 up to its 2 MiB end reports dirty and unfit for
// native code before anything is written.
TEST(CodeGuardForceInterp, EveryPageAbove64KiBCountsAsDirty) {
  memory_reset();
  code_guard_reset();
  EXPECT_EQ(dirty_ram_is_dirty(0x10000), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x1FFFFF), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x200000), 0);
  EXPECT_EQ(dirty_ram_is_dirty(0xF000), 0) << "the first 64 KiB follow the bitmap";
  psx_write_word(0x8000F000, 1);
  EXPECT_EQ(dirty_ram_is_dirty(0xF000), 1);

  EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
  // Only the page at 0xF000 was written, so its neighbour stays native.
  EXPECT_EQ(dirty_ram_text_native_ok(0xE000), 1);
}

}  // namespace
