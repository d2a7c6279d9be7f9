/*
 * Brings the CPU record to its start state and copies its architectural registers to and from a
 * machine snapshot. cpu_state_init clears the whole record, so it has to run before
 * cpu_state_set_reset. Writing and reading a snapshot go through the same visitor, which keeps
 * their word order identical.
 */
#include "core/cpu_state.h"

#include <cstring>

#include "core/psx_icache.h"
#include "core/snapshot_bytes.h"
#include "gpu/gpu_ws.h"
#include "overlay/overlay_sljit.h"

void cpu_state_init(CPUState* cpu, const CpuBusEntries& bus) {
  std::memset(cpu, 0, sizeof(*cpu));
  // The cleared value 0 would name register 0 as the pending load, so the neutral index 32
  // replaces it.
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

namespace {

// Visits the architectural part in section order.
template <class C, class F>
void visit_arch(C& cpu, F&& f) {
  for (auto& r : cpu.gpr) f(r);
  f(cpu.pc);
  f(cpu.hi);
  f(cpu.lo);
  for (auto& r : cpu.cop0) f(r);
  for (auto& r : cpu.gte_data) f(r);
  for (auto& r : cpu.gte_ctrl) f(r);
}

// The program counter follows 32 four-byte registers, at byte 128; reordering visit_arch means
// changing this too.
constexpr size_t kPcOffset = 32 * 4;

}  // namespace

uint32_t cpu_state_snapshot_bytes() { return kCpuSnapshotBytes; }

void cpu_state_snapshot_write(const CPUState* cpu, uint8_t* out) {
  SnapshotWriter w{out};
  visit_arch(*cpu, [&](uint32_t v) { w.u32(v); });
}

int cpu_state_snapshot_read(CPUState* cpu, const uint8_t* in, uint32_t length) {
  if (cpu == nullptr || in == nullptr || length != kCpuSnapshotBytes) return 0;
  SnapshotReader r{in};
  visit_arch(*cpu, [&](uint32_t& v) { v = r.u32(); });
  return 1;
}

uint32_t cpu_state_snapshot_pc(const uint8_t* in) { return SnapshotReader{in + kPcOffset}.u32(); }
