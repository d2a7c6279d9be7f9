// Host routines that compiled code calls back into through CPUState.
#include "core/cpu_state.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "gpu/gpu_ws.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/dirty_ram_xprobe.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_sljit.h"

namespace {

// Gives compiled guest code the services it reaches through CPUState: calls to other guest
// functions, unaligned loads and stores, and COP2 instructions. overlay_sljit_init_helpers stores
// the routines and has to run before compiled code uses one. A call tries the compiled game text,
// then the overlay loader, then the general dispatcher, and returns 0 to carry on or 1 to unwind.
// The pc field and g_psx_call_bail carry that verdict between the steps.
uint32_t effective_address(const CPUState* cpu, uint32_t word) {
  return cpu->gpr[(word >> 21) & 31] + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF)));
}

struct PhaseScope {
  // The initializer runs before the constructor body, so the old phase is kept before 3 replaces
  // it.
  int32_t saved = g_exec_phase;
  PhaseScope() { g_exec_phase = 3; }
  ~PhaseScope() { g_exec_phase = saved; }
};

// A callee that kept the contract leaves sp as it was and returns to the
// address it was given; otherwise the dispatcher takes over at ra.
int contract_check(CPUState* cpu, uint32_t return_address, uint32_t old_sp, int check) {
  // A nonzero pc means the callee stopped with somewhere still to go, so the caller unwinds
  // whatever check says.
  if (g_psx_call_bail != 0 || cpu->pc != 0) return 1;
  if (check == 0) return 0;
  const uint32_t sp = cpu->gpr[kPsxRegSP], ra = cpu->gpr[kPsxRegRA];
  // The mask drops the segment bits: ra 0x80012340 matches a return address of 0x00012340.
  if (sp == old_sp && ((ra ^ return_address) & 0x1FFFFFFF) == 0) return 0;
  g_psx_call_bail = 1;
  ++g_psx_bail_first;
  psx_bail_record(return_address, old_sp, ra, sp);
  cpu->pc = ra;
  return 1;
}

// The call itself, between the two notes to the boundary probe.
int sljit_call(CPUState* cpu, uint32_t target, uint32_t return_address, int check) {
  const uint32_t old_sp = cpu->gpr[kPsxRegSP];
  if (psx_game_text_native_ok(target) != 0) {
    // pc is cleared before each route, because a value left by one that declined would look like
    // an unfinished callee.
    cpu->pc = 0;
    int ran;
    {
      PhaseScope phase;
      ran = psx_dispatch_game_compiled(cpu, target);
    }
    if (ran != 0) return contract_check(cpu, return_address, old_sp, check);
  }
  cpu->pc = 0;
  if (overlay_loader_call_native(cpu, target) != 0) return contract_check(cpu, return_address, old_sp, check);
  cpu->pc = 0;
  {
    PhaseScope phase;
    psx_dispatch_call(cpu, target, return_address);
  }
  return g_psx_call_bail != 0 || cpu->pc != 0 ? 1 : 0;
}

}  // namespace

int psx_sljit_call(CPUState* cpu, uint32_t target, uint32_t return_address, int check) {
  dirty_ram_xprobe_call_note(cpu, target, return_address, 0);
  const int result = sljit_call(cpu, target, return_address, check);
  dirty_ram_xprobe_call_note(cpu, target, return_address, 1);
  return result;
}

void psx_sljit_cop2(CPUState* cpu, uint32_t word) {
  const uint32_t op = word >> 26, rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
  if (op == 18) {
    if (rs == 0) cpu->gpr[rt] = gte_read_data(cpu, rd);
    else if (rs == 2) cpu->gpr[rt] = gte_read_ctrl(cpu, rd);
    else if (rs == 4) gte_write_data(cpu, rd, cpu->gpr[rt]);
    else if (rs == 6) gte_write_ctrl(cpu, rd, cpu->gpr[rt]);
    else if ((word & (1u << 25)) != 0) gte_execute(cpu, word & 0x1FFFFFF);
  } else if (op == 50) {
    gte_write_data(cpu, rt, cpu->read_word(effective_address(cpu, word)));
  } else if (op == 58) {
    cpu->write_word(effective_address(cpu, word), gte_read_data(cpu, rt));
  }
  // gpr[0] must read as zero, and a move with rt 0 may just have overwritten it.
  cpu->gpr[0] = 0;
}

void psx_sljit_memx(CPUState* cpu, uint32_t word) {
  const uint32_t op = word >> 26, rt = (word >> 16) & 31;
  if (op != 34 && op != 38 && op != 42 && op != 46) return;
  const uint32_t a = effective_address(cpu, word), b = a & 3, aligned = a & ~3u;
  const uint32_t m = cpu->read_word(aligned), r = cpu->gpr[rt];
  switch (op) {
    // With b = 1, r = 0x11223344 and m = 0xAABBCCDD, op 34 gives 0xCCDD3344 and op 38 gives
    // 0x11AABBCC.
    case 34: cpu->gpr[rt] = (r & (0x00FFFFFFu >> (8 * b))) | (m << (8 * (3 - b))); break;
    case 38: cpu->gpr[rt] = (r & ~(0xFFFFFFFFu >> (8 * b))) | (m >> (8 * b)); break;
    // Stores merge into the word just read, so the neighbouring bytes survive. With the same
    // values op 42 writes 0xAABB1122 and op 46 writes 0x223344DD.
    case 42: cpu->write_word(aligned, (m & ~(0xFFFFFFFFu >> (8 * (3 - b)))) | (r >> (8 * (3 - b)))); break;
    default: cpu->write_word(aligned, (r << (8 * b)) | (m & ~(0xFFFFFFFFu << (8 * b)))); break;
  }
  cpu->gpr[0] = 0;
}

void overlay_sljit_init_helpers(CPUState* cpu) {
  cpu->sljit_memx = psx_sljit_memx;
  cpu->sljit_cop2 = psx_sljit_cop2;
  cpu->ws_cull_sltiu = psx_ws_cull_sltiu;
  cpu->sljit_call = psx_sljit_call;
  cpu->ws_cull_slti = psx_ws_cull_slti;
  cpu->ws_cull_bltz = psx_ws_cull_bltz;
}
