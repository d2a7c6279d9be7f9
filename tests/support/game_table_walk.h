// Runs generated game code without the dispatcher: looks each target up in the
// game table and calls its function, as the dispatcher would, until control
// reaches `stop`. Header-only, since it needs the tables the test links.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/psx_abi.h"

namespace vtest {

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
