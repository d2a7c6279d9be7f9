// The guest CPU context: the one record that generated code, the dispatcher,
// the traps, the GTE and the timing model all work on.
//
// The continuation protocol lives in `pc`: the dispatcher stores 0 before it
// calls a generated function; a nonzero value on entry is a resume token; on
// return `pc` holds the next MIPS address to dispatch, or 0 when nothing
// follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct CPUState;

// Bus entry points (the six `psx_read_*` / `psx_write_*` of the memory map).
using PsxBusRead = uint32_t (*)(uint32_t address);
using PsxBusWrite = void (*)(uint32_t address, uint32_t value);

// Service routines that natively compiled overlay code calls back into.
using PsxSljitMemx = void (*)(CPUState* cpu, uint32_t word);
using PsxSljitCop2 = void (*)(CPUState* cpu, uint32_t word);
using PsxSljitCall = int (*)(CPUState* cpu, uint32_t target, uint32_t return_address, int check);
// Widened screen tests used by widescreen-patched compiled code.
using PsxWsCullSltiu = int (*)(uint32_t x, uint32_t w);
using PsxWsCullSlti = int (*)(int32_t x, int32_t w);
using PsxWsCullBltz = int (*)(int32_t x);

inline constexpr uint32_t kPsxResetVector = 0xBFC00000u;
inline constexpr uint32_t kPsxResetSR = 0x00400000u;  // BEV only
inline constexpr uint8_t kPsxNoLoadReg = 32;          // neutral load_shadow index
// CPUState::load_quiet: only slot shadow_reg may hold a shadow / the step may
// skip the model / any slot may hold one. Anding with kPsxLoadUnsettled ends
// the quiet and keeps what is known of the slots.
inline constexpr uint8_t kPsxLoadBusy = 0;
inline constexpr uint8_t kPsxLoadQuiet = 1;
inline constexpr uint8_t kPsxLoadUnsettled = 2;
// Two kinds of busy that the step works in a few instructions: nothing
// pending and no slot but shadow_reg's holding a shadow; a load pending, no
// slot holding a shadow and shadow_reg 0. Anding with kPsxLoadUnsettled makes
// either plain busy.
inline constexpr uint8_t kPsxLoadOneShadow = 4;
inline constexpr uint8_t kPsxLoadPending = 8;
inline constexpr unsigned kPsxCop0SR = 12;
inline constexpr unsigned kPsxCop0Cause = 13;
inline constexpr unsigned kPsxCop0EPC = 14;
inline constexpr unsigned kPsxRegSP = 29;
inline constexpr unsigned kPsxRegRA = 31;

struct CPUState {
  // Architectural part: a machine snapshot stores exactly gpr..gte_ctrl.
  uint32_t gpr[32];
  uint32_t pc;
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32];
  uint32_t gte_data[32];
  uint32_t gte_ctrl[32];

  // Bus entry points; never null once the run has started.
  PsxBusRead read_word;
  PsxBusWrite write_word;
  PsxBusRead read_half;
  PsxBusWrite write_half;
  PsxBusRead read_byte;
  PsxBusWrite write_byte;

  // Service entry points for the native compile tier.
  PsxSljitMemx sljit_memx;
  PsxSljitCop2 sljit_cop2;
  PsxWsCullSltiu ws_cull_sltiu;
  PsxSljitCall sljit_call;
  PsxWsCullSlti ws_cull_slti;
  PsxWsCullBltz ws_cull_bltz;

  // Timing bookkeeping owned by the instruction timing model.
  //
  // What the step may skip (see core/psx_cycles_inline.h): kPsxLoadQuiet
  // while no shadow is open on any register, no load is pending and
  // last_load_reg is 32; any other value sends the step through the
  // load-delay model (a short form of it for kPsxLoadOneShadow and
  // kPsxLoadPending). A record cleared to zero starts busy. Kept apart from
  // the byte fields below: the compiler folds tests of neighbouring bytes
  // into one wide read, which waits for every narrow store to those bytes
  // to retire.
  uint8_t load_quiet;
  uint64_t muldiv_ready_cycle;
  uint64_t gte_ready_cycle;
  uint8_t load_shadow[33];
  uint8_t shadow_reg;
  uint8_t last_load_reg;
  uint8_t pending_load_reg;
  uint32_t pending_load_latency;

  // The store entry points with the bus's common cases inline, for units
  // built against the machine core; defined in core/psx_abi_inline.h, which
  // maps generated code's `write_word(...)` calls onto them.
  inline void write_word_inline(uint32_t address, uint32_t value);
  inline void write_half_inline(uint32_t address, uint32_t value);
  inline void write_byte_inline(uint32_t address, uint32_t value);
};

static_assert(std::is_standard_layout_v<CPUState> && std::is_trivially_copyable_v<CPUState>,
              "CPUState is a plain record of fixed layout");
static_assert(offsetof(CPUState, pc) == 32 * 4, "pc follows the general registers");

// Byte range of the architectural part (gpr through gte_ctrl), the CPU section
// of a machine snapshot.
inline constexpr size_t kCpuArchBegin = offsetof(CPUState, gpr);
inline constexpr size_t kCpuArchEnd = offsetof(CPUState, gte_ctrl) + sizeof(CPUState::gte_ctrl);

struct CpuBusEntries {
  PsxBusRead read_word;
  PsxBusWrite write_word;
  PsxBusRead read_half;
  PsxBusWrite write_half;
  PsxBusRead read_byte;
  PsxBusWrite write_byte;
};

// Clears the record, marks no pending load, resets the instruction cache,
// stores the bus entry points and lets the native compile tier install its
// service entry points. `pc` and SR stay 0 until cpu_state_set_reset().
void cpu_state_init(CPUState* cpu, const CpuBusEntries& bus);

// Reset vector and SR with only BEV set; called after the BIOS high-level
// hooks are configured.
void cpu_state_set_reset(CPUState* cpu);

// ---- Snapshot section: the architectural part as 131 words in field order
inline constexpr uint32_t kCpuSnapshotBytes = 131 * 4;
static_assert(kCpuArchEnd - kCpuArchBegin == kCpuSnapshotBytes, "the architectural part is 131 words");
uint32_t cpu_state_snapshot_bytes();
void cpu_state_snapshot_write(const CPUState* cpu, uint8_t* out);
// 1 when `length` is the section's and the architectural part was restored;
// every other field of the record keeps its value. 0 changes nothing.
int cpu_state_snapshot_read(CPUState* cpu, const uint8_t* in, uint32_t length);
// The resume address a whole section holds.
uint32_t cpu_state_snapshot_pc(const uint8_t* in);
