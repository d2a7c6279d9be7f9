// Running small guest programs on the real core without the dispatcher.
// Header-only, since it needs the tables the test links.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "tests/support/guest_files.h"

namespace vtest {

// A fresh machine (bus, clock, interrupts, CPU record with an empty
// instruction cache) with zeroed RAM.
inline void reset_machine(CPUState* ctx) {
  memory_reset();
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  interrupts_reset();
  const CpuBusEntries bus{psx_read_word, psx_write_word, psx_read_half, psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(ctx, bus);
  i_stat = 0;
  i_mask = 0;
}

// reset_machine with the raw guest image at `image_path` copied into RAM at
// `load_address`. Fails the test when the image is missing or too large.
inline void reset_machine_with_image(CPUState* ctx, const char* image_path, uint32_t load_address) {
  reset_machine(ctx);
  const std::vector<uint8_t> image = read_bytes(image_path);
  ASSERT_FALSE(image.empty()) << "guest image missing: " << image_path;
  ASSERT_LE(image.size(), size_t{kRamSize} - (load_address & kRamMask));
  std::memcpy(memory_get_ram_ptr() + (load_address & kRamMask), image.data(), image.size());
}

// Looks each target up in the game table and calls its function, as the
// dispatcher would, until control reaches `stop`.
inline bool run_game_rows(CPUState* ctx, uint32_t entry, uint32_t stop, int max_hops = 64) {
  const GameDispatchEntry* begin = k_psx_game_dispatch;
  const GameDispatchEntry* end = begin + k_psx_game_dispatch_count;
  uint32_t target = entry;
  for (int hops = 0; hops < max_hops; ++hops) {
    if (target == stop) return true;
    const GameDispatchEntry* row =
        std::lower_bound(begin, end, target, [](const GameDispatchEntry& r, uint32_t a) { return r.key < a; });
    if (row == end || row->key != target) {
      ADD_FAILURE() << std::hex << "no game row for 0x" << target;
      return false;
    }
    ctx->pc = row->resume_token;
    row->function(ctx);
    target = ctx->pc;
  }
  ADD_FAILURE() << "guest did not return";
  return false;
}

}  // namespace vtest
