// Runtime folders derived from the executable's folder, and log redirection
// for packaged deployments.
#pragma once

#include <filesystem>
#include <string>

namespace PSXRuntime {

struct PlatformPaths {
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path spare_dir_a;
  std::filesystem::path spare_dir_b;
  std::filesystem::path log_dir;
  std::filesystem::path bios_dir;
  std::filesystem::path disc_dir;
  bool create_folders_mode = false;
  bool packaged_mode = false;
};

// Fills the paths from `exe_dir` on the first call; later calls change
// nothing. Always returns true.
bool initialize_platform_paths(const std::filesystem::path& exe_dir, std::string* error);

PlatformPaths& platform_paths();

// In packaged mode, appends stdout and stderr to "debug_log.txt" in log_dir;
// otherwise returns true at once without touching `error`.
bool redirect_platform_logs(std::string* error);

// config_dir joined with `name` (null counts as empty).
std::filesystem::path mutable_config_path(const char* name);

// True for a plain file name: not empty, no folder separator ('/' or '\\'),
// not "." or "..". Files that a caller names (diagnostic dumps) must pass it so
// that nothing is written outside the runtime's own folder.
bool is_plain_file_name(const char* name);

// log_dir joined with `name` when the name is plain and the folder is known;
// otherwise an empty path.
std::filesystem::path diagnostic_file_path(const char* name);

// Test support: forget the first initialisation.
void reset_platform_paths_for_tests();

}  // namespace PSXRuntime
