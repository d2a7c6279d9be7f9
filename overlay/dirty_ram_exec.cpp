// The R3000A interpreter: one instruction per call, executed on CPUState.
//
// Timing is not modelled here but borrowed: every instruction makes the very
// calls that the recompiler emits for it, in the same order (cache probe,
// step or load call, multiply/divide and GTE waits), so an interpreted
// stretch costs the cycles its generated form would. The cache probe is made
// at every instruction where generated code makes it only at leaders and
// line starts; the other words of a line were tagged by that probe, so the
// extra probes hit and cost nothing.
//
// Instructions come from RAM only (the tier interprets written pages and
// game text), never through the bus.
#include "overlay/dirty_ram_exec.h"

#include <cstdio>
#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles_inline.h"
#include "core/psx_icache.h"
#include "debug/crash_trace.h"
#include "gpu/gpu_ws.h"
#include "overlay/dirty_ram_interp.h"

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr uint32_t kHashMul = 0x9E3779B1u;
constexpr uint32_t kProbeLimit = 128;
constexpr uint32_t kDivLatency = 37;
constexpr uint32_t kCop2CommandMask = 0x1FFFFFF;
constexpr unsigned kRA = 31;
constexpr unsigned kSR = 12;

// The straight-line memo of the cache probe: the instruction at `seq_pc`
// follows one that ended at cycle `seq_cycles` with its own word's tag valid.
// While the clock has not moved since, no refill can have replaced that line,
// so the next word of the same line is still tagged and its probe would hit.
struct ExecState {
  uint32_t seq_pc;
  uint64_t seq_cycles;
  uint8_t* ram;
};

ExecState s_exec = {};

inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t simm_of(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w))); }
inline uint32_t bit(uint32_t r) { return 1u << r; }

// A general-register write; register 0 reads 0 again at once.
inline void set_reg(CPUState* ctx, uint32_t r, uint32_t v) {
  ctx->gpr[r] = v;
  ctx->gpr[0] = 0;
}

inline void step(CPUState* ctx, uint32_t mask) { psx_cyc_step_inline(ctx, mask); }

// psx_cyc_step_inline with the named registers given one by one. Generated
// code passes a constant mask that the compiler unrolls; here the registers
// come from the word, and three stores cost less than the loop over a mask's
// bits. Register 0 (never a load's target) and "none" end in the sink slot.
constexpr uint32_t kSink = kPsxNoLoadReg;
inline uint32_t slot(uint32_t r) { return r != 0 ? r : kSink; }
inline void step_regs(CPUState* ctx, uint32_t a, uint32_t b = kSink, uint32_t c = kSink) {
  if (ctx->load_quiet == kPsxLoadQuiet) {
    psx_advance_cycles_inline(1);
    return;
  }
  psx_cyc_consume_shadow(ctx, 0);
  uint8_t* shadow = ctx->load_shadow;
  shadow[slot(a)] = 0;
  shadow[slot(b)] = 0;
  shadow[slot(c)] = 0;
  psx_cyc_commit_pending(ctx, true);
}

// The table row of phys, claimed when new; null when the probe found no room.
ExecPcRow* exec_row(uint32_t phys) {
  uint32_t h = phys * kHashMul;
  for (uint32_t i = 0; i < kProbeLimit; ++i, ++h) {
    ExecPcRow& row = g_dirty_ram_exec_pc_table[h & (kExecPcRows - 1)];
    if (row.pc == phys) return &row;
    if (row.pc == 0) {
      row.pc = phys;
      return &row;
    }
  }
  return nullptr;
}

// A direct-mapped memo of the rows of recent addresses spares the hash probe
// on every instruction of a hot loop. A memo entry is trusted only while its
// row still holds the address, so clearing the table needs no care here.
constexpr uint32_t kRowMemoSize = 4096;
ExecPcRow* s_row_memo[kRowMemoSize];

inline void count_execution(uint32_t phys) {
  ExecPcRow*& memo = s_row_memo[(phys >> 2) & (kRowMemoSize - 1)];
  ExecPcRow* row = memo;
  if (row == nullptr || row->pc != phys) {
    row = exec_row(phys);
    if (row == nullptr) return;  // a full probe drops the count, never the execution
    memo = row;
  }
  row->executions += 1;
}


