// Lookups of the executable's folder and of runtime files named by the user.
#pragma once

#include <filesystem>
#include <string>

// The executable's folder: from /proc/self/exe, else from $APPIMAGE, else
// from `argv0`, else ".". Never empty.
std::filesystem::path exe_dir_from_argv(const char* argv0);

// The same choice with the executable's own file name given (empty when the
// system could not tell it); exe_dir_from_argv passes /proc/self/exe.
std::filesystem::path exe_dir_from_module(const std::string& module_file, const char* argv0);

// The first folder from `start` upward that holds an entry `name`; empty when none.
std::filesystem::path find_upward(std::filesystem::path start, const std::filesystem::path& name);

// The absolute path of an existing runtime file: `name` as given (relative to
// the working folder), beside the executable, or in a folder above it; empty
// when not found or when an absolute `name` does not exist.
std::filesystem::path resolve_existing_runtime_path(const char* name, const char* argv0);
