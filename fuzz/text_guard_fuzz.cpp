// The game-text image guard: the input as the local executable, then as the
// disc image that holds it (by the configured name "GAME.EXE" or through
// SYSTEM.CNF).
#include <cstdint>

#include "app/text_image_guard.h"
#include "core/code_guard.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kLoadAddress = 0x80010000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto local = vfuzz::write_temp("GAME.EXE", data, size);
  code_guard_reset();
  arm_text_image_guard(local.c_str(), kLoadAddress, nullptr);

  // No local file of that name: the disc is asked.
  const auto missing = vfuzz::temp_folder() / "absent" / "GAME.EXE";
  const auto disc = vfuzz::write_temp("disc.iso", data, size);
  code_guard_reset();
  arm_text_image_guard(missing.c_str(), kLoadAddress, disc.c_str());
  code_guard_reset();
  arm_text_image_guard(nullptr, kLoadAddress, disc.c_str());
  code_guard_reset();
  return 0;
}
