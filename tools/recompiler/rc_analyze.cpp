// Analysis: which words of each function are code, where its blocks start,
// which points other code returns or jumps to, and the targets of the jump
// tables that gcc emits for `switch`.
//
// A function's code is what control can reach from its entry (and from the
// points other functions jump into) without passing the next function's
// entry: data between functions is never decoded.
#include <algorithm>
#include <array>
#include <cstdio>

#include "tools/recompiler/rc_internal.h"

static constexpr uint32_t kJumpTableMaxUnbounded = 1024;
static constexpr uint32_t kJumpTableMaxBound = 4096;
static constexpr unsigned kRegRA = 31;

static std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

static std::string where(const RcProgram& p, uint32_t off) {
  std::string s = hex8(rc_run_of(p.image, off));
  if (p.image.bios && rc_rom_of(p.image, off) != rc_run_of(p.image, off))
    s += " (ROM " + hex8(rc_rom_of(p.image, off)) + ")";
  return p.image.path + ": " + s;
}

static RcInsn insn_at(const RcProgram& p, uint32_t off) { return rc_decode(rc_word_at(p.image, off)); }

// Offset of a direct branch or jump target, or kRcNoOffset.
static int64_t direct_target(const RcProgram& p, uint32_t off, const RcInsn& in) {
  const uint32_t run = rc_run_of(p.image, off);
  uint32_t t;
  if (rc_is_cond_branch(in.op)) t = rc_branch_target(run, in);
  else if (in.op == RcOp::J || in.op == RcOp::Jal) t = rc_jump_target(run, in);
  else return kRcNoOffset;
  return rc_offset_of(p.image, t);
}

static int dest_reg(const RcInsn& in) {
  switch (in.op) {
    case RcOp::Sll: case RcOp::Srl: case RcOp::Sra: case RcOp::Sllv: case RcOp::Srlv:
    case RcOp::Srav: case RcOp::Add: case RcOp::Addu: case RcOp::Sub: case RcOp::Subu:
    case RcOp::And: case RcOp::Or: case RcOp::Xor: case RcOp::Nor: case RcOp::Slt:
    case RcOp::Sltu: case RcOp::Mfhi: case RcOp::Mflo: case RcOp::Jalr:
      return in.rd;
    case RcOp::Jal: case RcOp::Bltzal: case RcOp::Bgezal: return kRegRA;
    case RcOp::Mfc0: case RcOp::Mfc2: case RcOp::Cfc2: return in.rt;
    default:
      if ((in.op >= RcOp::Addi && in.op <= RcOp::Lui) || rc_is_load(in.op)) return in.rt;
      return -1;
  }
}

// Where a JR goes: a small forward data-flow over the function's code that
// follows each register from the entry (and from the points other functions
// jump into) along every path. gcc's switch is t = index << 2; t += table
// (LUI/ADDIU, often computed once before a loop and kept in a callee-saved
// register); t = LW lo(t); JR t, usually guarded by SLTIU on the index.
//
// A register holds one of:
enum class Av : uint8_t {
  None,     // no path has reached it yet
  Const,    // c
  Scaled,   // c + 4 * index (index below `bound` when that is not 0)
  Loaded,   // the word at c + 4 * index: a table entry
  Outside,  // an argument, a call's result or a word read through a pointer
  Return,   // the function's return address
  Unknown,  // anything else, or different values along different paths
};
struct AbsVal {
  Av k = Av::None;
  uint32_t c = 0;
  uint32_t bound = 0;
  bool operator==(const AbsVal&) const = default;
};
using AbsRegs = std::array<AbsVal, 32>;

static AbsVal join(const AbsVal& a, const AbsVal& b) {
  if (a.k == Av::None) return b;
  if (b.k == Av::None) return a;
  if (a.k != b.k || a.c != b.c) return {Av::Unknown};
  return {a.k, a.c, a.bound == b.bound ? a.bound : 0};
}

