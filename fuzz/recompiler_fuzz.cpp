// The recompiler's inputs, translated in-process into the temporary folder.
// Input layout: one mode byte, the entry list up to the first NUL byte, then
// the image. Mode bits 0-1: 0 PS-X EXE, 1 raw binary at 0x80010000, 2 BIOS
// image (the bytes at ROM offset 0, the rest of the 512 KiB zero) when bits
// 3-7 are clear and a PS-X EXE otherwise, 3 a PS-X EXE; bit 2: not strict.
// A BIOS image is slow to translate, so few mutated mode bytes choose one.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/recompiler/rc_recompiler.h"

namespace {

constexpr size_t kBiosBytes = 512 * 1024;
constexpr uint32_t kRawLoadAddress = 0x80010000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view entries = rest.substr(0, nul);
  std::string image(rest.substr(nul + 1));

  RcOptions options;
  options.entries = vfuzz::write_temp("entries.txt", entries).string();
  options.out_dir = (vfuzz::temp_folder() / "out").string();
  options.stem = "fuzz";
  options.strict = (mode & 4) == 0;
  const int kind = (mode & 3) == 2 && (mode & 0xF8) != 0 ? 0 : mode & 3;
  switch (kind) {
    case 1:
      options.raw = vfuzz::write_temp("image.bin", image).string();
      options.load_address = kRawLoadAddress;
      options.load_address_set = true;
      break;
    case 2:
      if (image.size() > kBiosBytes) return 0;
      image.resize(kBiosBytes, '\0');
      options.bios = vfuzz::write_temp("bios.bin", image).string();
      break;
    default:
      options.exe = vfuzz::write_temp("game.exe", image).string();
      break;
  }
  std::string error;
  rc_run(options, error);
  return 0;
}