int unsupported(uint32_t pc, uint32_t word, const char* reason) {
  g_dirty_ram_aborts += 1;
  g_unsupported_reason = reason;
  g_unsupported_insn = word;
  g_unsupported_pc = pc;
  g_unsupported_seen = 1;
  return 1;
}

// Partial-word merges (little-endian), as generated code makes them.
inline uint32_t merge_lwl(uint32_t r, uint32_t w, uint32_t o) {
  return o == 3 ? w : (r & (0x00FFFFFFu >> (8 * o))) | (w << (24 - 8 * o));
}
inline uint32_t merge_lwr(uint32_t r, uint32_t w, uint32_t o) {
  return o == 0 ? w : (r & (0xFFFFFFFFu << (32 - 8 * o))) | (w >> (8 * o));
}
inline uint32_t merge_swl(uint32_t m, uint32_t r, uint32_t o) {
  return o == 3 ? r : (m & (0xFFFFFF00u << (8 * o))) | (r >> (24 - 8 * o));
}
inline uint32_t merge_swr(uint32_t m, uint32_t r, uint32_t o) {
  return o == 0 ? r : (m & (0xFFFFFFFFu >> (32 - 8 * o))) | (r << (8 * o));
}

bool is_transfer(uint32_t word) {
  const uint32_t op = word >> 26;
  if (op >= 1 && op <= 7) return true;
  const uint32_t funct = word & 0x3F;
  return op == 0 && (funct == 8 || funct == 9);
}

// Step mask of a SPECIAL function (0 for those without one or unsupported).
bool special_supported(uint32_t funct) {
  switch (funct) {
    case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: case 0x08: case 0x09:
    case 0x0C: case 0x0D: case 0x0F: case 0x10: case 0x11: case 0x12: case 0x13: case 0x18:
    case 0x19: case 0x1A: case 0x1B: case 0x20: case 0x21: case 0x22: case 0x23: case 0x24:
    case 0x25: case 0x26: case 0x27: case 0x2A: case 0x2B:
      return true;
    default:
      return false;
  }
}

// The backdrop rewrite of ADDI/ADDIU/ADDU/OR at a detected site: the value
// the instruction computes is widened instead. True when it replaced the
// instruction.
bool backdrop_rewrite(CPUState* ctx, uint32_t pc, uint32_t word) {
  int magnitude = 0;
  const int kind = ws_backdrop_site(pc, &magnitude);
  if (kind == 0) return false;
  const uint32_t op = word >> 26;
  uint32_t x = 0, dest = 0;
  if (op == 0x08 || op == 0x09) {
    x = ctx->gpr[rs_of(word)] + simm_of(word);
    dest = rt_of(word);
  } else {
    x = rt_of(word) != 0 ? ctx->gpr[rt_of(word)] : ctx->gpr[rs_of(word)];
    dest = rd_of(word);
  }
  g_ws_bd_from_interp = 1;
  const int32_t v = psx_ws_backdrop_value(static_cast<int32_t>(x), kind == 2 ? 1 : 0, magnitude);
  set_reg(ctx, dest, static_cast<uint32_t>(v));
  const int32_t n = static_cast<int16_t>(ctx->gpr[23]);
  const uint32_t r16 = ctx->gpr[16], r20 = ctx->gpr[20];
  const uint32_t cam = ctx->read_word(0x1F800174) >> 16;
  const uint32_t b3 = (ctx->read_word((r16 + 3) & ~3u) >> (8 * ((r16 + 3) & 3))) & 0xFF;
  psx_ws_backdrop_ring_note(pc, kind, magnitude, static_cast<int32_t>(x), v, n, cam, b3, r20, r16);
  if (n >= 1 && n <= 256) {
    g_ws_backdrop_lo = r20;
    g_ws_backdrop_hi = r20 + 0x400 + ctx->read_word(r20 + 4 + static_cast<uint32_t>(n - 1) * 4);
  }
  return true;
}

