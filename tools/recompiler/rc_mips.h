// MIPS I (R3000A) instruction decoding for the recompiler.
#pragma once

#include <cstdint>
#include <string>

enum class RcOp : uint8_t {
  Invalid,
  // R-type arithmetic and logic
  Sll, Srl, Sra, Sllv, Srlv, Srav,
  Add, Addu, Sub, Subu, And, Or, Xor, Nor, Slt, Sltu,
  Mfhi, Mthi, Mflo, Mtlo, Mult, Multu, Div, Divu,
  // immediates
  Addi, Addiu, Slti, Sltiu, Andi, Ori, Xori, Lui,
  // loads and stores
  Lb, Lh, Lwl, Lw, Lbu, Lhu, Lwr, Sb, Sh, Swl, Sw, Swr,
  // control flow
  Beq, Bne, Blez, Bgtz, Bltz, Bgez, Bltzal, Bgezal, J, Jal, Jr, Jalr,
  Syscall, Break,
  // coprocessor 0
  Mfc0, Mtc0, Rfe,
  // coprocessor 2
  Mfc2, Cfc2, Mtc2, Ctc2, Lwc2, Swc2, Cop2Cmd,
};

struct RcInsn {
  uint32_t word = 0;
  RcOp op = RcOp::Invalid;
  uint8_t rs = 0, rt = 0, rd = 0, sa = 0;
  uint16_t imm = 0;
  int32_t simm = 0;      // sign-extended immediate
  uint32_t target = 0;   // 26-bit jump field
};

RcInsn rc_decode(uint32_t word);
const char* rc_op_name(RcOp op);

bool rc_is_cond_branch(RcOp op);  // BEQ..BGEZAL (the register-compare branches)
bool rc_is_jump(RcOp op);         // J, JAL, JR, JALR
inline bool rc_has_delay_slot(RcOp op) { return rc_is_cond_branch(op) || rc_is_jump(op); }
bool rc_is_load(RcOp op);         // general-register loads, LWL and LWR included
bool rc_is_store(RcOp op);
// BEQ with both operands register 0: the unconditional B.
inline bool rc_is_always_branch(const RcInsn& i) { return i.op == RcOp::Beq && i.rs == 0 && i.rt == 0; }

// Register mask given to the instruction step (for loads: to the load call).
uint32_t rc_step_mask(const RcInsn& i);
// Branch target from the run address of the branch.
inline uint32_t rc_branch_target(uint32_t run, const RcInsn& i) {
  return run + 4 + (static_cast<uint32_t>(i.simm) << 2);
}
inline uint32_t rc_jump_target(uint32_t run, const RcInsn& i) {
  return ((run + 4) & 0xF0000000u) | (i.target << 2);
}
