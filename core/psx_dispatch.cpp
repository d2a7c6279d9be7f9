// The dispatcher.
//
// Model: a generated function never calls another one. It stores the next
// MIPS address in `pc` (0 when nothing follows) and returns; this loop looks
// that address up and runs the code for it. Each step tries, in a fixed order,
// the BIOS high-level hook, the runtime-loaded tier for code known to have
// changed (written game text, the shell window after game start), the BIOS
// table (kernel rows only while the kernel copy in RAM equals the ROM), the
// runtime-loaded tier again (which also runs compiled game functions through
// the game-table lookups below), and finally the unknown-target handler.
//
// A guest call made from native code runs as a nested level that expects a
// return address. When the guest comes back somewhere else, the call is
// unwound: the flag g_psx_call_bail travels outwards through the levels until
// one expects the address the guest chose, or the outermost level simply
// carries on there.
//
// Exception escapes and thread switches longjmp across these frames, so they
// hold plain data only; the code that catches the longjmp repairs the depth.
#include "core/psx_dispatch.h"

#include <atomic>
#include <cstdlib>

#include "core/code_guard.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_abi.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_interp.h"

static constexpr uint32_t kPhysMask = 0x1FFFFFFF;

// The BIOS shell runs in RAM from 0x80030000 but is listed under its ROM keys.
static constexpr uint32_t kShellWindowLo = 0x00030000;
static constexpr uint32_t kShellWindowHi = 0x0005AFFF;
static constexpr uint32_t kShellKeyOffset = 0x1FBE8000;  // RAM physical -> ROM key
// The kernel image in ROM is listed under the RAM addresses it is copied to.
static constexpr uint32_t kKernelImageLo = 0x1FC10000;
static constexpr uint32_t kKernelImageHi = 0x1FC17FFF;
static constexpr uint32_t kKernelKeyOffset = 0x1FC0FB00;  // ROM physical -> RAM key
// Keys of kernel code in RAM, whose compiled bodies need the kernel check.
static constexpr uint32_t kKernelKeyLo = 0x500;
static constexpr uint32_t kKernelKeyHi = 0x84FF;
// The game text that the game table covers.
static constexpr uint32_t kGameTextLo = 0x00101000;
static constexpr uint32_t kGameTextHi = 0x001BFFFF;

static constexpr int32_t kDefaultRecursionLimit = 256;
static constexpr int32_t kMinRecursionLimit = 32;

static constexpr const char* kRecursionReport =
    "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
    "dirty_block cycle for the recursing PC)";

struct DispatchState {
  int32_t recursion_limit;  // -1 until read
};

static DispatchState s_dispatch = {-1};

static bool same_phys(uint32_t a, uint32_t b) { return ((a ^ b) & kPhysMask) == 0; }

static const BiosDispatchEntry* bios_search(uint32_t key) {
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(dispatch_table_count) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const uint32_t k = dispatch_table[mid].key;
    if (k < key) {
      lo = mid + 1;
    } else if (k > key) {
      hi = mid - 1;
    } else {
      return &dispatch_table[mid];
    }
  }
  return nullptr;
}

static const GameDispatchEntry* game_search(uint32_t addr) {
  uint32_t lo = 0;
  uint32_t hi = k_psx_game_dispatch_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t k = k_psx_game_dispatch[mid].key;
    if (addr < k) {
      hi = mid;
    } else if (addr > k) {
      lo = mid + 1;
    } else {
      return &k_psx_game_dispatch[mid];
    }
  }
  return nullptr;
}

// Answers of the two table searches by address, direct-mapped: the game
// calls a few hundred functions over and over, and the tables are constant,
// so an answer once found stands for the whole run. Each slot is one word,
// the address above the row number plus one (kLookupAbsent: no row), so any
// thread may read and fill it without a lock; 0 is an empty slot.
static constexpr uint32_t kLookupCacheSlots = 4096;
static constexpr uint32_t kLookupAbsent = 0xFFFF'FFFF;
static std::atomic<uint64_t> s_game_cache[kLookupCacheSlots];
static std::atomic<uint64_t> s_bios_cache[kLookupCacheSlots];

template <typename Row, const Row* (*Search)(uint32_t)>
static const Row* search_cached(std::atomic<uint64_t>* cache, const Row* rows, uint64_t count, uint32_t addr) {
  // Row numbers plus one must stay below the absent mark.
  if (count >= kLookupAbsent - 1) return Search(addr);
  std::atomic<uint64_t>& slot = cache[((addr >> 2) ^ (addr >> 14)) & (kLookupCacheSlots - 1)];
  const uint64_t v = slot.load(std::memory_order_relaxed);
  if (v != 0 && static_cast<uint32_t>(v >> 32) == addr) {
    const auto row = static_cast<uint32_t>(v);
    return row == kLookupAbsent ? nullptr : &rows[row - 1];
  }
  const Row* found = Search(addr);
  const uint32_t row = found != nullptr ? static_cast<uint32_t>(found - rows) + 1 : kLookupAbsent;
  slot.store((static_cast<uint64_t>(addr) << 32) | row, std::memory_order_relaxed);
  return found;
}

