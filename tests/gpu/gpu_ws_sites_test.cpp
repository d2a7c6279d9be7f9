// Screen-test detection of the guest-code hooks over words assembled by the
// MIPS toolchain: functions that test both screen width and height, and
// BLTZ instructions that guard a screen-x test.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"

namespace {

// Load address of the assembled image; subtracting it from a symbol's address and dividing by 4
// gives a word index.
constexpr uint32_t kLoad = 0x80100000;

struct Image {
  std::vector<uint32_t> words;
  std::map<std::string, uint32_t> labels;  // word index of each label
};

// Both files are read once, on the first call, and all tests share the result. An image that
// cannot be opened gives no words, which SetUp turns into a failure.
const Image& image() {
  static const Image img = [] {
    Image i;
    std::ifstream bin(WS_SITES_IMAGE, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
    i.words.resize(bytes.size() / 4);
    for (size_t k = 0; k < i.words.size(); ++k) {
      // The words are little-endian. Going through uint8_t stops a byte such as 0x80 from being
      // sign-extended over the higher bytes, and the top byte is widened before its shift so that
      // it cannot overflow an int.
      i.words[k] = static_cast<uint8_t>(bytes[4 * k]) | static_cast<uint8_t>(bytes[4 * k + 1]) << 8 |
                   static_cast<uint8_t>(bytes[4 * k + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 * k + 3])) << 24;
    }
    std::ifstream nm(WS_SITES_NM);
    std::string line;
    while (std::getline(nm, line)) {
      std::istringstream in(line);
      std::vector<std::string> tok{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
      // Undefined symbols are listed without an address and have only two fields.
      if (tok.size() < 3) continue;
      // Addresses may be printed sign-extended to 16 digits, so the last eight are kept:
      // ffffffff80100008 becomes 0x80100008, word index 2.
      const uint32_t address = static_cast<uint32_t>(std::stoul(tok[0].substr(tok[0].size() - 8), nullptr, 16));
      i.labels[tok.back()] = (address - kLoad) / 4;
    }
    return i;
  }();
  return img;
}

// The words of one case, from its label to the next one.
std::vector<uint32_t> function(const std::string& name) {
  const Image& img = image();
  const uint32_t first = img.labels.at(name);
  uint32_t last = static_cast<uint32_t>(img.words.size());
  // The map is sorted by name, not by address, so every label is looked at for the nearest one
  // above. With labels at 0, 5 and 9, the case at 5 ends at 9 and the case at 9 runs to the end of
  // the image.
  for (const auto& [label, index] : img.labels) {
    if (index > first && index < last) last = index;
  }
  return {img.words.begin() + first, img.words.begin() + last};
}

// The mask keeps the opcode and the rt field, which tell BLTZ from BGEZ and its relatives, and
// ignores the register tested and the branch offset. Returns -1 when there is none.
int first_bltz(const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if ((words[i] & 0xFC1F0000) == 0x04000000) return static_cast<int>(i);
  }
  return -1;
}

class GpuWsSites : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_ws_reset();
    // A fatal failure here skips the test body, which would otherwise throw on looking up a label.
    ASSERT_FALSE(image().words.empty());
  }
};

TEST_F(GpuWsSites, AFunctionCullsOnScreenWhenItTestsWidthAndHeight) {
  const struct {
    const char* name;
    bool culls;
  } cases[] = {
      {"cull_width_and_height", true},
      {"cull_width_only", false},
      {"cull_height_as_addiu", false},  // 224 in an ADDIU is no test
  };
  for (const auto& c : cases) {
    const std::vector<uint32_t> w = function(c.name);
    EXPECT_EQ(psx_ws_func_has_screen_cull(w.data(), static_cast<int>(w.size())), c.culls) << c.name;
  }
  const std::vector<uint32_t> w = function("cull_width_and_height");
  EXPECT_FALSE(psx_ws_func_has_screen_cull(w.data(), 0));
  EXPECT_FALSE(psx_ws_func_has_screen_cull(w.data(), 1));  // the width test alone
}

TEST_F(GpuWsSites, ABltzGuardsScreenXWhenAWidthTestFollows) {
  const struct {
    const char* name;
    bool guards;
  } cases[] = {
      {"bltz_then_width", true},     {"bltz_sum_recombined", true}, {"bltz_sum_too_far", false},
      {"bltz_other_register", false}, {"bltz_plain", false},
  };
  for (const auto& c : cases) {
    const std::vector<uint32_t> w = function(c.name);
    const int i = first_bltz(w);
    // An index of -1 is also answered with false, so without this stop the cases that expect false
    // would pass without testing anything.
    ASSERT_GE(i, 0) << c.name;
    EXPECT_EQ(psx_ws_cull_bltz_at(w.data(), static_cast<int>(w.size()), i), c.guards) << c.name;
    EXPECT_FALSE(psx_ws_cull_bltz_at(w.data(), static_cast<int>(w.size()), i + 1)) << c.name;  // not a BLTZ
  }
  const std::vector<uint32_t> w = function("bltz_then_width");
  EXPECT_FALSE(psx_ws_cull_bltz_at(w.data(), static_cast<int>(w.size()), -1));
  EXPECT_FALSE(psx_ws_cull_bltz_at(w.data(), static_cast<int>(w.size()), static_cast<int>(w.size())));
  EXPECT_FALSE(psx_ws_cull_bltz_at(w.data(), 1, 0));  // the width test lies past the words given
}

TEST_F(GpuWsSites, ConfiguredImmediatesReplaceTheDefaults) {
  const std::vector<uint32_t> w = function("cull_width_only");
  const uint32_t width[] = {320};
  const uint32_t height[] = {100};
  // Height 100 completes the pair in a function that failed with the defaults. The second check
  // shows that the lists replace the defaults and do not add to them.
  gpu_ws_set_cull_imms(width, 1, height, 1);
  EXPECT_TRUE(psx_ws_func_has_screen_cull(w.data(), static_cast<int>(w.size())));
  const std::vector<uint32_t> r = function("bltz_sum_recombined");
  EXPECT_FALSE(psx_ws_cull_bltz_at(r.data(), static_cast<int>(r.size()), first_bltz(r)));  // 321 no longer a width
}

}  // namespace
