// The recompiler's BIOS configuration file.
#include <cstdint>
#include <exception>

#include "config/config_loader_bios.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    vfuzz::write_temp(".gitignore", "");  // makes the temporary folder the project root
    return true;
  }();
  (void)prepared;
  const auto path = vfuzz::write_temp("bios.toml", data, size);
  try {
    VantrelV4::load_bios_config(path);
  } catch (const std::exception&) {
    // A refused file is a normal outcome.
  }
  return 0;
}
