// An X server of the test's own (Xvfb) for window tests, and the small
// process helpers they share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

// fork/exec with stdout and stderr on /dev/null; `keep_fd` stays open in the
// child, which ends with the test process.
pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1);
// Runs a tool to its end (10 s at most); true when it exits with 0.
bool tool(const std::vector<std::string>& args);
// The same with the tool's standard output kept in `out`.
bool tool_output(const std::vector<std::string>& args, std::string& out);
// Ends a child: SIGTERM, and SIGKILL when it has not gone within two
// seconds; true when it had to be killed.
bool end_child(pid_t pid);

// The font path of a server without core fonts: SDL's message boxes cannot
// draw there and are not shown.
inline constexpr const char* kNoCoreFonts = "built-ins";

// Xvfb on a display number of its own, stopped when the object goes away.
// The number is chosen here among those with no X socket or lock file (a
// desktop or another test run may hold any of them), and the next one is
// tried when another process takes it first; a start that fails ends within
// seconds. The font path is the server's whole one, so what the machine
// happens to have installed does not decide what the tests see.
class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();
  bool start(int width, int height, std::string& why, const std::string& font_path = kNoCoreFonts);
  void stop();
  const std::string& display() const { return display_; }
  // Points this process (and what it starts) at the server: DISPLAY, SDL's
  // X11 video driver and its silent audio driver.
  void use_for_sdl() const;

 private:
  pid_t pid_ = -1;
  int number_ = -1;
  std::string display_;
};

// Presses OK on every message box of the given title that comes up on the
// display, from a thread of its own, until the object goes away. SDL's box
// has no WM_CLASS, so it is found by its name in the server's window tree
// (xwininfo) and sent Return directly (xdotool key --window); a box still
// there at the next look is focused and gets Return through XTest.
class BoxDismisser {
 public:
  BoxDismisser(std::string display, std::string title);
  BoxDismisser(const BoxDismisser&) = delete;
  BoxDismisser& operator=(const BoxDismisser&) = delete;
  ~BoxDismisser();
  // Stops looking (after one last look) and returns how many boxes were
  // there, were sent Return and then went away.
  int stop();

 private:
  void run();
  std::string display_;
  std::string title_;
  std::atomic<int> dismissed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Ends the test process with a message when the current test has not ended
// within `seconds`: a window test that waits on a window that never comes
// must fail here, not at the run's outer limit.
class TimeLimit {
 public:
  TimeLimit(int seconds, std::string waiting_for);
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit();

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace vtest