int exec_special(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next) {
  const uint32_t rs = rs_of(word), rt = rt_of(word), rd = rd_of(word);
  const uint32_t s = ctx->gpr[rs], t = ctx->gpr[rt];
  const uint32_t sa = (word >> 6) & 31;
  switch (word & 0x3F) {
    case 0x00: step_regs(ctx, rt, rd); set_reg(ctx, rd, t << sa); return 0;
    case 0x02: step_regs(ctx, rt, rd); set_reg(ctx, rd, t >> sa); return 0;
    case 0x03:
      step_regs(ctx, rt, rd);
      set_reg(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(t) >> sa));
      return 0;
    case 0x04: step_regs(ctx, rs, rt, rd); set_reg(ctx, rd, t << (s & 31)); return 0;
    case 0x06: step_regs(ctx, rs, rt, rd); set_reg(ctx, rd, t >> (s & 31)); return 0;
    case 0x07:
      step_regs(ctx, rs, rt, rd);
      set_reg(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(t) >> (s & 31)));
      return 0;
    case 0x08:  // JR
      step_regs(ctx, rs, rd);
      exec_delay_slot(ctx, pc + 4);
      ctx->pc = s;
      return 1;
    case 0x09: {  // JALR: the link is written before the delay slot
      step_regs(ctx, rs, rd);
      const uint32_t link = pc + 8;
      if (rd != 0) set_reg(ctx, rd, link);
      exec_delay_slot(ctx, pc + 4);
      return interp_call(ctx, pc, s, link, word, next);
    }
    case 0x0C:  // SYSCALL
      // A lockstep replay runs on a copy of the registers: the kernel's
      // side effects and a stop must not happen again for it.
      if (g_ls_replay_active != 0) return unsupported(pc, word, "not replayed");
      step(ctx, 0);
      ctx->pc = pc;
      psx_syscall(ctx, 0);
      return ctx->pc != 0 ? 1 : 0;
    case 0x0D:  // BREAK: a fatal stop
      if (g_ls_replay_active != 0) return unsupported(pc, word, "not replayed");
      step(ctx, 0);
      psx_break(ctx, (word >> 6) & 0xFFFFF, pc);
      return 1;
    case 0x0F:  // SYNC
      step(ctx, 0);
      return 0;
    case 0x10: step_regs(ctx, rd); psx_muldiv_stall(ctx); set_reg(ctx, rd, ctx->hi); return 0;
    case 0x11: step_regs(ctx, rs); ctx->hi = s; return 0;
    case 0x12: step_regs(ctx, rd); psx_muldiv_stall(ctx); set_reg(ctx, rd, ctx->lo); return 0;
    case 0x13: step_regs(ctx, rs); ctx->lo = s; return 0;
    case 0x18: {
      step_regs(ctx, rs, rt);
      const int64_t p = static_cast<int64_t>(static_cast<int32_t>(s)) * static_cast<int32_t>(t);
      ctx->lo = static_cast<uint32_t>(p);
      ctx->hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
      psx_muldiv_set(ctx, psx_mult_latency_s(static_cast<int32_t>(s)));
      return 0;
    }
    case 0x19: {
      step_regs(ctx, rs, rt);
      const uint64_t p = static_cast<uint64_t>(s) * t;
      ctx->lo = static_cast<uint32_t>(p);
      ctx->hi = static_cast<uint32_t>(p >> 32);
      psx_muldiv_set(ctx, psx_mult_latency_u(s));
      return 0;
    }
    case 0x1A:
      step_regs(ctx, rs, rt);
      if (t == 0) {
        ctx->lo = static_cast<int32_t>(s) < 0 ? 1u : 0xFFFFFFFFu;
        ctx->hi = s;
      } else if (s == 0x80000000u && t == 0xFFFFFFFFu) {
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
      } else {
        ctx->lo = static_cast<uint32_t>(static_cast<int32_t>(s) / static_cast<int32_t>(t));
        ctx->hi = static_cast<uint32_t>(static_cast<int32_t>(s) % static_cast<int32_t>(t));
      }
      psx_muldiv_set(ctx, kDivLatency);
      return 0;
    case 0x1B:
      step_regs(ctx, rs, rt);
      if (t == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = s;
      } else {
        ctx->lo = s / t;
        ctx->hi = s % t;
      }
      psx_muldiv_set(ctx, kDivLatency);
      return 0;
    default:
      break;
  }
  // Three-register arithmetic and logic; ADD and SUB never trap here.
  uint32_t v = 0;
  switch (word & 0x3F) {
    case 0x20: case 0x21: v = s + t; break;
    case 0x22: case 0x23: v = s - t; break;
    case 0x24: v = s & t; break;
    case 0x25: v = s | t; break;
    case 0x26: v = s ^ t; break;
    case 0x27: v = ~(s | t); break;
    case 0x2A: v = static_cast<int32_t>(s) < static_cast<int32_t>(t) ? 1u : 0u; break;
    case 0x2B: v = s < t ? 1u : 0u; break;
    default: return unsupported(pc, word, "SPECIAL funct");
  }
  step_regs(ctx, rs, rt, rd);
  set_reg(ctx, rd, v);
  return 0;
}