static AbsRegs entry_regs() {
  AbsRegs r;
  r.fill({Av::Outside});
  r[0] = {Av::Const, 0};
  r[kRegRA] = {Av::Return};
  return r;
}

static bool is_call(RcOp op) {
  return op == RcOp::Jal || op == RcOp::Jalr || op == RcOp::Bltzal || op == RcOp::Bgezal;
}

// A call returns its result in v0/v1. Any other register that the code goes
// on to read before writing holds what it held before the call: a compiler
// keeps a value in a register across a call only where the callee leaves it
// alone (callee-saved registers, and with gcc's interprocedural register
// allocation also caller-saved ones the callee is known not to touch).
static void after_call(AbsRegs& r) {
  r[2] = r[3] = {Av::Outside};
  r[kRegRA] = {Av::Unknown};
}

static void transfer(AbsRegs& r, const RcInsn& in, uint32_t run) {
  const AbsVal s = r[in.rs], t = r[in.rt];
  const bool s0 = s == AbsVal{Av::Const, 0}, t0 = t == AbsVal{Av::Const, 0};
  AbsVal out{Av::Unknown};
  switch (in.op) {
    case RcOp::Lui: out = {Av::Const, uint32_t{in.imm} << 16}; break;
    case RcOp::Addiu: case RcOp::Addi:
      if (in.simm == 0) out = s;
      else if (s.k == Av::Const || s.k == Av::Scaled) out = {s.k, s.c + static_cast<uint32_t>(in.simm), s.bound};
      break;
    case RcOp::Ori:
      if (s.k == Av::Const) out = {Av::Const, s.c | in.imm};
      else if (in.imm == 0) out = s;
      break;
    case RcOp::Sll:
      if (t.k == Av::Const) out = {Av::Const, t.c << in.sa};
      else if (in.sa == 0) out = t;
      else if (in.sa == 2) out = {Av::Scaled, 0, t.bound};
      break;
    case RcOp::Addu: case RcOp::Add: case RcOp::Or:
      if (s0) out = t;
      else if (t0) out = s;
      else if (s.k == Av::Const && t.k == Av::Const) out = {Av::Const, in.op == RcOp::Or ? s.c | t.c : s.c + t.c};
      else if (in.op == RcOp::Or) break;
      else if (s.k == Av::Const && t.k == Av::Scaled) out = {Av::Scaled, s.c + t.c, t.bound};
      else if (s.k == Av::Scaled && t.k == Av::Const) out = {Av::Scaled, s.c + t.c, s.bound};
      break;
    case RcOp::Lw:
      // A table entry only through a constant base; a word read through any
      // other pointer the function was given is a pointer itself.
      if (s.k == Av::Scaled) out = {Av::Loaded, s.c + static_cast<uint32_t>(in.simm), s.bound};
      else if (s.k == Av::Const || s.k == Av::Outside || s.k == Av::Loaded) out = {Av::Outside};
      break;
    case RcOp::Sltiu:
      if (in.rs != 0 && r[in.rs].k != Av::Const) r[in.rs].bound = static_cast<uint32_t>(in.simm);
      break;
    case RcOp::Mfc0: out = {Av::Outside}; break;
    default:
      if (is_call(in.op)) out = {Av::Const, run + 8};
      break;
  }
  const int d = dest_reg(in);
  if (d > 0) r[d] = out;
}

// The places a transfer of control at `off` continues at inside the function.
static std::vector<uint32_t> successors(const RcProgram& p, const RcFunction& f, uint32_t off, const RcInsn& in) {
  std::vector<uint32_t> out;
  const int64_t t = direct_target(p, off, in);
  const bool inside = t != kRcNoOffset && f.contains(static_cast<uint32_t>(t));
  if (is_call(in.op)) {
    out.push_back(off + 8);
  } else if (in.op == RcOp::J) {
    if (inside) out.push_back(static_cast<uint32_t>(t));
  } else if (in.op == RcOp::Jr) {
    auto it = f.jump_tables.find(off);
    if (it != f.jump_tables.end()) out = it->second;
  } else {
    if (inside) out.push_back(static_cast<uint32_t>(t));
    if (!rc_is_always_branch(in)) out.push_back(off + 8);
  }
  std::erase_if(out, [&](uint32_t x) { return !f.is_start(x); });
  return out;
}

