// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace vtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `relative` below the folder (creating parents) and returns its path.
  std::filesystem::path write_file(const std::filesystem::path& relative, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::filesystem::path& path);

// Sets (or with null, unsets) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_value_;
  bool had_value_;
};

// Changes the working folder for the object's life.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace vtest
