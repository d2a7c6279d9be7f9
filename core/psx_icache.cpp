// Instruction cache: one tag per cached word, lines of four words. A tag holds
// the PC of the word in its slot; bit 1 set marks an empty or invalid word
// (never an instruction address). A miss refills the line from the missed word
// to its end, so the cost falls with the word's position in the line.
#include "core/psx_icache.h"

#include <cstdlib>

#include "core/cpu_state.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/snapshot_bytes.h"
#include "overlay/dirty_ram_interp.h"
#include "platform/env_switch.h"

// Exported for the inline hit test (psx_icache_inline.h); only this unit
// writes the tags.
uint32_t g_psx_icache_tags[kPsxIcacheTagCount];

namespace {

constexpr uint32_t kTagCount = 1024;  // 4 KiB of code
constexpr uint32_t kInvalidBit = 2;
constexpr uint32_t kUncachedFrom = 0xA0000000u;  // KSEG1 and KSEG2
constexpr uint32_t kUncachedFetchCycles = 4;
constexpr uint32_t kLineRefillCycles = 7;  // for a miss on the line's first word

static_assert(kTagCount == kPsxIcacheTagCount);

struct IcacheState {
  int32_t enabled;  // "PSX_ICACHE", latched; -1 until read
};

IcacheState s_icache = {-1};

bool icache_on() {
  if (s_icache.enabled < 0) {
    s_icache.enabled = env_switch_on_unless_zero("PSX_ICACHE") ? 1 : 0;
  }
  return s_icache.enabled != 0;
}

}  // namespace

void psx_icache_reset() {
  for (uint32_t& tag : g_psx_icache_tags) tag = 1;
}

void psx_icache_invalidate_line(uint32_t addr) {
  const uint32_t first = (addr >> 2) & (kTagCount - 4);
  for (uint32_t i = 0; i < 4; ++i) g_psx_icache_tags[first + i] = 1;
}

int psx_icache_enabled() { return icache_on() ? 1 : 0; }

void psx_icache_fetch(CPUState* ctx, uint32_t pc) {
  if (g_psx_icache_tags[(pc >> 2) & (kTagCount - 1)] == pc) return;
  psx_icache_fetch_miss(ctx, pc);
}

void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc) {
  // A tag that matches is a hit whatever the switches say (a hit does
  // nothing), so the inline test may come before them.
  if (g_ls_replay_active != 0 || !icache_on()) return;
  const uint32_t index = (pc >> 2) & (kTagCount - 1);
  if (g_psx_icache_tags[index] == pc) return;

  // A refill stalls the pipeline: whatever load shadow was open is spent.
  ctx->load_shadow[ctx->shadow_reg] = 0;
  ctx->shadow_reg = 0;

  if (pc >= kUncachedFrom) {
    psx_advance_cycles(kUncachedFetchCycles);
    return;
  }
  const uint32_t base = pc & ~0xFu;
  const uint32_t first = (base >> 2) & (kTagCount - 1);
  const uint32_t word = (pc >> 2) & 3;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t tag = base + 4 * i;
    g_psx_icache_tags[first + i] = i >= word ? tag : (tag | kInvalidBit);
  }
  psx_advance_cycles(kLineRefillCycles - word);
}

uint32_t psx_icache_snapshot_bytes() { return 4 * kTagCount; }

void psx_icache_snapshot_write(uint8_t* out) { SnapshotWriter{out}.u32s(g_psx_icache_tags, kTagCount); }

// Any tag is safe: a tag is only ever compared with a PC.
int psx_icache_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != psx_icache_snapshot_bytes()) return 0;
  SnapshotReader{in}.u32s(g_psx_icache_tags, kTagCount);
  return 1;
}