// The value of each JR's register (other than ra) just before it, joined
// over every path through the code found so far.
static std::map<uint32_t, AbsVal> jr_values(const RcProgram& p, const RcFunction& f) {
  bool any = false;
  for (uint32_t off = f.entry; off < f.end && !any; off += 4) {
    const RcInsn in = insn_at(p, off);
    any = f.is_start(off) && in.op == RcOp::Jr && in.rs != kRegRA;
  }
  if (!any) return {};
  std::set<uint32_t> heads = {f.entry};
  heads.insert(f.extra_starts.begin(), f.extra_starts.end());
  for (uint32_t off = f.entry; off < f.end; off += 4) {
    if (!f.is_start(off)) continue;
    const RcInsn in = insn_at(p, off);
    if (rc_has_delay_slot(in.op))
      for (uint32_t x : successors(p, f, off, in)) heads.insert(x);
  }
  std::map<uint32_t, AbsRegs> at;
  std::vector<uint32_t> work;
  auto merge = [&](uint32_t x, const AbsRegs& r) {
    auto [it, fresh] = at.try_emplace(x, r);
    bool changed = fresh;
    if (!fresh)
      for (int i = 0; i < 32; ++i) {
        const AbsVal j = join(it->second[i], r[i]);
        changed |= !(j == it->second[i]);
        it->second[i] = j;
      }
    if (changed) work.push_back(x);
  };
  for (uint32_t h : heads)
    if (h == f.entry || f.extra_starts.count(h)) merge(h, entry_regs());

  std::map<uint32_t, AbsVal> values;
  while (!work.empty()) {
    uint32_t off = work.back();
    work.pop_back();
    AbsRegs r = at[off];
    while (f.is_start(off)) {
      const RcInsn in = insn_at(p, off);
      const uint32_t run = rc_run_of(p.image, off);
      if (!rc_has_delay_slot(in.op)) {
        transfer(r, in, run);
        if (in.op == RcOp::Break) break;
        off += 4;
        if (heads.count(off)) {
          merge(off, r);
          break;
        }
        continue;
      }
      if (in.op == RcOp::Jr && in.rs != kRegRA) {
        AbsVal& v = values[off];
        v = join(v, r[in.rs]);
      }
      transfer(r, in, run);
      transfer(r, insn_at(p, off + 4), run + 4);
      for (uint32_t x : successors(p, f, off, in)) {
        AbsRegs e = r;
        if (is_call(in.op) && x == off + 8) after_call(e);
        merge(x, e);
      }
      break;
    }
  }
  return values;
}

// The words of a table in the image: as many as its bound, or (unbounded)
// as many as a table may have.
static std::vector<uint32_t> table_words(const RcProgram& p, const AbsVal& v) {
  std::vector<uint32_t> words;
  const int64_t table = rc_offset_of(p.image, v.c);
  if (table == kRcNoOffset) return words;
  const uint32_t n = v.bound ? std::min(v.bound, kJumpTableMaxBound) : kJumpTableMaxUnbounded;
  for (uint64_t at = static_cast<uint64_t>(table); words.size() < n && at + 4 <= p.image.bytes.size(); at += 4)
    words.push_back(rc_word_at(p.image, static_cast<uint32_t>(at)));
  return words;
}

// The places inside the function a JR of this value goes to: the entries of
// a table in the image that point into the function. Being generous costs
// nothing but speed: the generated code compares the register with each
// target and leaves through `pc` for any other value. (A constant target is
// a far jump, as the firmware's jump templates make, and leaves through `pc`.)
static std::vector<uint32_t> jr_targets(const RcProgram& p, const RcFunction& f, const AbsVal& v) {
  std::vector<uint32_t> targets;
  if (v.k != Av::Loaded) return targets;
  for (uint32_t word : table_words(p, v)) {
    const int64_t t = rc_offset_of(p.image, word);
    if (t == kRcNoOffset || (t & 3) || !f.contains(static_cast<uint32_t>(t))) {
      if (!v.bound) break;  // an unbounded table ends at its first word that is no target
      continue;
    }
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(static_cast<uint32_t>(t));
  }
  return targets;
}

