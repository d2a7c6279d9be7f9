// The GP0 words of the demo's last frame, for the frame benchmarks: the demo
// runs once on the real machine; its last frame's ordering table is still in
// RAM afterwards and is walked once, as DMA channel 2 does. Needs the
// firmware and the demo's generated code linked, and VANTREL_BIOS_IMAGE,
// VANTREL_DEMO_EXE and VANTREL_DEMO_NM defined.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "tests/support/demo_machine.h"
#include "tests/support/guest_files.h"

namespace vbench {

inline constexpr uint32_t kListEnd = 0x00FFFFFF;
inline constexpr uint32_t kMaxNodes = 1u << 16;

inline uint32_t bench_ram_word(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (address & 0x1FFFFC), 4);
  return w;
}

// (RAM address, word) of every word the list hands to GP0, in order; empty
// when the demo could not run.
inline const std::vector<std::pair<uint32_t, uint32_t>>& bench_demo_frame_words() {
  static std::vector<std::pair<uint32_t, uint32_t>> words;
  static bool done = false;
  if (done) return words;
  done = true;
  static CPUState cpu;
  if (!vtest::run_demo_machine(&cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false)) return words;
  const auto ot = vtest::nm_symbol(VANTREL_DEMO_NM, "s_ot");
  if (ot.second < 4) return words;
  uint32_t node = (ot.first + ot.second - 4) & 0x1FFFFC;  // the table is sent from its last entry
  for (uint32_t n = 0; n < kMaxNodes; ++n) {
    const uint32_t header = bench_ram_word(node);
    for (uint32_t i = 1; i <= header >> 24; ++i) {
      const uint32_t address = (node + 4 * i) & 0x1FFFFC;
      words.emplace_back(address, bench_ram_word(address));
    }
    if ((header & kListEnd) == kListEnd) break;
    node = header & 0x1FFFFC;
  }
  return words;
}

}  // namespace vbench
