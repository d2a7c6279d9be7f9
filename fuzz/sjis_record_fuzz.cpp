// The Shift-JIS record reader, the capture test, the transcoder and the hex
// decoders: the input is placed both at the start and against the end of a
// 2 MiB RAM, read as a record from each offset, and taken as UTF-8 and hex.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "xlate/text_xlate_internal.h"

namespace {

constexpr uint32_t kRamSize = 2 * 1024 * 1024;

void read_from_every_offset(const std::vector<uint8_t>& ram, uint32_t base, size_t size) {
  uint8_t buf[kSjRecordMax];
  for (size_t off = 0; off < size && off < 1024; ++off) {
    uint32_t len = 0;
    Term term = Term::none;
    if (sj_read_record(ram.data(), 0x8000'0000u + base + static_cast<uint32_t>(off), buf, &len, &term)) {
      if (len > kSjRecordMax || term == Term::none) __builtin_trap();
      sj_capture_worthy(buf, len);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> ram(kRamSize);
  std::fill(ram.begin(), ram.end(), uint8_t{0});
  const size_t n = size < kRamSize ? size : kRamSize;
  if (n > 0) {
    std::copy(data, data + n, ram.begin());
    std::copy(data, data + n, ram.end() - static_cast<std::ptrdiff_t>(n));
  }
  read_from_every_offset(ram, 0, n);
  read_from_every_offset(ram, static_cast<uint32_t>(kRamSize - n), n);
  sj_capture_worthy(data, static_cast<uint32_t>(n));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out;
  sj_transcode(text, out);
  hex_to_bytes(text);
  hex_to_halfwords(text);
  return 0;
}
