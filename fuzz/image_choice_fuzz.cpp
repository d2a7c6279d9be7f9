// The remembered BIOS and disc choices ("bios.cfg", "disc.cfg"): the input is
// the file; its first line names the image. The bytes after that line are
// written to the temporary folder as "image.bin", so a choice naming it is
// validated as a BIOS and as a disc.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/image_choice.h"
#include "app/run_settings.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    g_headless = 1;  // a warning never opens a window
    return true;
  }();
  (void)prepared;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t line_end = text.find('\n');
  const std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  vfuzz::write_temp("image.bin", rest);
  // The files are looked up beside the executable; an absolute name replaces
  // that folder, which keeps them in the temporary folder.
  const std::string bios_cfg = vfuzz::write_temp("bios.cfg", text).string();
  const std::string disc_cfg = vfuzz::write_temp("disc.cfg", text).string();
  const fs::path bios = read_cached_path(nullptr, bios_cfg.c_str());
  const fs::path disc = read_cached_path(nullptr, disc_cfg.c_str());

  // A choice is opened by its name; only those in the temporary folder are followed.
  if (!bios.empty() && !vfuzz::names_outside_path(bios.string())) {
    validate_bios_for_launch(vfuzz::temp_folder() / bios);
  }
  if (!disc.empty() && !vfuzz::names_outside_path(disc.string())) {
    const fs::path chosen = vfuzz::temp_folder() / disc;
    validate_disc_for_launch(chosen, "SLUS-00001");
    const std::string remembered = (vfuzz::temp_folder() / "remembered.cfg").string();
    write_cached_path(nullptr, remembered.c_str(), chosen);
    read_cached_path(nullptr, remembered.c_str());
  }
  return 0;
}