// The conditional branches: values read before the delay slot runs.
int exec_branch(CPUState* ctx, uint32_t pc, uint32_t word, bool taken, bool link, uint32_t* next) {
  const uint32_t target = pc + 4 + (simm_of(word) << 2);
  if (link) set_reg(ctx, kRA, pc + 8);
  exec_delay_slot(ctx, pc + 4);
  if (!taken) {
    ctx->pc = pc + 8;
    return 1;
  }
  if (link) return interp_call(ctx, pc, target, pc + 8, word, next);
  ctx->pc = target;
  return 1;
}

int exec_regimm(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next) {
  // The console looks at two bits of rt: bit 0 chooses the condition, and
  // the branch links when the rest reads 1000x.
  const uint32_t rs = rs_of(word), rt = rt_of(word);
  const bool ge = (rt & 1) != 0;
  const bool link = (rt & 0x1E) == 0x10;
  step_regs(ctx, rs, link ? kRA : kSink);
  const int32_t v = static_cast<int32_t>(ctx->gpr[rs]);
  bool taken = ge ? v >= 0 : v < 0;
  if (!ge && !link && ws_mode != 0 && psx_ws_auto_cull_on() != 0 && ws_bltz_site(pc) != 0) {
    taken = psx_ws_cull_bltz(v) != 0;
  }
  return exec_branch(ctx, pc, word, taken, link, next);
}

int exec_cop0(CPUState* ctx, uint32_t pc, uint32_t word) {
  const uint32_t rs = rs_of(word), rt = rt_of(word), rd = rd_of(word);
  if (rs == 0x00) {
    step(ctx, 0);
    set_reg(ctx, rt, ctx->cop0[rd]);
    psx_cyc_set_pending(ctx, rt, 0);
    return 0;
  }
  if (rs == 0x04) {
    step(ctx, 0);
    ctx->cop0[rd] = ctx->gpr[rt];
    return 0;
  }
  if (rs == 0x10 && (word & 0x3F) == 0x10) {
    // RFE pops the mode stack: bits 4 and 5 stay as they are.
    step(ctx, 0);
    uint32_t& sr = ctx->cop0[kSR];
    sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    return 0;
  }
  return unsupported(pc, word, "COP0 op");
}

int exec_cop2(CPUState* ctx, uint32_t pc, uint32_t word) {
  const uint32_t rs = rs_of(word), rt = rt_of(word), rd = rd_of(word);
  if ((word & (1u << 25)) != 0) {
    step(ctx, 0);
    gte_execute(ctx, word & kCop2CommandMask);
    return 0;
  }
  switch (rs) {
    case 0x00:
      step(ctx, 0);
      psx_gte_read(ctx, rt);
      set_reg(ctx, rt, gte_read_data(ctx, rd));
      return 0;
    case 0x02:
      step(ctx, 0);
      psx_gte_read(ctx, rt);
      set_reg(ctx, rt, gte_read_ctrl(ctx, rd));
      return 0;
    case 0x04:
      step(ctx, 0);
      psx_gte_stall(ctx);
      gte_write_data(ctx, rd, ctx->gpr[rt]);
      return 0;
    case 0x06:
      step(ctx, 0);
      psx_gte_stall(ctx);
      gte_write_ctrl(ctx, rd, ctx->gpr[rt]);
      return 0;
    default:
      return unsupported(pc, word, "COP2 op");
  }
}

