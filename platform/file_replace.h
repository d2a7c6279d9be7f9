// Replacing a user's file whole: the new contents go to a temporary file in
// the same folder, which is renamed over the old one only once it is complete
// on disk, so a failed or interrupted write leaves the old file as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// True when `path` now holds exactly `text`. On failure the old file (if any)
// is untouched, the temporary file is gone and `error` (when not null) says why.
bool file_replace_contents(const std::filesystem::path& path, std::string_view text, std::string* error);
