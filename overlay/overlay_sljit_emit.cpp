// Instruction emitters of the native compile tier and their register cache.
#include "overlay/overlay_sljit_emit.h"

#include "gpu/gpu_ws.h"

namespace {

struct Slot {
  int32_t reg;  // -1 empty
  bool dirty;
  bool in_use;
  uint32_t stamp;
};

struct {
  SljitProgram* program = nullptr;
  int slots = 0;
  Slot slot[kSljitMaxSlots] = {};
  uint32_t lru = 0;
  bool ws_cull = false;
} s_emit;

void put(uint8_t kind, uint8_t dst, uint8_t a, uint8_t b, uint32_t imm = 0, uint32_t imm2 = 0, uint32_t aux = 0) {
  s_emit.program->ops.push_back({kind, dst, a, b, imm, imm2, aux});
}

int find(unsigned r) {
  for (int i = 0; i < s_emit.slots; ++i) {
    if (s_emit.slot[i].reg == static_cast<int32_t>(r)) return i;
  }
  return -1;
}

void write_back(int i) {
  Slot& s = s_emit.slot[i];
  if (s.reg > 0 && s.dirty) put(kOpMov, static_cast<uint8_t>(s.reg), static_cast<uint8_t>(kLocSlot0 + i), 0);
  s.dirty = false;
}

// r's slot, an empty one, or the least recently used one not named by the
// current instruction; -1 when every slot is named by it, and the register
// then stays in CPUState (reusing a named slot would lose an operand).
int gpr_alloc(unsigned r) {
  int i = find(r);
  if (i >= 0) return i;
  int victim = -1;
  for (i = 0; i < s_emit.slots; ++i) {
    if (s_emit.slot[i].reg < 0) {
      victim = i;
      break;
    }
  }
  if (victim < 0) {
    for (i = 0; i < s_emit.slots; ++i) {
      if (!s_emit.slot[i].in_use && (victim < 0 || s_emit.slot[i].stamp < s_emit.slot[victim].stamp)) victim = i;
    }
  }
  if (victim < 0) return -1;
  write_back(victim);
  s_emit.slot[victim] = {static_cast<int32_t>(r), false, false, 0};
  return victim;
}

uint8_t read(unsigned r) {
  if (r == 0) return kLocGpr0;  // CPUState keeps r0 at 0
  int i = find(r);
  if (i < 0) {
    i = gpr_alloc(r);
    if (i < 0) return static_cast<uint8_t>(r);
    put(kOpMov, static_cast<uint8_t>(kLocSlot0 + i), static_cast<uint8_t>(r), 0);
  }
  s_emit.slot[i].in_use = true;
  s_emit.slot[i].stamp = ++s_emit.lru;
  return static_cast<uint8_t>(kLocSlot0 + i);
}

// Destination of a write to r; the value lands in the slot (marked dirty) or
// straight in CPUState when no slot may take it.
uint8_t write(unsigned r) {
  if (r == 0) return kLocScratch;
  const int i = gpr_alloc(r);
  if (i < 0) return static_cast<uint8_t>(r);
  s_emit.slot[i].dirty = true;
  s_emit.slot[i].in_use = true;
  s_emit.slot[i].stamp = ++s_emit.lru;
  return static_cast<uint8_t>(kLocSlot0 + i);
}

void done() {
  for (int i = 0; i < s_emit.slots; ++i) s_emit.slot[i].in_use = false;
}

uint32_t simm(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF))); }

