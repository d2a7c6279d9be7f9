// Analysis: which words of each function are code, where its blocks start,
// which points other code returns or jumps to, and the targets of the jump
// tables that gcc emits for `switch`.
//
// A function's code is what control can reach from its entry (and from the
// points other functions jump into) without passing the next function's
// entry: data between functions is never decoded.
#include <algorithm>
#include <cstdio>

#include "tools/recompiler/rc_internal.h"

static constexpr uint32_t kJumpTableWindow = 16;       // words scanned before a JR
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

// gcc's switch: t = index << 2; t += table (LUI/ADDIU); t = LW lo(t); JR t,
// usually guarded by SLTIU on the index. A small symbolic run over the words
// before the JR finds the table and its bound. Being wrong costs nothing but
// speed: the generated code compares the register with each listed target
// and leaves through `pc` for any other value.
static std::vector<uint32_t> find_jump_table(const RcProgram& p, const RcFunction& f, uint32_t jr_off,
                                             const RcInsn& jr) {
  if (jr.rs == kRegRA || jr.rs == 0) return {};
  enum Kind : uint8_t { Unknown, Const, Scaled, Loaded };
  struct Val {
    Kind k = Unknown;
    uint32_t c = 0;
  };
  Val r[32];
  r[0] = {Const, 0};
  uint32_t bound = 0;
  const uint32_t start = jr_off - f.entry >= kJumpTableWindow * 4 ? jr_off - kJumpTableWindow * 4 : f.entry;
  for (uint32_t off = start; off < jr_off; off += 4) {
    const RcInsn in = insn_at(p, off);
    Val out;
    const Val s = r[in.rs], t = r[in.rt];
    switch (in.op) {
      case RcOp::Lui: out = {Const, uint32_t{in.imm} << 16}; break;
      case RcOp::Addiu: case RcOp::Addi:
        if (s.k == Const || s.k == Scaled) out = {s.k, s.c + static_cast<uint32_t>(in.simm)};
        break;
      case RcOp::Ori:
        if (s.k == Const) out = {Const, s.c | in.imm};
        break;
      case RcOp::Sll:
        if (t.k == Const) out = {Const, t.c << in.sa};
        else if (in.sa == 2) out = {Scaled, 0};
        break;
      case RcOp::Addu: case RcOp::Add:
        if (s.k == Const && t.k == Const) out = {Const, s.c + t.c};
        else if (s.k == Const && t.k == Scaled) out = {Scaled, s.c + t.c};
        else if (s.k == Scaled && t.k == Const) out = {Scaled, s.c + t.c};
        break;
      case RcOp::Lw:
        if (s.k == Scaled) out = {Loaded, s.c + static_cast<uint32_t>(in.simm)};
        break;
      case RcOp::Sltiu: bound = static_cast<uint32_t>(in.simm); break;
      default: break;
    }
    if (in.op == RcOp::J || in.op == RcOp::Jr || rc_is_always_branch(in)) {
      for (auto& v : r) v = {};
      r[0] = {Const, 0};
      bound = 0;
      continue;
    }
    const int d = dest_reg(in);
    if (d > 0) r[d] = out;
  }
  if (r[jr.rs].k != Loaded) return {};
  const int64_t table = rc_offset_of(p.image, r[jr.rs].c);
  if (table == kRcNoOffset) return {};
  std::vector<uint32_t> targets;
  const uint32_t n = bound ? std::min(bound, kJumpTableMaxBound) : kJumpTableMaxUnbounded;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = static_cast<uint64_t>(table) + 4ull * i;
    if (at + 4 > p.image.bytes.size()) break;
    const int64_t t = rc_offset_of(p.image, rc_word_at(p.image, static_cast<uint32_t>(at)));
    if (t == kRcNoOffset || (t & 3) || !f.contains(static_cast<uint32_t>(t))) {
      if (!bound) break;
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
        case RcOp::Jr: {
          auto targets = find_jump_table(p, f, off, in);
          for (uint32_t x : targets) work.push_back(x);
          if (!targets.empty()) f.jump_tables[off] = std::move(targets);
          goes_on = false;
          break;
        }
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
    if (!explore(p, f, {f.entry}, error)) return false;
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
        if (!explore(p, *g, {static_cast<uint32_t>(t)}, error)) return false;
        changed = true;
      }
    }
  }
  for (RcFunction& f : p.functions) find_leaders(p, f);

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
