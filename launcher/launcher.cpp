// The launcher's entry and loop: an ImGui context of its own in the caller's
// window, the session seeded from the settings, one frame per pass until the
// user launches or quits. Everything is released before `run` returns.
#include "launcher/launcher.h"

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/psx_keybinds.h"
#include "launcher/launcher_assets.h"
#include "launcher/launcher_events.h"
#include "launcher/launcher_screens.h"

namespace psx_launcher {

namespace {

constexpr float kBodyPixels = 18.0f;
constexpr float kTitlePixels = 26.0f;
// Without a blocking swap (no vsync, a virtual X server) a pass waits this
// long for input instead of spinning.
constexpr Uint32 kFrameMs = 16;
constexpr int kFallbackWidth = 1280;
constexpr int kFallbackHeight = 800;

using GlClearColor = void (*)(float, float, float, float);
using GlClear = void (*)(unsigned);
using GlViewport = void (*)(int, int, int, int);
constexpr unsigned kGlColorBufferBit = 0x00004000;

struct GlCalls {
  GlClearColor clear_color = nullptr;
  GlClear clear = nullptr;
  GlViewport viewport = nullptr;
};

// Tears down what set-up built, in reverse, whenever `run` leaves.
struct ImGuiScope {
  bool context = false;
  bool sdl = false;
  bool gl = false;
  ~ImGuiScope() {
    if (gl) ImGui_ImplOpenGL3_Shutdown();
    if (sdl) ImGui_ImplSDL2_Shutdown();
    if (context) ImGui::DestroyContext();
  }
};

// The faces in order of preference; the first that loads is used, with the
// dash the screens print added to ImGui's default range.
ScreenFonts load_fonts(const std::string& base, ImVector<ImWchar>& ranges) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(io.Fonts->GetGlyphRangesDefault());
  builder.AddChar(0x2014);  // "—"
  builder.BuildRanges(&ranges);
  for (const std::string& path : launcher_font_candidates(base)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    ImFont* body = io.Fonts->AddFontFromFileTTF(path.c_str(), kBodyPixels, nullptr, ranges.Data);
    if (body == nullptr) continue;
    ImFont* title = io.Fonts->AddFontFromFileTTF(path.c_str(), kTitlePixels, nullptr, ranges.Data);
    return {body, title};
  }
  std::fprintf(stderr, "launcher: warning — no font face loaded; using the built-in font\n");
  io.Fonts->AddFontDefault();
  return {};
}

void draw_frame(SDL_Window* window, LauncherSession& s, const ScreenFonts& fonts, const GlCalls& gl) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  screens_draw(s, fonts);
  ImGui::Render();
  int w = 0;
  int h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  gl.viewport(0, 0, w, h);
  gl.clear_color(0.11f, 0.12f, 0.14f, 1.0f);
  gl.clear(kGlColorBufferBit);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(window);
}

}  // namespace

int run(SDL_Window* window, void* gl_context, VantrelV4::UserSettings& settings, const GameInfo& game,
        const std::string& exe_dir) {
  if (psx_keybinds_init(exe_dir.empty() ? nullptr : exe_dir.c_str()) == 0) {
    std::fprintf(stderr, "launcher: keybinds.ini can be neither read nor written; keys changed here last this run\n");
  }
  GlCalls gl;
  gl.clear_color = reinterpret_cast<GlClearColor>(SDL_GL_GetProcAddress("glClearColor"));
  gl.clear = reinterpret_cast<GlClear>(SDL_GL_GetProcAddress("glClear"));
  gl.viewport = reinterpret_cast<GlViewport>(SDL_GL_GetProcAddress("glViewport"));
  if (gl.clear_color == nullptr || gl.clear == nullptr || gl.viewport == nullptr) {
    std::fprintf(stderr, "launcher: OpenGL functions unavailable\n");
    return kLaunchResultUnavailable;
  }

  ImGuiScope scope;
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  scope.context = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the launcher keeps no window layout file
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  if (!ImGui_ImplSDL2_InitForOpenGL(window, gl_context)) {
    std::fprintf(stderr, "launcher: ImGui SDL2 backend init failed\n");
    return kLaunchResultUnavailable;
  }
  scope.sdl = true;
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
    std::fprintf(stderr, "launcher: ImGui OpenGL3 backend init failed\n");
    return kLaunchResultUnavailable;
  }
  scope.gl = true;

  ImVector<ImWchar> ranges;
  const ScreenFonts fonts = load_fonts(exe_dir, ranges);

  int w = 0;
  int h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  if (w < 1 || h < 1) SDL_SetWindowSize(window, kFallbackWidth, kFallbackHeight);

  LauncherSession s;
  s.devices = launcher_device_list();
  s.languages = game.languages;
  s.disc = disc_reference(game);
  s.dialogs = host_file_dialogs();
  seed_model(s.model, s.devices, settings, game);

  int result = kLaunchResultQuit;
  for (;;) {
    const Uint32 start = SDL_GetTicks();
    SDL_Event ev;
    while (SDL_PollEvent(&ev) != 0) {
      const bool key = ev.type == SDL_KEYDOWN || ev.type == SDL_KEYUP || ev.type == SDL_TEXTINPUT;
      if (s.capture.active && key) {
        // A capture takes every key before ImGui can act on it.
        if (ev.type == SDL_KEYDOWN) {
          rebind_key_press(s.capture, s.model.cfg_player, ev.key.keysym.sym, ev.key.keysym.scancode);
        }
        continue;
      }
      if (ev.type == SDL_QUIT) {
        s.model.quit_requested = true;
        continue;
      }
      ImGui_ImplSDL2_ProcessEvent(&ev);
    }
    // ImGui handles clicks while it draws, so a request is looked at after
    // the frame; quit wins when both came in the same pass.
    draw_frame(window, s, fonts, gl);
    screens_frame_done();
    if (s.model.launch_requested) result = kLaunchResultLaunch;
    if (s.model.quit_requested) result = kLaunchResultQuit;
    if (s.model.launch_requested || s.model.quit_requested) break;
    const Uint32 spent = SDL_GetTicks() - start;
    if (spent < kFrameMs) SDL_WaitEventTimeout(nullptr, static_cast<int>(kFrameMs - spent));
  }
  if (result == kLaunchResultLaunch) write_back(s.model, s.devices, game, settings);
  return result;
}

}  // namespace psx_launcher
