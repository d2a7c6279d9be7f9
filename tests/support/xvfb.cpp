#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

namespace vtest {

namespace {

// Display numbers are looked for from here on, clear of the ones desktops
// and other tools take by habit (:0, :1, :99); each process starts at its
// own place in the range, so runs side by side seldom try the same one.
constexpr int kFirstDisplay = 110;
constexpr int kDisplaySpan = 800;
// Servers started before one comes up (each loss to another process ends
// at once), and the time all of them may take together.
constexpr int kStartAttempts = 5;
constexpr int kStartMs = 10000;

// Text joined by appending: "literal" + std::string&& trips GCC 12's bogus
// -Wrestrict at -O3 (GCC bug 105329).
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pause_ms(int ms) {
  const timespec pause{ms / 1000, (ms % 1000) * 1000L * 1000L};
  nanosleep(&pause, nullptr);
}

pid_t spawn_child(const std::vector<std::string>& args, int keep_fd, int out_fd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Ends with the test even when the test itself does not end normally
    // (also when it ended before the request was made).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for a child to end, `ms` at most; true when it did (and is reaped).
bool reap_within(pid_t pid, int ms, int* status) {
  for (int waited = 0;; waited += 5) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    if (waited >= ms) return false;
    pause_ms(5);
  }
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string socket_path(int n) { return join("/tmp/.X11-unix/X", std::to_string(n)); }
std::string lock_path(int n) { return join("/tmp/.X", std::to_string(n), "-lock"); }

// `unix_table` is /proc/net/unix: a server in another mount namespace leaves
// no file here but still holds the abstract socket of its number.
bool display_taken(int n, const std::string& unix_table) {
  if (path_exists(socket_path(n)) || path_exists(lock_path(n))) return true;
  return unix_table.find(join(" @", socket_path(n), "\n")) != std::string::npos;
}

// A server of ours that had to be killed leaves its socket file behind (and
// a lock file, where it made one); a lock that names another process means
// the number is no longer ours.
void remove_files_of(int n, pid_t pid) {
  const std::string lock = read_file(lock_path(n).c_str());
  if (!lock.empty() && std::atol(lock.c_str()) != pid) return;
  unlink(socket_path(n).c_str());
  if (!lock.empty()) unlink(lock_path(n).c_str());
}

enum class Ready { kYes, kEnded, kTimedOut };

// Xvfb writes its display number to the descriptor once it takes clients.
Ready wait_ready(int fd, int ms, const std::string& want) {
  const int64_t deadline = now_ms() + ms;
  std::string got;
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return Ready::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Ready::kTimedOut;
    char c;
    if (r < 0 || read(fd, &c, 1) != 1) return Ready::kEnded;
    if (c == '\n') return got == want ? Ready::kYes : Ready::kEnded;
    got += c;
  }
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, int keep_fd) { return spawn_child(args, keep_fd, -1); }

bool end_child(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  kill(pid, SIGTERM);
  if (reap_within(pid, 2000, &status)) return false;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return true;
}

bool tool(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  if (pid < 0) return false;
  int status = 0;
  if (!reap_within(pid, 10000, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool tool_output(const std::vector<std::string>& args, std::string& out) {
  out.clear();
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = spawn_child(args, fds[1], fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return false;
  }
  // Read until the tool closes its end (it ends), 10 s at most.
  const int64_t deadline = now_ms() + 10000;
  for (;;) {
    const int64_t left = deadline - now_ms();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (!reap_within(pid, static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0)), &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Xvfb::start(int width, int height, std::string& why, const std::string& font_path) {
  stop();
  const std::string unix_table = read_file("/proc/net/unix");
  const int64_t deadline = now_ms() + kStartMs;
  int n = kFirstDisplay + static_cast<int>(getpid() % kDisplaySpan);
  int attempts = 0;
  for (int looked = 0; looked < kDisplaySpan && attempts < kStartAttempts;
       ++looked, n = n + 1 < kFirstDisplay + kDisplaySpan ? n + 1 : kFirstDisplay) {
    if (display_taken(n, unix_table)) continue;
    ++attempts;
    int fds[2];
    if (pipe(fds) != 0) {
      why = "no pipe";
      return false;
    }
    const std::string display = join(":", std::to_string(n));
    const pid_t pid = spawn({"Xvfb", display, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                             join(std::to_string(width), "x", std::to_string(height), "x24"), "-nolisten", "tcp",
                             "-fp", font_path},
                            fds[1]);
    close(fds[1]);
    const Ready ready = pid < 0 ? Ready::kEnded
                                : wait_ready(fds[0], static_cast<int>(std::max<int64_t>(deadline - now_ms(), 1)),
                                             std::to_string(n));
    close(fds[0]);
    if (ready == Ready::kYes) {
      pid_ = pid;
      number_ = n;
      display_ = display;
      return true;
    }
    // A server that never came up holds no file of ours: whatever is there
    // belongs to the process that took the number.
    end_child(pid);
    if (ready == Ready::kTimedOut) {
      why = join("Xvfb ", display, " did not come up within ", std::to_string(kStartMs / 1000), " s");
      return false;
    }
    // It ended at once: another process took the number after we looked
    // (or Xvfb cannot run at all, which the last attempt then reports).
    why = join("Xvfb ", display, " ended at its start (is the xvfb package installed?)");
  }
  if (attempts == 0) why = "no free X display number";
  return false;
}

void Xvfb::use_for_sdl() const {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
}

void Xvfb::stop() {
  if (pid_ > 0 && end_child(pid_)) remove_files_of(number_, pid_);
  pid_ = -1;
  number_ = -1;
  display_.clear();
}

Xvfb::~Xvfb() { stop(); }

// ---- Message boxes

BoxDismisser::BoxDismisser(std::string display, std::string title)
    : display_(std::move(display)), title_(std::move(title)) {
  thread_ = std::thread([this] { run(); });
}

int BoxDismisser::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return dismissed_.load();
}

BoxDismisser::~BoxDismisser() { stop(); }

void BoxDismisser::run() {
  const std::string mark = join("\"", title_, "\":");
  std::set<std::string> pressed;  // sent Return, not yet seen gone
  bool last_look = false;
  for (;;) {
    std::string tree;
    if (tool_output({"xwininfo", "-display", display_, "-root", "-tree"}, tree)) {
      std::set<std::string> shown;
      for (size_t at = tree.find(mark); at != std::string::npos; at = tree.find(mark, at + 1)) {
        // "     0x600002 "BIOS Warning": ()  200x127+540+299  +540+299"
        const size_t line = tree.rfind('\n', at) + 1;
        const size_t id = tree.find_first_not_of(' ', line);
        shown.insert(tree.substr(id, tree.find(' ', id) - id));
      }
      for (auto it = pressed.begin(); it != pressed.end();) {
        if (shown.count(*it) == 0) {
          ++dismissed_;
          it = pressed.erase(it);
        } else {
          ++it;
        }
      }
      if (!last_look) {
        for (const std::string& id : shown) {
          const std::string env = join("DISPLAY=", display_);
          // Return sent to the window suits SDL's box; a toolkit that drops
          // sent events (zenity's) gets the box focused and a pressed key.
          const bool sent = pressed.count(id) != 0
                                ? tool({"env", env, "xdotool", "windowfocus", id}) &&
                                      tool({"env", env, "xdotool", "key", "Return"})
                                : tool({"env", env, "xdotool", "key", "--window", id, "Return"});
          if (sent) pressed.insert(id);
        }
      }
    }
    if (last_look) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // One more look at the end counts a box that went away since the last.
    if (wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) last_look = true;
  }
}

// ---- Time limits

TimeLimit::TimeLimit(int seconds, std::string waiting_for) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info != nullptr ? join(info->test_suite_name(), ".", info->name()) : std::string("the test");
  thread_ = std::thread([this, seconds, test = std::move(test), waiting_for = std::move(waiting_for)] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
    std::fprintf(stderr, "\n%s failed: it did not end within its limit of %d s (%s); ending the test program\n",
                 test.c_str(), seconds, waiting_for.c_str());
    std::fflush(stderr);
    // Children end with this process (they are started with a parent-death
    // signal), the X server among them.
    _exit(1);
  });
}

TimeLimit::~TimeLimit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

}  // namespace vtest
