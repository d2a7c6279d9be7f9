#include "core/cpu_state.h"

#include <cstring>

#include "core/psx_icache.h"
#include "gpu/gpu_ws.h"
#include "overlay/overlay_sljit.h"

void cpu_state_init(CPUState* cpu, const CpuBusEntries& bus) {
  std::memset(cpu, 0, sizeof(*cpu));
  cpu->pending_load_reg = kPsxNoLoadReg;
  psx_icache_reset();
  cpu->read_word = bus.read_word;
  cpu->write_word = bus.write_word;
  cpu->read_half = bus.read_half;
  cpu->write_half = bus.write_half;
  cpu->read_byte = bus.read_byte;
  cpu->write_byte = bus.write_byte;
  // The widened screen tests, for compiled code at configured cull sites.
  cpu->ws_cull_sltiu = psx_ws_cull_sltiu;
  cpu->ws_cull_slti = psx_ws_cull_slti;
  cpu->ws_cull_bltz = psx_ws_cull_bltz;
  overlay_sljit_init_helpers(cpu);
}

void cpu_state_set_reset(CPUState* cpu) {
  cpu->pc = kPsxResetVector;
  cpu->cop0[kPsxCop0SR] = kPsxResetSR;
}
