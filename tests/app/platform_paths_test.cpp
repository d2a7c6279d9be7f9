/*
 * Checks how the program finds its own folder, searches for files from there or from the working
 * folder, and settles the folders it keeps its data in. The lookup tests work on temporary trees
 * and scoped environment variables. The platform paths are process-wide and keep their first
 * value, so each test that uses them resets them before initialising. Log redirection in packaged
 * mode takes over the standard streams, so those tests run it in a child process and judge it by
 * exit code or by the log left behind.
 */
#include "app/platform_paths.h"
#include "app/runtime_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// All three sources are given and disagree, so the result shows which one wins. The file name is
// dropped and its folder returned.
TEST(ExeDir, ModuleFileNameWinsOverEveryFallback) {
  vtest::ScopedEnv appimage("APPIMAGE", "/opt/app/Vantrel.AppImage");
  EXPECT_EQ(exe_dir_from_module("/usr/games/vantrel/vantrel", "/elsewhere/x"), fs::path("/usr/games/vantrel"));
}

TEST(ExeDir, FallbacksInOrder) {
  // A module name of 1040 characters is treated like an empty one, so the search moves on to
  // APPIMAGE, then to the program argument, and ends at the current folder.
  const std::string too_long(1040, 'a');
  {
    vtest::ScopedEnv appimage("APPIMAGE", "/opt/app/Vantrel.AppImage");
    EXPECT_EQ(exe_dir_from_module("", "/elsewhere/x"), fs::path("/opt/app"));
    EXPECT_EQ(exe_dir_from_module(too_long, "/elsewhere/x"), fs::path("/opt/app"));
  }
  {
    vtest::ScopedEnv appimage("APPIMAGE", "");  // empty counts as unset
    EXPECT_EQ(exe_dir_from_module("", "/elsewhere/x"), fs::path("/elsewhere"));
    EXPECT_EQ(exe_dir_from_module("", nullptr), fs::path("."));
    EXPECT_EQ(exe_dir_from_module(too_long, ""), fs::path("."));
  }
}

// With no argument to fall back on, the folder has to come from the running executable itself,
// which Linux exposes as /proc/self/exe.
TEST(ExeDir, RealExecutableFolder) {
  EXPECT_EQ(exe_dir_from_argv(nullptr), fs::canonical("/proc/self/exe").parent_path());
}

// The result is the folder that holds the entry, not the entry: from a/b/c the search passes c and
// b and stops at a, where marker.toml lies. A start that does not exist still works, since its
// parents are searched.
TEST(FindUpward, SearchesFromFolderOrFileUpToTheRoot) {
  vtest::TempDir tmp;
  tmp.write_file("a/marker.toml", "x");
  tmp.write_file("a/b/c/file.txt", "x");
  fs::create_directories(tmp.path() / "a/assets");
  EXPECT_EQ(find_upward(tmp.path() / "a/b/c", "marker.toml"), tmp.path() / "a");
  EXPECT_EQ(find_upward(tmp.path() / "a/b/c/file.txt", "file.txt"), tmp.path() / "a/b/c");
  EXPECT_EQ(find_upward(tmp.path() / "a/b/missing", "marker.toml"), tmp.path() / "a");
  EXPECT_EQ(find_upward(tmp.path() / "a/b", "assets"), tmp.path() / "a");  // a folder counts
  EXPECT_TRUE(find_upward(tmp.path() / "a/b", "no-such-entry-anywhere.xyz").empty());
}

// A null name, an empty name and an absolute path to an absent file all give an empty path.
TEST(ResolveRuntimePath, WorkingFolderThenExecutableFolder) {
  vtest::TempDir tmp;
  tmp.write_file("game.toml", "x");
  vtest::ScopedCwd cwd(tmp.path());
  EXPECT_EQ(resolve_existing_runtime_path("game.toml", nullptr), tmp.path() / "game.toml");
  EXPECT_TRUE(resolve_existing_runtime_path(nullptr, nullptr).empty());
  EXPECT_TRUE(resolve_existing_runtime_path("", nullptr).empty());
  EXPECT_TRUE(resolve_existing_runtime_path((tmp.path() / "absent.toml").c_str(), nullptr).empty());
  EXPECT_TRUE(resolve_existing_runtime_path("no-such-file-anywhere.xyz", nullptr).empty());
}

