// Emission of the generated units. Every function is one C++ function whose
// blocks are labels; branches inside a function are gotos, everything else
// leaves through `pc`. All locals are plain integers scoped to the
// instruction that needs them, so an escape (longjmp) out of a runtime call
// never skips a destructor and no goto crosses an initialisation.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "tools/recompiler/rc_internal.h"

namespace {

struct Emit {
  const RcProgram& p;
  const RcFunction& f;
  std::string& out;
  bool bios;
};

}  // namespace

static constexpr uint32_t kDivLatency = 37;
static constexpr uint32_t kCop2CommandMask = 0x1FFFFFF;
static constexpr unsigned kSR = 12;

static void ap(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void ap(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  out += big;
}

static RcInsn insn_at(const RcProgram& p, uint32_t off) { return rc_decode(rc_word_at(p.image, off)); }
static uint32_t run(const Emit& e, uint32_t off) { return rc_run_of(e.p.image, off); }
static uint32_t rom(const Emit& e, uint32_t off) { return rc_rom_of(e.p.image, off); }

static void label(const Emit& e, uint32_t off) { ap(e.out, "L_%08X:;\n", run(e, off)); }

// The check call on an edge: the plain one, or on the way out of a pure
// polling loop the one that ends the runtime's observation of it.
static const char* kCheckPlain = "psx_check_interrupts_at";
static const char* kCheckSpinExit = "psx_check_interrupts_spin_exit";

// Leave through `pc` after the interrupt check with the run address `check`.
static void leave(const Emit& e, uint32_t check, const std::string& pc_expr, const char* after = nullptr,
                  const char* check_fn = kCheckPlain) {
  if (e.bios) {
    ap(e.out, "  %s(ctx, 0x%08Xu); ctx->pc = %s;", check_fn, check, pc_expr.c_str());
    if (after) ap(e.out, " %s", after);
    ap(e.out, " return;\n");
  } else {
    ap(e.out, "  { const int r_ = %s(ctx, 0x%08Xu); ctx->pc = %s; return r_; }\n", check_fn, check,
       pc_expr.c_str());
  }
}

static std::string hexu(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08Xu", v);
  return buf;
}

// pc left by a branch or fall-through to `target_run` outside the function:
// BIOS code leaves the ROM numbering of the target.
static std::string outside_pc(const Emit& e, uint32_t target_run) {
  if (!e.bios) return hexu(target_run);
  const int64_t t = rc_offset_of(e.p.image, target_run);
  return hexu(t == kRcNoOffset ? target_run : rom(e, static_cast<uint32_t>(t)));
}

// Transfer to a branch target: a goto when it is a leader of this function.
// `branch` is the offset of the branch: the back-edge of a pure polling loop
// gets the spin check with the loop's count-down register, and a branch out
// of such a loop the exit check.
static void branch_to(const Emit& e, uint32_t target_run, uint32_t branch) {
  const int64_t t = rc_offset_of(e.p.image, target_run);
  const auto spin = e.f.spin_loops.find(branch);
  const char* check_fn = e.f.spin_exit_taken.count(branch) ? kCheckSpinExit : kCheckPlain;
  if (t != kRcNoOffset && e.f.leaders.count(static_cast<uint32_t>(t))) {
    if (spin != e.f.spin_loops.end()) {
      ap(e.out, "  psx_check_interrupts_spin(ctx, 0x%08Xu, %d); goto L_%08X;\n", target_run, spin->second,
         target_run);
    } else {
      ap(e.out, "  %s(ctx, 0x%08Xu); goto L_%08X;\n", check_fn, target_run, target_run);
    }
  } else {
    leave(e, target_run, outside_pc(e, target_run), nullptr, check_fn);
  }
}

// J targets leave as run addresses.
static void jump_to(const Emit& e, uint32_t target_run) {
  const int64_t t = rc_offset_of(e.p.image, target_run);
  if (t != kRcNoOffset && e.f.leaders.count(static_cast<uint32_t>(t)))
    ap(e.out, "  psx_check_interrupts_at(ctx, 0x%08Xu); goto L_%08X;\n", target_run, target_run);
  else
    leave(e, target_run, hexu(target_run));
}

static std::string g(unsigned r) { return "ctx->gpr[" + std::to_string(r) + "]"; }

static void step(const Emit& e, uint32_t mask) { ap(e.out, "  psx_cyc_step(ctx, 0x%Xu);\n", mask); }

static void set_reg(const Emit& e, unsigned r, const std::string& value) {
  if (r != 0) ap(e.out, "  %s = %s;\n", g(r).c_str(), value.c_str());
}

static std::string imm_s(const RcInsn& in) { return hexu(static_cast<uint32_t>(in.simm)); }
static std::string imm_z(const RcInsn& in) { return hexu(in.imm); }

// GTE registers moved as plain words; every other number goes through the
// register interface, whose effect is the reference.
static bool gte_plain(RcOp op, unsigned n) {
  auto in = [n](std::initializer_list<unsigned> l) { return std::find(l.begin(), l.end(), n) != l.end(); };
  switch (op) {
    case RcOp::Mtc2: return in({0, 1, 12, 13, 16, 17, 18, 19, 25, 26, 27});
    case RcOp::Lwc2: return in({0, 1, 2, 3, 4, 5, 6, 12, 13, 20, 21, 22});
    case RcOp::Mfc2: return in({7, 12, 13, 14, 19, 24, 25, 26, 27});
    case RcOp::Swc2: return in({5, 7, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27});
    case RcOp::Ctc2: return n <= 25 || n == 28;
    case RcOp::Cfc2: return n <= 7 || n == 24 || n == 25;
    default: return false;
  }
}

static void emit_alu(const Emit& e, uint32_t off, const RcInsn& in) {
  const std::string s = g(in.rs), t = g(in.rt);
  const auto sgn = [](const std::string& x) { return "static_cast<int32_t>(" + x + ")"; };
  auto trap_add = [&](const std::string& a, const std::string& b, char op, unsigned dst) {
    ap(e.out,
       "  { const int64_t x_ = static_cast<int64_t>(%s) %c static_cast<int64_t>(%s);\n"
       "    if (x_ < INT32_MIN || x_ > INT32_MAX) { ctx->pc = 0x%08Xu; psx_arith_overflow(ctx); return; }\n",
       sgn(a).c_str(), op, b.c_str(), rom(e, off));
    if (dst) ap(e.out, "    %s = static_cast<uint32_t>(x_);", g(dst).c_str());
    ap(e.out, " }\n");
  };
  switch (in.op) {
    case RcOp::Add:
      if (e.bios) return trap_add(s, sgn(t), '+', in.rd);
      return set_reg(e, in.rd, s + " + " + t);
    case RcOp::Addu: return set_reg(e, in.rd, s + " + " + t);
    case RcOp::Sub:
      if (e.bios) return trap_add(s, sgn(t), '-', in.rd);
      return set_reg(e, in.rd, s + " - " + t);
    case RcOp::Subu: return set_reg(e, in.rd, s + " - " + t);
    case RcOp::And: return set_reg(e, in.rd, s + " & " + t);
    case RcOp::Or: return set_reg(e, in.rd, s + " | " + t);
    case RcOp::Xor: return set_reg(e, in.rd, s + " ^ " + t);
    case RcOp::Nor: return set_reg(e, in.rd, "~(" + s + " | " + t + ")");
    case RcOp::Slt: return set_reg(e, in.rd, "(" + sgn(s) + " < " + sgn(t) + ") ? 1u : 0u");
    case RcOp::Sltu: return set_reg(e, in.rd, "(" + s + " < " + t + ") ? 1u : 0u");
    case RcOp::Sll: return set_reg(e, in.rd, t + " << " + std::to_string(in.sa));
    case RcOp::Srl: return set_reg(e, in.rd, t + " >> " + std::to_string(in.sa));
    case RcOp::Sra:
      return set_reg(e, in.rd, "static_cast<uint32_t>(" + sgn(t) + " >> " + std::to_string(in.sa) + ")");
    case RcOp::Sllv: return set_reg(e, in.rd, t + " << (" + s + " & 31u)");
    case RcOp::Srlv: return set_reg(e, in.rd, t + " >> (" + s + " & 31u)");
    case RcOp::Srav: return set_reg(e, in.rd, "static_cast<uint32_t>(" + sgn(t) + " >> (" + s + " & 31u))");
    case RcOp::Addi:
      if (e.bios) return trap_add(s, std::to_string(in.simm), '+', in.rt);
      return set_reg(e, in.rt, s + " + " + imm_s(in));
    case RcOp::Addiu: return set_reg(e, in.rt, s + " + " + imm_s(in));
    case RcOp::Slti: return set_reg(e, in.rt, "(" + sgn(s) + " < " + std::to_string(in.simm) + ") ? 1u : 0u");
    case RcOp::Sltiu: return set_reg(e, in.rt, "(" + s + " < " + imm_s(in) + ") ? 1u : 0u");
    case RcOp::Andi: return set_reg(e, in.rt, s + " & " + imm_z(in));
    case RcOp::Ori: return set_reg(e, in.rt, s + " | " + imm_z(in));
    case RcOp::Xori: return set_reg(e, in.rt, s + " ^ " + imm_z(in));
    case RcOp::Lui: return set_reg(e, in.rt, hexu(uint32_t{in.imm} << 16));
    default: return;
  }
}

static void emit_muldiv(const Emit& e, const RcInsn& in) {
  const std::string s = g(in.rs), t = g(in.rt);
  switch (in.op) {
    case RcOp::Mult:
      ap(e.out,
         "  { const int64_t p_ = static_cast<int64_t>(static_cast<int32_t>(%s)) * static_cast<int32_t>(%s);\n"
         "    ctx->lo = static_cast<uint32_t>(p_); ctx->hi = static_cast<uint32_t>(static_cast<uint64_t>(p_) >> 32);\n"
         "    psx_muldiv_set(ctx, psx_mult_latency_s(static_cast<int32_t>(%s))); }\n",
         s.c_str(), t.c_str(), s.c_str());
      break;
    case RcOp::Multu:
      ap(e.out,
         "  { const uint64_t p_ = static_cast<uint64_t>(%s) * %s;\n"
         "    ctx->lo = static_cast<uint32_t>(p_); ctx->hi = static_cast<uint32_t>(p_ >> 32);\n"
         "    psx_muldiv_set(ctx, psx_mult_latency_u(%s)); }\n",
         s.c_str(), t.c_str(), s.c_str());
      break;
    case RcOp::Div:
      ap(e.out,
         "  { const uint32_t n_ = %s, d_ = %s;\n"
         "    if (d_ == 0) { ctx->lo = static_cast<int32_t>(n_) >= 0 ? 0xFFFFFFFFu : 1u; ctx->hi = n_; }\n"
         "    else if (n_ == 0x80000000u && d_ == 0xFFFFFFFFu) { ctx->lo = 0x80000000u; ctx->hi = 0; }\n"
         "    else { ctx->lo = static_cast<uint32_t>(static_cast<int32_t>(n_) / static_cast<int32_t>(d_));\n"
         "           ctx->hi = static_cast<uint32_t>(static_cast<int32_t>(n_) %% static_cast<int32_t>(d_)); }\n"
         "    psx_muldiv_set(ctx, %uu); }\n",
         s.c_str(), t.c_str(), kDivLatency);
      break;
    case RcOp::Divu:
      ap(e.out,
         "  { const uint32_t n_ = %s, d_ = %s;\n"
         "    if (d_ == 0) { ctx->lo = 0xFFFFFFFFu; ctx->hi = n_; }\n"
         "    else { ctx->lo = n_ / d_; ctx->hi = n_ %% d_; }\n"
         "    psx_muldiv_set(ctx, %uu); }\n",
         s.c_str(), t.c_str(), kDivLatency);
      break;
    case RcOp::Mfhi:
      set_reg(e, in.rd, "ctx->hi");
      ap(e.out, "  psx_muldiv_stall(ctx);\n");
      break;
    case RcOp::Mflo:
      set_reg(e, in.rd, "ctx->lo");
      ap(e.out, "  psx_muldiv_stall(ctx);\n");
      break;
    case RcOp::Mthi: ap(e.out, "  ctx->hi = %s;\n", s.c_str()); break;
    case RcOp::Mtlo: ap(e.out, "  ctx->lo = %s;\n", s.c_str()); break;
    default: break;
  }
}

static void emit_load(const Emit& e, uint32_t off, const RcInsn& in) {
  const uint32_t mask = rc_step_mask(in);
  ap(e.out, "  { const uint32_t a_ = %s + %s;\n", g(in.rs).c_str(), imm_s(in).c_str());
  const char* call = "psx_cyc_load_word";
  std::string ext = "v_";
  uint32_t align = 0;
  switch (in.op) {
    case RcOp::Lb: call = "psx_cyc_load_byte"; ext = "static_cast<uint32_t>(static_cast<int8_t>(v_))"; break;
    case RcOp::Lbu: call = "psx_cyc_load_byte"; ext = "(v_ & 0xFFu)"; break;
    case RcOp::Lh: call = "psx_cyc_load_half"; ext = "static_cast<uint32_t>(static_cast<int16_t>(v_))"; align = 1; break;
    case RcOp::Lhu: call = "psx_cyc_load_half"; ext = "(v_ & 0xFFFFu)"; align = 1; break;
    case RcOp::Lw: align = 3; break;
    default: break;
  }
  if (in.op == RcOp::Lwl || in.op == RcOp::Lwr) {
    const char* which = in.op == RcOp::Lwl ? "lwl" : "lwr";
    if (e.bios)
      ap(e.out,
         "    const uint32_t w_ = psx_cyc_load_word(ctx, a_ & ~3u, %uu, 0x%Xu);\n"
         "    const uint32_t v_ = psx_merge_%s(%s, w_, a_ & 3u);\n",
         in.rt, mask, which, g(in.rt).c_str());
    else
      ap(e.out, "    const uint32_t v_ = psx_%s(ctx, a_, %s, %uu, 0x%Xu);\n", which, g(in.rt).c_str(), in.rt, mask);
  } else {
    if (e.bios && align)
      ap(e.out, "    if (a_ & %uu) { psx_unaligned_access(ctx, a_, 0x%08Xu); return; }\n", align, rom(e, off));
    ap(e.out, "    const uint32_t v_ = %s(ctx, a_, %uu, 0x%Xu);\n", call, in.rt, mask);
  }
  if (in.rt != 0) ap(e.out, "    %s = %s; }\n", g(in.rt).c_str(), ext.c_str());
  else ap(e.out, "    (void)v_; }\n");
}

static void emit_store(const Emit& e, uint32_t off, const RcInsn& in) {
  step(e, rc_step_mask(in));
  ap(e.out, "  { const uint32_t a_ = %s + %s;\n", g(in.rs).c_str(), imm_s(in).c_str());
  const std::string t = g(in.rt);
  if (in.op == RcOp::Swl || in.op == RcOp::Swr) {
    const char* which = in.op == RcOp::Swl ? "swl" : "swr";
    if (e.bios)
      ap(e.out,
         "    const uint32_t w_ = ctx->read_word(a_ & ~3u);\n"
         "    g_debug_last_store_pc = 0x%08Xu;\n"
         "    ctx->write_word(a_ & ~3u, psx_merge_%s(w_, %s, a_ & 3u)); }\n",
         rom(e, off), which, t.c_str());
    else
      ap(e.out, "    g_debug_last_store_pc = 0x%08Xu;\n    psx_%s(ctx, a_, %s); }\n", rom(e, off), which, t.c_str());
    return;
  }
  uint32_t align = 0;
  std::string call = "ctx->write_word(a_, " + t + ")";
  if (in.op == RcOp::Sh) {
    align = 1;
    call = "ctx->write_half(a_, " + t + " & 0xFFFFu)";
  } else if (in.op == RcOp::Sb) {
    call = "ctx->write_byte(a_, " + t + " & 0xFFu)";
  } else {
    align = 3;
  }
  if (e.bios && align)
    ap(e.out, "    if (a_ & %uu) { psx_unaligned_access(ctx, a_, 0x%08Xu); return; }\n", align, rom(e, off));
  ap(e.out, "    g_debug_last_store_pc = 0x%08Xu;\n    %s; }\n", rom(e, off), call.c_str());
}

static void emit_cop(const Emit& e, uint32_t off, const RcInsn& in) {
  step(e, 0);
  const std::string t = g(in.rt);
  switch (in.op) {
    case RcOp::Mfc0:
      set_reg(e, in.rt, "ctx->cop0[" + std::to_string(in.rd) + "]");
      ap(e.out, "  ctx->pending_load_latency = 0; ctx->pending_load_reg = %u;\n", in.rt);
      break;
    case RcOp::Mtc0: ap(e.out, "  ctx->cop0[%u] = %s;\n", in.rd, t.c_str()); break;
    case RcOp::Rfe:
      ap(e.out,
         "  ctx->cop0[%u] = (ctx->cop0[%u] & ~0x3Fu) | ((ctx->cop0[%u] >> 2) & 0xFu);\n"
         "  psx_rfe_mark_escape();\n",
         kSR, kSR, kSR);
      break;
    case RcOp::Mfc2:
      ap(e.out, "  psx_gte_read(ctx, %uu);\n", in.rt);
      set_reg(e, in.rt, gte_plain(in.op, in.rd) ? "ctx->gte_data[" + std::to_string(in.rd) + "]"
                                                : "gte_read_data(ctx, " + std::to_string(in.rd) + "u)");
      if (in.rt == 0 && !gte_plain(in.op, in.rd)) ap(e.out, "  (void)gte_read_data(ctx, %uu);\n", in.rd);
      break;
    case RcOp::Cfc2:
      ap(e.out, "  psx_gte_read(ctx, %uu);\n", in.rt);
      set_reg(e, in.rt, gte_plain(in.op, in.rd) ? "ctx->gte_ctrl[" + std::to_string(in.rd) + "]"
                                                : "gte_read_ctrl(ctx, " + std::to_string(in.rd) + "u)");
      break;
    case RcOp::Mtc2:
      ap(e.out, "  psx_gte_stall(ctx);\n");
      if (gte_plain(in.op, in.rd)) ap(e.out, "  ctx->gte_data[%u] = %s;\n", in.rd, t.c_str());
      else ap(e.out, "  gte_write_data(ctx, %uu, %s);\n", in.rd, t.c_str());
      break;
    case RcOp::Ctc2:
      ap(e.out, "  psx_gte_stall(ctx);\n");
      if (gte_plain(in.op, in.rd)) ap(e.out, "  ctx->gte_ctrl[%u] = %s;\n", in.rd, t.c_str());
      else ap(e.out, "  gte_write_ctrl(ctx, %uu, %s);\n", in.rd, t.c_str());
      break;
    case RcOp::Lwc2:
      ap(e.out,
         "  psx_gte_stall(ctx);\n"
         "  { const uint32_t v_ = psx_cyc_lwc2_read(ctx, %s + %s);\n",
         g(in.rs).c_str(), imm_s(in).c_str());
      if (gte_plain(in.op, in.rt)) ap(e.out, "    ctx->gte_data[%u] = v_; }\n", in.rt);
      else ap(e.out, "    gte_write_data(ctx, %uu, v_); }\n", in.rt);
      break;
    case RcOp::Swc2:
      ap(e.out, "  psx_gte_stall(ctx);\n  g_debug_last_store_pc = 0x%08Xu;\n", rom(e, off));
      ap(e.out, "  ctx->write_word(%s + %s, %s);\n", g(in.rs).c_str(), imm_s(in).c_str(),
         gte_plain(in.op, in.rt) ? ("ctx->gte_data[" + std::to_string(in.rt) + "]").c_str()
                                 : ("gte_read_data(ctx, " + std::to_string(in.rt) + "u)").c_str());
      break;
    case RcOp::Cop2Cmd: ap(e.out, "  gte_execute(ctx, 0x%Xu);\n", in.word & kCop2CommandMask); break;
    default: break;
  }
}

// Every instruction form that does not transfer control.
static void emit_form(const Emit& e, uint32_t off, const RcInsn& in) {
  if (rc_is_load(in.op)) return emit_load(e, off, in);
  if (rc_is_store(in.op)) return emit_store(e, off, in);
  if (in.op >= RcOp::Mfc0) return emit_cop(e, off, in);
  if (in.op == RcOp::Syscall) {
    step(e, 0);
    if (e.bios)
      ap(e.out, "  ctx->pc = 0x%08Xu;\n  if (psx_syscall(ctx, %s)) return;\n", rom(e, off), g(2).c_str());
    else
      ap(e.out, "  psx_syscall(ctx, 0);\n");
    return;
  }
  if (in.op == RcOp::Break) {
    step(e, 0);
    const uint32_t code = (in.word >> 6) & 0xFFFFF;
    if (e.bios) ap(e.out, "  psx_break(ctx, 0x%Xu, 0x%08Xu); return;\n", code, rom(e, off));
    else ap(e.out, "  return psx_break(ctx, 0x%Xu, 0x%08Xu);\n", code, rom(e, off));
    return;
  }
  step(e, rc_step_mask(in));
  if (in.op >= RcOp::Mfhi && in.op <= RcOp::Divu) return emit_muldiv(e, in);
  emit_alu(e, off, in);
}

static bool line_start(const Emit& e, uint32_t off) { return (run(e, off) & 15u) == 0; }

static void icache(const Emit& e, uint32_t off) { ap(e.out, "  psx_icache_fetch(ctx, 0x%08Xu);\n", run(e, off)); }

static void emit_delay_slot(const Emit& e, uint32_t ds) {
  // BIOS code makes the cache call at every leader; in game code the leader's
  // block start is not on this path, so only a line start counts.
  const bool leader = e.bios && e.f.leaders.count(ds);
  if (leader || line_start(e, ds)) icache(e, ds);
  emit_form(e, ds, insn_at(e.p, ds));
}

static void emit_control(const Emit& e, uint32_t off, const RcInsn& in) {
  const uint32_t r = run(e, off);
  const uint32_t ds = off + 4;
  const uint32_t mask = rc_step_mask(in);
  const bool probe_leave = e.bios && e.p.probes.count(off) && in.op == RcOp::Jal;
  if (rc_is_cond_branch(in.op)) {
    const uint32_t target = rc_branch_target(r, in);
    const bool link = in.op == RcOp::Bltzal || in.op == RcOp::Bgezal;
    step(e, mask);
    if (rc_is_always_branch(in)) {
      emit_delay_slot(e, ds);
      branch_to(e, target, off);
      return;
    }
    ap(e.out, "  { const uint32_t bs_ = %s;", g(in.rs).c_str());
    if (in.op == RcOp::Beq || in.op == RcOp::Bne) ap(e.out, " const uint32_t bt_ = %s;", g(in.rt).c_str());
    ap(e.out, "\n");
    if (link) set_reg(e, 31, hexu(r + 8));
    emit_delay_slot(e, ds);
    if (link && e.bios) set_reg(e, 31, hexu(r + 8));
    const char* cond = "";
    switch (in.op) {
      case RcOp::Beq: cond = "bs_ == bt_"; break;
      case RcOp::Bne: cond = "bs_ != bt_"; break;
      case RcOp::Blez: cond = "static_cast<int32_t>(bs_) <= 0"; break;
      case RcOp::Bgtz: cond = "static_cast<int32_t>(bs_) > 0"; break;
      case RcOp::Bltz: case RcOp::Bltzal: cond = "static_cast<int32_t>(bs_) < 0"; break;
      default: cond = "static_cast<int32_t>(bs_) >= 0"; break;
    }
    ap(e.out, "  if (%s) {\n", cond);
    if (link) leave(e, target, hexu(target));  // a call: the callee is dispatched
    else branch_to(e, target, off);
    ap(e.out, "  }\n");
    const char* fall_check = e.f.spin_exit_fall.count(off) ? kCheckSpinExit : kCheckPlain;
    ap(e.out, "  %s(ctx, 0x%08Xu);\n", fall_check, r + 8);
    if (e.f.leaders.count(off + 8)) {
      ap(e.out, "  goto L_%08X; }\n", r + 8);
    } else {
      // The delay slot was the function's last word: fall through out of it.
      leave(e, r + 8, outside_pc(e, r + 8), nullptr, fall_check);
      ap(e.out, "  }\n");
    }
    return;
  }
  switch (in.op) {
    case RcOp::J:
      step(e, mask);
      emit_delay_slot(e, ds);
      jump_to(e, rc_jump_target(r, in));
      return;
    case RcOp::Jal: {
      const uint32_t target = rc_jump_target(r, in);
      step(e, mask);
      set_reg(e, 31, hexu(r + 8));
      emit_delay_slot(e, ds);
      if (probe_leave) ap(e.out, "  debug_server_log_probe(0x%08Xu, ctx);\n", rom(e, off));
      if (e.bios) set_reg(e, 31, hexu(r + 8));
      leave(e, target, hexu(target));
      return;
    }
    case RcOp::Jr:
    case RcOp::Jalr: {
      const auto table = in.op == RcOp::Jr ? e.f.jump_tables.find(off) : e.f.jump_tables.end();
      const bool escape = e.bios && in.op == RcOp::Jr && e.p.restore_escapes.count(off);
      step(e, mask);
      if (e.bios) {
        if (in.op == RcOp::Jalr) set_reg(e, in.rd, hexu(r + 8));
        emit_delay_slot(e, ds);
        if (in.op == RcOp::Jalr) set_reg(e, in.rd, hexu(r + 8));
        ap(e.out, "  { const uint32_t bv_ = %s;\n", g(in.rs).c_str());
      } else {
        ap(e.out, "  { const uint32_t bv_ = %s;\n", g(in.rs).c_str());
        if (in.op == RcOp::Jalr) set_reg(e, in.rd, hexu(r + 8));
        emit_delay_slot(e, ds);
      }
      if (table != e.f.jump_tables.end()) {
        for (uint32_t t : table->second)
          ap(e.out, "  if (bv_ == 0x%08Xu) { psx_check_interrupts_at(ctx, 0x%08Xu); goto L_%08X; }\n", run(e, t),
             run(e, t), run(e, t));
      }
      if (e.bios) {
        if (in.op == RcOp::Jr) {
          // The register is read again after the check: an exception entered
          // there may have changed it.
          ap(e.out, "  (void)bv_; psx_check_interrupts_at(ctx, %s); ctx->pc = %s;", g(in.rs).c_str(), g(in.rs).c_str());
          if (escape) ap(e.out, " psx_restore_state_escape();");
          ap(e.out, " return; }\n");
        } else {
          ap(e.out, "  psx_check_interrupts_at(ctx, bv_); ctx->pc = bv_; return; }\n");
        }
      } else {
        ap(e.out, "  { const int r_ = psx_check_interrupts_at(ctx, bv_); ctx->pc = bv_; return r_; } }\n");
      }
      return;
    }
    default: return;
  }
}

static bool block_forces(const Emit& e, uint32_t leader) {
  auto next = e.f.leaders.upper_bound(leader);
  const uint32_t stop = next == e.f.leaders.end() ? e.f.end : *next;
  for (uint32_t off = leader; off < stop; off += 4)
    if (e.f.is_start(off) && insn_at(e.p, off).op == RcOp::Mtc0) return true;
  return false;
}

static void emit_start(const Emit& e, uint32_t off) {
  const bool leader = e.f.leaders.count(off) != 0;
  const RcInsn in = insn_at(e.p, off);
  if (leader) label(e, off);
  if (!e.bios && leader) {
    ap(e.out, "  { const int r_ = psx_slice_block(ctx, 0x%08Xu, %uu, %d); if (r_) return r_; }\n", run(e, off),
       rc_block_count(e.p, e.f, off), block_forces(e, off) ? 1 : 0);
  }
  if (e.bios && e.p.probes.count(off) && in.op != RcOp::Jal)
    ap(e.out, "  debug_server_log_probe(0x%08Xu, ctx);\n", rom(e, off));
  if (leader || line_start(e, off)) icache(e, off);

  if (e.bios && e.p.patch_slots.count(off) && !rc_has_delay_slot(in.op)) {
    // A word that guest code may overwrite to hook the handler: while it
    // holds anything but 0 the patched code runs outside generated code.
    step(e, rc_step_mask(in));
    ap(e.out, "  if (ctx->read_word(0x%08Xu) != 0) {\n", run(e, off));
    leave(e, run(e, off), hexu(run(e, off)));
    ap(e.out, "  }\n");
  } else if (rc_has_delay_slot(in.op)) {
    emit_control(e, off, in);
    return;
  } else {
    emit_form(e, off, in);
    if (in.op == RcOp::Break) return;
  }
  // Straight on: into the next word, or out of the function past its end.
  const uint32_t next = off + 4;
  if (!e.f.is_start(next)) {
    const uint32_t nr = run(e, next);
    leave(e, nr, e.bios ? hexu(rom(e, next)) : hexu(nr));
  }
}

static std::string func_name(const RcProgram& p, uint32_t off) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "func_%08X", rc_key_of(p.image, off));
  return buf;
}