// A word that cannot be translated: strict refuses the run; otherwise the
// path stops before it (reported once per word).
static bool untranslatable(RcProgram& p, uint32_t off, const std::string& problem, std::string& error) {
  if (p.strict) {
    error = problem;
    return false;
  }
  if (p.untranslated.insert(off).second)
    p.warnings.push_back(problem + "; the code stops before it and leaves the address to the runtime");
  return true;
}

static bool explore(RcProgram& p, RcFunction& f, std::vector<uint32_t> work, std::string& error) {
  while (!work.empty()) {
    uint32_t off = work.back();
    work.pop_back();
    while (f.contains(off)) {
      uint8_t& flag = f.flags[(off - f.entry) / 4];
      if (flag & kRcStart) break;
      const RcInsn in = insn_at(p, off);
      if (in.op == RcOp::Invalid) {
        if (!untranslatable(p, off,
                            where(p, off) + ": cannot translate the instruction word " + hex8(in.word) +
                                " (in the function at " + hex8(rc_run_of(p.image, f.entry)) + ")",
                            error))
          return false;
        break;
      }
      if (!rc_has_delay_slot(in.op)) {
        flag |= kRcStart;
        if (in.op == RcOp::Break) break;  // nothing after a BREAK runs
        off += 4;
        continue;
      }
      const uint32_t ds = off + 4;
      if (!f.contains(ds)) {
        if (!untranslatable(p, off,
                            where(p, off) + ": the delay slot of this " + std::string(rc_op_name(in.op)) +
                                " lies outside its function",
                            error))
          return false;
        break;
      }
      const RcInsn d = insn_at(p, ds);
      if (d.op == RcOp::Invalid) {
        if (!untranslatable(p, off,
                            where(p, ds) + ": cannot translate the instruction word " + hex8(d.word) +
                                " in a delay slot",
                            error))
          return false;
        break;
      }
      if (rc_has_delay_slot(d.op)) {
        if (!untranslatable(p, off, where(p, ds) + ": a branch or jump in a delay slot cannot be translated",
                            error))
          return false;
        break;
      }
      flag |= kRcStart;
      f.flags[(ds - f.entry) / 4] |= kRcDelay;
      const int64_t t = direct_target(p, off, in);
      const bool inside = t != kRcNoOffset && f.contains(static_cast<uint32_t>(t));
      bool goes_on = true;
      switch (in.op) {
        case RcOp::Bltzal: case RcOp::Bgezal: break;  // a call: the target is left through pc
        case RcOp::J:
          if (inside) work.push_back(static_cast<uint32_t>(t));
          goes_on = false;
          break;
        case RcOp::Jal: case RcOp::Jalr: break;
        case RcOp::Jr: goes_on = false; break;  // its targets: resolve_jumps
        default:  // conditional branches
          if (inside) work.push_back(static_cast<uint32_t>(t));
          if (rc_is_always_branch(in)) goes_on = false;
          break;
      }
      if (!goes_on) break;
      off += 8;
    }
  }
  f.end = f.entry + 4;
  for (uint32_t i = 0; i < f.flags.size(); ++i)
    if (f.flags[i]) f.end = f.entry + 4 * (i + 1);
  return true;
}

// Explores what the function's JRs reach through tables and constants, until
// the code found stops growing.
static bool resolve_jumps(RcProgram& p, RcFunction& f, std::string& error) {
  for (;;) {
    std::vector<uint32_t> fresh;
    for (const auto& [off, v] : jr_values(p, f)) {
      for (uint32_t t : jr_targets(p, f, v)) {
        std::vector<uint32_t>& known = f.jump_tables[off];
        if (std::find(known.begin(), known.end(), t) != known.end()) continue;
        known.push_back(t);
        fresh.push_back(t);
      }
    }
    if (fresh.empty()) return true;
    if (!explore(p, f, fresh, error)) return false;
  }
}

