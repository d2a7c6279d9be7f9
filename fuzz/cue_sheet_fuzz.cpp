// Cue sheets: the input is the sheet; it may name the two image files of the
// temporary folder, "data.bin" (cooked sectors) and "audio.bin" (raw sectors).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devices/iso_reader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    vfuzz::write_temp("data.bin", std::string(4 * PS1::kSectorBytes, '\x11'));
    vfuzz::write_temp("audio.bin", std::string(3 * PS1::kRawSectorBytes, '\x22'));
    return true;
  }();
  (void)prepared;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vfuzz::names_outside_path(text)) return 0;  // image files are opened by the names given
  const auto path = vfuzz::write_temp("disc.cue", text);
  PS1::ISOReader disc;
  if (!disc.Open(path.string())) return 0;
  const int32_t tracks = static_cast<int32_t>(disc.TrackCount());
  for (int32_t t = 0; t <= tracks + 1; ++t) {
    disc.TrackStartLBA(t);
    disc.TrackIsAudio(t);
  }
  std::vector<uint8_t> sector(PS1::kRawSectorBytes);
  const uint32_t count = disc.GetSectorCount();
  for (const uint32_t lba : {0u, count / 2, count - 1, count}) {
    disc.ReadSector(lba, sector.data());
    disc.ReadRawSector(lba, sector.data());
  }
  disc.ListFiles("");
  return 0;
}