void emit_shift_imm(uint8_t kind, unsigned rt, unsigned rd, unsigned sa) {
  const uint8_t a = read(rt);
  put(kind, write(rd), a, kLocImm, sa);
  done();
}
void emit_shift_var(uint8_t kind, unsigned rs, unsigned rt, unsigned rd) {
  const uint8_t a = read(rt), b = read(rs);
  put(kind, write(rd), a, b);
  done();
}
void emit_alu_rr(uint8_t kind, unsigned rs, unsigned rt, unsigned rd) {
  const uint8_t a = read(rs), b = read(rt);
  put(kind, write(rd), a, b);
  done();
}
void emit_alu_imm(uint8_t kind, unsigned rs, unsigned rt, uint32_t imm) {
  const uint8_t a = read(rs);
  put(kind, write(rt), a, kLocImm, imm);
  done();
}
void emit_slt(uint8_t cond, unsigned rs, unsigned rt_or_none, unsigned dst, bool immediate, uint32_t imm) {
  const uint8_t a = read(rs);
  const uint8_t b = immediate ? static_cast<uint8_t>(kLocImm) : read(rt_or_none);
  put(kOpSet, write(dst), a, b, imm, 0, cond);
  done();
}
void emit_ws_cull(uint32_t helper, unsigned rs, unsigned rt, uint32_t imm) {
  const uint8_t a = read(rs);
  put(kOpWsCull, write(rt), a, 0, imm, 0, helper);
  done();
}
void emit_load(uint32_t helper, uint8_t extend, unsigned rs, unsigned rt, uint32_t offset) {
  const uint8_t a = read(rs);
  put(kOpLoad, write(rt), a, extend, offset, 0, helper);
  done();
}
void emit_store(uint32_t helper, unsigned rs, unsigned rt, uint32_t offset) {
  const uint8_t a = read(rs), b = read(rt);
  put(kOpStore, 0, a, b, offset, 0, helper);
  done();
}
// The services read and write the registers in CPUState.
void emit_helper2(uint32_t helper, uint32_t word) {
  sljit_emit_write_back();
  put(kOpCallWord, 0, 0, 0, word, 0, helper);
  sljit_emit_cache_empty();
}

}  // namespace

int classify_control(uint32_t w, int32_t offset, uint32_t phys_entry, int32_t* target) {
  const uint32_t op = w >> 26;
  if (op == 0) {
    const uint32_t fn = w & 0x3F;
    if (fn == 8) return ((w >> 21) & 31) == 31 ? 1 : 5;
    return fn == 9 ? 4 : 0;
  }
  if (op == 1) {
    const uint32_t rt = (w >> 16) & 31;
    if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return 6;
    *target = offset + 4 + 4 * static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF));
    return 2;
  }
  if (op == 2) {
    *target = static_cast<int32_t>(((w * 4) & 0xFFFFFFC) - phys_entry);
    return 3;
  }
  if (op == 3) return 4;
  if (op <= 7) {
    *target = offset + 4 + 4 * static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF));
    return 2;
  }
  return 0;
}

void sljit_emit_begin(SljitProgram* program, int slots, bool ws_cull) {
  s_emit.program = program;
  s_emit.slots = slots;
  s_emit.ws_cull = ws_cull;
  s_emit.lru = 0;
  for (Slot& s : s_emit.slot) s = {-1, false, false, 0};
}

void sljit_emit_write_back() {
  for (int i = 0; i < s_emit.slots; ++i) write_back(i);
}

void sljit_emit_cache_empty() {
  for (Slot& s : s_emit.slot) s = {-1, false, false, 0};
}

void sljit_emit_op(const SljitOp& op) { s_emit.program->ops.push_back(op); }

void sljit_emit_branch_register(unsigned r) {
  put(kOpMov, kLocBranch, read(r), 0);
  done();
}

void sljit_emit_set_constant(unsigned r, uint32_t value) {
  put(kOpMov, write(r), kLocImm, 0, value);
  done();
}

void sljit_emit_branch_condition(uint32_t w, bool widened) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  const uint8_t a = read(rs);
  if (op == 1 && rt == 0 && widened && s_emit.ws_cull) {
    put(kOpCullBltz, kLocBranch, a, 0);
  } else if (op == 4 || op == 5) {
    put(kOpSet, kLocBranch, a, read(rt), 0, 0, op == 4 ? kCondEq : kCondNe);
  } else {
    uint8_t cond = kCondLts;
    if (op == 6) cond = kCondLes;
    else if (op == 7) cond = kCondGts;
    else if ((rt & 1) != 0) cond = kCondGes;
    put(kOpSet, kLocBranch, a, kLocImm, 0, 0, cond);
  }
  done();
}

