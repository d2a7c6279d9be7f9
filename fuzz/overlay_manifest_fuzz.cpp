// Overlay manifests (".ranges"): the input is the manifest. Every usable row
// has its CRC taken over RAM, as the loader does, so a range that would read
// outside RAM shows up here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "overlay/overlay_loader_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = vfuzz::write_temp("m.ranges", std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<ManifestRow> rows;
  if (!ol_manifest_parse(path.string(), &rows)) return 0;
  for (const ManifestRow& m : rows) {
    if (m.nranges < 0 || m.nranges > kOlMaxRanges) __builtin_trap();
    for (int i = 0; i < m.nranges; ++i) {
      if (m.start[i] >= kOlRamSize || m.length[i] > kOlRamSize - m.start[i] || m.length[i] == 0) __builtin_trap();
    }
    (void)ol_ranges_crc(m.start, m.length, m.nranges);
  }
  return 0;
}
