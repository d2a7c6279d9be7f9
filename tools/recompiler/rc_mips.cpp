/*
 * Splits a 32-bit instruction word into its fields, names its operation, and answers questions
 * about that operation. rc_decode does the splitting and the other functions work from its result,
 * keeping no state. An unrecognised encoding is not an error here: it comes out as RcOp::Invalid
 * and the caller decides. The range tests and the name table depend on the order of the
 * enumerators in RcOp, so a new one has to be placed with care.
 */
#include "tools/recompiler/rc_mips.h"

static constexpr uint32_t kCop2CommandBit = 0x10;  // rs field bit 4: a GTE command

// Chooses by the low six bits alone and does not check the fields an operation leaves unused. The
// all-zero word is thus Sll on register 0, the usual NOP, while a gap such as 0x05 gives Invalid.
static RcOp decode_special(uint32_t funct) {
  switch (funct) {
    case 0x00: return RcOp::Sll;
    case 0x02: return RcOp::Srl;
    case 0x03: return RcOp::Sra;
    case 0x04: return RcOp::Sllv;
    case 0x06: return RcOp::Srlv;
    case 0x07: return RcOp::Srav;
    case 0x08: return RcOp::Jr;
    case 0x09: return RcOp::Jalr;
    case 0x0C: return RcOp::Syscall;
    case 0x0D: return RcOp::Break;
    case 0x10: return RcOp::Mfhi;
    case 0x11: return RcOp::Mthi;
    case 0x12: return RcOp::Mflo;
    case 0x13: return RcOp::Mtlo;
    case 0x18: return RcOp::Mult;
    case 0x19: return RcOp::Multu;
    case 0x1A: return RcOp::Div;
    case 0x1B: return RcOp::Divu;
    case 0x20: return RcOp::Add;
    case 0x21: return RcOp::Addu;
    case 0x22: return RcOp::Sub;
    case 0x23: return RcOp::Subu;
    case 0x24: return RcOp::And;
    case 0x25: return RcOp::Or;
    case 0x26: return RcOp::Xor;
    case 0x27: return RcOp::Nor;
    case 0x2A: return RcOp::Slt;
    case 0x2B: return RcOp::Sltu;
    default: return RcOp::Invalid;
  }
}

// Fills every field whatever the format, so a reader must pick those that suit op. For example,
// 0x27BDFFE8 has opcode 0x09, rs and rt 29 and simm -24: an Addiu on register 29.
RcInsn rc_decode(uint32_t word) {
  RcInsn i;
  i.word = word;
  i.rs = (word >> 21) & 31;
  i.rt = (word >> 16) & 31;
  i.rd = (word >> 11) & 31;
  i.sa = (word >> 6) & 31;
  i.imm = static_cast<uint16_t>(word & 0xFFFF);
  // The 16-bit signed step does the sign extension: 0xFFFC becomes -4, which rc_branch_target
  // turns into the run address minus 12.
  i.simm = static_cast<int16_t>(i.imm);
  i.target = word & 0x03FFFFFF;
  const uint32_t opcode = word >> 26;
  switch (opcode) {
    case 0x00: i.op = decode_special(word & 0x3F); break;
    case 0x01: {
      // The console's CPU looks at two bits of rt only: bit 0 chooses the
      // condition, and it links when the rest reads 1000x.
      const bool ge = i.rt & 1;
      // So rt 0x11 is Bgezal, while 0x12 does not link and is plain Bltz.
      if ((i.rt & 0x1E) == 0x10) i.op = ge ? RcOp::Bgezal : RcOp::Bltzal;
      else i.op = ge ? RcOp::Bgez : RcOp::Bltz;
      break;
    }
    case 0x02: i.op = RcOp::J; break;
    case 0x03: i.op = RcOp::Jal; break;
    case 0x04: i.op = RcOp::Beq; break;
    case 0x05: i.op = RcOp::Bne; break;
    case 0x06: i.op = RcOp::Blez; break;  // rt is not looked at
    case 0x07: i.op = RcOp::Bgtz; break;
    case 0x08: i.op = RcOp::Addi; break;
    case 0x09: i.op = RcOp::Addiu; break;
    case 0x0A: i.op = RcOp::Slti; break;
    case 0x0B: i.op = RcOp::Sltiu; break;
    case 0x0C: i.op = RcOp::Andi; break;
    case 0x0D: i.op = RcOp::Ori; break;
    case 0x0E: i.op = RcOp::Xori; break;
    case 0x0F: i.op = RcOp::Lui; break;
    case 0x10:  // COP0
      // A form that none of these tests matches keeps the Invalid that RcInsn starts with. Rfe
      // needs both rs and the low six bits to be 0x10, as in 0x42000010.
      if (i.rs == 0x00) i.op = RcOp::Mfc0;
      else if (i.rs == 0x04) i.op = RcOp::Mtc0;
      else if (i.rs == 0x10 && (word & 0x3F) == 0x10) i.op = RcOp::Rfe;
      break;
    case 0x12:  // COP2
      // Any rs from 0x10 to 0x1F is a command; the four moves need their exact value, so rs 0x01
      // stays Invalid.
      if (i.rs & kCop2CommandBit) i.op = RcOp::Cop2Cmd;
      else if (i.rs == 0x00) i.op = RcOp::Mfc2;
      else if (i.rs == 0x02) i.op = RcOp::Cfc2;
      else if (i.rs == 0x04) i.op = RcOp::Mtc2;
      else if (i.rs == 0x06) i.op = RcOp::Ctc2;
      break;
    case 0x20: i.op = RcOp::Lb; break;
    case 0x21: i.op = RcOp::Lh; break;
    case 0x22: i.op = RcOp::Lwl; break;
    case 0x23: i.op = RcOp::Lw; break;
    case 0x24: i.op = RcOp::Lbu; break;
    case 0x25: i.op = RcOp::Lhu; break;
    case 0x26: i.op = RcOp::Lwr; break;
    case 0x28: i.op = RcOp::Sb; break;
    case 0x29: i.op = RcOp::Sh; break;
    case 0x2A: i.op = RcOp::Swl; break;
    case 0x2B: i.op = RcOp::Sw; break;
    case 0x2E: i.op = RcOp::Swr; break;
    case 0x32: i.op = RcOp::Lwc2; break;
    case 0x3A: i.op = RcOp::Swc2; break;
    default: i.op = RcOp::Invalid; break;
  }
  return i;
}

