/*
 * Turns the picture into packed RGB bytes, then either stores them as the baseline or compares
 * them byte for byte with the decoded PNG. An empty string means success in both modes, and any
 * other result is the message for the test to show. A failed comparison leaves the baseline alone
 * and writes the picture beside it.
 */
#include "tests/support/image_baseline.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vtest {

namespace {

// Drops alpha and fixes the byte order PNG wants: 0xFF102030 becomes 10 20 30 in hex.
std::vector<uint8_t> to_rgb(const uint32_t* argb, int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    rgb[3 * i] = static_cast<uint8_t>(argb[i] >> 16);
    rgb[3 * i + 1] = static_cast<uint8_t>(argb[i] >> 8);
    rgb[3 * i + 2] = static_cast<uint8_t>(argb[i]);
  }
  return rgb;
}

// Through a temporary file of this process, so that a baseline is never left
// half written, even by test processes that write the same one at once.
bool write_png(const std::filesystem::path& path, const std::vector<uint8_t>& rgb, int width, int height) {
  // The dot is appended as a character: the one-character literal before a
  // std::string trips GCC 12's bogus -Wrestrict at -O3 (GCC bug 105329).
  std::filesystem::path tmp = path;
  tmp += std::string(1, '.') + std::to_string(getpid()) + ".tmp";
  if (!stbi_write_png(tmp.c_str(), width, height, 3, rgb.data(), width * 3)) return false;
  std::error_code ec;
  // The temporary lies in the target's own directory, so the rename stays within one file system
  // and replaces an older file in one step.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

bool updating() {
  const char* v = std::getenv("VANTREL_UPDATE_BASELINES");
  return v && v[0] == '1';
}

}  // namespace

std::string compare_with_png_baseline(const std::string& baseline, const uint32_t* argb, int width, int height) {
  // Tested before the update mode, so an empty picture cannot become a baseline.
  if (width <= 0 || height <= 0) return "empty picture";
  const std::filesystem::path path(baseline);
  const std::vector<uint8_t> got = to_rgb(argb, width, height);
  if (updating()) {
    return write_png(path, got, width, height) ? std::string() : "cannot write the baseline " + baseline;
  }

  std::string problem;
  int w = 0, h = 0, channels = 0;
  // Asking for 3 channels makes the decoded bytes line up with got whatever the file holds;
  // channels receives the file's own count and is not used.
  stbi_uc* expected = stbi_load(path.c_str(), &w, &h, &channels, 3);
  if (expected == nullptr) {
    problem = "no readable baseline " + baseline + " (VANTREL_UPDATE_BASELINES=1 writes it)";
  } else if (w != width || h != height) {
    problem = "size " + std::to_string(width) + "x" + std::to_string(height) + ", baseline " + std::to_string(w) +
              "x" + std::to_string(h);
  } else {
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
      if (got[3 * i] != expected[3 * i] || got[3 * i + 1] != expected[3 * i + 1] ||
          got[3 * i + 2] != expected[3 * i + 2]) {
        // Only the first difference records its index, which the message turns into a position:
        // index 650 at width 320 is (10, 2).
        if (differing++ == 0) first = i;
      }
    }
    if (differing != 0) {
      problem = std::to_string(differing) + " pixels differ, the first at (" + std::to_string(first % width) + ", " +
                std::to_string(first / width) + ")";
    }
  }
  // Also reached when loading failed, where freeing null does nothing.
  stbi_image_free(expected);
  if (problem.empty()) return problem;

  std::filesystem::path actual = path;
  // Replaces the last extension only: a.png gives a.actual.png.
  actual.replace_extension(".actual.png");
  problem += write_png(actual, got, width, height) ? "; got " + actual.string() : "; cannot write " + actual.string();
  return problem;
}

}  // namespace vtest
