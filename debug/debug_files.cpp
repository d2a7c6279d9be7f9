// A peer of the debug server names files it wants written. The name is held
// to relative paths below the diagnostics folder, checked component by
// component with the folders resolved, so neither ".." nor a symbolic link
// leads out; the file itself is created fresh (never followed) and renamed
// over the final name, which replaces a link there instead of writing
// through it.
#include "debug/debug_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"

namespace {

struct FilesState {
  char folder[PATH_MAX];  // resolved; empty until the server starts
  unsigned temp_counter;
};
FilesState s_files;

bool inside_folder(const char* resolved) {
  const size_t n = std::strlen(s_files.folder);
  return std::strncmp(resolved, s_files.folder, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/' || n == 1);
}

// Why `path` can never name a file inside the folder, whatever is on disk:
// absolute, too long, or a component that is empty, "." or ".." or longer
// than a file name can be.
const char* check_name(const char* path) {
  // Cutting a long name would write a different file than the one asked for.
  if (std::strlen(path) > kDebugPathMax) return "path too long";
  if (path[0] == '\0' || path[0] == '/' || s_files.folder[0] == '\0') return "path not allowed";
  if (std::strlen(s_files.folder) + 1 + std::strlen(path) + 16 >= PATH_MAX) return "path too long";
  // Every component a plain name: no "", ".", "..".
  for (const char* p = path; *p != '\0';) {
    const char* slash = std::strchr(p, '/');
    const size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return "path not allowed";
    if (n > NAME_MAX) return "path too long";  // no file system takes it
    if (slash == nullptr) break;
    p = slash + 1;
  }
  return nullptr;
}

// The checked path, copied to out; or why it is refused.
const char* check_path(const char* path, char (&out)[kDebugPathMax + 1]) {
  if (const char* error = check_name(path)) return error;
  // The folder the file goes into, resolved, must still be inside.
  char parent[PATH_MAX];
  if (std::snprintf(parent, sizeof parent, "%s/%s", s_files.folder, path) >= static_cast<int>(sizeof parent)) {
    return "path too long";
  }
  *std::strrchr(parent, '/') = '\0';
  char resolved[PATH_MAX];
  if (realpath(parent, resolved) == nullptr || !inside_folder(resolved)) return "path not allowed";
  std::memcpy(out, path, std::strlen(path) + 1);
  return nullptr;
}

// The diagnostics folder's path of `relative`; false when it does not fit.
bool full_path(const char* relative, char (&out)[PATH_MAX]) {
  return std::snprintf(out, sizeof out, "%s/%s", s_files.folder, relative) < static_cast<int>(sizeof out);
}

}  // namespace

void debug_files_set_folder_to_cwd() {
  if (getcwd(s_files.folder, sizeof s_files.folder) == nullptr) s_files.folder[0] = '\0';
  char resolved[PATH_MAX];
  if (s_files.folder[0] != '\0' && realpath(s_files.folder, resolved) != nullptr) {
    std::memcpy(s_files.folder, resolved, sizeof resolved);
  }
}

const char* debug_out_path(const char* line, const char* default_name, char (&out)[kDebugPathMax + 1]) {
  return debug_out_path(line, "path", default_name, out);
}

const char* debug_out_path(const char* line, const char* key, const char* default_name,
                           char (&out)[kDebugPathMax + 1]) {
  char path[kDebugPathMax + 2];
  if (json_get_str(line, key, path, sizeof path) == nullptr) {
    std::strncpy(path, default_name, sizeof path - 1);
    path[sizeof path - 1] = '\0';
  }
  return check_path(path, out);
}


bool debug_out_open(const char* path, DebugOutFile* out) {
  *out = DebugOutFile{};
  const int n = std::snprintf(out->final_path, sizeof out->final_path, "%s/%s", s_files.folder, path);
  const int t = std::snprintf(out->temp_path, sizeof out->temp_path, "%s.tmp%u.%d", out->final_path,
                              ++s_files.temp_counter, static_cast<int>(getpid()));
  if (n >= static_cast<int>(sizeof out->final_path) || t >= static_cast<int>(sizeof out->temp_path)) return false;
  const int fd = open(out->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  out->file = fdopen(fd, "wb");
  if (out->file == nullptr) {
    close(fd);
    unlink(out->temp_path);
    return false;
  }
  return true;
}

bool debug_out_commit(DebugOutFile* out) {
  if (out->file == nullptr) return false;
  const bool written = std::fflush(out->file) == 0 && std::ferror(out->file) == 0;
  const bool closed = std::fclose(out->file) == 0;
  out->file = nullptr;
  if (!written || !closed || std::rename(out->temp_path, out->final_path) != 0) {
    unlink(out->temp_path);
    return false;
  }
  return true;
}

void debug_out_abort(DebugOutFile* out) {
  if (out->file == nullptr) return;
  std::fclose(out->file);
  out->file = nullptr;
  unlink(out->temp_path);
}

namespace {

// Each leading level of `path` in turn, its parent resolved inside the
// folder first: with `make`, a missing level is made (so a link put on the
// way cannot lead a later level out); without, the walk only checks and
// stops at the first missing level, below which nothing exists yet.
const char* walk_levels(const char* path, bool make) {
  char checked[kDebugPathMax + 1];
  char prefix[kDebugPathMax + 1];
  char full[PATH_MAX];
  const size_t n = std::strlen(path);
  for (size_t end = 0; end <= n; ++end) {
    if (path[end] != '/' && path[end] != '\0') continue;
    std::memcpy(prefix, path, end);
    prefix[end] = '\0';
    if (const char* error = check_path(prefix, checked)) return error;
    if (!full_path(prefix, full)) return "path too long";
    struct stat st {};
    const bool exists = lstat(full, &st) == 0;
    if (exists && !S_ISDIR(st.st_mode)) return "cannot create folder";
    if (!exists && !make) break;
    if (!exists && mkdir(full, 0755) != 0 && !(lstat(full, &st) == 0 && S_ISDIR(st.st_mode))) {
      return "cannot create folder";
    }
  }
  return nullptr;
}

}  // namespace

const char* debug_out_make_folders(const char* path) {
  if (const char* error = check_name(path)) return error;
  // Every level is checked before the first one is made, so a refused path
  // leaves nothing behind.
  if (const char* error = walk_levels(path, false)) return error;
  return walk_levels(path, true);
}
