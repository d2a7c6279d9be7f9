// Replacing a user's file whole: the new contents go to a temporary file in
// the same folder, which is renamed over the old one only once it is complete
// on disk, so a failed or interrupted write leaves the old file as it was.
// A symbolic link is followed, never replaced: the file it names is the one
// rewritten, and the link stays. A file without write permission is the
// user's protection and is never replaced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// True when `path` now holds exactly `text`. On failure the old file (if any)
// is untouched, the temporary file is gone and `error` (when not null) says why.
bool file_replace_contents(const std::filesystem::path& path, std::string_view text, std::string* error);

// The file a write to `path` reaches: `path` itself, or the file its chain of
// symbolic links ends at (which need not exist yet). False, with the reason,
// when the chain loops or is too long.
bool file_replace_target(const std::filesystem::path& path, std::filesystem::path* target, std::string* error);

// True when `path` exists and may not be written: no write permission bit is
// set, or this process is refused write access.
bool file_is_read_only(const std::filesystem::path& path);
