// Game options: the same bytes as "game_options.toml" and as a ".options"
// file read by the armed store, whose slots then answer stores.
#include <cstdint>
#include <exception>

#include "config/game_options.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto toml_path = vfuzz::write_temp("game_options.toml", data, size);
  try {
    VantrelV4::load_game_options(toml_path);
  } catch (const std::exception&) {
    // A refused file is a normal outcome.
  }

  const auto options_path = vfuzz::write_temp("game.options", data, size);
  static const uint32_t kAddrs[] = {0x800A0000, 0x800A0002, 0x000A0004};
  static const uint8_t kSizes[] = {1, 2, 1};
  static const char* const kNames[] = {"difficulty", "volume", "format_version"};
  static const int32_t kMins[] = {0, -100, 0};
  static const int32_t kMaxs[] = {3, 100, 1};
  game_options_configure(options_path.c_str(), kAddrs, kSizes, kNames, kMins, kMaxs, 3);
  for (const uint32_t addr : kAddrs) psx_game_option_store(addr, 7);
  game_options_configure(options_path.c_str(), kAddrs, kSizes, kNames, nullptr, nullptr, 3);
  psx_game_option_store(kAddrs[1], 7);
  game_options_reset();
  return 0;
}
