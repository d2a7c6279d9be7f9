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

// A link is followed: the file it names gets the new contents and the link
// stays, also for a link to a link and for one whose file is not made yet.
TEST(FileReplace, LinksAreFollowedNotReplaced) {
  vtest::TempDir dir;
  const fs::path real = dir.write_file("data/settings.toml", "old\n");
  fs::create_symlink("data/settings.toml", dir.path() / "first");
  fs::create_symlink(dir.path() / "first", dir.path() / "second");
  fs::create_symlink("data/later.ini", dir.path() / "dangling");
  std::string error;
  ASSERT_TRUE(file_replace_contents(dir.path() / "second", "new\n", &error)) << error;
  EXPECT_EQ(vtest::read_file(real), "new\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "first"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "second"));
  ASSERT_TRUE(file_replace_contents(dir.path() / "dangling", "made\n", &error)) << error;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_EQ(vtest::read_file(dir.path() / "data" / "later.ini"), "made\n");
  EXPECT_EQ(entries(dir.path() / "data"), 2u);

  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_FALSE(file_replace_contents(dir.path() / "loop", "x", &error));
  EXPECT_NE(error.find("too many symbolic links"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop"));
}

// A file without write permission is not replaced (also when root runs the
// program); a writable one keeps the permissions it had.
TEST(FileReplace, PermissionsAreKept) {
  vtest::TempDir dir;
  const fs::path locked = dir.write_file("locked.ini", "mine\n");
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(locked, read_only);
  std::string error;
  EXPECT_FALSE(file_replace_contents(locked, "theirs\n", &error));
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
  EXPECT_EQ(vtest::read_file(locked), "mine\n");
  EXPECT_EQ(fs::status(locked).permissions() & fs::perms::all, read_only);
  EXPECT_EQ(entries(dir.path()), 1u);

  const fs::path priv = dir.write_file("private.ini", "a\n");
  fs::permissions(priv, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(file_replace_contents(priv, "b\n", &error)) << error;
  EXPECT_EQ(vtest::read_file(priv), "b\n");
  EXPECT_EQ(fs::status(priv).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