TEST(PlatformPaths, FirstInitialisationWins) {
  // Without this reset, an initialisation made earlier in the same process would win and the
  // folder below would be ignored.
  PSXRuntime::reset_platform_paths_for_tests();
  std::string error = "stale";
  ASSERT_TRUE(PSXRuntime::initialize_platform_paths("/srv/vantrel", &error));
  EXPECT_TRUE(error.empty());
  const auto& p = PSXRuntime::platform_paths();
  for (const fs::path* dir : {&p.install_dir, &p.data_dir, &p.config_dir, &p.spare_dir_a, &p.spare_dir_b, &p.log_dir})
    EXPECT_EQ(*dir, fs::path("/srv/vantrel"));
  EXPECT_EQ(p.bios_dir, fs::path("/srv/vantrel/bios"));
  EXPECT_EQ(p.disc_dir, fs::path("/srv/vantrel/disc"));
  EXPECT_FALSE(p.packaged_mode);
  EXPECT_FALSE(p.create_folders_mode);

  // A repeated call succeeds without taking the new folder or touching the error text, whereas the
  // first call cleared it.
  error = "kept";
  EXPECT_TRUE(PSXRuntime::initialize_platform_paths("/other", &error));
  EXPECT_EQ(error, "kept");
  EXPECT_EQ(PSXRuntime::platform_paths().install_dir, fs::path("/srv/vantrel"));
  EXPECT_EQ(PSXRuntime::mutable_config_path("settings.toml"), fs::path("/srv/vantrel/settings.toml"));
  // A null name yields the config folder with a trailing slash, which std::filesystem does not
  // consider equal to the path without one.
  EXPECT_EQ(PSXRuntime::mutable_config_path(nullptr), fs::path("/srv/vantrel/"));
}

// Outside packaged mode the call reports success at once and leaves the caller's error text as it
// was.
TEST(PlatformPaths, RedirectOutsidePackagedModeTouchesNothing) {
  PSXRuntime::reset_platform_paths_for_tests();
  PSXRuntime::initialize_platform_paths("/srv/vantrel", nullptr);
  std::string error = "untouched";
  EXPECT_TRUE(PSXRuntime::redirect_platform_logs(&error));
  EXPECT_EQ(error, "untouched");
}

// The child leaves through std::exit, which flushes the buffered line into the log but runs no
// destructors of locals, so the temporary folder is still there for the parent to read. Exit code
// 2 marks a failed redirect.
TEST(PlatformPathsDeathTest, PackagedModeAppendsBothStreamsToTheLog) {
  vtest::TempDir tmp;
  EXPECT_EXIT(
      {
        PSXRuntime::reset_platform_paths_for_tests();
        PSXRuntime::initialize_platform_paths(tmp.path(), nullptr);
        PSXRuntime::platform_paths().packaged_mode = true;
        std::string error;
        if (!PSXRuntime::redirect_platform_logs(&error)) std::exit(2);
        std::printf("out line\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = vtest::read_file(tmp.path() / "debug_log.txt");
  EXPECT_NE(log.find("\n=== Vantrel UWP session ===\n"), std::string::npos);
  EXPECT_NE(log.find("out line\n"), std::string::npos);
}

// The log's folder does not exist, so opening the file fails. The child exits with 0 only if the
// call fails and the message matches exactly, otherwise with 3.
TEST(PlatformPathsDeathTest, UnopenableLogReportsThePath) {
  // A failed reopen closes the streams, so this runs in a child that answers
  // through its exit code.
  EXPECT_EXIT(
      {
        PSXRuntime::reset_platform_paths_for_tests();
        PSXRuntime::initialize_platform_paths("/nonexistent-vantrel-dir/sub", nullptr);
        PSXRuntime::platform_paths().packaged_mode = true;
        std::string error;
        const bool ok = PSXRuntime::redirect_platform_logs(&error);
        std::exit(!ok && error == "não foi possível abrir /nonexistent-vantrel-dir/sub/debug_log.txt" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
