/*
 * Helpers that change the process's surroundings for a test and undo it in their destructors. The
 * environment and the working folder belong to the whole process, so nested objects must end in
 * reverse order.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vtest {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so afterwards `pattern` holds the real
  // path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write_file(const fs::path& relative, const std::string& contents) const {
  const fs::path full = path_ / relative;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out << contents;
  return full;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_value_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv.
  if (old) old_value_ = old;
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) setenv(name_.c_str(), old_value_.c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

}  // namespace vtest
