// Operation records of the native compile tier: what the compile loop
// records for one guest function, the body that carries them (and is stored
// in shards), and their lowering to x86-64.
#pragma once

#include <cstdint>
#include <vector>

struct CPUState;
using SljitFunc = void (*)(CPUState*);

// Where an operand lives. CPUState fields are memory operands; slots, the
// scratch and the branch register are host registers or the frame.
enum SljitLoc : uint8_t {
  kLocGpr0 = 0x00,  // .. 0x1F: CPUState gpr[n]
  kLocHi = 0x20,
  kLocLo = 0x21,
  kLocPc = 0x22,
  kLocSlot0 = 0x40,  // .. 0x44: cache slots (rbp, r12..r15)
  kLocScratch = 0x50,
  kLocBranch = 0x60,  // the pending condition or jump target (S1)
  kLocImm = 0x70,     // the record's immediate
};
inline constexpr int kSljitMaxSlots = 5;

enum SljitKind : uint8_t {
  kOpMov,       // dst = a
  kOpAdd,       // dst = a op b
  kOpSub,
  kOpAnd,
  kOpOr,
  kOpXor,
  kOpNor,
  kOpShl,       // by b AND 31
  kOpShr,
  kOpSar,
  kOpSet,       // dst = (a cond b) as 0/1; aux = SljitCond
  kOpMult,      // hi:lo = a * b; aux 1 = unsigned
  kOpDiv,       // lo = a / b, hi = a % b, zero and overflow divisors as the R3000A; aux 1 = unsigned
  kOpLoad,      // dst = helper[aux](a + imm) extended by b (SljitExtend)
  kOpStore,     // helper[aux](a + imm, b)
  kOpCallWord,  // helper[aux](cpu, imm): the unaligned and COP2 services
  kOpWsCull,    // dst = helper[aux](a, imm)
  kOpCullBltz,  // dst = ws_cull_bltz(a) != 0
  kOpBackdrop,  // dst = backdrop(a, aux == 2, (int32_t)imm)
  kOpLabel,     // label of instruction imm
  kOpJump,      // to label imm; b 1 = only when the branch register is not 0
  kOpBackJump,  // as kOpJump, but charges aux instructions and passes the check point at imm2 first
  kOpReturn,
  kOpCall,      // sljit_call(cpu, a, imm2, aux); returns at once on nonzero
  kOpEntry,     // pc must be 0 or imm, else report a bad entry and return; then pc = 0
  kOpKindCount,
};

enum SljitCond : uint8_t { kCondEq, kCondNe, kCondLts, kCondGes, kCondLes, kCondGts, kCondLtu, kCondCount };
enum SljitExtend : uint8_t { kExtNone, kExtS8, kExtU8, kExtS16, kExtU16, kExtCount };

// Host routines by index: resolved when lowering, so a body holds no host
// address. 0-11 are CPUState entries in field order from read_word.
enum SljitHelper : uint32_t {
  kHelpReadWord,
  kHelpWriteWord,
  kHelpReadHalf,
  kHelpWriteHalf,
  kHelpReadByte,
  kHelpWriteByte,
  kHelpMemx,
  kHelpCop2,
  kHelpCullSltiu,
  kHelpCall,
  kHelpCullSlti,
  kHelpCullBltz,
  kHelpBackdrop,    // psx_ws_backdrop_value
  kHelpClock,       // psx_advance_cycles
  kHelpCheckPoint,  // (cpu, resume pc)
  kHelpBadEntry,    // (cpu, owner, pc)
  kHelpCount,
};

struct SljitOp {
  uint8_t kind;
  uint8_t dst;
  uint8_t a;
  uint8_t b;
  uint32_t imm;
  uint32_t imm2;
  uint32_t aux;
};
static_assert(sizeof(SljitOp) == 16, "records are 16 bytes");

// One compiled function before lowering.
struct SljitProgram {
  uint32_t slots = 0;
  uint32_t instructions = 0;
  std::vector<SljitOp> ops;
};

inline constexpr uint32_t kSljitBodyMagic = 0x4F4A4C53;  // "SLJO"
inline constexpr uint32_t kSljitBodyVersion = 1;
inline constexpr uint32_t kSljitBodyHeader = 24;
inline constexpr uint32_t kSljitMaxInstructions = 2048;

// Every record's operands, helpers and labels are checked; "" when the
// program may be lowered, else why not.
const char* sljit_program_check(const SljitProgram& program);

// The body: header (magic, version, slot count, instruction count, record
// count, CRC-32 of the records) then the records, little-endian.
std::vector<uint8_t> sljit_body_write(const SljitProgram& program);
// false (with the reason in *why when given) for a body that is damaged or
// does not pass sljit_program_check.
bool sljit_body_read(const uint8_t* body, uint32_t length, SljitProgram* out, const char** why = nullptr);

// Machine code for a checked program; null when it cannot be generated.
// *size receives the code size.
SljitFunc sljit_lower(const SljitProgram& program, uint32_t* size);
void sljit_free_code(SljitFunc fn);

// Routines behind helper indices 14 and 15 (the loader installs its own
// check point and bad-entry report); null restores the defaults.
void sljit_set_host_routines(int (*check_point)(CPUState*, uint32_t),
                             void (*bad_entry)(CPUState*, uint32_t, uint32_t));
// Reports made by the default bad-entry routine.
uint64_t sljit_bad_entry_count();
