// Instruction timing: the per-instruction step, the cycle-accounted loads with
// their wait states, and the multiply/divide and GTE stalls.
//
// Every instruction costs one cycle. A load charges its region's wait states
// at once; the instructions after it then run free in the load's shadow until
// one uses the loaded register (see psx_cycles_inline.h). A multiply, divide
// or GTE command sets a ready cycle in the CPU record, and an access that
// needs its result waits for it.
#include <array>
#include <cstdlib>
#include <iterator>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_cycles_inline.h"

int32_t g_psx_load_slow = 1;

namespace {

// Multiply latency by leading zeros of (operand | 0x400).
constexpr uint8_t PSX_MULT_TAB24[24] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                                        10, 10, 10, 10, 10, 10, 10, 10, 10, 7,  7,  7};
static_assert(sizeof(PSX_MULT_TAB24) == 24);

// GTE command latency minus one, by the command's function field.
constexpr uint8_t PSX_GTE_LAT_M1[64] = {
    14, 14, 0, 0, 0, 0, 7,  0,  0, 0, 0, 0,  5,  0,  0,  0,   // 0x00-0x0F
    7,  7,  7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0,  13, 0,  // 0x10-0x1F
    29, 0,  0, 0, 0, 0, 0,  0,  4, 7, 16, 0, 0,  4,  4,  0,   // 0x20-0x2F
    22, 0,  0, 0, 0, 0, 0,  0,  0, 0, 0, 0,  0,  4,  4,  38,  // 0x30-0x3F
};
static_assert(sizeof(PSX_GTE_LAT_M1) == 64);

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kKseg2Base = 0xC0000000u;
constexpr uint32_t kRamTestMask = 0x1F800000u;  // zero for the RAM mirrors
constexpr uint32_t kScratchBase = 0x1F800000u;
constexpr uint32_t kScratchEnd = 0x1F8003FFu;

enum Width { kWord = 0, kHalf = 1, kByte = 2, kLwc2 = 3 };

struct WaitRow {
  uint32_t first, last;
  uint8_t wait[4];  // word, half, byte, LWC2
};

// I/O ports with their own wait states; the rest of the map waits the default.
constexpr WaitRow kIoWaits[] = {
    {0x1F801C00u, 0x1F801FFFu, {38, 18, 18, 37}},  // SPU
    {0x1F801800u, 0x1F80180Fu, {26, 14, 8, 25}},   // CD-ROM
    {0x1F801000u, 0x1F801023u, {3, 3, 3, 2}},      // memory control
    {0x1F801040u, 0x1F80105Fu, {3, 3, 3, 2}},      // serial ports
    {0x1F801070u, 0x1F801077u, {3, 3, 3, 2}},      // I_STAT, I_MASK
    {0x1F801080u, 0x1F80113Fu, {3, 3, 3, 2}},      // DMA, root counters
    {0x1F801810u, 0x1F801817u, {3, 3, 3, 2}},      // GPU
    {0x1F801820u, 0x1F801827u, {3, 3, 3, 2}},      // MDEC
};
constexpr uint8_t kRamWait[4] = {kPsxRamLoadWait, kPsxRamLoadWait, kPsxRamLoadWait, 4};

// The wait states of each word of the port window by width: the first row of
// kIoWaits holding the word, or the default. One load answers a port access.
constexpr uint32_t kIoWindowBase = 0x1F801000u;
constexpr uint32_t kIoWindowWords = 0x400;
constexpr uint8_t kDefaultWait[4] = {2, 2, 2, 1};
constexpr auto kIoWaitOf = [] {
  std::array<std::array<uint8_t, 4>, kIoWindowWords> waits{};
  for (uint32_t i = 0; i < kIoWindowWords; ++i) {
    for (uint32_t w = 0; w < 4; ++w) waits[i][w] = kDefaultWait[w];
    const uint32_t word = kIoWindowBase + 4 * i;
    for (const WaitRow& row : kIoWaits) {
      if (word >= row.first && word + 3 <= row.last) {
        for (uint32_t w = 0; w < 4; ++w) waits[i][w] = row.wait[w];
        break;
      }
    }
  }
  return waits;
}();
// Every row covers whole words, so the table answers as the scan would.
static_assert([] {
  for (const WaitRow& row : kIoWaits) {
    if ((row.first & 3) != 0 || (row.last & 3) != 3) return false;
    if (row.first < kIoWindowBase || row.last >= kIoWindowBase + 4 * kIoWindowWords) return false;
  }
  return true;
}());

