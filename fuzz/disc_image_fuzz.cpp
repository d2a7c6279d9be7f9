// The disc-image tool on one cooked image: the root directory walked for
// the file that raw sectors replace, the whole image made raw, and every
// sector of a result checked for its size and EDC.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/audio/audio_encode.h"
#include "tools/disc/disc_image.h"

namespace {

constexpr uint32_t kMaxReplaced = 64;  // sectors of XA put in, at most

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> iso(data, data + size);
  std::string error;
  uint32_t lba = 0, bytes = 0;
  std::vector<disc_image::RawFile> files;
  // A replacement as long as the file's extent claims (when that is small),
  // else one sector, which the tool must refuse with a reason.
  if (disc_image::find_root_file(iso, "SOUND.XA", lba, bytes, error)) {
    const uint32_t sectors = bytes / disc_image::kCookedBytes;
    const bool whole = bytes % disc_image::kCookedBytes == 0 && sectors >= 1 && sectors <= kMaxReplaced;
    const uint32_t n = whole ? sectors : 1;
    std::vector<int16_t> silence(audio_encode::xa_frames_per_sector(audio_encode::XaFormat::kMono18900) * n);
    files.push_back({"SOUND.XA", audio_encode::xa_encode(silence.data(), silence.size(),
                                                         audio_encode::XaFormat::kMono18900, 1, 0, 0)});
  }
  const std::vector<uint8_t> raw = disc_image::raw_from_cooked(iso, files, error);
  if (raw.empty()) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (raw.size() != size / disc_image::kCookedBytes * disc_image::kRawBytes) std::abort();
  for (size_t at = 0; at < raw.size(); at += disc_image::kRawBytes) {
    const uint8_t* s = raw.data() + at;
    const bool form2 = (s[18] & 0x20) != 0;
    const uint32_t edc_at = form2 ? 0x92C : 0x818;
    if (le32(s + edc_at) != disc_image::sector_edc(s + 16, edc_at - 16)) std::abort();
  }
  return 0;
}