static std::string stub_name(const RcProgram& p, const RcFunction& f, uint32_t resume) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "func_%08X_cont_%08X", rc_key_of(p.image, f.entry), rc_rom_of(p.image, resume));
  return buf;
}

static void emit_function(const RcProgram& p, const RcFunction& f, std::string& out) {
  const bool bios = p.image.bios;
  Emit e{p, f, out, bios};
  const uint32_t key = rc_key_of(p.image, f.entry);
  ap(out, "\n// %s%s%08X .. %08X\n", f.name.c_str(), f.name.empty() ? "" : ": ", rc_run_of(p.image, f.entry),
     rc_run_of(p.image, f.end - 4) + 4);
  ap(out, "%s %s(CPUState* ctx) {\n", bios ? "void" : "int", func_name(p, f.entry).c_str());
  if (bios) ap(out, "  debug_server_log_call_entry(0x%08Xu);\n", key);
  if (!f.resume.empty()) {
    ap(out, "  { const uint32_t tok_ = ctx->pc;\n    if (tok_ != 0) {\n      ctx->pc = 0;\n      switch (tok_) {\n");
    for (uint32_t r : f.resume)
      ap(out, "        case 0x%08Xu: goto L_%08X;\n", rc_rom_of(p.image, r), rc_run_of(p.image, r));
    ap(out, "        default: break;\n      }\n    }\n  }\n");
  }
  if (!bios) ap(out, "  debug_server_log_call_entry(0x%08Xu);\n", key);
  for (uint32_t off = f.entry; off < f.end; off += 4)
    if (f.is_start(off)) emit_start(e, off);
  if (!bios) ap(out, "  return 0;\n");
  ap(out, "}\n");
}

