// "input.ini": the controller mapping and players read, then the
// "keybinds.ini" beside it (absent, so written from the defaults).
#include <cstdint>
#include <filesystem>

#include "app/host_input.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ini = vfuzz::write_temp("input/input.ini", data, size);
  std::error_code ec;
  std::filesystem::remove(ini.parent_path() / "keybinds.ini", ec);
  load_input_config_from(ini, (ini.parent_path().string() + "/").c_str());
  for (const ControllerMapRow& row : controller_map) {
    for (const ControllerSource& s : row.sources) (void)s.code;
  }
  host_input_reset();
  return 0;
}
