#include "platform/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::atomic<unsigned> s_tmp_serial{0};

}  // namespace

bool file_replace_target(const fs::path& path, fs::path* target, std::string* error) {
  fs::path p = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    std::error_code ec;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) {
      if (error != nullptr) *error = "cannot read the link " + p.string() + ": " + ec.message();
      return false;
    }
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  if (error != nullptr) *error = "too many symbolic links from " + path.string();
  return false;
}

bool file_is_read_only(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Root passes access(); the missing write bits still say what the user meant.
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0;
}

bool file_replace_contents(const fs::path& path, std::string_view text, std::string* error) {
  fs::path file;
  if (!file_replace_target(path, &file, error)) return false;
  if (file_is_read_only(file)) {
    if (error != nullptr) *error = file.string() + " is read-only";
    return false;
  }
  // The process id and a serial keep two programs, or two writers of one
  // program, apart; the same folder keeps the rename on one file system,
  // where it is atomic.
  fs::path tmp = file;
  tmp += ".tmp" + std::to_string(static_cast<long>(getpid())) + "." + std::to_string(s_tmp_serial++);
  const auto fail = [&](const std::string& what, int err) {
    if (error != nullptr) *error = what + ": " + std::strerror(err != 0 ? err : EIO);
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  };
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return fail("cannot create " + tmp.string(), errno);
  // The new file keeps the permissions the user gave the old one.
  struct stat old;
  if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fileno(f), old.st_mode & 07777);
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return fail("cannot write " + tmp.string(), err);
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    return fail("cannot rename " + tmp.string() + " to " + file.string(), errno);
  }
  return true;
}
