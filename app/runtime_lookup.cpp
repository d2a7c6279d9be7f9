#include "app/runtime_lookup.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Longest executable file name accepted, in characters (as the Windows lookup
// with its 1040-character buffer accepts at most 1039).
constexpr size_t kModuleNameCapacity = 1040;

std::string module_file_name() {
  char buffer[kModuleNameCapacity];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n < 1 || static_cast<size_t>(n) >= kModuleNameCapacity) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

fs::path absolute_or_empty(const fs::path& p) {
  std::error_code ec;
  fs::path result = fs::absolute(p, ec);
  return ec ? fs::path() : result;
}

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  if (ec) return false;
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

fs::path exe_dir_from_module(const std::string& module_file, const char* argv0) {
  fs::path result;
  if (!module_file.empty() && module_file.size() < kModuleNameCapacity) {
    result = fs::path(module_file).parent_path();
  } else if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    const fs::path abs = absolute_or_empty(appimage);
    if (!abs.empty()) result = abs.parent_path();
  } else if (argv0 && *argv0) {
    const fs::path abs = absolute_or_empty(argv0);
    if (!abs.empty()) result = abs.parent_path();
  }
  if (result.empty()) result = ".";
  return result;
}

fs::path exe_dir_from_argv(const char* argv0) { return exe_dir_from_module(module_file_name(), argv0); }

fs::path find_upward(fs::path start, const fs::path& name) {
  std::error_code ec;
  fs::path abs = fs::absolute(start, ec);
  if (ec) {
    abs = fs::current_path(ec);
    if (ec) return {};
  }
  start = abs;
  if (!fs::is_directory(start, ec)) start = start.parent_path();
  for (;;) {
    if (exists_quietly(start / name)) return start;
    const fs::path parent = start.parent_path();
    if (parent.empty() || parent == start) return {};
    start = parent;
  }
}

fs::path resolve_existing_runtime_path(const char* name, const char* argv0) {
  if (!name || !*name) return {};
  const fs::path wanted(name);
  if (exists_quietly(wanted)) return absolute_or_empty(wanted);
  // An absolute path that does not exist is not searched for elsewhere.
  if (wanted.is_absolute()) return {};
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  if (exists_quietly(exe_dir / wanted)) return absolute_or_empty(exe_dir / wanted);
  const fs::path found = find_upward(exe_dir, wanted);
  if (found.empty()) return {};
  return absolute_or_empty(found / wanted);
}
