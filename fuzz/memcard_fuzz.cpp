// Memory-card files: the input as a card file of its own (any other size is
// refused), and laid over the start of a formatted card, so short inputs
// reach the directory frames the launcher's summary reads. Both cards load,
// are read whole, take a written frame and are written back.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/memcard.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto plain = vfuzz::write_temp("plain.mcd", data, size);
  std::vector<uint8_t> image(kMemcardBytes);
  memcard_format(image.data());
  std::memcpy(image.data(), data, size < image.size() ? size : image.size());
  const auto laid = vfuzz::write_temp("laid.mcd", image.data(), image.size());

  MemcardSummary summary;
  memcard_summary_path(plain.c_str(), &summary);
  memcard_summary_path(laid.c_str(), &summary);
  const std::string a = plain.string(), b = laid.string();
  const MemcardSlotConfig slots[2] = {{a.c_str(), 1}, {b.c_str(), 1}};
  memcard_init_slots(nullptr, slots);
  uint8_t frame[kMemcardFrameBytes];
  for (int card = 0; card < 2; ++card) {
    if (!memcard_is_present(card)) continue;
    for (int f = 0; f < kMemcardFrames; ++f) memcard_read_sector(card, f, frame);
    frame[0] ^= 0x5A;
    memcard_write_sector(card, 1, frame);
    memcard_flush(card);
  }
  memcard_flush_all();
  memcard_summary_path(laid.c_str(), &summary);
  return 0;
}
