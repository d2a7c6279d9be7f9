// "settings.toml": the lenient reader, then the fixed form written back and
// read again.
#include <cstdint>
#include <exception>

#include "config/config_loader_settings.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = vfuzz::write_temp("settings.toml", data, size);
  try {
    const VantrelV4::UserSettings settings = VantrelV4::load_user_settings(path);
    if (settings.parse_failed) return 0;
    const auto saved = vfuzz::temp_folder() / "saved" / "settings.toml";
    if (VantrelV4::save_user_settings(saved, settings)) VantrelV4::load_user_settings(saved);
  } catch (const std::exception&) {
    // A table name that holds no table is refused by the library.
  }
  return 0;
}