int exec_load(CPUState* ctx, uint32_t word) {
  const uint32_t rs = rs_of(word), rt = rt_of(word);
  const uint32_t a = ctx->gpr[rs] + simm_of(word);
  const uint32_t mask = bit(rs);
  switch (word >> 26) {
    case 0x20: set_reg(ctx, rt, static_cast<uint32_t>(static_cast<int8_t>(psx_cyc_load_byte(ctx, a, rt, mask)))); break;
    case 0x24: set_reg(ctx, rt, psx_cyc_load_byte(ctx, a, rt, mask) & 0xFFu); break;
    case 0x21: set_reg(ctx, rt, static_cast<uint32_t>(static_cast<int16_t>(psx_cyc_load_half(ctx, a, rt, mask)))); break;
    case 0x25: set_reg(ctx, rt, psx_cyc_load_half(ctx, a, rt, mask) & 0xFFFFu); break;
    case 0x23: set_reg(ctx, rt, psx_cyc_load_word(ctx, a, rt, mask)); break;
    case 0x22: {
      const uint32_t w = psx_cyc_load_word(ctx, a & ~3u, rt, mask);
      set_reg(ctx, rt, merge_lwl(ctx->gpr[rt], w, a & 3u));
      break;
    }
    default: {  // 0x26 LWR
      const uint32_t w = psx_cyc_load_word(ctx, a & ~3u, rt, mask);
      set_reg(ctx, rt, merge_lwr(ctx->gpr[rt], w, a & 3u));
      break;
    }
  }
  return 0;
}

int exec_store(CPUState* ctx, uint32_t pc, uint32_t word) {
  const uint32_t rs = rs_of(word), rt = rt_of(word);
  step_regs(ctx, rs, rt);
  const uint32_t a = ctx->gpr[rs] + simm_of(word);
  const uint32_t t = ctx->gpr[rt];
  switch (word >> 26) {
    case 0x28: ctx->write_byte(a, t & 0xFFu); break;
    case 0x29: {
      uint32_t h = t & 0xFFFFu;
      if (ws_mode != 0 && psx_ws_is_backdrop_site(pc) != 0) h = psx_ws_backdrop_x(static_cast<int16_t>(t), static_cast<uint16_t>(t));
      ctx->write_half(a, h);
      break;
    }
    case 0x2B: ctx->write_word(a, t); break;
    case 0x2A: ctx->write_word(a & ~3u, merge_swl(ctx->read_word(a & ~3u), t, a & 3u)); break;
    default: ctx->write_word(a & ~3u, merge_swr(ctx->read_word(a & ~3u), t, a & 3u)); break;  // 0x2E SWR
  }
  return 0;
}

}  // namespace

int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = "";
uint64_t g_dirty_ram_aborts = 0;
ExecPcRow g_dirty_ram_exec_pc_table[kExecPcRows];

uint32_t fetch_word(uint32_t phys) {
  if (s_exec.ram == nullptr) s_exec.ram = memory_get_ram_ptr();  // a fixed array
  uint32_t w;
  std::memcpy(&w, s_exec.ram + (phys & kRamMask & ~3u), sizeof w);
  return w;
}

bool exec_word_supported(uint32_t word) {
  const uint32_t op = word >> 26;
  switch (op) {
    case 0x00: return special_supported(word & 0x3F);
    case 0x10: {
      const uint32_t rs = rs_of(word);
      return rs == 0x00 || rs == 0x04 || (rs == 0x10 && (word & 0x3F) == 0x10);
    }
    case 0x12: {
      const uint32_t rs = rs_of(word);
      return (word & (1u << 25)) != 0 || rs == 0x00 || rs == 0x02 || rs == 0x04 || rs == 0x06;
    }
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x20: case 0x21: case 0x22:
    case 0x23: case 0x24: case 0x25: case 0x26: case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E:
    case 0x32: case 0x3A:
      return true;
    default:
      return false;
  }
}

