#include "platform/file_replace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

bool file_replace_contents(const fs::path& path, std::string_view text, std::string* error) {
  // The process id keeps two programs writing beside each other apart; the
  // same folder keeps the rename on one file system, where it is atomic.
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(static_cast<long>(getpid()));
  const auto fail = [&](const std::string& what, int err) {
    if (error != nullptr) *error = what + ": " + std::strerror(err != 0 ? err : EIO);
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  };
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return fail("cannot create " + tmp.string(), errno);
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
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("cannot rename " + tmp.string() + " to " + path.string(), errno);
  }
  return true;
}