// Indexes the table by the enumerator's value, so the names must follow RcOp's order.
const char* rc_op_name(RcOp op) {
  static const char* const kNames[] = {
      "invalid", "SLL", "SRL", "SRA", "SLLV", "SRLV", "SRAV", "ADD", "ADDU", "SUB", "SUBU",
      "AND", "OR", "XOR", "NOR", "SLT", "SLTU", "MFHI", "MTHI", "MFLO", "MTLO", "MULT",
      "MULTU", "DIV", "DIVU", "ADDI", "ADDIU", "SLTI", "SLTIU", "ANDI", "ORI", "XORI", "LUI",
      "LB", "LH", "LWL", "LW", "LBU", "LHU", "LWR", "SB", "SH", "SWL", "SW", "SWR", "BEQ",
      "BNE", "BLEZ", "BGTZ", "BLTZ", "BGEZ", "BLTZAL", "BGEZAL", "J", "JAL", "JR", "JALR",
      "SYSCALL", "BREAK", "MFC0", "MTC0", "RFE", "MFC2", "CFC2", "MTC2", "CTC2", "LWC2",
      "SWC2", "COP2"};
  // Catches a missing or surplus name, but not two names in the wrong order.
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(RcOp::Cop2Cmd) + 1);
  return kNames[static_cast<size_t>(op)];
}

bool rc_is_cond_branch(RcOp op) { return op >= RcOp::Beq && op <= RcOp::Bgezal; }
bool rc_is_jump(RcOp op) { return op >= RcOp::J && op <= RcOp::Jalr; }
// Lwc2 lies outside this range because it loads a coprocessor register, not a general one; Swc2 is
// outside the store range likewise.
bool rc_is_load(RcOp op) { return op >= RcOp::Lb && op <= RcOp::Lwr; }
bool rc_is_store(RcOp op) { return op >= RcOp::Sb && op <= RcOp::Swr; }

// Bit n stands for register n: ADDU with rd 2, rs 4 and rt 5 gives 0x34. Register 0 is not
// filtered out, so a NOP gives 1.
uint32_t rc_step_mask(const RcInsn& i) {
  const uint32_t s = 1u << i.rs, t = 1u << i.rt, d = 1u << i.rd;
  switch (i.op) {
    case RcOp::Add: case RcOp::Addu: case RcOp::Sub: case RcOp::Subu: case RcOp::And:
    case RcOp::Or: case RcOp::Xor: case RcOp::Nor: case RcOp::Slt: case RcOp::Sltu:
    case RcOp::Sllv: case RcOp::Srlv: case RcOp::Srav:
      return s | t | d;
    case RcOp::Sll: case RcOp::Srl: case RcOp::Sra:
      // rs is left out, as the shift amount comes from sa.
      return t | d;
    case RcOp::Addi: case RcOp::Addiu: case RcOp::Slti: case RcOp::Sltiu: case RcOp::Andi:
    case RcOp::Ori: case RcOp::Xori:
      return s | t;
    case RcOp::Lui: return t;
    case RcOp::Mult: case RcOp::Multu: case RcOp::Div: case RcOp::Divu: return s | t;
    case RcOp::Mfhi: case RcOp::Mflo: return d;
    case RcOp::Mthi: case RcOp::Mtlo: return s;
    case RcOp::Lb: case RcOp::Lbu: case RcOp::Lh: case RcOp::Lhu: case RcOp::Lw:
    case RcOp::Lwl: case RcOp::Lwr:
      // Only the base register is reported; the destination rt is left out. LW into register 8
      // from an address based on register 29 gives 0x20000000.
      return s;
    case RcOp::Sb: case RcOp::Sh: case RcOp::Sw: case RcOp::Swl: case RcOp::Swr: return s | t;
    case RcOp::Beq: case RcOp::Bne: return s | t;
    case RcOp::Blez: case RcOp::Bgtz: case RcOp::Bltz: case RcOp::Bgez: case RcOp::Bltzal:
    case RcOp::Bgezal:
      return s;
    // JAL has no register fields; the bit is for the link register, 31.
    case RcOp::Jal: return 1u << 31;
    case RcOp::Jr: case RcOp::Jalr: return s | d;
    default: return 0;  // J, SYSCALL, BREAK, coprocessor instructions
  }
}
