// Disc identification of one image file, and of a cue sheet: the same bytes
// read as a sheet, which may name the image ("disc.bin").
#include <cstdint>
#include <string_view>

#include "devices/disc_identity.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto image = vfuzz::write_temp("disc.bin", data, size);
  VantrelV4::identify_disc(image.string(), "SLUS-00001", 0x12345678, true, true);
  VantrelV4::identify_disc(image.string(), "", 0, false, false);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vfuzz::names_outside_path(text)) return 0;  // the sheet's file is opened by its name
  const auto sheet = vfuzz::write_temp("disc.cue", text);
  VantrelV4::identify_disc(sheet.string(), "SCES-12345", 0, false, true);
  return 0;
}
