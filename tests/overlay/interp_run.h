// Runs guest code through the interpreter alone, the way its dispatch loop
// steps it, and loads PS-X EXE payloads into the machine's RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/guest_files.h"

namespace vtest {

// Steps from `entry` until control reaches `stop`; false (with a test
// failure) on an unsupported instruction or when `max` instructions ran.
// Callees are stepped in the same loop (as while slicing precisely), never
// handed to generated code.
inline bool interp_run(CPUState* ctx, uint32_t entry, uint32_t stop, uint64_t max = 50'000'000) {
  struct PreciseScope {
    int32_t saved = g_precise_mode;
    PreciseScope() { g_precise_mode = 1; }
    ~PreciseScope() { g_precise_mode = saved; }
  } precise;
  uint32_t pc = entry;
  for (uint64_t n = 0; n < max; ++n) {
    uint32_t next = 0;
    const int r = exec_one(ctx, pc, &next);
    if (g_unsupported_seen != 0) {
      ADD_FAILURE() << std::hex << "unsupported 0x" << g_unsupported_insn << " at 0x" << g_unsupported_pc;
      return false;
    }
    pc = r != 0 ? ctx->pc : next;
    if (pc == stop) return true;
  }
  ADD_FAILURE() << "guest did not return";
  return false;
}

// Copies a PS-X EXE's payload into RAM; returns its load address, 0 when the
// file is not one.
inline uint32_t load_exe_into_ram(const char* path) {
  const std::vector<uint8_t> file = read_bytes(path);
  if (file.size() < 2048) return 0;
  const uint32_t load = file[0x18] | file[0x19] << 8 | file[0x1A] << 16 | uint32_t{file[0x1B]} << 24;
  const size_t size = file.size() - 2048;
  if (size > kRamSize - (load & kRamMask)) return 0;
  std::memcpy(memory_get_ram_ptr() + (load & kRamMask), file.data() + 2048, size);
  return load;
}

}  // namespace vtest
