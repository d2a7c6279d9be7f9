// BIOS validation and the headless image choice, in process (the remembered
// paths beside the executable are covered by the start-up process tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/image_choice.h"
#include "app/run_settings.h"
#include "tests/support/temp_dir.h"

namespace {

class ImageChoice : public ::testing::Test {
 protected:
  // The flag is set after the reset so that nothing the reset writes can override it.
  void SetUp() override {
    run_settings_reset();
    g_headless = 1;
  }
  void TearDown() override { run_settings_reset(); }
  vtest::TempDir dir_;
};

TEST_F(ImageChoice, BiosValidation) {
  struct Case {
    size_t size;
    bool usable;
    const char* warning;
  };
  // Size decides usability, the checksum only warns: a full-size image of zeros is accepted
  // despite its CRC32, while half the size or a single byte more is refused.
  const Case cases[] = {
      {kBiosImageSize, true, "BIOS Warning: The selected BIOS CRC32 is 75660AAC, but this build was validated"},
      {kBiosImageSize / 2, false, "BIOS Warning: The selected BIOS is not 512 KiB. Please select SCPH1001.BIN.\n"},
      {kBiosImageSize + 1, false, "BIOS Warning: The selected BIOS is not 512 KiB."},
  };
  for (const Case& c : cases) {
    const auto path = dir_.write_file("bios.bin", std::string(c.size, '\0'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(validate_bios_for_launch(path), c.usable) << c.size;
    // rfind with position 0 can match only at the very start, so this is a prefix test and a row
    // may give just the beginning of its message.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(c.warning, 0), 0u) << c.size;
  }
  // A folder is named as such, not measured.
  std::filesystem::create_directories(dir_.path() / "SCPH1001.BIN");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validate_bios_for_launch(dir_.path() / "SCPH1001.BIN"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BIOS Warning: The selected BIOS is a folder, not a file. Please select SCPH1001.BIN.\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validate_bios_for_launch(dir_.path() / "missing.bin"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a file that does not open fails silently
}

// The relative name is resolved against the temporary working folder, and the result is expected
// as a full path. The capture keeps the checksum warning for the zero-filled image out of the test
// output.
TEST_F(ImageChoice, GivenBiosIsTakenFromTheWorkingFolder) {
  dir_.write_file("bios/SCPH1001.BIN", std::string(kBiosImageSize, '\0'));
  vtest::ScopedCwd cwd(dir_.path());
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_bios_for_runtime("bios/SCPH1001.BIN", nullptr), dir_.path() / "bios/SCPH1001.BIN");
  testing::internal::GetCapturedStderr();
}

// The game name is set first because both expected messages contain it. With no file at the
// absolute path and no prompt possible, the result is an empty path and stderr holds both the
// explanation and the refusal to prompt, hence the searches anywhere in the text.
TEST_F(ImageChoice, MissingAbsoluteBiosIsNotSearchedAndHeadlessCannotPrompt) {
  s_picker_game_name = "Morlit";
  testing::internal::CaptureStderr();
  const auto chosen = resolve_bios_for_runtime((dir_.path() / "nope.bin").string(), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(chosen.empty());
  EXPECT_NE(err.find("Morlit — PlayStation BIOS needed: Morlit does not include"), std::string::npos);
  EXPECT_NE(err.find("vantrel: headless — cannot prompt for 'Morlit — Step 1 of 2"), std::string::npos);
}

}  // namespace