static bool is_function_entry(const RcProgram& p, uint32_t address) {
  const int64_t off = rc_offset_of(p.image, address);
  if (off == kRcNoOffset) return false;
  auto it = std::lower_bound(p.functions.begin(), p.functions.end(), static_cast<uint32_t>(off),
                             [](const RcFunction& f, uint32_t o) { return f.entry < o; });
  return it != p.functions.end() && it->entry == off;
}

// A table none of whose words lead into the function is one of other
// functions when its words name function entries (0 is an empty slot), or
// when it lies outside the image (in RAM, filled at run time).
static bool is_function_table(const RcProgram& p, const AbsVal& v) {
  if (rc_offset_of(p.image, v.c) == kRcNoOffset) return true;
  for (uint32_t word : table_words(p, v)) {
    if (word == 0) continue;
    if (is_function_entry(p, word)) return true;
    if (!v.bound) break;
  }
  return false;
}

// A JR whose targets could not be found would leave its case bodies without
// code, so strict refuses it. Accepted: a return (ra, or the return address
// kept in another register), a constant (address 0 ends a dispatch), a table
// entry (a table with entries in the function, or a table of other
// functions), a pointer the function was given or read through a pointer (a
// tail call), and a configured restore escape.
static bool check_jumps(RcProgram& p, const RcFunction& f, std::string& error) {
  for (const auto& [off, v] : jr_values(p, f)) {
    if (p.image.bios && p.restore_escapes.count(off)) continue;
    std::string why;
    if (v.k == Av::Unknown || v.k == Av::None) {
      why = "along some path its register holds no table entry, constant, return address or pointer";
    } else if (v.k == Av::Loaded) {
      auto it = f.jump_tables.find(off);
      if ((it == f.jump_tables.end() || it->second.empty()) && !is_function_table(p, v))
        why = "the table at " + hex8(v.c) + " names neither code in the function nor other functions";
    }
    if (why.empty()) continue;
    const std::string problem = where(p, off) + ": cannot find where this JR $" +
                                std::to_string(insn_at(p, off).rs) + " goes (in the function at " +
                                hex8(rc_run_of(p.image, f.entry)) + "): " + why;
    if (p.strict) {
      error = problem;
      return false;
    }
    p.warnings.push_back(problem + "; it leaves through pc to the runtime");
  }
  return true;
}

static RcFunction* owner_of(RcProgram& p, uint32_t off) {
  auto it = std::upper_bound(p.functions.begin(), p.functions.end(), off,
                             [](uint32_t o, const RcFunction& f) { return o < f.entry; });
  if (it == p.functions.begin()) return nullptr;
  --it;
  return it->contains(off) ? &*it : nullptr;
}

