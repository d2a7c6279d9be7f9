// Records, body and lowering of the native compile tier.
#include "overlay/overlay_sljit_ops.h"

#include <asmjit/x86.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "devices/crc32.h"
#include "gpu/gpu_ws.h"

namespace {

// Turns the operation records of one guest function into x86-64 code, and stores and reloads those
// records as a byte body. sljit_program_check is the gate: sljit_body_read and sljit_lower both
// run it, and the lowering relies on it for valid operands, labels and conditions. sljit_lower
// emits a prologue, hands the records in order to Lowerer::op and ends in one shared epilogue. The
// generated code keeps CPUState in rbx, cached values in callee-saved registers and the branch
// value at the top of the stack. Functions live in one shared JIT runtime until sljit_free_code
// gives them back.
std::atomic<uint64_t> s_bad_entries{0};

void default_bad_entry(CPUState*, uint32_t, uint32_t) { s_bad_entries.fetch_add(1, std::memory_order_relaxed); }

// Defaults are in place from the start, so lowering works before any host routine is installed.
struct {
  std::atomic<int (*)(CPUState*, uint32_t)> check_point{psx_check_interrupts_at};
  std::atomic<void (*)(CPUState*, uint32_t, uint32_t)> bad_entry{default_bad_entry};
} s_host;

// slots is the program's own count: with 2 slots the codes 0x40 and 0x41 pass and 0x42 does not.
// Codes between kLocPc and kLocSlot0 are refused, which lets Lowerer::load and Lowerer::store
// choose by range alone.
bool loc_readable(uint8_t loc, uint32_t slots) {
  if (loc <= kLocPc) return true;
  if (loc >= kLocSlot0 && loc < kLocSlot0 + slots) return true;
  return loc == kLocScratch || loc == kLocBranch || loc == kLocImm;
}
// gpr0 is refused as a destination because guest register 0 stays zero; an immediate has no
// storage.
bool loc_writable(uint8_t loc, uint32_t slots) {
  if (loc == kLocGpr0 || loc == kLocImm) return false;
  return loc_readable(loc, slots);
}

// The top byte is widened to unsigned first: as an int, a byte of 0x80 or more shifted by 24 would
// reach the sign bit.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Install before lowering: both pointers are built into the code as constants, so functions
// lowered earlier keep the routines they were given.
void sljit_set_host_routines(int (*check_point)(CPUState*, uint32_t), void (*bad_entry)(CPUState*, uint32_t, uint32_t)) {
  s_host.check_point.store(check_point != nullptr ? check_point : psx_check_interrupts_at);
  s_host.bad_entry.store(bad_entry != nullptr ? bad_entry : default_bad_entry);
}

uint64_t sljit_bad_entry_count() { return s_bad_entries.load(std::memory_order_relaxed); }

const char* sljit_program_check(const SljitProgram& p) {
  if (p.slots > static_cast<uint32_t>(kSljitMaxSlots)) return "slot count out of range";
  if (p.instructions == 0 || p.instructions > kSljitMaxInstructions) return "instruction count out of range";
  std::vector<uint8_t> labelled(p.instructions, 0);
  // Labels are gathered in a pass of their own, because a forward jump names a label whose record
  // comes later.
  for (const SljitOp& op : p.ops) {
    if (op.kind == kOpLabel) {
      if (op.imm >= p.instructions) return "label index out of range";
      if (labelled[op.imm] != 0) return "label bound twice";
      labelled[op.imm] = 1;
    }
  }
  const uint32_t s = p.slots;
  for (const SljitOp& op : p.ops) {
    switch (op.kind) {
      case kOpMov:
        if (!loc_writable(op.dst, s) || !loc_readable(op.a, s)) return "bad operand";
        break;
      case kOpAdd: case kOpSub: case kOpAnd: case kOpOr: case kOpXor: case kOpNor:
      case kOpShl: case kOpShr: case kOpSar:
        if (!loc_writable(op.dst, s) || !loc_readable(op.a, s) || !loc_readable(op.b, s)) return "bad operand";
        break;
      case kOpSet:
        if (!loc_writable(op.dst, s) || !loc_readable(op.a, s) || !loc_readable(op.b, s)) return "bad operand";
        if (op.aux >= kCondCount) return "bad condition";
        break;
      case kOpMult: case kOpDiv:
        if (!loc_readable(op.a, s) || !loc_readable(op.b, s) || op.aux > 1) return "bad operand";
        break;
      // Here b is an extension code, not a location, so it is checked against kExtCount.
      case kOpLoad:
        if (!loc_writable(op.dst, s) || !loc_readable(op.a, s) || op.b >= kExtCount) return "bad operand";
        if (op.aux != kHelpReadWord && op.aux != kHelpReadHalf && op.aux != kHelpReadByte) return "bad helper";
        break;
      case kOpStore:
        if (!loc_readable(op.a, s) || !loc_readable(op.b, s)) return "bad operand";
        if (op.aux != kHelpWriteWord && op.aux != kHelpWriteHalf && op.aux != kHelpWriteByte) return "bad helper";
        break;
      case kOpCallWord:
        if (op.aux != kHelpMemx && op.aux != kHelpCop2) return "bad helper";
        break;
      case kOpWsCull:
        if (!loc_writable(op.dst, s) || !loc_readable(op.a, s)) return "bad operand";
        if (op.aux != kHelpCullSlti && op.aux != kHelpCullSltiu) return "bad helper";
        break;
      case kOpCullBltz:
        if (!loc_writable(op.dst, s) || !loc_readable(op.a, s)) return "bad operand";
        break;
      case kOpBackdrop:
        if (!loc_writable(op.dst, s) || !loc_readable(op.a, s) || op.aux > 2) return "bad operand";
        break;
      case kOpLabel: case kOpReturn: case kOpEntry:
        break;
      // A label in range but never bound would leave the generated jump without a destination.
      case kOpJump: case kOpBackJump:
        if (op.imm >= p.instructions || labelled[op.imm] == 0) return "jump to a missing label";
        if (op.b > 1) return "bad operand";
        break;
      case kOpCall:
        if (!loc_readable(op.a, s) || op.aux > 1) return "bad operand";
        break;
      default:
        return "unknown record kind";
    }
  }
  return "";
}

// Records are serialized first because the header in front of them carries their CRC. Fields go
// out one by one, so the byte order does not depend on the struct's layout in memory. Three
// records give 24 + 3 * 16 = 72 bytes.
std::vector<uint8_t> sljit_body_write(const SljitProgram& p) {
  std::vector<uint8_t> records;
  records.reserve(p.ops.size() * sizeof(SljitOp));
  for (const SljitOp& op : p.ops) {
    records.push_back(op.kind);
    records.push_back(op.dst);
    records.push_back(op.a);
    records.push_back(op.b);
    put32(&records, op.imm);
    put32(&records, op.imm2);
    put32(&records, op.aux);
  }
  std::vector<uint8_t> out;
  out.reserve(kSljitBodyHeader + records.size());
  put32(&out, kSljitBodyMagic);
  put32(&out, kSljitBodyVersion);
  put32(&out, p.slots);
  put32(&out, p.instructions);
  put32(&out, static_cast<uint32_t>(p.ops.size()));
  put32(&out, crc32_compute(records.data(), records.size()));
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// No field is read before the length allows it, and *out changes only once every check has passed.
bool sljit_body_read(const uint8_t* body, uint32_t length, SljitProgram* out, const char** why) {
  const char* reason = nullptr;
  SljitProgram p;
  if (body == nullptr || length < kSljitBodyHeader) {
    reason = "body shorter than its header";
  } else if (get32(body) != kSljitBodyMagic) {
    reason = "not a body";
  } else if (get32(body + 4) != kSljitBodyVersion) {
    reason = "unknown body version";
  } else {
    p.slots = get32(body + 8);
    p.instructions = get32(body + 12);
    // The exact comparison catches a ragged tail: a length of 75 leaves 51 bytes, so a count of 3
    // passes the division, but 24 + 48 is 72 and the body is refused.
    const uint32_t count = get32(body + 16);
    // Compared before anything is allocated: the count comes from the file.
    if (count == 0 || count > (length - kSljitBodyHeader) / sizeof(SljitOp) ||
        kSljitBodyHeader + count * sizeof(SljitOp) != length) {
      reason = "record count does not match the body length";
    } else if (crc32_compute(body + kSljitBodyHeader, length - kSljitBodyHeader) != get32(body + 20)) {
      reason = "records damaged";
    } else {
      p.ops.resize(count);
      const uint8_t* r = body + kSljitBodyHeader;
      for (SljitOp& op : p.ops) {
        op = {r[0], r[1], r[2], r[3], get32(r + 4), get32(r + 8), get32(r + 12)};
        r += sizeof(SljitOp);
      }
      // The CRC covers the records alone and says nothing of their meaning, so the header's counts
      // and the records themselves still have to pass here.
      const char* bad = sljit_program_check(p);
      if (*bad != '\0') reason = bad;
    }
  }
  // Written on success too, as an empty string, so the caller need not clear it.
  if (why != nullptr) *why = reason != nullptr ? reason : "";
  if (reason != nullptr) return false;
  *out = std::move(p);
  return true;
}

// ---- Lowering
namespace {

using namespace asmjit;

// Code must be released to the runtime that added it, so lowering and freeing share this one,
// built on first use.
asmjit::JitRuntime& runtime() {
  static asmjit::JitRuntime rt;
  return rt;
}

// These registers are callee-saved in the System V convention, so a cached value survives a helper
// call. The scratch in r8d is caller-saved: no record may count on it after one that calls out.
const x86::Gp kSlotRegs[kSljitMaxSlots] = {x86::ebp, x86::r12d, x86::r13d, x86::r14d, x86::r15d};
const x86::Gp kScratchReg = x86::r8d;

int32_t field_offset(uint8_t loc) {
  if (loc < 32) return static_cast<int32_t>(offsetof(CPUState, gpr) + 4 * loc);
  if (loc == kLocHi) return static_cast<int32_t>(offsetof(CPUState, hi));
  if (loc == kLocLo) return static_cast<int32_t>(offsetof(CPUState, lo));
  return static_cast<int32_t>(offsetof(CPUState, pc));
}

// Relies on the routine pointers standing in CPUState without gaps from read_word on, in
// SljitHelper order. A field inserted among them would redirect the generated calls.
int32_t helper_entry_offset(uint32_t helper) {
  return static_cast<int32_t>(offsetof(CPUState, read_word) + helper * sizeof(void*));
}

// eax, ecx and the argument registers hold values only within a record. Helpers see CPUState but
// not the slots, so a program has to store a changed slot back before a helper that reads that
// guest register, and reload it after one that changes it.
struct Lowerer {
  x86::Assembler& a;
  std::vector<Label> labels;
  Label epilogue;

  x86::Mem cpu_field(uint8_t loc) { return x86::dword_ptr(x86::rbx, field_offset(loc)); }
  x86::Mem branch() { return x86::dword_ptr(x86::rsp); }

  // A record has a single imm for its operands, so if both a and b are kLocImm they get the same
  // value.
  void load(const x86::Gp& r, uint8_t loc, uint32_t imm) {
    if (loc <= kLocPc) a.mov(r, cpu_field(loc));
    else if (loc >= kLocSlot0 && loc < kLocSlot0 + kSljitMaxSlots) a.mov(r, kSlotRegs[loc - kLocSlot0]);
    else if (loc == kLocScratch) a.mov(r, kScratchReg);
    else if (loc == kLocBranch) a.mov(r, branch());
    else a.mov(r, imm);
  }
  void store(uint8_t loc, const x86::Gp& r) {
    if (loc <= kLocPc) a.mov(cpu_field(loc), r);
    else if (loc >= kLocSlot0 && loc < kLocSlot0 + kSljitMaxSlots) a.mov(kSlotRegs[loc - kLocSlot0], r);
    else if (loc == kLocScratch) a.mov(kScratchReg, r);
    else a.mov(branch(), r);
  }
  // CPUState entries are fetched through rbx when the code runs, so replacing one also affects
  // functions already lowered. The four named cases are fixed addresses taken now. rax is free for
  // the address, as the arguments travel in rdi, rsi, rdx and rcx.
  void call_helper(uint32_t helper) {
    switch (helper) {
      case kHelpBackdrop: a.mov(x86::rax, reinterpret_cast<uint64_t>(&psx_ws_backdrop_value)); break;
      case kHelpClock: a.mov(x86::rax, reinterpret_cast<uint64_t>(&psx_advance_cycles)); break;
      case kHelpCheckPoint: a.mov(x86::rax, reinterpret_cast<uint64_t>(s_host.check_point.load())); break;
      case kHelpBadEntry: a.mov(x86::rax, reinterpret_cast<uint64_t>(s_host.bad_entry.load())); break;
      default: a.mov(x86::rax, x86::qword_ptr(x86::rbx, helper_entry_offset(helper))); break;
    }
    a.call(x86::rax);
  }

  void op(const SljitOp& o) {
    const x86::Gp eax = x86::eax, ecx = x86::ecx, edx = x86::edx;
    switch (o.kind) {
      case kOpMov:
        load(eax, o.a, o.imm);
        store(o.dst, eax);
        break;
      case kOpAdd: case kOpSub: case kOpAnd: case kOpOr: case kOpXor: case kOpNor:
        load(eax, o.a, o.imm);
        load(ecx, o.b, o.imm);
        if (o.kind == kOpAdd) a.add(eax, ecx);
        else if (o.kind == kOpSub) a.sub(eax, ecx);
        else if (o.kind == kOpAnd) a.and_(eax, ecx);
        else if (o.kind == kOpXor) a.xor_(eax, ecx);
        else a.or_(eax, ecx);
        // kOpNor took the or_ branch above and is completed here.
        if (o.kind == kOpNor) a.not_(eax);
        store(o.dst, eax);
        break;
      case kOpShl: case kOpShr: case kOpSar:
        load(eax, o.a, o.imm);
        load(ecx, o.b, o.imm);  // the host masks the count to 5 bits, as the guest does
        if (o.kind == kOpShl) a.shl(eax, x86::cl);
        else if (o.kind == kOpShr) a.shr(eax, x86::cl);
        else a.sar(eax, x86::cl);
        store(o.dst, eax);
        break;
      case kOpSet: {
        load(eax, o.a, o.imm);
        load(ecx, o.b, o.imm);
        a.cmp(eax, ecx);
        static const x86::CondCode kCc[kCondCount] = {x86::CondCode::kE, x86::CondCode::kNE, x86::CondCode::kL,
                                                        x86::CondCode::kGE, x86::CondCode::kLE, x86::CondCode::kG,
                                                        x86::CondCode::kB};
        // This writes one byte, so the movzx has to clear the rest of eax. The table follows the
        // order of SljitCond. 0xFFFFFFFF against 1 is less under kCondLts, where it is -1, but not
        // under kCondLtu.
        a.set(kCc[o.aux], x86::al);
        a.movzx(eax, x86::al);
        store(o.dst, eax);
        break;
      }
      case kOpMult:
        load(eax, o.a, o.imm);
        load(ecx, o.b, o.imm);
        if (o.aux == 0) {
          a.movsxd(x86::rax, eax);
          a.movsxd(x86::rcx, ecx);
        }  // else the 32-bit moves have zero-extended both
        // One 64-bit multiply serves both forms, since the widened operands' product fits in 64
        // bits. 0xFFFFFFFE times 3 gives lo 0xFFFFFFFA either way, with hi 0xFFFFFFFF signed and 2
        // unsigned.
        a.imul(x86::rax, x86::rcx);
        a.mov(cpu_field(kLocLo), eax);
        a.shr(x86::rax, 32);
        a.mov(cpu_field(kLocHi), eax);
        break;
      case kOpDiv: {
        // The host division traps on a zero divisor and on 0x80000000 / -1;
        // the guest gives fixed results instead.
        Label zero = a.newLabel(), normal = a.newLabel(), done = a.newLabel();
        load(eax, o.a, o.imm);
        load(ecx, o.b, o.imm);
        a.test(ecx, ecx);
        a.jz(zero);
        if (o.aux == 0) {
          // Only a divisor of -1 can overflow, so others go straight to the division. 0x80000000 /
          // -1 leaves lo 0x80000000 and hi 0.
          a.cmp(ecx, -1);
          a.jne(normal);
          a.cmp(eax, 0x80000000u);
          a.jne(normal);
          a.mov(cpu_field(kLocLo), eax);
          a.mov(cpu_field(kLocHi), 0);
          a.jmp(done);
          a.bind(normal);
          // The host divides edx:eax, so edx must hold the dividend's sign here and zero in the
          // unsigned form. -7 / 2 gives lo -3 and hi -1.
          a.cdq(edx, eax);
          a.idiv(edx, eax, ecx);
        } else {
          a.xor_(edx, edx);
          a.div(edx, eax, ecx);
        }
        a.mov(cpu_field(kLocLo), eax);
        a.mov(cpu_field(kLocHi), edx);
        a.jmp(done);
        a.bind(zero);
        // Stored while eax still holds the dividend. Signed 7 / 0 leaves hi 7 and lo -1; -7 / 0
        // leaves hi -7 and lo 1.
        a.mov(cpu_field(kLocHi), eax);
        if (o.aux == 0) {
          a.sar(eax, 31);  // -1 for a negative dividend: quotient 1, else -1
          a.and_(eax, 2);
          a.dec(eax);
        } else {
          a.mov(eax, -1);
        }
        a.mov(cpu_field(kLocLo), eax);
        a.bind(done);
        break;
      }
      case kOpLoad:
        load(x86::edi, o.a, o.imm);
        // The 32-bit add wraps, which makes negative offsets work: base 0x80010000 with imm
        // 0xFFFFFFFC reads 0x8000FFFC.
        a.add(x86::edi, o.imm);
        call_helper(o.aux);
        // Only the low byte or half of a narrow result is used. 0x80 becomes 0xFFFFFF80 with
        // kExtS8 and stays 0x80 with kExtU8; kExtNone keeps all 32 bits.
        if (o.b == kExtS8) a.movsx(eax, x86::al);
        else if (o.b == kExtU8) a.movzx(eax, x86::al);
        else if (o.b == kExtS16) a.movsx(eax, x86::ax);
        else if (o.b == kExtU16) a.movzx(eax, x86::ax);
        store(o.dst, eax);
        break;
      case kOpStore:
        load(x86::esi, o.b, o.imm);
        load(x86::edi, o.a, o.imm);
        a.add(x86::edi, o.imm);
        call_helper(o.aux);
        break;
      case kOpCallWord:
        a.mov(x86::rdi, x86::rbx);
        a.mov(x86::esi, o.imm);
        call_helper(o.aux);
        break;
      case kOpWsCull:
        load(x86::edi, o.a, o.imm);
        a.mov(x86::esi, o.imm);
        call_helper(o.aux);
        store(o.dst, eax);
        break;
      case kOpCullBltz:
        load(x86::edi, o.a, o.imm);
        call_helper(kHelpCullBltz);
        a.test(eax, eax);
        a.setnz(x86::al);
        a.movzx(eax, x86::al);
        store(o.dst, eax);
        break;
      case kOpBackdrop:
        load(x86::edi, o.a, o.imm);
        a.mov(x86::esi, o.aux == 2 ? 1 : 0);
        a.mov(x86::edx, o.imm);
        call_helper(kHelpBackdrop);
        store(o.dst, eax);
        break;
      case kOpLabel:
        a.bind(labels[o.imm]);
        break;
      case kOpJump:
        if (o.b != 0) {
          a.cmp(branch(), 0);
          a.jne(labels[o.imm]);
        } else {
          a.jmp(labels[o.imm]);
        }
        break;
      case kOpBackJump: {
        // When the condition is zero, the clock charge is skipped together with the jump.
        Label skip = a.newLabel();
        if (o.b != 0) {
          a.cmp(branch(), 0);
          a.je(skip);
        }
        a.mov(x86::edi, o.aux);
        call_helper(kHelpClock);
        a.mov(x86::rdi, x86::rbx);
        a.mov(x86::esi, o.imm2);
        call_helper(kHelpCheckPoint);
        a.jmp(labels[o.imm]);
        a.bind(skip);
        break;
      }
      case kOpReturn:
        a.jmp(epilogue);
        break;
      case kOpCall:
        load(x86::esi, o.a, o.imm);
        a.mov(x86::rdi, x86::rbx);
        a.mov(x86::edx, o.imm2);
        a.mov(x86::ecx, o.aux);
        call_helper(kHelpCall);
        // Nonzero means the callee did not come back normally. Leaving at once keeps pc and
        // g_psx_call_bail as they are for the next caller up to see.
        a.test(eax, eax);
        a.jnz(epilogue);
        break;
      case kOpEntry: {
        // Any segment's view of the entry is the entry.
        Label ok = a.newLabel();
        // The full pc stays in eax and only the copy in ecx is masked, since the bad-entry report
        // passes on the unmasked value.
        a.mov(eax, cpu_field(kLocPc));
        a.test(eax, eax);
        a.jz(ok);
        a.mov(ecx, eax);
        a.and_(ecx, 0x1FFFFFFF);
        a.cmp(ecx, o.imm & 0x1FFFFFFF);
        a.je(ok);
        a.mov(x86::rdi, x86::rbx);
        a.mov(x86::esi, o.imm);
        a.mov(x86::edx, eax);
        call_helper(kHelpBadEntry);
        a.jmp(epilogue);
        a.bind(ok);
        // The entry is taken: a return that leaves pc alone (outside
        // dispatcher-return mode) must not hand the caller this entry again.
        a.mov(cpu_field(kLocPc), 0);
        break;
      }
      default:
        break;
    }
  }
};

}  // namespace

SljitFunc sljit_lower(const SljitProgram& program, uint32_t* size) {
  // Set first, so a failed lowering reports a size of 0.
  if (size != nullptr) *size = 0;
  if (*sljit_program_check(program) != '\0') return nullptr;
  CodeHolder code;
  if (code.init(runtime().environment()) != kErrorOk) return nullptr;
  x86::Assembler a(&code);
  Lowerer l{a, {}, a.newLabel()};
  l.labels.reserve(program.instructions);
  // One label per guest instruction, so a record's imm indexes the table directly. Those without a
  // kOpLabel record stay unbound, and the check has made sure that no jump names them.
  for (uint32_t i = 0; i < program.instructions; ++i) l.labels.push_back(a.newLabel());
  // Six pushes and eight bytes for the branch register leave the stack
  // 16-byte aligned at every helper call.
  for (const x86::Gp& r : {x86::rbx, x86::rbp, x86::r12, x86::r13, x86::r14, x86::r15}) a.push(r);
  a.sub(x86::rsp, 8);
  // CPUState moves to a callee-saved register because rdi is reused for helper arguments.
  a.mov(x86::rbx, x86::rdi);
  for (const SljitOp& o : program.ops) l.op(o);
  a.bind(l.epilogue);
  a.add(x86::rsp, 8);
  for (const x86::Gp& r : {x86::r15, x86::r14, x86::r13, x86::r12, x86::rbp, x86::rbx}) a.pop(r);
  a.ret();
  if (code.flatten() != kErrorOk || code.resolveUnresolvedLinks() != kErrorOk) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(code.codeSize());
  SljitFunc fn = nullptr;
  if (runtime().add(&fn, &code) != kErrorOk) return nullptr;
  if (size != nullptr) *size = bytes;
  return fn;
}

// No thread may still be inside the function, since its memory goes back to the runtime.
void sljit_free_code(SljitFunc fn) {
  if (fn != nullptr) runtime().release(fn);
}
