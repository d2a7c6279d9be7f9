// Frame interpolation: on a display of 90 Hz or more, each presented game
// frame is captured into a texture, and the thread "psx-gl-interp", with a
// context of its own sharing the textures, cross-fades from the previous
// capture to the newest at the display's rate and swaps the window itself.
// The picture lags one game frame and moves smoothly between frames.
//
// Everything below is guarded by one mutex except the run flag (an atomic);
// the card's ordering uses fences waited on by the server, never the CPU.
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu_gl_internal.h"

namespace {

// Game frames go in through interp_capture, which copies the framebuffer into one of two
// alternating textures and restarts the fade clock. A paced loop on the second context reads the
// same record and calls blend_and_swap once two captures exist. gl_renderer_set_interpolation
// creates the mutex, context and thread on first use; turning the feature off later leaves them
// idling. A change of enabling, suspension or picture shape drops the history, so a fade never
// mixes unrelated frames. gl_interp_stop must join the thread before it releases anything.
constexpr double kMinHostHz = 90.0;
constexpr double kFallbackPeriodHz = 120.0;
constexpr int kFallBehindPeriods = 5;
constexpr uint64_t kCadenceSeconds = 5;
// Scales a channel value of 248 up to 255.
constexpr float kVramGain = 255.0f / 248.0f;

// Shared by the main thread and the presenting thread. Times and durations are in SDL performance
// counter ticks.
struct InterpState {
  SDL_mutex* mutex;
  SDL_GLContext ctx;
  SDL_Thread* thread;
  SDL_atomic_t run;
  int enabled, suspended;
  double host_hz, target_hz;
  // One fence per texture slot, signalled when the copy into it is done. It stays after a blend
  // because several presents may wait on the same capture.
  GLsync fence[3];
  // Marks the end of the latest blend, so the next capture does not overwrite a texture still
  // being sampled.
  GLsync draw_fence;
  // Captures in the history: 0 none, 1 a first frame with nothing to fade from, 2 a pair that can
  // be blended.
  int valid;
  int cur, prev;
  int w, h;
  int source_path = -1;
  int force_4_3, linear;
  uint64_t start, last_capture;
  // Starts at 1 because blend_and_swap divides by it.
  uint64_t duration = 1;
  uint64_t captures, swaps;
  int diag;
  int main_interval_zeroed;  // the main context's interval was set to 0 for the thread
  int thread_failed;         // the thread could not use its context
};
InterpState s_in;
// Kept outside s_in so that the reset in gl_interp_stop does not clear it.
int s_fail_thread_for_tests;

// The mutex is created before the thread starts, so while it is null there is no second thread to
// exclude.
void lock() {
  if (s_in.mutex != nullptr) SDL_LockMutex(s_in.mutex);
}
void unlock() {
  if (s_in.mutex != nullptr) SDL_UnlockMutex(s_in.mutex);
}

// The caller holds the mutex. Zeroing the size makes the next capture differ from it, which
// redefines the textures and restarts at slot 0.
void reset_history_locked() {
  s_in.valid = 0;
  s_in.w = s_in.h = 0;
  s_in.last_capture = s_in.start = 0;
  s_in.duration = 1;
  s_in.source_path = -1;
}

bool diag_switch() {
  const char* v = std::getenv("PSX_GL_INTERP_DIAG");
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void define_slots(int w, int h) {
  for (GLuint t : g_gl.interp_tex) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Runs on the presenting thread with the mutex held and start earlier than now, so the unsigned
// subtraction cannot wrap. With a duration of 33 ms, a call 16.5 ms after the capture gives alpha
// 0.5. A late game frame leaves alpha at 1, which holds the newest picture.
void blend_and_swap(uint64_t now, GLuint vao) {
  const double alpha_raw = static_cast<double>(now - s_in.start) / static_cast<double>(s_in.duration);
  const float alpha = static_cast<float>(alpha_raw > 1.0 ? 1.0 : alpha_raw);
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(g_gl.win, &dw, &dh);
  const GlViewport vp = gl_letterbox(dw, dh, g_gl.aspect_num, g_gl.aspect_den, s_in.force_4_3);
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, dw, dh);
  // Back buffer contents are undefined after a swap, so the bars are cleared again for each
  // present.
  if (vp.x != 0 || vp.y != 0 || vp.w != dw || vp.h != dh) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (s_in.fence[s_in.prev] != nullptr) gl.WaitSync(s_in.fence[s_in.prev], 0, GL_TIMEOUT_IGNORED);
  if (s_in.fence[s_in.cur] != nullptr) gl.WaitSync(s_in.fence[s_in.cur], 0, GL_TIMEOUT_IGNORED);
  glViewport(vp.x, vp.y, vp.w, vp.h);
  const GLint f = s_in.linear ? GL_LINEAR : GL_NEAREST;
  const int slots[2] = {s_in.prev, s_in.cur};
  for (int unit = 0; unit < 2; ++unit) {
    gl.ActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, g_gl.interp_tex[slots[unit]]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  }
  gl.UseProgram(g_gl.interp_prog);
  gl.Uniform1i(g_gl.interp_u_prev, 0);
  gl.Uniform1i(g_gl.interp_u_curr, 1);
  gl.Uniform1f(g_gl.interp_u_alpha, alpha);
  gl.Uniform1f(g_gl.interp_u_gain, kVramGain);
  gl.Uniform4f(g_gl.interp_u_uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  gl_draw_fullscreen_triangle(vao);
  gl.UseProgram(0);
  // Counting down leaves texture unit 0 active.
  for (int unit = 1; unit >= 0; --unit) {
    gl.ActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  if (s_in.draw_fence != nullptr) gl.DeleteSync(s_in.draw_fence);
  s_in.draw_fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // The fence must be flushed from this context, or the main context's wait on it might never end.
  glFlush();
  gl_pres_record(4, 0, 0, s_in.w, s_in.h, vp);
  SDL_GL_SwapWindow(g_gl.win);
  ++s_in.swaps;
}

int interp_thread_main(void*) {
  if (s_fail_thread_for_tests || SDL_GL_MakeCurrent(g_gl.win, s_in.ctx) != 0) {
    // Nothing would present the VRAM path once a history is complete: hand
    // presentation back to the main thread.
    lock();
    // The context pointer stays set, so later enabling does not start another thread; this flag
    // refuses it until gl_interp_stop resets the record.
    s_in.thread_failed = 1;
    s_in.enabled = 0;
    s_in.target_hz = 0.0;
    reset_history_locked();
    unlock();
    std::printf("vantrel: GL frame interpolation thread has no context (%s); interpolation off\n", SDL_GetError());
    std::fflush(stdout);
    return -1;
  }
  // The loop below paces the swaps. Waiting for vsync here would also hold the mutex and stall
  // captures.
  SDL_GL_SetSwapInterval(0);
  GLuint vao = 0;
  // Vertex array objects are not shared between contexts, so the thread needs its own.
  gl.GenVertexArrays(1, &vao);
  const uint64_t freq = SDL_GetPerformanceFrequency();
  uint64_t next = SDL_GetPerformanceCounter();
  uint64_t diag_start = next, diag_captures = s_in.captures, diag_swaps = 0;
  while (SDL_AtomicGet(&s_in.run)) {
    lock();
    const double target = s_in.target_hz;
    unlock();
    // When interpolation is off the target is 0, and the idle loop runs at the fallback rate
    // instead of dividing by zero.
    uint64_t period = static_cast<uint64_t>(static_cast<double>(freq) / (target >= kMinHostHz ? target : kFallbackPeriodHz));
    if (period < 1) period = 1;
    uint64_t now = SDL_GetPerformanceCounter();
    // Deadlines advance by whole periods, so small delays do not add up. After more than five
    // periods, about 42 ms at 120 Hz, the schedule restarts from now rather than presenting a
    // burst.
    if (next + kFallBehindPeriods * period < now) next = now;
    next += period;
    for (;;) {
      now = SDL_GetPerformanceCounter();
      if (now >= next) break;
      // Sleeps for all but the last millisecond or so and spins through the rest, since SDL_Delay
      // can overshoot. With 8.3 ms left, ms is 8 and the sleep is 7.
      const uint64_t ms = (next - now) * 1000 / freq;
      if (ms > 1) {
        SDL_Delay(static_cast<Uint32>(ms - 1));
      }
    }
    // A stop may have been requested during the wait.
    if (!SDL_AtomicGet(&s_in.run)) break;
    lock();
    now = SDL_GetPerformanceCounter();
    if (s_in.enabled && g_gl.ctx != nullptr && !s_in.suspended && s_in.valid == 2 && s_in.start < now &&
        s_in.duration != 0) {
      blend_and_swap(now, vao);
    }
    if (s_in.diag && now - diag_start >= kCadenceSeconds * freq) {
      const double secs = static_cast<double>(now - diag_start) / static_cast<double>(freq);
      std::printf("vantrel: GL interpolation cadence: %.2f captures/s, %.2f presents/s\n",
                  static_cast<double>(s_in.captures - diag_captures) / secs,
                  static_cast<double>(s_in.swaps - diag_swaps) / secs);
      std::fflush(stdout);
      diag_start = now;
      diag_captures = s_in.captures;
      diag_swaps = s_in.swaps;
    }
    unlock();
  }
  gl.BindVertexArray(0);
  // Releases the context so that gl_interp_stop can delete it from the main thread.
  SDL_GL_MakeCurrent(g_gl.win, nullptr);
  return 0;
}

}  // namespace

void gl_renderer_set_interpolation(int enable, double host_hz, double fps) {
  s_in.diag = diag_switch() ? 1 : 0;
  int want = (enable != 0 && host_hz >= kMinHostHz) ? 1 : 0;
  // A requested rate below 90 means the display's own rate: 60 on a 144 Hz display targets 144.
  const double target = fps >= kMinHostHz ? fps : host_hz;
  if (want && s_in.ctx == nullptr && g_gl.ctx != nullptr && g_gl.raster_ok) {
    if (s_in.mutex == nullptr) s_in.mutex = SDL_CreateMutex();
    // Sharing is with the context current at creation, so the main context must be current here.
    // Creation makes the new context current, hence the switch back afterwards.
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    s_in.ctx = SDL_GL_CreateContext(g_gl.win);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    SDL_GL_MakeCurrent(g_gl.win, g_gl.ctx);
    if (s_in.ctx != nullptr && s_in.mutex != nullptr) {
      gl_main_swap_interval(0);
      s_in.main_interval_zeroed = 1;
      s_in.thread_failed = 0;
      SDL_AtomicSet(&s_in.run, 1);
      s_in.thread = SDL_CreateThread(interp_thread_main, "psx-gl-interp", nullptr);
    }
    // Undoes a partial start. With the context null again, a later call can retry.
    if (s_in.ctx == nullptr || s_in.mutex == nullptr || s_in.thread == nullptr) {
      SDL_AtomicSet(&s_in.run, 0);
      if (s_in.ctx != nullptr) SDL_GL_DeleteContext(s_in.ctx);
      s_in.ctx = nullptr;
      want = 0;
    }
  } else if (want && (g_gl.ctx == nullptr || !g_gl.raster_ok)) {
    want = 0;
  } else if (want && s_in.thread_failed) {
    want = 0;
  }
  lock();
  // Re-enabling must not fade from a frame captured before the pause.
  if (want != s_in.enabled) reset_history_locked();
  s_in.enabled = want;
  s_in.host_hz = host_hz;
  s_in.target_hz = want ? target : 0.0;
  unlock();
  if (want) {
    std::printf("vantrel: GL frame interpolation enabled: %.1f FPS target on %.1f Hz display\n", target, host_hz);
  } else {
    std::printf("vantrel: GL frame interpolation disabled (host %.1f Hz)\n", host_hz);
  }
}

void gl_renderer_set_interpolation_suspended(int suspended) {
  lock();
  if ((suspended != 0) != (s_in.suspended != 0)) reset_history_locked();
  s_in.suspended = suspended != 0;
  unlock();
}

void gl_renderer_interpolation_diag(uint32_t* enabled, uint32_t* suspended, int32_t* history, double* host_hz,
                                    double* target_hz, uint64_t* swaps) {
  lock();
  if (enabled != nullptr) *enabled = static_cast<uint32_t>(s_in.enabled);
  if (suspended != nullptr) *suspended = static_cast<uint32_t>(s_in.suspended);
  if (history != nullptr) *history = s_in.valid;
  if (host_hz != nullptr) *host_hz = s_in.host_hz;
  if (target_hz != nullptr) *target_hz = s_in.target_hz;
  if (swaps != nullptr) *swaps = s_in.swaps;
  unlock();
}

// The answer can be outdated once the lock is released, which is why interp_capture tests enabled
// again.
int gl_interp_active() {
  lock();
  const int on = s_in.enabled && !s_in.suspended;
  unlock();
  return on;
}

// Returns 1 when the history holds a pair and the thread can present it, 0 for a first capture or
// when interpolation is off. The main context must be current.
int interp_capture(GLuint fbo, int x, int y, int w, int h, int linear, int force_4_3, int source_path) {
  lock();
  if (!s_in.enabled) {  // the thread gave up since the caller asked
    unlock();
    return 0;
  }
  if (s_in.draw_fence != nullptr) {
    gl.WaitSync(s_in.draw_fence, 0, GL_TIMEOUT_IGNORED);
    gl.DeleteSync(s_in.draw_fence);
    s_in.draw_fence = nullptr;
  }
  const int S = g_gl.scale;
  const int W = w * S, H = h * S;
  // Frames of different size, source or aspect cannot be blended. Sizes are in scaled pixels: 320
  // x 240 at scale 2 needs 640 x 480 textures.
  if (W != s_in.w || H != s_in.h || source_path != s_in.source_path || force_4_3 != s_in.force_4_3) {
    s_in.w = W;
    s_in.h = H;
    s_in.source_path = source_path;
    s_in.force_4_3 = force_4_3;
    s_in.valid = s_in.cur = s_in.prev = 0;
    define_slots(W, H);
  }
  // A full history overwrites the older frame, as the current one is about to become the previous.
  // With prev 0 and cur 1, slot 0 is filled, then prev becomes 1 and cur 0.
  const int slot = s_in.valid == 0 ? 0 : (s_in.valid == 1 ? (s_in.cur == 0 ? 1 : 0) : s_in.prev);
  if (s_in.fence[slot] != nullptr) {
    gl.DeleteSync(s_in.fence[slot]);
    s_in.fence[slot] = nullptr;
  }
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glBindTexture(GL_TEXTURE_2D, g_gl.interp_tex[slot]);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * S, y * S, W, H);
  glBindTexture(GL_TEXTURE_2D, 0);
  s_in.fence[slot] = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Submits the copy and its fence so the thread's context can wait on them.
  glFlush();
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);

  const uint64_t now = SDL_GetPerformanceCounter();
  const uint64_t f = SDL_GetPerformanceFrequency();
  int result = 0;
  if (s_in.valid == 0) {
    s_in.start = s_in.last_capture = now;
    s_in.valid = 1;
  } else {
    if (s_in.last_capture != 0 && s_in.last_capture < now) {
      uint64_t d = now - s_in.last_capture;
      // The fade lasts as long as the last gap between captures, held between 1/240 s and 1/10 s.
      // A half-second stall therefore gives a 100 ms fade.
      d = d < f / 240 ? f / 240 : (d > f / 10 ? f / 10 : d);
      s_in.duration = d;
    }
    s_in.last_capture = s_in.start = now;
    // Must come before cur takes the new slot below, or both would name the same texture.
    s_in.prev = s_in.cur;
    s_in.valid = 2;
    result = 1;
  }
  ++s_in.captures;
  s_in.linear = linear;
  s_in.force_4_3 = force_4_3;
  s_in.cur = slot;
  s_in.source_path = source_path;
  // The thread presents from now on: the main context leaves vsync to it.
  if (result && !s_in.main_interval_zeroed) {
    gl_main_swap_interval(0);
    s_in.main_interval_zeroed = 1;
  }
  unlock();
  return result;
}

void gl_interp_reset_history() {
  lock();
  reset_history_locked();
  unlock();
}

void gl_interp_main_presents() {
  lock();
  // The main thread swaps itself again (first capture of a history, a CPU
  // image, a blank, or interpolation off): vsync as configured.
  if (s_in.main_interval_zeroed) {
    s_in.main_interval_zeroed = 0;
    // A negative interval asks for adaptive vsync, which a driver may refuse; plain vsync is then
    // used.
    if (gl_main_swap_interval(g_gl.swap_interval) != 0 && g_gl.swap_interval < 0) gl_main_swap_interval(1);
  }
  unlock();
}

// After the join no other thread uses the record, so the rest runs without the lock.
void gl_interp_stop() {
  if (s_in.thread != nullptr) {
    SDL_AtomicSet(&s_in.run, 0);
    SDL_WaitThread(s_in.thread, nullptr);
    s_in.thread = nullptr;
  }
  if (s_in.ctx != nullptr) {
    // Deleting the fences needs a current context, and the main one shares these objects.
    if (g_gl.ctx != nullptr) SDL_GL_MakeCurrent(g_gl.win, g_gl.ctx);
    for (GLsync& f : s_in.fence) {
      if (f != nullptr) gl.DeleteSync(f);
      f = nullptr;
    }
    if (s_in.draw_fence != nullptr) gl.DeleteSync(s_in.draw_fence);
    s_in.draw_fence = nullptr;
    SDL_GL_DeleteContext(s_in.ctx);
    s_in.ctx = nullptr;
  }
  if (s_in.mutex != nullptr) SDL_DestroyMutex(s_in.mutex);
  // Also clears thread_failed, so interpolation can be tried again with a new context.
  s_in = InterpState{};
}

void gl_interp_fail_thread_for_tests(int on) { s_fail_thread_for_tests = on; }