static void find_leaders(const RcProgram& p, RcFunction& f) {
  f.leaders = {f.entry};
  f.resume.clear();
  for (uint32_t off = f.entry; off < f.end; off += 4) {
    if (!f.is_start(off)) continue;
    const RcInsn in = insn_at(p, off);
    if (!rc_has_delay_slot(in.op)) continue;
    const int64_t t = direct_target(p, off, in);
    const bool inside = t != kRcNoOffset && f.contains(static_cast<uint32_t>(t));
    const uint32_t next = off + 8;
    switch (in.op) {
      case RcOp::Jal: case RcOp::Jalr: case RcOp::Bltzal: case RcOp::Bgezal:
        if (f.is_start(next)) {
          f.leaders.insert(next);
          f.resume.insert(next);
        }
        break;
      case RcOp::J:
        if (inside) f.leaders.insert(static_cast<uint32_t>(t));
        break;
      case RcOp::Jr: {
        auto it = f.jump_tables.find(off);
        if (it != f.jump_tables.end()) f.leaders.insert(it->second.begin(), it->second.end());
        break;
      }
      default:
        if (inside) f.leaders.insert(static_cast<uint32_t>(t));
        if (!rc_is_always_branch(in) && f.is_start(next)) f.leaders.insert(next);
        break;
    }
  }
  for (uint32_t x : f.extra_starts) {
    f.leaders.insert(x);
    f.resume.insert(x);
  }
  // Targets whose code stopped short (not strict) are left through `pc`.
  std::erase_if(f.leaders, [&](uint32_t x) { return !f.is_start(x); });
  std::erase_if(f.resume, [&](uint32_t x) { return !f.is_start(x); });
  for (auto& [jr, targets] : f.jump_tables)
    std::erase_if(targets, [&](uint32_t x) { return !f.is_start(x); });
  // Game code numbers every leader as a resume point of its own.
  if (!p.image.bios) {
    f.resume = f.leaders;
    f.resume.erase(f.entry);
  }
}

// ---- Pure polling loops
//
// A loop that only reads memory and registers (general-register loads, ALU
// and immediate operations, branches) changes nothing but its registers, the
// clock and the load-delay model: while no device event comes, each of its
// iterations is the one before. Its back-edge gets the runtime's spin check,
// which may apply many such iterations at once; every edge out of it gets the
// exit check, which ends the runtime's observation of the loop, so whatever
// runs between two spin checks is the loop's own code. Game code only.

static constexpr uint32_t kSpinMaxWords = 32;

// The instructions of such a loop; no store, jump, call, trap, coprocessor,
// multiply or divide, no LWL/LWR and no trapping ADD/ADDI/SUB.
static bool spin_insn_ok(const RcInsn& in) {
  switch (in.op) {
    case RcOp::Lb: case RcOp::Lbu: case RcOp::Lh: case RcOp::Lhu: case RcOp::Lw:
    case RcOp::Sll: case RcOp::Srl: case RcOp::Sra: case RcOp::Sllv: case RcOp::Srlv: case RcOp::Srav:
    case RcOp::Addu: case RcOp::Subu: case RcOp::And: case RcOp::Or: case RcOp::Xor: case RcOp::Nor:
    case RcOp::Slt: case RcOp::Sltu:
    case RcOp::Addiu: case RcOp::Slti: case RcOp::Sltiu: case RcOp::Andi: case RcOp::Ori: case RcOp::Xori:
    case RcOp::Lui:
    case RcOp::Beq: case RcOp::Bne: case RcOp::Blez: case RcOp::Bgtz: case RcOp::Bltz: case RcOp::Bgez:
      return true;
    default:
      return false;
  }
}

static bool spin_reads(const RcInsn& in, unsigned r) {
  switch (in.op) {
    case RcOp::Sll: case RcOp::Srl: case RcOp::Sra: return in.rt == r;
    case RcOp::Lui: return false;
    case RcOp::Sllv: case RcOp::Srlv: case RcOp::Srav: case RcOp::Addu: case RcOp::Subu: case RcOp::And:
    case RcOp::Or: case RcOp::Xor: case RcOp::Nor: case RcOp::Slt: case RcOp::Sltu: case RcOp::Beq:
    case RcOp::Bne:
      return in.rs == r || in.rt == r;
    default: return in.rs == r;  // loads (the base), immediates, the compare-with-zero branches
  }
}

// A branch that compares r with zero: it decides the same for every value
// from 1 to 0x7FFFFFFF.
static bool spin_zero_test(const RcInsn& in, unsigned r) {
  switch (in.op) {
    case RcOp::Beq: case RcOp::Bne: return (in.rs == r && in.rt == 0) || (in.rt == r && in.rs == 0);
    case RcOp::Blez: case RcOp::Bgtz: case RcOp::Bltz: case RcOp::Bgez: return in.rs == r;
    default: return false;
  }
}

