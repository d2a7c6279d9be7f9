// Pictures compared with PNG baselines kept under tests/data/.
#pragma once

#include <cstdint>
#include <string>

namespace vtest {

// Compares a picture (0xAARRGGBB pixels, row-major, alpha ignored) with the
// PNG at `baseline`. Empty when they match. Otherwise the picture is written
// beside the baseline as <name>.actual.png and the result says what differs.
// With VANTREL_UPDATE_BASELINES=1 in the environment the picture becomes the
// baseline instead, and the comparison passes.
std::string compare_with_png_baseline(const std::string& baseline, const uint32_t* argb, int width, int height);

}  // namespace vtest