static const char* kHelpers = R"(
// Partial-word merges (little-endian): o is the address's offset in its word.
[[maybe_unused]] static inline uint32_t psx_merge_lwl(uint32_t r, uint32_t w, uint32_t o) {
  return o == 3 ? w : (r & (0x00FFFFFFu >> (8 * o))) | (w << (24 - 8 * o));
}
[[maybe_unused]] static inline uint32_t psx_merge_lwr(uint32_t r, uint32_t w, uint32_t o) {
  return o == 0 ? w : (r & (0xFFFFFFFFu << (32 - 8 * o))) | (w >> (8 * o));
}
[[maybe_unused]] static inline uint32_t psx_merge_swl(uint32_t w, uint32_t r, uint32_t o) {
  return o == 3 ? r : (w & (0xFFFFFF00u << (8 * o))) | (r >> (24 - 8 * o));
}
[[maybe_unused]] static inline uint32_t psx_merge_swr(uint32_t w, uint32_t r, uint32_t o) {
  return o == 0 ? r : (w & (0xFFFFFFFFu >> (32 - 8 * o))) | (r << (8 * o));
}
)";

static const char* kGameRoutines = R"(
// LWL/LWR: one load call is the instruction's whole timing.
[[maybe_unused]] static inline uint32_t psx_lwl(CPUState* ctx, uint32_t a, uint32_t r, uint32_t rt, uint32_t mask) {
  return psx_merge_lwl(r, psx_cyc_load_word(ctx, a & ~3u, rt, mask), a & 3u);
}
[[maybe_unused]] static inline uint32_t psx_lwr(CPUState* ctx, uint32_t a, uint32_t r, uint32_t rt, uint32_t mask) {
  return psx_merge_lwr(r, psx_cyc_load_word(ctx, a & ~3u, rt, mask), a & 3u);
}
// SWL/SWR: a raw read of the aligned word, then its write.
[[maybe_unused]] static inline void psx_swl(CPUState* ctx, uint32_t a, uint32_t r) {
  const uint32_t w = ctx->read_word(a & ~3u);
  ctx->write_word(a & ~3u, psx_merge_swl(w, r, a & 3u));
}
[[maybe_unused]] static inline void psx_swr(CPUState* ctx, uint32_t a, uint32_t r) {
  const uint32_t w = ctx->read_word(a & ~3u);
  ctx->write_word(a & ~3u, psx_merge_swr(w, r, a & 3u));
}
)";