// The count-down register of the loop [from, to): written only by
// ADDIU r, r, -1 and read otherwise only by branches against zero; -1 if none.
static int spin_counter(const RcProgram& p, uint32_t from, uint32_t to) {
  for (unsigned r = 1; r < 32; ++r) {
    bool decremented = false, other = false;
    for (uint32_t off = from; off < to && !other; off += 4) {
      const RcInsn in = insn_at(p, off);
      const bool dec = in.op == RcOp::Addiu && in.rs == r && in.rt == r && in.simm == -1;
      if (dec) {
        decremented = true;
        continue;
      }
      if (dest_reg(in) == static_cast<int>(r) || (spin_reads(in, r) && !spin_zero_test(in, r))) other = true;
    }
    if (decremented && !other) return static_cast<int>(r);
  }
  return -1;
}

static void find_spin_loops(const RcProgram& p, RcFunction& f) {
  for (uint32_t off = f.entry; off + 4 < f.end; off += 4) {
    if (!f.is_start(off)) continue;
    const RcInsn br = insn_at(p, off);
    if (!rc_is_cond_branch(br.op) || br.op == RcOp::Bltzal || br.op == RcOp::Bgezal) continue;
    const int64_t t = direct_target(p, off, br);
    if (t == kRcNoOffset || !f.contains(static_cast<uint32_t>(t)) || static_cast<uint32_t>(t) > off ||
        !f.leaders.count(static_cast<uint32_t>(t))) {
      continue;
    }
    const uint32_t from = static_cast<uint32_t>(t), to = off + 8;
    if ((to - from) / 4 > kSpinMaxWords || to > f.limit) continue;
    bool ok = true;
    std::vector<uint32_t> exits;
    for (uint32_t w = from; w < to && ok; w += 4) {
      const RcInsn in = insn_at(p, w);
      if (f.flags[(w - f.entry) / 4] == 0 || !spin_insn_ok(in)) ok = false;
      else if (rc_is_cond_branch(in.op)) {
        // A branch in a delay slot, or into the loop but not to a block, is
        // left to the plain checks.
        const int64_t bt = direct_target(p, w, in);
        if (w + 4 >= to || bt == kRcNoOffset) ok = false;
        else if (bt >= from && bt < to) ok = f.leaders.count(static_cast<uint32_t>(bt)) != 0;
        else exits.push_back(w);
      }
    }
    if (!ok) continue;
    f.spin_loops[off] = spin_counter(p, from, to);
    f.spin_exit_taken.insert(exits.begin(), exits.end());
    f.spin_exit_fall.insert(off);
  }
}

