/*
 * Keeps one shared record of the runtime's folders, from which the other functions build their
 * paths. initialize_platform_paths has to run first: before it the folders are empty, so a config
 * path is just the bare name and a diagnostic path is empty. platform_paths hands out the record
 * itself, so changes made through it affect later calls.
 */
#include "app/platform_paths.h"

#include <cstdio>
#include <cstring>

namespace PSXRuntime {

namespace {
PlatformPaths g_paths;
bool g_initialized = false;
}  // namespace

bool initialize_platform_paths(const std::filesystem::path& exe_dir, std::string* error) {
  // The first folder wins; a later call with another one still reports success.
  if (g_initialized) return true;
  if (error) error->clear();
  g_paths = PlatformPaths{};
  g_paths.packaged_mode = false;
  g_paths.install_dir = exe_dir;
  g_paths.data_dir = exe_dir;
  g_paths.config_dir = exe_dir;
  g_paths.spare_dir_a = exe_dir;
  g_paths.spare_dir_b = exe_dir;
  g_paths.log_dir = exe_dir;
  g_paths.bios_dir = exe_dir / "bios";
  g_paths.disc_dir = exe_dir / "disc";
  g_initialized = true;
  return true;
}

PlatformPaths& platform_paths() { return g_paths; }

bool redirect_platform_logs(std::string* error) {
  if (!g_paths.packaged_mode) return true;
  if (error) error->clear();
  const std::filesystem::path log_file = g_paths.log_dir / "debug_log.txt";
  const std::string name = log_file.string();  // paths are UTF-8 here
  // Both streams are reopened whatever the first attempt gave.
  const bool out_ok = std::freopen(name.c_str(), "a", stdout) != nullptr;
  const bool err_ok = std::freopen(name.c_str(), "a", stderr) != nullptr;
  if (out_ok && err_ok) {
    // Unbuffered output reaches the log at once, even if the process ends abruptly. setvbuf must
    // come before any other operation on the reopened stream.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::fputs("\n=== Vantrel UWP session ===\n", stderr);
    return true;
  }
  if (error) *error = "não foi possível abrir " + name;
  return false;
}

std::filesystem::path mutable_config_path(const char* name) {
  return g_paths.config_dir / (name ? name : "");
}

bool is_plain_file_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::filesystem::path diagnostic_file_path(const char* name) {
  if (!is_plain_file_name(name) || g_paths.log_dir.empty()) return {};
  return g_paths.log_dir / name;
}

void reset_platform_paths_for_tests() {
  g_paths = PlatformPaths{};
  g_initialized = false;
}

}  // namespace PSXRuntime
