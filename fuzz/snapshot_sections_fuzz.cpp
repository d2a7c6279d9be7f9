// Each unit's snapshot section through that unit's own reader. The first
// byte picks the section (by id, modulo the count); the second, when not 0,
// changes its length by that signed amount; the rest edits a fresh machine's
// section as u16 offset (modulo the length), a length byte and that many
// bytes, so mutations reach the checks behind the length.
//
// A refused section must leave every unit exactly as it was; an accepted one
// must let the devices run without hanging.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "tests/support/snapshot_machine.h"

namespace {

CPUState s_cpu;

struct Unit {
  const char* name;
  uint32_t (*bytes)();
  void (*write)(uint8_t* out);
  int (*read)(const uint8_t* in, uint32_t length);
};

// In section id order.
const Unit kUnits[] = {
    {"cpu", cpu_state_snapshot_bytes, [](uint8_t* out) { cpu_state_snapshot_write(&s_cpu, out); },
     [](const uint8_t* in, uint32_t n) { return cpu_state_snapshot_read(&s_cpu, in, n); }},
    {"ram", memory_ram_snapshot_bytes, memory_ram_snapshot_write, memory_ram_snapshot_read},
    {"scratchpad", memory_scratchpad_snapshot_bytes, memory_scratchpad_snapshot_write,
     memory_scratchpad_snapshot_read},
    {"interrupts", interrupts_snapshot_bytes, interrupts_snapshot_write, interrupts_snapshot_read},
    {"timers", timers_snapshot_bytes, timers_snapshot_write, timers_snapshot_read},
    {"clock", psx_cycles_snapshot_bytes, psx_cycles_snapshot_write,
     [](const uint8_t* in, uint32_t n) { return psx_cycles_snapshot_read(&s_cpu, in, n); }},
    {"gpu", [] { return static_cast<uint32_t>(gpu_snapshot_bytes()); }, gpu_snapshot_write,
     [](const uint8_t* in, uint32_t n) { return gpu_snapshot_read(in, static_cast<int>(n)); }},
    {"vram", gpu_vram_snapshot_bytes, gpu_vram_snapshot_write, gpu_vram_snapshot_read},
    {"spu", [] { return static_cast<uint32_t>(spu_snapshot_bytes()); }, spu_snapshot_write,
     [](const uint8_t* in, uint32_t n) { return spu_snapshot_read(in, static_cast<int>(n)); }},
    {"spu ram", spu_ram_snapshot_bytes, spu_ram_snapshot_write, spu_ram_snapshot_read},
    {"cdrom", cdrom_snapshot_bytes, cdrom_snapshot_write, cdrom_snapshot_read},
    {"dma", dma_snapshot_bytes, dma_snapshot_write, dma_snapshot_read},
    {"sio", [] { return static_cast<uint32_t>(sio_snapshot_bytes()); }, sio_snapshot_write,
     [](const uint8_t* in, uint32_t n) { return sio_snapshot_read(in, static_cast<int>(n)); }},
    {"dirty ram", dirty_ram_snapshot_bytes, dirty_ram_snapshot_write, dirty_ram_snapshot_read},
    {"vblank", interrupts_vblank_snapshot_bytes, interrupts_vblank_snapshot_write, interrupts_vblank_snapshot_read},
    {"icache", psx_icache_snapshot_bytes, psx_icache_snapshot_write, psx_icache_snapshot_read},
};
constexpr size_t kUnitCount = sizeof kUnits / sizeof kUnits[0];

std::vector<uint8_t> image(const Unit& u) {
  std::vector<uint8_t> out(u.bytes() + 1u);
  u.write(out.data());
  out.pop_back();
  return out;
}

// Every unit's section, as one record of the machine.
std::vector<uint8_t> machine() {
  std::vector<uint8_t> all;
  for (const Unit& u : kUnits) {
    const std::vector<uint8_t> one = image(u);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  vtest::reset_snapshot_machine();
  s_cpu = CPUState{};
  const Unit& unit = kUnits[data[0] % kUnitCount];
  std::vector<uint8_t> section = image(unit);
  const int delta = static_cast<int8_t>(data[1]);
  if (delta != 0) section.resize(static_cast<size_t>(std::max(0, static_cast<int>(section.size()) + delta)));
  size_t at = 2;
  while (!section.empty() && at + 3 <= size) {
    const size_t offset = (data[at] | data[at + 1] << 8) % section.size();
    const size_t len = data[at + 2];
    at += 3;
    for (size_t i = 0; i < len && at < size && offset + i < section.size(); ++i) section[offset + i] = data[at++];
  }

  const std::vector<uint8_t> before = machine();
  section.push_back(0);  // a reader never needs a buffer of its own length, but one is always there
  const int taken = unit.read(section.data(), static_cast<uint32_t>(section.size() - 1));
  if (taken == 0) {
    if (machine() != before) {
      std::fprintf(stderr, "snapshot_sections_fuzz: the %s unit refused its section and changed\n", unit.name);
      std::abort();
    }
    return 0;
  }
  // The devices run from the state the section set up without hanging.
  psx_cycles_resync_after_restore();
  for (int i = 0; i < 4; ++i) psx_advance_cycles(16384);
  return 0;
}
