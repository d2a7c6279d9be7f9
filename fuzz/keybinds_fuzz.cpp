// "keybinds.ini": read, every binding asked for, written back and read again.
#include <cstdint>

#include "app/psx_keybinds.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = vfuzz::write_temp("keys/keybinds.ini", data, size);
  // Bindings are process-wide, so they are reset before the read and again on the way out, even
  // when init returns 0.
  psx_keybinds_reset();
  if (psx_keybinds_init(path.c_str()) != 0) {
    for (int player = 1; player <= 2; ++player) {
      for (int row = 0; row < psx_keybinds_button_count(); ++row) psx_keybinds_get_button(player, row);
    }
    uint8_t keys[512] = {};
    keys[4] = 1;
    psx_keybinds_pad_word(keys, 1);
    // The axes start at 0x80, so they hold defined values whatever the call writes.
    uint8_t lx = 0x80, ly = 0x80, rx = 0x80, ry = 0x80;
    psx_keybinds_sticks(keys, 2, &lx, &ly, &rx, &ry);
    if (psx_keybinds_save() != 0) psx_keybinds_init(path.c_str());
  }
  psx_keybinds_reset();
  return 0;
}
