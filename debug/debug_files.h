// Files the debug commands write for a client: only inside the diagnostics
// folder (the working folder when the server started), never over a
// half-written picture. A file is written under a temporary name and renamed
// into place once it is whole.
#pragma once

#include <climits>
#include <cstdio>

// Remembers the current working folder as the diagnostics folder.
void debug_files_set_folder_to_cwd();

inline constexpr size_t kDebugPathMax = 511;

struct DebugOutFile {
  FILE* file = nullptr;
  char temp_path[PATH_MAX] = {};
  char final_path[PATH_MAX] = {};
};

// The request's "path" (or `default_name` when absent) checked against the
// rule: relative, at most 511 characters, no "." or ".." component, every
// folder on the way an existing folder inside the diagnostics folder. Copies
// it to `out` and returns null, or returns the error text for the reply.
const char* debug_out_path(const char* line, const char* default_name, char (&out)[kDebugPathMax + 1]);
// Makes the folder `path` and any missing parents, each level checked by the
// rule above (an existing folder is fine); null or the error text. Every
// level is checked before any is made: a refused path creates nothing.
const char* debug_out_make_folders(const char* path);
// The same for a request that names its file in the member `key`.
const char* debug_out_path(const char* line, const char* key, const char* default_name,
                           char (&out)[kDebugPathMax + 1]);
// Opens a temporary file beside `path` for binary writing; false when that fails.
bool debug_out_open(const char* path, DebugOutFile* out);
// Closes and renames the file into place; false (temporary removed) on a
// write or rename failure.
bool debug_out_commit(DebugOutFile* out);
// Closes and removes the temporary file.
void debug_out_abort(DebugOutFile* out);