// The instruction itself, after its cache probe.
static int exec_word(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next);

int exec_one(CPUState* ctx, uint32_t pc, uint32_t* next) {
  const uint32_t phys = pc & kPhysMask;
  count_execution(phys);
  const uint32_t word = fetch_word(phys);
  *next = pc + 4;
  if (pc != s_exec.seq_pc || psx_cycle_count != s_exec.seq_cycles) psx_icache_fetch(ctx, pc);
  g_debug_last_store_pc = pc;
  const int r = exec_word(ctx, pc, word, next);
  // A system call may have run guest code of its own, which may have
  // refilled any line.
  const bool straight = r == 0 && *next == pc + 4 && (word & 0xFC00003F) != 0x0000000C;
  // A line start is always probed: the memo never names one.
  s_exec.seq_pc = straight && ((pc + 4) & 15) != 0 ? pc + 4 : 0;
  s_exec.seq_cycles = psx_cycle_count;
  return r;
}

static int exec_word(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next) {

  const uint32_t op = word >> 26;
  const uint32_t rs = rs_of(word), rt = rt_of(word);
  // With widescreen off no site is widened, so its predicates are not asked.
  const bool wide = ws_mode != 0;
  if (wide && (op == 0x08 || op == 0x09 || (op == 0 && ((word & 0x3F) == 0x21 || (word & 0x3F) == 0x25))) &&
      psx_ws_backdrop_preload() != 0) {
    step_regs(ctx, rs, rt, op == 0 ? rd_of(word) : kSink);
    if (backdrop_rewrite(ctx, pc, word)) return 0;
    // Not a site: the instruction itself, its step already made.
    const uint32_t s = ctx->gpr[rs];
    if (op != 0) {
      set_reg(ctx, rt, s + simm_of(word) + (psx_ws_is_cull_bias_site(pc) != 0 ? psx_ws_x_margin() : 0));
    } else {
      set_reg(ctx, rd_of(word), (word & 0x3F) == 0x21 ? s + ctx->gpr[rt] : s | ctx->gpr[rt]);
    }
    return 0;
  }

  switch (op) {
    case 0x00: return exec_special(ctx, pc, word, next);
    case 0x01: return exec_regimm(ctx, pc, word, next);
    case 0x02:
      step(ctx, 0);
      exec_delay_slot(ctx, pc + 4);
      ctx->pc = ((pc + 4) & 0xF0000000u) | ((word & 0x03FFFFFF) << 2);
      return 1;
    case 0x03: {
      step_regs(ctx, kRA);
      const uint32_t link = pc + 8;
      set_reg(ctx, kRA, link);
      exec_delay_slot(ctx, pc + 4);
      return interp_call(ctx, pc, ((pc + 4) & 0xF0000000u) | ((word & 0x03FFFFFF) << 2), link, word, next);
    }
    case 0x04: case 0x05: {
      step_regs(ctx, rs, rt);
      const bool eq = ctx->gpr[rs] == ctx->gpr[rt];
      return exec_branch(ctx, pc, word, op == 0x04 ? eq : !eq, false, next);
    }
    case 0x06: case 0x07: {  // BLEZ, BGTZ: rt is not looked at
      step_regs(ctx, rs);
      const int32_t v = static_cast<int32_t>(ctx->gpr[rs]);
      return exec_branch(ctx, pc, word, op == 0x06 ? v <= 0 : v > 0, false, next);
    }
    case 0x08: case 0x09: {
      step_regs(ctx, rs, rt);
      uint32_t v = ctx->gpr[rs] + simm_of(word);
      if (wide && psx_ws_is_cull_bias_site(pc) != 0) v += static_cast<uint32_t>(psx_ws_x_margin());
      set_reg(ctx, rt, v);
      return 0;
    }
    case 0x0A: {
      step_regs(ctx, rs, rt);
      const uint32_t s = ctx->gpr[rs];
      const uint16_t imm = static_cast<uint16_t>(word);
      uint32_t v = static_cast<int32_t>(s) < static_cast<int32_t>(simm_of(word)) ? 1u : 0u;
      if (wide && (psx_ws_is_cull_slti_site(pc) != 0 ||
                   (psx_ws_auto_cull_on() != 0 && psx_ws_is_cull_w_imm(imm) != 0 && ws_cull_site(pc) != 0))) {
        v = psx_ws_cull_slti(static_cast<int32_t>(s), static_cast<int32_t>(simm_of(word))) != 0 ? 1u : 0u;
      }
      set_reg(ctx, rt, v);
      return 0;
    }
    case 0x0B: {
      step_regs(ctx, rs, rt);
      const uint32_t s = ctx->gpr[rs];
      const uint16_t imm = static_cast<uint16_t>(word);
      uint32_t v = s < simm_of(word) ? 1u : 0u;
      if (wide && psx_ws_auto_cull_on() != 0 && psx_ws_is_cull_w_imm(imm) != 0 && ws_cull_site(pc) != 0) {
        v = psx_ws_cull_sltiu(s, simm_of(word)) != 0 ? 1u : 0u;
      }
      set_reg(ctx, rt, v);
      return 0;
    }
    case 0x0C: step_regs(ctx, rs, rt); set_reg(ctx, rt, ctx->gpr[rs] & (word & 0xFFFF)); return 0;
    case 0x0D: step_regs(ctx, rs, rt); set_reg(ctx, rt, ctx->gpr[rs] | (word & 0xFFFF)); return 0;
    case 0x0E: step_regs(ctx, rs, rt); set_reg(ctx, rt, ctx->gpr[rs] ^ (word & 0xFFFF)); return 0;
    case 0x0F: step_regs(ctx, rt); set_reg(ctx, rt, word << 16); return 0;
    case 0x10: return exec_cop0(ctx, pc, word);
    case 0x12: return exec_cop2(ctx, pc, word);
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
      return exec_load(ctx, word);
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E:
      return exec_store(ctx, pc, word);
    case 0x32: {  // LWC2
      step(ctx, 0);
      psx_gte_stall(ctx);
      const uint32_t v = psx_cyc_lwc2_read(ctx, ctx->gpr[rs] + simm_of(word));
      gte_write_data(ctx, rt, v);
      return 0;
    }
    case 0x3A:  // SWC2
      step(ctx, 0);
      psx_gte_stall(ctx);
      ctx->write_word(ctx->gpr[rs] + simm_of(word), gte_read_data(ctx, rt));
      return 0;
    default:
      return unsupported(pc, word, "primary opcode");
  }
}

void exec_delay_slot(CPUState* ctx, uint32_t address) {
  const uint32_t word = fetch_word(address & kPhysMask);
  if (is_transfer(word)) {
    unsupported(address, word, "control-transfer in delay slot");
    return;
  }
  uint32_t scratch = 0;
  exec_one(ctx, address, &scratch);
  g_dirty_ram_insns_run += 1;
}

void exec_unsupported_halt() {
  char msg[160];
  std::snprintf(msg, sizeof msg, "interpreter: unsupported instruction 0x%08X at 0x%08X (%s)", g_unsupported_insn,
                g_unsupported_pc, g_unsupported_reason != nullptr ? g_unsupported_reason : "");
  psx_fatal_halt(msg);
}

void exec_forget_sequence() { s_exec.seq_pc = 0; }

void dirty_ram_exec_reset() {
  s_exec.seq_pc = 0;
  g_unsupported_seen = 0;
  g_unsupported_pc = 0;
  g_unsupported_insn = 0;
  g_unsupported_reason = "";
  g_dirty_ram_aborts = 0;
  std::memset(g_dirty_ram_exec_pc_table, 0, sizeof g_dirty_ram_exec_pc_table);
  std::memset(s_row_memo, 0, sizeof s_row_memo);
}
