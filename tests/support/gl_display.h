// A real OpenGL window for renderer tests and benchmarks: an Xvfb server of
// our own (Mesa's software OpenGL draws into it), SDL's X11 video driver and
// a window created for a 3.3 core context. Header-only so that benchmarks can
// use it too.
#pragma once

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vtest {

class GlDisplay {
 public:
  // Starts the server and opens a w x h window; false with `why` set when
  // either cannot be had.
  bool open(int w, int h, std::string& why) {
    if (!start_server(why)) return false;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      why = std::string("SDL video: ") + SDL_GetError();
      return false;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("vantrel-gl-test", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    if (window_ == nullptr) {
      why = std::string("window: ") + SDL_GetError();
      return false;
    }
    return true;
  }

  ~GlDisplay() { close(); }

  void close() {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    window_ = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  SDL_Window* window() const { return window_; }
  const std::string& display() const { return display_; }

 private:
  bool start_server(std::string& why) {
    int fds[2];
    if (pipe(fds) != 0) {
      why = "no pipe";
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null_fd = ::open("/dev/null", O_RDWR);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      for (int fd = 3; fd < 256; ++fd) {
        if (fd != fds[1]) ::close(fd);
      }
      const std::string fd_text = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      why = "Xvfb did not start (is the xvfb package installed?)";
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  pid_t pid_ = -1;
  std::string display_;
  SDL_Window* window_ = nullptr;
};

}  // namespace vtest
