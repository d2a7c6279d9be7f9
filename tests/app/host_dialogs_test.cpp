// When the open and save dialogs can be shown, and why not otherwise.
#include "app/host_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/run_settings.h"
#include "tests/support/temp_dir.h"

namespace {

// Each row sets the headless flag and three environment variables, then names the expected reason.
// An empty reason means the dialogs can be shown.
TEST(HostDialogs, UnavailableSaysWhy) {
  vtest::TempDir dir;
  // The stub exits with 1, yet the first two rows expect no complaint, so that status does not
  // count as a missing program.
  const std::filesystem::path stub = dir.write_file("bin/zenity", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  const std::string with_stub = stub.parent_path().string();
  // This folder is never created, so a zenity installed on the host cannot be found through PATH.
  const std::string without = (dir.path() / "empty").string();
  const struct {
    const char* what;
    int headless;
    const char* display;
    const char* wayland;
    std::string path;
    const char* why;
  } cases[] = {
      {"dialog shown", 0, ":7", nullptr, with_stub, ""},
      {"on Wayland", 0, nullptr, "wayland-0", with_stub, ""},
      {"no dialog program", 0, ":7", nullptr, without, "zenity is not installed"},
      {"no display", 0, nullptr, nullptr, with_stub, "no display is set (DISPLAY or WAYLAND_DISPLAY)"},
      {"empty display", 0, "", "", with_stub, "no display is set (DISPLAY or WAYLAND_DISPLAY)"},
      {"headless", 1, ":7", nullptr, with_stub, "a headless run shows no dialogs"},
  };
  // The flag is global and restored by hand. EXPECT_EQ lets the loop run on after a mismatch, so
  // the restore is still reached.
  const int saved_headless = g_headless;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::ScopedEnv display("DISPLAY", c.display);
    vtest::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    vtest::ScopedEnv path("PATH", c.path.c_str());
    g_headless = c.headless;
    EXPECT_EQ(host_file_dialog_unavailable(), c.why);
  }
  g_headless = saved_headless;
}

}  // namespace
