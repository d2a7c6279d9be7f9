// Body reader of the native compile tier (shards come from disk): every
// input is either refused or checked well enough to lower; lowered code is
// freed, never run.
#include <cstddef>
#include <cstdint>

#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  SljitProgram program;
  if (sljit_body_read(data, static_cast<uint32_t>(size), &program)) {
    sljit_free_code(sljit_lower(program, nullptr));
  }
  overlay_sljit_free_code(overlay_sljit_deserialize(data, static_cast<uint32_t>(size)));
  return 0;
}
