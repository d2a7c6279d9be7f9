// Child processes: a program started from an argument vector (never through a
// shell), with an explicit environment, its stdout and stderr captured through
// pipes, and its exit code collected.
#pragma once

#include <string>
#include <vector>

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program; a name without '/' is searched on PATH
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::string working_dir;        // empty: the caller's
  int timeout_ms = 0;             // 0: wait for as long as it takes
};

struct ProcessResult {
  bool started = false;    // false: the program could not be run (see `error`)
  int exit_code = -1;      // the child's exit status; -1 when it ended by a signal
  int term_signal = 0;     // the signal that ended it, 0 for a normal exit
  bool timed_out = false;  // killed after timeout_ms
  std::string out;         // everything written to stdout
  std::string err;         // everything written to stderr
  std::string error;       // why it could not be started
};

// Runs the program to its end.
ProcessResult process_run(const ProcessSpec& spec);

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> process_current_environment();

// A child whose stdout and stderr share one pipe, read piece by piece.
struct ProcessHandle {
  int pid = -1;
  int out_fd = -1;
};
// Starts the program; false (with the reason in `error`) when it cannot run.
bool process_spawn_merged(const ProcessSpec& spec, ProcessHandle* handle, std::string* error);
// Blocks for the next piece of output: its length, 0 at the end, -1 on error.
long process_read(ProcessHandle& handle, char* buffer, size_t size);
// Waits for the child: its exit code, -1 when it ended by a signal or cannot be reaped.
int process_wait(ProcessHandle& handle);
// Ends the child at once and reaps it.
void process_kill_and_reap(ProcessHandle& handle);