struct TimingSwitches {
  int32_t load_delay = -1;  // "PSX_LOAD_DELAY", on by default
  int32_t mmio_wait = -1;   // "PSX_MMIO_WAIT", on by default
  int32_t poll_proof = -1;  // "PSX_POLL_PROOF", extra cycles after a RAM load
  bool poll_proof_latched = false;
  int32_t loads_timed = -1;  // latched at the first out-of-line load: 1 when loads take their timing
};

TimingSwitches s_switches;

bool switch_on_unless_zero(const char* name) {
  const char* v = std::getenv(name);
  return !(v != nullptr && v[0] == '0');
}

bool load_delay_on() {
  if (s_switches.load_delay < 0) s_switches.load_delay = switch_on_unless_zero("PSX_LOAD_DELAY") ? 1 : 0;
  return s_switches.load_delay != 0;
}

bool mmio_wait_on() {
  if (s_switches.mmio_wait < 0) s_switches.mmio_wait = switch_on_unless_zero("PSX_MMIO_WAIT") ? 1 : 0;
  return s_switches.mmio_wait != 0;
}

__attribute__((noinline, cold)) void latch_poll_proof() {
  s_switches.poll_proof_latched = true;
  const char* v = std::getenv("PSX_POLL_PROOF");
  long n = (v != nullptr && v[0] != '\0') ? std::strtol(v, nullptr, 10) : 0;
  if (n < 0) n = 0;
  if (n > 0xFFFFFF) n = 0xFFFFFF;  // keep a typo from stalling the machine for hours
  s_switches.poll_proof = static_cast<int32_t>(n);
}

// Every RAM load asks; only the first reads the environment.
inline uint32_t poll_proof_cycles() {
  if (!s_switches.poll_proof_latched) latch_poll_proof();
  return static_cast<uint32_t>(s_switches.poll_proof);
}

bool is_ram(uint32_t addr) { return addr < kKseg2Base && (addr & kRamTestMask) == 0; }

bool is_scratchpad(uint32_t addr) {
  const uint32_t phys = addr & kPhysMask;
  return addr < kKseg2Base && phys >= kScratchBase && phys <= kScratchEnd;
}

PSX_CYC_ALWAYS_INLINE uint32_t wait_states(uint32_t addr, Width width) {
  if (addr >= kKseg2Base) return kDefaultWait[width];
  if ((addr & kRamTestMask) == 0) return kRamWait[width];
  const uint32_t phys = addr & kPhysMask;
  if (phys >= kScratchBase && phys <= kScratchEnd) return 0;
  if (mmio_wait_on() && phys - kIoWindowBase < 4 * kIoWindowWords) {
    return kIoWaitOf[(phys - kIoWindowBase) >> 2][width];
  }
  return kDefaultWait[width];
}

// Everything of a general-register load but the read itself. Inlined into
// each load with its width fixed, so that a port load's wait is one table
// load: the drive's status polls come this way.
PSX_CYC_ALWAYS_INLINE void account_load(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask, Width width) {
  uint32_t pay;
  const uint8_t committed = psx_cyc_load_begin(ctx, rt, mask, pay);
  if (is_scratchpad(addr)) {
    psx_cyc_load_scratchpad(ctx, rt, pay);
    return;
  }
  psx_cyc_load_wait(ctx, committed, rt, wait_states(addr, width), is_ram(addr) ? poll_proof_cycles() : 0, pay);
}

// Latches the load switches and tells the inline loads whether they may run.
// The switches are read once per process and nothing else sets
// g_psx_load_slow, so after the first load the answer stands.
__attribute__((noinline, cold)) bool latch_load_switches() {
  const bool on = load_delay_on();
  const int32_t slow = (on && poll_proof_cycles() == 0) ? 0 : 1;
  if (slow != g_psx_load_slow) {
    g_psx_load_slow = slow;
    memory_inline_switches_changed();
  }
  s_switches.loads_timed = on ? 1 : 0;
  return on;
}

