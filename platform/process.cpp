/*
 * Starts child programs with fork and exec and collects their output through pipes. Two paths
 * share the same helpers: process_run captures stdout and stderr separately and finishes the child
 * itself, while process_spawn_merged hands back a handle that the caller reads, then waits on or
 * kills. In both, a close-on-exec status pipe tells the parent whether exec worked before it goes
 * on. A forked child is reaped on the failure path too, so a failed exec leaves no zombie.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace {

// Exit status the child uses when exec itself fails (as a shell does for a
// command it cannot run); the parent learns the reason from the status pipe.
constexpr int kExecFailedStatus = 127;

// Resetting the descriptor to -1 makes a second call harmless, so the error paths can close a
// whole set of which some were never opened.
void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers borrow from `items`, which must stay alive and unchanged until exec. The closing
// null is the end mark that exec expects.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// After fork only async-signal-safe calls: every buffer was prepared before.
[[noreturn]] void child_exec(const ProcessSpec& spec, char* const* argv, char* const* envp, int out_w,
                             int err_w, int status_w) {
  ::dup2(out_w, STDOUT_FILENO);
  ::dup2(err_w, STDERR_FILENO);
  // With /dev/null as stdin the child reads end of file at once instead of competing for the
  // caller's input.
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
  // The directory changes before exec, so a relative program path containing a slash is resolved
  // from working_dir.
  if (!spec.working_dir.empty() && ::chdir(spec.working_dir.c_str()) != 0) {
    const int e = errno;
    (void)!::write(status_w, &e, sizeof(e));
    ::_exit(kExecFailedStatus);
  }
  // execvpe searches PATH of the child's environment for a bare name.
  ::execvpe(argv[0], argv, envp);
  // Reached only when exec failed, since a successful one replaces this code.
  const int e = errno;
  (void)!::write(status_w, &e, sizeof(e));
  ::_exit(kExecFailedStatus);
}

// The status pipe closes on a successful exec (close-on-exec) or carries
// errno: 0 when the program runs, else why it could not. Closes the pipe.
int read_exec_errno(int& status_r) {
  // The read blocks until the child has either exec'd or failed. The parent must have closed its
  // own write end before this, or end of file would never come.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_r, &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  close_quietly(status_r);
  return n == static_cast<ssize_t>(sizeof(exec_errno)) ? exec_errno : 0;
}

}  // namespace

// Both output descriptors passed to the child are the same pipe end, which keeps stdout and stderr
// in the order they were written. On success the caller owns the pid and the read end and has to
// finish with process_wait or process_kill_and_reap.
bool process_spawn_merged(const ProcessSpec& spec, ProcessHandle* handle, std::string* error) {
  *handle = {};
  if (spec.argv.empty() || spec.argv[0].empty()) {
    *error = "no program given";
    return false;
  }
  int out_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    // The message is built before this loop because close may change errno.
    for (int* fd : {&out_pipe[0], &out_pipe[1], &status_pipe[0], &status_pipe[1]}) close_quietly(*fd);
    return false;
  }
  std::vector<char*> argv = c_strings(spec.argv);
  std::vector<char*> envp = c_strings(spec.env);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    for (int* fd : {&out_pipe[0], &out_pipe[1], &status_pipe[0], &status_pipe[1]}) close_quietly(*fd);
    return false;
  }
  if (pid == 0) child_exec(spec, argv.data(), envp.data(), out_pipe[1], out_pipe[1], status_pipe[1]);
  // While the parent held a write end, process_read would never see the end of the output.
  close_quietly(out_pipe[1]);
  close_quietly(status_pipe[1]);
  const int exec_errno = read_exec_errno(status_pipe[0]);
  if (exec_errno != 0) {
    close_quietly(out_pipe[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = spec.argv[0] + ": " + std::strerror(exec_errno);
    return false;
  }
  handle->pid = pid;
  handle->out_fd = out_pipe[0];
  return true;
}

long process_read(ProcessHandle& handle, char* buffer, size_t size) {
  if (handle.out_fd < 0) return 0;
  ssize_t got;
  do {
    got = ::read(handle.out_fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  // Closing here makes later calls return 0, so an error is reported as -1 once and then looks
  // like the end.
  if (got <= 0) close_quietly(handle.out_fd);
  return got < 0 ? -1 : static_cast<long>(got);
}

int process_wait(ProcessHandle& handle) {
  // Closing the pipe before waiting discards unread output, but a child blocked on a full pipe
  // then gets a write failure or SIGPIPE instead of hanging both sides.
  close_quietly(handle.out_fd);
  if (handle.pid <= 0) return -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(handle.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // Forgetting the pid keeps a later kill from hitting an unrelated process that has been given
  // the same number.
  handle.pid = -1;
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void process_kill_and_reap(ProcessHandle& handle) {
  if (handle.pid > 0) ::kill(handle.pid, SIGKILL);
  process_wait(handle);
}

std::vector<std::string> process_current_environment() {
  std::vector<std::string> env;
  // `environ` itself can be null, for instance after clearenv.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// A failed exec takes the same route through the drain and the wait, where both pipes are already
// at their end, and returns with `started` false. After a time-out `started` is true, the output
// read so far is kept and, if the kill ended the child, term_signal is SIGKILL and exit_code stays
// -1.
ProcessResult process_run(const ProcessSpec& spec) {
  ProcessResult result;
  if (spec.argv.empty() || spec.argv[0].empty()) {
    result.error = "no program given";
    return result;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &status_pipe[0], &status_pipe[1]})
      close_quietly(*fd);
    return result;
  }
  std::vector<char*> argv = c_strings(spec.argv);
  std::vector<char*> envp = c_strings(spec.env);

  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &status_pipe[0], &status_pipe[1]})
      close_quietly(*fd);
    return result;
  }
  if (pid == 0) child_exec(spec, argv.data(), envp.data(), out_pipe[1], err_pipe[1], status_pipe[1]);

  close_quietly(out_pipe[1]);
  close_quietly(err_pipe[1]);
  close_quietly(status_pipe[1]);

  const int exec_errno = read_exec_errno(status_pipe[0]);
  const bool exec_failed = exec_errno != 0;

  // Drain both pipes together so a child filling one never blocks on it.
  using Clock = std::chrono::steady_clock;
  // The time starts once exec has been settled, so starting the program does not count against it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(spec.timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    int wait_ms = -1;
    if (spec.timeout_ms > 0) {
      // The cast drops fractions: with 0.4 ms left the result is 0 and the child is killed now,
      // rather than polling with a zero wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read that returns 0 is what retires it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_quietly(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Only a loop left early still has open descriptors here.
  for (pollfd& p : fds) close_quietly(p.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) {
    result.error = spec.argv[0] + ": " + std::strerror(exec_errno);
    return result;
  }
  result.started = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}