bool rc_analyze(RcProgram& p, std::string& error) {
  for (size_t i = 0; i < p.functions.size(); ++i) {
    RcFunction& f = p.functions[i];
    f.limit = rc_region_end(p.image, f.entry);
    if (i + 1 < p.functions.size()) f.limit = std::min(f.limit, p.functions[i + 1].entry);
    f.limit = std::min<uint32_t>(f.limit, static_cast<uint32_t>(p.image.bytes.size()) & ~3u);
    if (f.limit <= f.entry) {
      error = where(p, f.entry) + ": entry point lies at the end of the image";
      return false;
    }
    f.flags.assign((f.limit - f.entry) / 4, 0);
    if (!explore(p, f, {f.entry}, error) || !resolve_jumps(p, f, error)) return false;
  }
  // Points that other functions branch or jump into become starts of the
  // functions that hold them, until nothing new turns up.
  for (bool changed = true; changed;) {
    changed = false;
    for (RcFunction& f : p.functions) {
      for (uint32_t off = f.entry; off < f.end; off += 4) {
        if (!f.is_start(off)) continue;
        const RcInsn in = insn_at(p, off);
        const int64_t t = direct_target(p, off, in);
        if (t == kRcNoOffset || f.contains(static_cast<uint32_t>(t))) continue;
        // A placeholder stands for the address; no body is made for it.
        if (std::find(p.placeholders.begin(), p.placeholders.end(), t) != p.placeholders.end()) continue;
        RcFunction* g = owner_of(p, static_cast<uint32_t>(t));
        if (!g || g->entry == t || g->extra_starts.count(static_cast<uint32_t>(t))) continue;
        g->extra_starts.insert(static_cast<uint32_t>(t));
        if (!explore(p, *g, {static_cast<uint32_t>(t)}, error) || !resolve_jumps(p, *g, error)) return false;
        changed = true;
      }
    }
  }
  for (RcFunction& f : p.functions) {
    if (!check_jumps(p, f, error)) return false;
    find_leaders(p, f);
    if (!p.image.bios) find_spin_loops(p, f);
  }

  if (p.image.bios) {
    const std::set<uint32_t> placeholders(p.placeholders.begin(), p.placeholders.end());
    p.placeholders.clear();
    for (uint32_t off : placeholders) {
      RcFunction* g = owner_of(p, off);
      if (g && g->entry == off) continue;  // a real body exists
      if (g && g->resume.count(off)) {
        error = where(p, off) + ": the placeholder address is also a resume point of the function at " +
                hex8(rc_run_of(p.image, g->entry));
        return false;
      }
      p.placeholders.push_back(off);
    }
  } else {
    p.placeholders.clear();
  }
  // Not strict: a function whose first word cannot be translated has no
  // code at all; it gets no row, so its address reaches the runtime.
  std::erase_if(p.functions, [&](const RcFunction& f) {
    if (f.is_start(f.entry)) return false;
    p.warnings.push_back(where(p, f.entry) + ": the function has no translatable code and is left out");
    return true;
  });
  if (p.functions.empty()) {
    error = p.image.path + ": no function has translatable code";
    return false;
  }
  return true;
}

bool rc_resolve_aliases(RcProgram& p, const std::vector<RcAlias>& aliases, std::string& error) {
  std::map<uint32_t, uint32_t> by_key;  // keys of the generated rows -> function entry offsets
  std::set<uint32_t> row_keys;
  for (const RcFunction& f : p.functions) {
    by_key.emplace(rc_key_of(p.image, f.entry), f.entry);
    row_keys.insert(rc_key_of(p.image, f.entry));
    for (uint32_t r : f.resume) row_keys.insert(rc_key_of(p.image, r));
  }
  for (uint32_t off : p.placeholders) row_keys.insert(rc_key_of(p.image, off));

  const uint32_t kernel_image = kRcRomPhys + kRcKernelOffset;
  const uint32_t shell_window = kRcShellRun & kRcPhysMask;
  for (const RcAlias& a : aliases) {
    const std::string which = p.image.path + ": the alias " + hex8(a.ram_addr);
    const uint32_t key = a.ram_addr & kRcPhysMask;
    // The dispatcher looks addresses in these windows up under other keys,
    // so a row keyed there would never be found.
    if ((key >= kernel_image && key < kernel_image + (kRcShellOffset - kRcKernelOffset)) ||
        (key >= shell_window && key < shell_window + (kRcShellEnd - kRcShellOffset))) {
      error = which + " lies in the kernel image or the shell window, whose addresses dispatch to their code";
      return false;
    }
    auto target = by_key.find(a.target_key);
    if (target == by_key.end()) {
      error = which + ": no generated function is keyed " + hex8(a.target_key);
      return false;
    }
    if (row_keys.count(key) || p.aliases.count(key)) {
      error = which + " already has a dispatch row";
      return false;
    }
    p.aliases.emplace(key, target->second);
  }
  return true;
}

uint32_t rc_block_count(const RcProgram& p, const RcFunction& f, uint32_t leader) {
  auto next = f.leaders.upper_bound(leader);
  const uint32_t stop = next == f.leaders.end() ? f.end : *next;
  uint32_t count = (stop - leader) / 4;
  if (next != f.leaders.end() && f.is_start(stop - 4) &&
      rc_has_delay_slot(insn_at(p, stop - 4).op))
    ++count;  // the delay slot is itself the next leader
  return count;
}
