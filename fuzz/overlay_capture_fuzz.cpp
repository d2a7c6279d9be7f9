// Capture files ("overlay_captures.json") as the compile step reads them: the
// input is the file. Every window accepted must lie in RAM with its bytes,
// whole pages, and every seed inside it, word-aligned.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/overlayc/overlayc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<CaptureWindow> windows;
  std::string error;
  if (!overlayc_parse_captures(text, &windows, &error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  constexpr uint32_t kRam = 0x200000;
  for (const CaptureWindow& w : windows) {
    const uint32_t phys = w.load_addr & 0x1FFFFFFF;
    const uint64_t bytes = w.bytes.size();
    if (bytes == 0 || bytes % 4096 != 0 || phys % 4096 != 0 || phys >= kRam || bytes > kRam - phys) __builtin_trap();
    for (const uint32_t seed : w.seeds) {
      const uint32_t p = seed & 0x1FFFFFFF;
      if ((seed & 3) != 0 || p < phys || p - phys >= bytes) __builtin_trap();
    }
  }
  return 0;
}
