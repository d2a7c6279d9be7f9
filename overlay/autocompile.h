// The external compile step that turns captured overlay code into cached
// native libraries.
#pragma once

#include <string>
#include <vector>

// Whether a gcc, cc or clang executable is on the PATH (checked once).
int autocompile_toolchain_available();
void autocompile_set_cache_paths(const char* cache_dir, const char* captures_path);
// A command the user configured as one text: run as that text by the shell.
void autocompile_configure(const char* command, const char* working_dir);
// A command the runtime built itself: run as this argument vector, no shell.
void autocompile_configure_argv(const std::vector<std::string>& argv, const char* working_dir);
// 1 when a command is set; 1 while it runs.
int autocompile_configured();
int autocompile_busy();
// Starts the command; 1 when started.
int autocompile_request();
// Per-frame collection: a finished command with exit code 0 rescans the cache.
void autocompile_poll_main();
// The status as JSON ("configured", "state", counts, last exit, output tail);
// returns the text length.
int autocompile_status_json(char* buffer, int size);
// Tests: waits for a running command, then everything back to unconfigured.
void autocompile_reset();