std::string rc_emit_full(const RcProgram& p, const std::string& stem) {
  std::string out;
  out.reserve(1 << 20);
  ap(out, "// %s_full: generated by vantrel_recompiler from %s. Do not edit.\n", stem.c_str(), p.image.path.c_str());
  out += "#include <cstdint>\n\n#include \"core/psx_abi.h\"\n\n";
  out += "#pragma GCC diagnostic ignored \"-Wunused-label\"\n";
  out += kHelpers;
  if (!p.image.bios) out += kGameRoutines;
  for (const RcFunction& f : p.functions) emit_function(p, f, out);
  if (p.image.bios) {
    out += "\n// Resume stubs: the token into pc, then the function.\n";
    for (const RcFunction& f : p.functions)
      for (uint32_t r : f.resume)
        ap(out, "void %s(CPUState* ctx) { ctx->pc = 0x%08Xu; %s(ctx); }\n", stub_name(p, f, r).c_str(),
           rc_rom_of(p.image, r), func_name(p, f.entry).c_str());
    for (uint32_t off : p.placeholders)
      ap(out, "\n// No generated body exists for this address.\nvoid %s(CPUState* ctx) { psx_unknown_dispatch(ctx, 0x%08Xu, 0x%08Xu); }\n",
         func_name(p, off).c_str(), rc_run_of(p.image, off), rc_key_of(p.image, off));
  }
  return out;
}