static const BiosDispatchEntry* bios_find(uint32_t key) {
  return search_cached<BiosDispatchEntry, bios_search>(s_bios_cache, dispatch_table, dispatch_table_count, key);
}

static const GameDispatchEntry* game_search_cached(uint32_t addr) {
  return search_cached<GameDispatchEntry, game_search>(s_game_cache, k_psx_game_dispatch, k_psx_game_dispatch_count,
                                                       addr);
}

// A dispatch asks for the same address two or three times in a row (is it an
// entry, is its text unchanged, run it); the table is constant, so the last
// answer stands. Per thread, since any thread may ask.
static const GameDispatchEntry* game_find(uint32_t addr) {
  struct Memo {
    bool valid;
    uint32_t addr;
    const GameDispatchEntry* row;
  };
  static thread_local Memo memo = {false, 0, nullptr};
  if (!memo.valid || memo.addr != addr) memo = {true, addr, game_search_cached(addr)};
  return memo.row;
}

// The row's ranges when it has usable native code; null otherwise. A row
// whose ranges would run past the range table counts as having none.
static const GameCodeRange* game_row_ranges(const GameDispatchEntry* row) {
  if (row == nullptr || row->range_count == 0) return nullptr;
  if (row->first_range > k_psx_game_code_range_count ||
      row->range_count > k_psx_game_code_range_count - row->first_range) {
    return nullptr;
  }
  return &k_psx_game_code_ranges[row->first_range];
}

// One target: runs whatever code serves it, leaving the continuation in `pc`.
static void dispatch_step(CPUState* ctx, uint32_t target, uint32_t expect) {
  fntrace_record(ctx, target);
  ctx->pc = 0;
  const uint32_t p = target & kPhysMask;

  if (g_psx_bios_hle_hook != nullptr && g_psx_bios_hle_hook(ctx, p) != 0) {
    ctx->pc = ctx->gpr[kPsxRegRA];
    return;
  }

  uint32_t key = p;
  if (p >= kShellWindowLo && p <= kShellWindowHi) {
    // After game start the shell window may hold the game's own code.
    if (fntrace_is_game_started() != 0 && dirty_ram_dispatch(ctx, target, expect) != 0) return;
    key = p + kShellKeyOffset;
  } else if (p >= kGameTextLo && p <= kGameTextHi) {
    if (dirty_ram_is_dirty(p) != 0 && dirty_ram_dispatch(ctx, target, expect) != 0) return;
  } else if (p >= kKernelImageLo && p <= kKernelImageHi) {
    key = p - kKernelKeyOffset;
  }

  const BiosDispatchEntry* row = bios_find(key);
  if (row != nullptr && key >= kKernelKeyLo && key <= kKernelKeyHi &&
      psx_kernel_bless_dispatchable(key) == 0) {
    row = nullptr;  // the kernel copy in RAM no longer is the code compiled
  }
  if (row != nullptr) {
    g_debug_current_func_addr = key;
    debug_server_trace_dispatch(key);
    row->function(ctx);
    g_dispatch_static_hits += 1;
    return;
  }

  if (dirty_ram_dispatch(ctx, target, expect) == 0) psx_unknown_dispatch(ctx, target, key);
}

// A nested call has come back where it should: nothing continues at this level.
static int finish_call(CPUState* ctx, int32_t depth, uint32_t expect) {
  ctx->pc = 0;
  g_psx_dispatch_depth -= 1;
  if (depth == 0) {
    psx_check_interrupts_at(ctx, expect);
    // An exception delivered by that check leaves the interrupted address.
    if (same_phys(ctx->pc, expect)) ctx->pc = 0;
  }
  return 0;
}

int32_t g_psx_dispatch_depth = 0;
// Set to 1 before start-up by a static constructor in each generated
// dispatch unit; 0 while no generated code is linked.
int g_psx_cps_mode = 0;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
uint64_t g_psx_bail_flattened = 0;
uint64_t g_psx_bail_anomaly = 0;
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;

