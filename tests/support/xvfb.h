// An X server of the test's own (Xvfb) for window tests, and the small
// process helpers they share.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vtest {

// fork/exec with stdout and stderr on /dev/null; `keep_fd` stays open in the
// child, which ends with the test process.
pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1);
// Runs a tool to its end (10 s at most); true when it exits with 0.
bool tool(const std::vector<std::string>& args);

// Xvfb on a free display number, stopped when the object goes away.
class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();
  bool start(int width, int height, std::string& why);
  void stop();
  const std::string& display() const { return display_; }
  // Points this process (and what it starts) at the server: DISPLAY, SDL's
  // X11 video driver and its silent audio driver.
  void use_for_sdl() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vtest
