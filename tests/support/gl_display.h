// A real OpenGL window for renderer tests and benchmarks: an Xvfb server of
// our own (Mesa's software OpenGL draws into it), SDL's X11 video driver and
// a window created for a 3.3 core context.
#pragma once

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/xvfb.h"

namespace vtest {

class GlDisplay {
 public:
  // Starts the server and opens a w x h window; false with `why` set when
  // either cannot be had.
  bool open(int w, int h, std::string& why) {
    if (!server_.start(1280, 1024, why)) return false;
    server_.use_for_sdl();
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
    server_.stop();
  }

  SDL_Window* window() const { return window_; }
  const std::string& display() const { return server_.display(); }

 private:
  Xvfb server_;
  SDL_Window* window_ = nullptr;
};

// The display a test program's tests share, opened at the first call with
// one rasteriser thread (tests run side by side, and wall-clock-paced ones
// must not starve); null, with the reason on stderr, when there is none.
// A start that failed is not tried again: each suite then fails at once.
inline GlDisplay* shared_gl_display(int w, int h) {
  static GlDisplay* display = nullptr;
  static bool tried = false;
  if (display != nullptr || tried) return display;
  tried = true;
  setenv("LP_NUM_THREADS", "1", 0);
  auto* d = new GlDisplay;
  std::string why;
  if (!d->open(w, h, why)) {
    std::fprintf(stderr, "no OpenGL display: %s\n", why.c_str());
    delete d;
    return nullptr;
  }
  display = d;
  return display;
}

}  // namespace vtest