int psx_dispatch_impl(CPUState* ctx, uint32_t target, uint32_t expect) {
  const int32_t depth = g_psx_dispatch_depth;
  const uint32_t sp0 = ctx->gpr[kPsxRegSP];
  g_psx_dispatch_depth = depth + 1;

  for (;;) {
    dispatch_step(ctx, target, expect);
    psx_rfe_escape_check(ctx);

    if (g_psx_call_bail != 0) {
      if (expect != 0 && same_phys(ctx->pc, expect) && ctx->gpr[kPsxRegSP] == sp0) {
        g_psx_call_bail = 0;
        g_psx_bail_resolved += 1;
        return finish_call(ctx, depth, expect);
      }
      if (depth > 0) {
        g_psx_dispatch_depth -= 1;
        return 0;  // an outer level may be the one expecting this address
      }
      g_psx_call_bail = 0;
      g_psx_bail_flattened += 1;
      target = ctx->pc;
      continue;
    }

    if (ctx->pc != 0) {
      // All 32 bits: the same place in another segment is a new target.
      if (expect != 0 && ctx->pc == expect && ctx->gpr[kPsxRegSP] == sp0) {
        return finish_call(ctx, depth, expect);
      }
      target = ctx->pc;
      continue;
    }

    if (expect == 0) {
      g_psx_dispatch_depth -= 1;
      if (depth == 0) psx_check_interrupts(ctx);
      return 0;
    }
    if (ctx->gpr[kPsxRegSP] == sp0 && same_phys(ctx->gpr[kPsxRegRA], expect)) {
      return finish_call(ctx, depth, expect);
    }

    // The guest call came back with another stack pointer or return address.
    g_psx_call_bail = 1;
    ctx->pc = ctx->gpr[kPsxRegRA];
    g_psx_bail_first += 1;
    if (depth > 0) {
      g_psx_dispatch_depth -= 1;
      return 0;
    }
    g_psx_call_bail = 0;
    g_psx_bail_flattened += 1;
    target = ctx->gpr[kPsxRegRA];
  }
}

void psx_dispatch(CPUState* ctx, uint32_t target) { psx_dispatch_impl(ctx, target, 0); }

void psx_dispatch_call(CPUState* ctx, uint32_t target, uint32_t expect) {
  psx_dispatch_impl(ctx, target, expect);
}

int32_t psx_dispatch_recursion_limit() {
  if (s_dispatch.recursion_limit < 0) {
    int32_t limit = kDefaultRecursionLimit;
    const char* v = std::getenv("PSX_RECURSION_LIMIT");
    if (v != nullptr && v[0] != '\0') {
      const long n = std::strtol(v, nullptr, 10);
      limit = n < kMinRecursionLimit ? kMinRecursionLimit
              : n > INT32_MAX        ? INT32_MAX
                                     : static_cast<int32_t>(n);
    }
    s_dispatch.recursion_limit = limit;
  }
  return s_dispatch.recursion_limit;
}

void psx_dispatch_recursion_guard() {
  if (g_psx_dispatch_depth > psx_dispatch_recursion_limit()) psx_fatal_halt(kRecursionReport);
}

int psx_game_address_in_text(uint32_t addr) {
  const uint32_t p = addr & kPhysMask;
  return p >= kGameTextLo && p <= kGameTextHi ? 1 : 0;
}

int psx_game_is_function_entry(uint32_t addr) { return game_find(addr) != nullptr ? 1 : 0; }

int psx_bios_table_has_key(uint32_t key) { return bios_find(key) != nullptr ? 1 : 0; }

int psx_game_text_native_ok(uint32_t addr) {
  const GameDispatchEntry* row = game_find(addr);
  const GameCodeRange* ranges = game_row_ranges(row);
  if (ranges == nullptr) return 0;
  return dirty_ram_text_native_ok_ranges(ranges, row->range_count) != 0 ? 1 : 0;
}

int psx_dispatch_game_compiled_checked(CPUState* ctx, uint32_t addr) {
  const GameDispatchEntry* row = game_find(addr);
  if (game_row_ranges(row) == nullptr) return 0;
  psx_check_interrupts_dispatch_entry(ctx, addr);
  ctx->pc = row->resume_token;
  row->function(ctx);
  return 1;
}

int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr) {
  return psx_game_text_native_ok(addr) != 0 ? psx_dispatch_game_compiled_checked(ctx, addr) : 0;
}

void psx_dispatch_reset() {
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;
  g_psx_bail_first = 0;
  g_psx_bail_resolved = 0;
  g_psx_bail_flattened = 0;
  g_psx_bail_anomaly = 0;
  g_psx_bios_hle_hook = nullptr;
  g_dispatch_static_hits = 0;
  s_dispatch = {-1};
  psx_unknown_dispatch_reset();
}