// Every out-of-line load asks: after the first, one compare.
inline bool load_switches_latched_on() {
  if (__builtin_expect(s_switches.loads_timed >= 0, 1)) return s_switches.loads_timed != 0;
  return latch_load_switches();
}

uint32_t stall_cycles(uint64_t ready, uint64_t now) {
  const uint64_t w = ready - now;
  return w > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(w);
}

}  // namespace

uint32_t psx_cyc_step(CPUState* ctx, uint32_t mask) { return psx_cyc_step_inline(ctx, mask); }

uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (load_switches_latched_on()) account_load(ctx, addr, rt, mask, kWord);
  return psx_read_word(addr);
}

uint32_t psx_cyc_load_half(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (load_switches_latched_on()) account_load(ctx, addr, rt, mask, kHalf);
  return psx_read_half(addr);
}

uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (load_switches_latched_on()) account_load(ctx, addr, rt, mask, kByte);
  return psx_read_byte(addr);
}

uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr) {
  ctx->load_shadow[ctx->shadow_reg] = 0;
  ctx->shadow_reg = 0;
  // Whatever load was pending is dropped below: with no shadow left, the
  // state of one (empty) shadow and nothing pending.
  if (ctx->load_quiet == kPsxLoadPending) ctx->load_quiet = kPsxLoadOneShadow;
  if (is_scratchpad(addr)) {
    ctx->pending_load_latency = 0;
    ctx->pending_load_reg = kPsxNoLoadReg;
  } else {
    const uint32_t w = wait_states(addr, kLwc2);
    uint32_t charge = (ctx->last_load_reg == kPsxNoLoadReg ? kPsxNoLoadExtraCycles : 0) + w;
    if (is_ram(addr)) charge += poll_proof_cycles();
    // LWC2 loads no general register: its latency only reaches the sink slot.
    ctx->pending_load_latency = w;
    ctx->pending_load_reg = kPsxNoLoadReg;
    psx_advance_cycles_inline(charge);
  }
  return psx_read_word(addr);
}

// ---- Multiply and divide ------------------------------------------------

uint32_t psx_mult_latency_u(uint32_t x) { return PSX_MULT_TAB24[__builtin_clz(x | 0x400u)]; }

uint32_t psx_mult_latency_s(int32_t x) {
  // A negative operand counts like its ones' complement.
  const uint32_t u = static_cast<uint32_t>(x ^ (x >> 31));
  return psx_mult_latency_u(u);
}

void psx_muldiv_set(CPUState* ctx, uint32_t n) { ctx->muldiv_ready_cycle = psx_cycle_count + n; }

void psx_muldiv_stall(CPUState* ctx) {
  const uint64_t now = psx_cycle_count;
  if (now >= ctx->muldiv_ready_cycle) return;
  psx_muldiv_wait_inline(ctx, now, stall_cycles(ctx->muldiv_ready_cycle, now));
}

// ---- GTE ----------------------------------------------------------------

uint32_t psx_gte_cmd_latency(uint32_t command) { return PSX_GTE_LAT_M1[command & 63]; }

void psx_gte_set(CPUState* ctx, uint32_t n) {
  if (psx_cycle_count < ctx->gte_ready_cycle) {
    psx_advance_cycles_inline(stall_cycles(ctx->gte_ready_cycle, psx_cycle_count));
  }
  ctx->gte_ready_cycle = psx_cycle_count + n;
}

void psx_gte_stall(CPUState* ctx) {
  if (psx_cycle_count < ctx->gte_ready_cycle) {
    psx_advance_cycles_inline(stall_cycles(ctx->gte_ready_cycle, psx_cycle_count));
  }
}

void psx_gte_read(CPUState* ctx, uint32_t rt) {
  ctx->load_shadow[ctx->shadow_reg] = 0;
  ctx->shadow_reg = 0;
  uint32_t w = 0;
  if (psx_cycle_count < ctx->gte_ready_cycle) {
    w = stall_cycles(ctx->gte_ready_cycle, psx_cycle_count);
    psx_advance_cycles_inline(w);
  }
  psx_cyc_set_pending(ctx, rt, w);
}
