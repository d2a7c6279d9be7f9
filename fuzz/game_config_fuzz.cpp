// "game.toml": the strict reader, with a project folder that holds a small
// executable for the header fallback ("GAME.EXE").
#include <cstdint>
#include <exception>
#include <string_view>

#include "config/config_loader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    vfuzz::write_temp(".gitignore", "");  // makes the temporary folder the project root
    vfuzz::write_temp("GAME.EXE", vfuzz::tiny_ps1_exe(0x80010000, 64));
    return true;
  }();
  (void)prepared;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vfuzz::names_outside_path(text)) return 0;  // the executable is opened by its path
  const auto path = vfuzz::write_temp("game.toml", text);
  try {
    VantrelV4::load_game_config(path);
  } catch (const std::exception&) {
    // A refused file is a normal outcome.
  }
  return 0;
}
