// A one-shot sample for tests of the SPU's time: 100 blocks (the last with
// the end flag, no repeat) on voice 0 at SPU address 0x1000, keyed on. Its
// end block is decoded after 99 x 28 frames.
#pragma once

#include <cstdint>
#include <cstring>

#include "devices/spu.h"

namespace vtest {

inline void key_on_one_shot() {
  uint8_t* ram = spu_get_ram_ptr();
  for (int b = 0; b < 100; ++b) {
    uint8_t* block = ram + 0x1000 + 16 * b;
    block[0] = 0x00;
    block[1] = b == 99 ? 0x01 : 0x00;
    std::memset(block + 2, 0x11, 14);
  }
  spu_write(0x1F801C00, 0x3FFF);
  spu_write(0x1F801C02, 0x3FFF);
  spu_write(0x1F801C04, 0x1000);
  spu_write(0x1F801C06, 0x1000 / 8);
  spu_write(0x1F801C08, 0x000F);
  spu_write(0x1F801C0A, 0x1FC0);
  spu_write(0x1F801D88, 1);
}

}  // namespace vtest
