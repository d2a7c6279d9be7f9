// A user's file is replaced whole or not at all.
#include "platform/file_replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileReplace, NewContentsReplaceTheOldWhole) {
  vtest::TempDir dir;
  const fs::path file = dir.write_file("user.ini", "old contents that are longer\n");
  std::string error;
  ASSERT_TRUE(file_replace_contents(file, "new\n", &error)) << error;
  EXPECT_EQ(vtest::read_file(file), "new\n");
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(FileReplace, FailureLeavesTheOldInPlaceAndSaysWhy) {
  vtest::TempDir dir;
  // A missing folder: nothing can be created.
  std::string error;
  EXPECT_FALSE(file_replace_contents(dir.path() / "missing" / "user.ini", "x", &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;

  // A target that cannot be renamed over (a folder with contents) stays as it
  // was, and the temporary file is gone.
  const fs::path target = dir.path() / "user.ini";
  dir.write_file("user.ini/keep", "kept");
  EXPECT_FALSE(file_replace_contents(target, "x", &error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  EXPECT_EQ(vtest::read_file(target / "keep"), "kept");
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_FALSE(file_replace_contents(target, "x", nullptr));  // no error text wanted
}

}  // namespace
