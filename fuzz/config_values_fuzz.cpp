// The value parsers of the configuration readers, each on the whole input.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/config_loader.h"
#include "config/game_options.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    VantrelV4::parse_hex(text, "fuzz");
  } catch (const std::runtime_error&) {
    // Not a number: refused with a message.
  }
  VantrelV4::pad_mode_to_string(VantrelV4::pad_mode_from_string(text, -1));
  int width = 0;
  int height = 0;
  VantrelV4::parse_aspect_ratio(text, width, height);
  VantrelV4::derive_out_stem(text);
  game_options_file_path(vfuzz::temp_folder(), text);
  return 0;
}