namespace {
struct BiosRow {
  uint32_t key;
  std::string name;
  const RcFunction* f;
};
}  // namespace

std::string rc_emit_dispatch(const RcProgram& p, const std::string& stem) {
  std::string out;
  ap(out, "// %s_dispatch: generated by vantrel_recompiler from %s. Do not edit.\n", stem.c_str(), p.image.path.c_str());
  out += "#include <cstdint>\n\n#include \"core/psx_abi.h\"\n\n";
  if (p.image.bios) {
    std::vector<BiosRow> rows;
    for (const RcFunction& f : p.functions) {
      rows.push_back({rc_key_of(p.image, f.entry), func_name(p, f.entry), &f});
      for (uint32_t r : f.resume) rows.push_back({rc_key_of(p.image, r), stub_name(p, f, r), &f});
    }
    for (uint32_t off : p.placeholders) rows.push_back({rc_key_of(p.image, off), func_name(p, off), nullptr});
    // An alias row runs its target from the entry. Under a kernel key it is
    // vouched for by the target's body when that is kernel code too, else by
    // the word at the alias itself.
    for (const auto& [key, target] : p.aliases) {
      const auto f = std::lower_bound(p.functions.begin(), p.functions.end(), target,
                                      [](const RcFunction& x, uint32_t o) { return x.entry < o; });
      const bool kernel = target >= kRcKernelOffset && target < kRcShellOffset;
      rows.push_back({key, func_name(p, target), kernel ? &*f : nullptr});
    }
    std::sort(rows.begin(), rows.end(), [](const BiosRow& a, const BiosRow& b) { return a.key < b.key; });
    for (const BiosRow& r : rows) ap(out, "void %s(CPUState* ctx);\n", r.name.c_str());
    out += "\nextern const BiosDispatchEntry dispatch_table[] = {\n";
    for (const BiosRow& r : rows) ap(out, "  {0x%08Xu, %s},\n", r.key, r.name.c_str());
    out += "};\nextern const uint32_t dispatch_table_count = sizeof(dispatch_table) / sizeof(dispatch_table[0]);\n";
    // Kernel rows and the RAM bodies they run from, for the check that the
    // kernel copy still equals the ROM.
    out += "\nextern const KernelBody psx_bios_kernel_bodies[] = {\n";
    uint32_t kernel_rows = 0;
    for (const BiosRow& r : rows) {
      if (r.key >= kRcKernelOffset) continue;
      const uint32_t start = r.f ? rc_run_of(p.image, r.f->entry) : r.key;
      const uint32_t end = r.f ? rc_run_of(p.image, r.f->end - 4) + 4 : r.key + 4;
      ap(out, "  {0x%08Xu, 0x%08Xu, 0x%08Xu},\n", r.key, start, end);
      ++kernel_rows;
    }
    if (kernel_rows == 0) out += "  {0, 0, 0},  // none; the count is 0\n";
    ap(out, "};\nextern const uint32_t psx_bios_kernel_body_count = %uu;\n", kernel_rows);
    out += "\nnamespace {\nstruct PsxCpsMark {\n  PsxCpsMark() { g_psx_cps_mode = 1; }\n};\n}  // namespace\n";
    out += "static PsxCpsMark psx_cps_mark_bios_ctor;\n";
    return out;
  }
  for (const RcFunction& f : p.functions) ap(out, "int %s(CPUState* ctx);\n", func_name(p, f.entry).c_str());
  out += "\nextern const GameDispatchEntry k_psx_game_dispatch[] = {\n";
  for (size_t i = 0; i < p.functions.size(); ++i) {
    const RcFunction& f = p.functions[i];
    const std::string name = func_name(p, f.entry);
    for (uint32_t l : f.leaders) {
      const uint32_t a = rc_run_of(p.image, l);
      ap(out, "  {0x%08Xu, 0x%08Xu, %zuu, 1u, %s},\n", a, l == f.entry ? 0u : a, i, name.c_str());
    }
  }
  out += "};\nextern const uint32_t k_psx_game_dispatch_count = sizeof(k_psx_game_dispatch) / sizeof(k_psx_game_dispatch[0]);\n";
  out += "\nextern const GameCodeRange k_psx_game_code_ranges[] = {\n";
  for (const RcFunction& f : p.functions)
    ap(out, "  {0x%08Xu, 0x%Xu},\n", rc_run_of(p.image, f.entry), f.end - f.entry);
  out += "};\nextern const uint32_t k_psx_game_code_range_count = sizeof(k_psx_game_code_ranges) / sizeof(k_psx_game_code_ranges[0]);\n";
  out += "\nnamespace {\nstruct PsxCpsMark {\n  PsxCpsMark() { g_psx_cps_mode = 1; }\n};\n}  // namespace\n";
  out += "static PsxCpsMark psx_cps_mark_game_ctor;\n";
  return out;
}