int emit_one(uint32_t w, int kind, int magnitude) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  const uint32_t fn = w & 0x3F;
  if (kind != 0) {
    const bool addi = op == 8 || op == 9;
    const bool rr = op == 0 && (fn == 0x21 || fn == 0x25);
    if (addi || rr) {
      if (addi) {
        put(kOpAdd, kLocScratch, read(rs), kLocImm, simm(w));
      } else {
        put(kOpMov, kLocScratch, read(rt != 0 ? rt : rs), 0);
      }
      put(kOpBackdrop, write(addi ? rt : rd), kLocScratch, 0, static_cast<uint32_t>(magnitude), 0,
          static_cast<uint32_t>(kind));
      done();
      return 0;
    }
  }
  if (op >= 0x3B) return 2;
  switch (op) {
    case 0:
      switch (fn) {
        case 0x00: emit_shift_imm(kOpShl, rt, rd, (w >> 6) & 31); return 0;
        case 0x02: emit_shift_imm(kOpShr, rt, rd, (w >> 6) & 31); return 0;
        case 0x03: emit_shift_imm(kOpSar, rt, rd, (w >> 6) & 31); return 0;
        case 0x04: emit_shift_var(kOpShl, rs, rt, rd); return 0;
        case 0x06: emit_shift_var(kOpShr, rs, rt, rd); return 0;
        case 0x07: emit_shift_var(kOpSar, rs, rt, rd); return 0;
        case 0x08: return rs == 31 ? 1 : 2;
        case 0x0F: return 0;
        case 0x10: case 0x12:
          put(kOpMov, write(rd), fn == 0x10 ? kLocHi : kLocLo, 0);
          done();
          return 0;
        case 0x11: case 0x13: {
          const uint8_t a = read(rs);
          put(kOpMov, fn == 0x11 ? kLocHi : kLocLo, a, 0);
          done();
          return 0;
        }
        case 0x18: case 0x19: case 0x1A: case 0x1B: {
          const uint8_t a = read(rs), b = read(rt);
          put(fn < 0x1A ? kOpMult : kOpDiv, 0, a, b, 0, 0, fn & 1);
          done();
          return 0;
        }
        case 0x20: case 0x21: emit_alu_rr(kOpAdd, rs, rt, rd); return 0;
        case 0x22: case 0x23: emit_alu_rr(kOpSub, rs, rt, rd); return 0;
        case 0x24: emit_alu_rr(kOpAnd, rs, rt, rd); return 0;
        case 0x25: emit_alu_rr(kOpOr, rs, rt, rd); return 0;
        case 0x26: emit_alu_rr(kOpXor, rs, rt, rd); return 0;
        case 0x27: emit_alu_rr(kOpNor, rs, rt, rd); return 0;
        case 0x2A: emit_slt(kCondLts, rs, rt, rd, false, 0); return 0;
        case 0x2B: emit_slt(kCondLtu, rs, rt, rd, false, 0); return 0;
        default: return 2;
      }
    case 8: case 9: emit_alu_imm(kOpAdd, rs, rt, simm(w)); return 0;
    case 10: case 11:
      if (s_emit.ws_cull && psx_ws_is_cull_w_imm(static_cast<uint16_t>(w))) {
        emit_ws_cull(op == 10 ? kHelpCullSlti : kHelpCullSltiu, rs, rt, w & 0xFFFF);
      } else {
        emit_slt(op == 10 ? kCondLts : kCondLtu, rs, 0, rt, true, simm(w));
      }
      return 0;
    case 12: emit_alu_imm(kOpAnd, rs, rt, w & 0xFFFF); return 0;
    case 13: emit_alu_imm(kOpOr, rs, rt, w & 0xFFFF); return 0;
    case 14: emit_alu_imm(kOpXor, rs, rt, w & 0xFFFF); return 0;
    case 15: sljit_emit_set_constant(rt, (w & 0xFFFF) << 16); return 0;
    case 18: case 50: case 58: emit_helper2(kHelpCop2, w); return 0;
    case 32: emit_load(kHelpReadByte, kExtS8, rs, rt, simm(w)); return 0;
    case 33: emit_load(kHelpReadHalf, kExtS16, rs, rt, simm(w)); return 0;
    case 35: emit_load(kHelpReadWord, kExtNone, rs, rt, simm(w)); return 0;
    case 36: emit_load(kHelpReadByte, kExtU8, rs, rt, simm(w)); return 0;
    case 37: emit_load(kHelpReadHalf, kExtU16, rs, rt, simm(w)); return 0;
    case 34: case 38: case 42: case 46: emit_helper2(kHelpMemx, w); return 0;
    case 40: emit_store(kHelpWriteByte, rs, rt, simm(w)); return 0;
    case 41: emit_store(kHelpWriteHalf, rs, rt, simm(w)); return 0;
    case 43: emit_store(kHelpWriteWord, rs, rt, simm(w)); return 0;
    default: return 2;
  }
}
