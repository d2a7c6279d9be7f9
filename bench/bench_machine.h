// The real machine core booted around a PS-X EXE for the benchmarks that run
// guest code, and generated game functions walked through the game table
// directly (no dispatcher), so a benchmark measures the code and its calls
// into the core.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "tests/support/guest_files.h"

inline constexpr uint32_t kBenchStop = 0x80000F00;  // return address; never dispatched

// Fresh bus, clock, interrupts and CPU record with the EXE's payload at its
// load address. Interrupts are on but every line is masked: the vertical
// blank still comes, and every check takes its common path, as between a
// game's interrupts.
inline void bench_boot_machine(CPUState* cpu, const char* exe_path) {
  constexpr size_t kExeHeaderBytes = 2048;
  memory_reset();
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  interrupts_reset();
  psx_icache_reset();
  const std::vector<uint8_t> file = vtest::read_bytes(exe_path);
  if (file.size() > kExeHeaderBytes) {
    const uint32_t load = file[0x18] | file[0x19] << 8 | file[0x1A] << 16 | uint32_t{file[0x1B]} << 24;
    const size_t n = std::min(file.size() - kExeHeaderBytes, size_t{kRamSize} - (load & kRamMask));
    std::memcpy(memory_get_ram_ptr() + (load & kRamMask), file.data() + kExeHeaderBytes, n);
  }
  const CpuBusEntries bus{psx_read_word, psx_write_word, psx_read_half, psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(cpu, bus);
  cpu->cop0[kPsxCop0SR] = 0x401;
  i_mask = 0;
}

// a0, a1, the guest stack and ra = kBenchStop for a call.
inline void bench_set_call(CPUState* cpu, uint32_t a0, uint32_t a1) {
  cpu->gpr[4] = a0;
  cpu->gpr[5] = a1;
  cpu->gpr[29] = 0x801FFF00;
  cpu->gpr[31] = kBenchStop;
}

// The game table's row for `target`, or nullptr. The harness stands for no
// dispatcher, so a row found by binary search is kept in a small
// direct-mapped cache: the lookups between a call and its return then cost
// next to nothing beside the code measured.
inline const GameDispatchEntry* bench_find_row(uint32_t target) {
  struct Slot {
    uint32_t key;
    const GameDispatchEntry* row;
  };
  static Slot cache[256];
  Slot& slot = cache[(target >> 2) & 255];
  if (slot.row != nullptr && slot.key == target) return slot.row;
  const GameDispatchEntry* begin = k_psx_game_dispatch;
  const GameDispatchEntry* end = begin + k_psx_game_dispatch_count;
  const GameDispatchEntry* row =
      std::lower_bound(begin, end, target, [](const GameDispatchEntry& r, uint32_t a) { return r.key < a; });
  if (row == end || row->key != target) return nullptr;
  slot = Slot{target, row};
  return row;
}

// Calls `entry` through the game table until it returns; false when a target
// has no row.
inline bool bench_run_generated(CPUState* cpu, uint32_t entry, uint32_t a0, uint32_t a1) {
  bench_set_call(cpu, a0, a1);
  uint32_t target = entry;
  while (target != kBenchStop && target != 0) {
    const GameDispatchEntry* row = bench_find_row(target);
    if (row == nullptr) return false;
    cpu->pc = row->resume_token;
    row->function(cpu);
    target = cpu->pc;
  }
  return true;
}
