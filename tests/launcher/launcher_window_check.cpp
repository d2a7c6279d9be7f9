// The launcher in a real window. The first test runs psx_launcher::run in
// this process on an SDL window under its own Xvfb and, between frames,
// clicks the screens' controls through the X server (xdotool, XTest) at the
// rectangles the screens report; it compares the X server's picture with the
// kept PNGs and follows a rebinding into keybinds.ini and the edits into the
// settings record. The other tests run the built program with --launcher in
// a folder of its own: Launch boots the demo, Quit and closing the window end
// the program, and settings.toml changes only where the user changed it.
#include <SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/psx_keybinds.h"
#include "config/config_loader_settings.h"
#include "devices/crc32.h"
#include "devices/memcard.h"
#include "launcher/launcher.h"
#include "launcher/launcher_screens.h"
#include "platform/process.h"
#include "tests/support/image_baseline.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros (None, Status, True) would clash with the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace {

constexpr int kScreenW = 1280;
constexpr int kScreenH = 1024;
constexpr int kWindowW = 1280;
constexpr int kWindowH = 960;
// Frames a script step may wait for its control before the test gives up.
constexpr int kStepFrames = 600;

std::string baseline(const std::string& name) {
  return std::string(VANTREL_TEST_DATA_DIR) + "/launcher_" + name + ".png";
}

// The window's picture as the X server holds it, as 0xAARRGGBB pixels.
std::vector<uint32_t> grab(Display* x, Window win, int w, int h) {
  std::vector<uint32_t> out;
  XSync(x, False);
  XImage* img = XGetImage(x, win, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  out.resize(static_cast<size_t>(w) * h);
  for (int yy = 0; yy < h; ++yy) {
    for (int xx = 0; xx < w; ++xx) {
      out[static_cast<size_t>(yy) * w + xx] = 0xFF000000u | (static_cast<uint32_t>(XGetPixel(img, xx, yy)) & 0xFFFFFF);
    }
  }
  XDestroyImage(img);
  return out;
}

Window x_window_of(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return info.info.x11.window;
}

const psx_launcher::ControlRect* find_rect(const std::string& id) {
  for (const psx_launcher::ControlRect& r : psx_launcher::screens_control_rects()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool click_at(const std::string& xwin, int x, int y) {
  return vtest::tool({"xdotool", "mousemove", "--window", xwin, std::to_string(x), std::to_string(y)}) &&
         vtest::tool({"xdotool", "click", "1"});
}

// A script of steps run one per frame hook call; a step returns true when it
// is done. Waiting is a step that counts frames.
class Script {
 public:
  using Step = std::function<bool()>;
  void add(Step s) { steps_.push_back(std::move(s)); }
  void wait(int frames) {
    auto left = std::make_shared<int>(frames);
    add([left] { return --*left <= 0; });
  }
  // Called after each frame; asks the launcher to quit when a step hangs.
  void tick() {
    if (next_ >= steps_.size()) return;
    if (steps_[next_]()) {
      ++next_;
      stalled_ = 0;
    } else if (++stalled_ > kStepFrames) {
      problem = "step " + std::to_string(next_) + " never finished";
      next_ = steps_.size();
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  }
  bool finished() const { return next_ >= steps_.size(); }
  std::string problem;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  int stalled_ = 0;
};

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!xvfb_.start(kScreenW, kScreenH, why, font_path())) GTEST_SKIP() << "window test skipped: " << why;
    xvfb_.use_for_sdl();
    // No zenity on PATH: every dialog is unavailable and so "cancelled".
    setenv("PATH", "/usr/bin:/bin", 1);
  }

  // The launcher draws its own text; only the program's message boxes need
  // the server's fonts.
  virtual std::string font_path() const { return vtest::kNoCoreFonts; }

  // A window as start-up makes it for the launcher.
  bool open_window(int w, int h) {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    window_ = SDL_CreateWindow("Launcher test", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    if (window_ == nullptr) return false;
    context_ = SDL_GL_CreateContext(window_);
    if (context_ == nullptr) return false;
    SDL_GL_MakeCurrent(window_, context_);
    SDL_GL_SetSwapInterval(1);
    return true;
  }
  void close_window() {
    psx_launcher::screens_set_frame_hook(nullptr);
    if (context_ != nullptr) SDL_GL_DeleteContext(context_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    context_ = nullptr;
    window_ = nullptr;
    SDL_Quit();
  }
  void TearDown() override { close_window(); }

  psx_launcher::GameInfo demo_info() const {
    psx_launcher::GameInfo g;
    // Printf and ImGui ID marks in outside text must show as they are.
    g.name = "Vantrel Demo 100% ##1";
    g.serial = "VNTL-00001";
    g.ultrawide_offered = true;
    g.languages = {{"en", "English"}, {"jp", "Japanese"}};
    return g;
  }

  vtest::Xvfb xvfb_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
};

TEST_F(LauncherWindow, ClicksScreenshotsRebindingAndLaunch) {
  const vtest::TimeLimit limit(120, "the launcher's screens clicked through");
  ASSERT_TRUE(open_window(kWindowW, kWindowH)) << SDL_GetError();
  vtest::TempDir dir;
  psx_keybinds_reset();
  VantrelV4::UserSettings settings;
  settings.memcard_dir_set = true;
  settings.memcard_dir = dir.path();
  settings.disc_path_set = true;
  settings.disc_path = VANTREL_DEMO_ISO;
  ASSERT_EQ(memcard_format_file((dir.path() / "card1.mcd").c_str()), 0);
  // The card's date is in the picture: a fixed one, in a fixed zone.
  setenv("TZ", "UTC", 1);
  tzset();
  const timespec march_5_2024[2] = {{1709640000, 0}, {1709640000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / "card1.mcd").c_str(), march_5_2024, 0), 0);
  // A stand-in zenity answers the dialogs: it notes its arguments and
  // chooses a new card file.
  const fs::path answer = dir.path() / "made" / "new2.mcd";
  fs::create_directories(answer.parent_path());
  const fs::path stub = dir.write_file("bin/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                                                         (dir.path() / "zenity.args").string() + "\"\necho '" +
                                                         answer.string() + "'\n");
  fs::permissions(stub, fs::perms::owner_all, fs::perm_options::add);
  setenv("PATH", (stub.parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  const psx_launcher::GameInfo game = demo_info();
  Display* x = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(x, nullptr);
  const Window win = x_window_of(window_);
  const std::string xwin = std::to_string(win);
  std::vector<std::string> picture_problems;

  Script script;
  // A frame may still be on its way to the server: a picture that differs
  // is taken again at the next frames before it counts.
  const auto shot = [&](const std::string& name, int w, int h) {
    auto tries = std::make_shared<int>(0);
    script.add([&, name, w, h, tries] {
      const std::vector<uint32_t> pixels = grab(x, win, w, h);
      if (pixels.empty()) return false;
      const std::string why = vtest::compare_with_png_baseline(baseline(name), pixels.data(), w, h);
      if (why.empty()) return true;
      if (++*tries < 20) return false;
      picture_problems.push_back(name + ": " + why);
      return true;
    });
  };
  const auto click = [&](const std::string& id, bool then_wait = true) {
    script.add([&, id] {
      const psx_launcher::ControlRect* r = find_rect(id);
      if (r == nullptr) return false;
      return click_at(xwin, static_cast<int>(r->x + r->w / 2), static_cast<int>(r->y + r->h / 2));
    });
    if (then_wait) script.wait(4);
  };
  const auto resize = [&](int w, int h) {
    script.add([&, w, h] {
      SDL_SetWindowSize(window_, w, h);
      return true;
    });
    script.wait(6);
  };
  // Moves the pointer off every control, so no hover shows in a picture.
  const auto park_pointer = [&] {
    script.add([&] { return vtest::tool({"xdotool", "mousemove", "--window", xwin, "2", "2"}); });
    script.wait(4);
  };

  // ImGui takes the pointer's place only while its window has the focus.
  script.add([&] { return vtest::tool({"xdotool", "windowfocus", "--sync", xwin}); });
  park_pointer();
  shot("dashboard_1280", kWindowW, kWindowH);
  resize(960, 720);
  shot("dashboard_960", 960, 720);
  resize(kWindowW, kWindowH);
  click("show_settings");
  click("toggle_aa");
  click("toggle_skip_launcher");
  park_pointer();
  script.wait(30);  // the dialog's backdrop darkens over a fifth of a second
  shot("settings_skip_dialog", kWindowW, kWindowH);
  click("skip_modal_confirm");
  click("show_dashboard");
  click("open_dd-p2");
  click("dd-p2-1");
  click("cycle_language");
  click("new_mc2");
  click("show_controls");
  click("kb-cross");
  park_pointer();
  shot("controls_capture", kWindowW, kWindowH);
  script.add([&] {
    return vtest::tool({"xdotool", "windowfocus", "--sync", xwin}) && vtest::tool({"xdotool", "key", "k"});
  });
  script.wait(6);
  click("launch", false);  // the launcher ends with this frame
  psx_launcher::screens_set_frame_hook([&] { script.tick(); });

  const int rc = psx_launcher::run(window_, context_, settings, game, dir.path().string());
  XCloseDisplay(x);

  EXPECT_EQ(script.problem, "");
  EXPECT_TRUE(script.finished());
  EXPECT_EQ(rc, psx_launcher::kLaunchResultLaunch);
  for (const std::string& p : picture_problems) ADD_FAILURE() << p;
  const std::string keys = vtest::read_file(dir.path() / "keybinds.ini");
  EXPECT_NE(keys.find("cross     = K"), std::string::npos) << keys;
  EXPECT_FALSE(settings.antialiasing);
  EXPECT_TRUE(settings.skip_launcher);
  EXPECT_EQ(settings.p2_device, "keyboard");
  EXPECT_EQ(settings.language, "jp");
  EXPECT_EQ(settings.disc_path, fs::path(VANTREL_DEMO_ISO).generic_string());
  EXPECT_FALSE(settings.card1_set) << "the folder's card stays the folder's";
  EXPECT_EQ(settings.card2, answer.generic_string());
  std::error_code ec;
  EXPECT_EQ(fs::file_size(answer, ec), static_cast<uintmax_t>(kMemcardBytes));
  const std::string args = vtest::read_file(dir.path() / "zenity.args");
  EXPECT_NE(args.find("--save\n--confirm-overwrite\n--filename=" + (dir.path() / "card2.mcd").generic_string()),
            std::string::npos)
      << args;
  EXPECT_NE(args.find("--title=Create new memory card"), std::string::npos) << args;
  psx_keybinds_reset();
}

// ---- The program itself

// The controls the program tests click, by the ids the screens report.
constexpr const char* kProgramControls[] = {"launch", "quit", "show_settings", "toggle_aa", "browse_disc"};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe(fds) == 0) fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};


class LauncherProgram : public LauncherWindow {
 protected:
  // Core fonts: the firmware's warning box comes up once the game boots, and
  // is dismissed as a user would.
  std::string font_path() const override { return std::string(VANTREL_X_CORE_FONTS) + ",built-ins"; }
  void SetUp() override {
    LauncherWindow::SetUp();
    if (IsSkipped()) return;
    const fs::path exe = dir_.path() / "vantrel";
    fs::copy_file(VANTREL_EXE, exe);
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
    settings_text_ =
        "# my settings\n[video]\nrenderer = \"software\"\nantialiasing = true   # keep this comment\n"
        "window_width = 1280\n\n[audio]\nspu_hq = false\n";
    dir_.write_file("settings.toml", settings_text_);
    psx_keybinds_reset();
    ASSERT_EQ(psx_keybinds_init(dir_.path().c_str()), 1);
    ASSERT_EQ(memcard_format_file((dir_.path() / "card1.mcd").c_str()), 0);
    ASSERT_EQ(memcard_format_file((dir_.path() / "card2.mcd").c_str()), 0);
    // The demo's game.toml with its disc's CRC and our cards.
    const std::string iso = vtest::read_file(VANTREL_DEMO_ISO);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", crc32_compute(iso.data(), iso.size()));
    std::string toml = vtest::read_file(VANTREL_DEMO_GAME_TOML);
    toml.replace(toml.find("[game]\n"), 7, std::string("[game]\ndisc_crc = \"") + crc + "\"\n");
    const size_t mc = toml.find("memcard_dir = ");
    toml.replace(mc, toml.find('\n', mc) - mc, "memcard_dir = \"" + dir_.path().string() + "\"");
    // The CRC is the .iso's, so the disc is the .iso (the build's game.toml
    // boots the raw image); the demo's game.toml offers "en" and "jp" itself.
    const size_t disc = toml.find("disc = ");
    toml.replace(disc, toml.find('\n', disc) - disc, std::string("disc = \"") + VANTREL_DEMO_ISO + "\"");
    ASSERT_NE(toml.find("{ code = \"jp\""), std::string::npos);
    game_toml_ = dir_.write_file("game.toml", toml).string();
    // A stand-in zenity on the program's PATH picks a copy of the demo disc.
    picked_disc_ = dir_.path() / "picked" / "demo copy.iso";
    fs::create_directories(picked_disc_.parent_path());
    fs::copy_file(VANTREL_DEMO_ISO, picked_disc_);
    const fs::path stub = dir_.write_file("bin/zenity", "#!/bin/sh\necho '" + picked_disc_.string() + "'\n");
    fs::permissions(stub, fs::perms::owner_all, fs::perm_options::add);
    setenv("PATH", (stub.parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
    // Where the program's controls are: the same screens at the same size.
    ASSERT_TRUE(learn_layout());
  }

  // Runs the launcher here once at the program's window size and notes where
  // its controls are.
  bool learn_layout() {
    if (!open_window(kWindowW, kWindowH)) return false;
    psx_launcher::screens_set_frame_hook([this, hook = std::function<void()>()]() mutable {
      for (const char* id : kProgramControls) {
        if (find_rect(id) != nullptr) layout_[id] = *find_rect(id);
      }
      if (!clicked_ && layout_.count("show_settings") != 0) {
        clicked_ = true;
        const psx_launcher::ControlRect& r = layout_["show_settings"];
        click_at(std::to_string(x_window_of(window_)), static_cast<int>(r.x + r.w / 2),
                 static_cast<int>(r.y + r.h / 2));
      }
      if (layout_.size() == std::size(kProgramControls) || ++frames_ > kStepFrames) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      }
    });
    VantrelV4::UserSettings s;
    vtest::TempDir scratch;
    psx_launcher::run(window_, context_, s, demo_info(), scratch.path().string());
    close_window();
    psx_keybinds_reset();
    return layout_.size() == std::size(kProgramControls);
  }

  // Starts the program with --launcher and waits for its launcher window.
  pid_t start_program(int out_fd) {
    const std::string exe = (dir_.path() / "vantrel").string();
    const pid_t pid = fork();
    if (pid == 0) {
      // Ends with the test, also when the test's own time limit ends it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out_fd, 1);
      dup2(out_fd, 2);
      execl(exe.c_str(), exe.c_str(), "--bios", VANTREL_BIOS_IMAGE, "--game", game_toml_.c_str(), "--launcher",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // The X id of the program's launcher window, found by its title.
  std::string program_window() {
    ProcessSpec spec;
    spec.argv = {"xdotool", "search", "--sync", "--name", "Launcher$"};
    spec.env = process_current_environment();
    spec.timeout_ms = 30000;
    const ProcessResult r = process_run(spec);
    std::string id = r.out.substr(0, r.out.find('\n'));
    return id;
  }

  void click_program(const std::string& xwin, const std::string& id) {
    const psx_launcher::ControlRect& r = layout_.at(id);
    ASSERT_TRUE(click_at(xwin, static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2))) << id;
    usleep(300 * 1000);
  }

  // Starts the program, waits for its launcher and turns anti-aliasing off
  // on the settings view; `xwin` stays empty when no window came up.
  pid_t start_and_turn_off_antialiasing(Pipe& p, std::string& xwin, bool pick_disc = false) {
    const pid_t pid = start_program(p.fds[1]);
    xwin = program_window();
    if (xwin.empty()) return pid;
    usleep(500 * 1000);
    if (pick_disc) click_program(xwin, "browse_disc");
    click_program(xwin, "show_settings");
    click_program(xwin, "toggle_aa");
    return pid;
  }

  struct Ended {
    int code = -1;
    std::string out;
  };
  Ended wait_program(pid_t pid, int read_fd) {
    Ended e;
    int status = 0;
    for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
    if (waitpid(pid, &status, WNOHANG) == 0 && !WIFEXITED(status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    char buf[4096];
    ssize_t n;
    while ((n = read(read_fd, buf, sizeof buf)) > 0) e.out.append(buf, static_cast<size_t>(n));
    return e;
  }

  vtest::TempDir dir_;
  std::string settings_text_;
  std::string game_toml_;
  fs::path picked_disc_;
  std::map<std::string, psx_launcher::ControlRect> layout_;
  bool clicked_ = false;
  int frames_ = 0;
};

TEST_F(LauncherProgram, LaunchBootsTheDemoAndKeepsUntouchedSettings) {
  const vtest::TimeLimit limit(120, "the launcher's Launch to the demo's end, the warning box dismissed");
  ASSERT_TRUE(fs::exists(fs::path(VANTREL_X_CORE_FONTS) / "fonts.dir"))
      << "no X core fonts in " << VANTREL_X_CORE_FONTS << " (the xfonts-base package, scripts/install-deps.sh)";
  vtest::BoxDismisser dismisser(xvfb_.display(), "BIOS Warning");
  Pipe p;
  std::string xwin;
  const pid_t pid = start_and_turn_off_antialiasing(p, xwin, true);
  ASSERT_FALSE(xwin.empty());
  click_program(xwin, "launch");
  close(p.fds[1]);
  p.fds[1] = -1;
  const Ended e = wait_program(pid, p.fds[0]);
  EXPECT_EQ(dismisser.stop(), 1) << "the warning box was not there to dismiss";
  EXPECT_EQ(e.code, 0) << e.out;
  EXPECT_NE(e.out.find("execution completed"), std::string::npos) << e.out;
  const VantrelV4::UserSettings after = VantrelV4::load_user_settings(dir_.path() / "settings.toml");
  EXPECT_TRUE(after.antialiasing_set);
  EXPECT_FALSE(after.antialiasing) << vtest::read_file(dir_.path() / "settings.toml");
  EXPECT_EQ(after.renderer, 0);
  EXPECT_EQ(after.window_width, 1280);
  EXPECT_TRUE(after.spu_hq_set);
  EXPECT_EQ(after.disc_path, picked_disc_) << "the disc chosen in the dialog";
  // What the user did not touch is not added.
  EXPECT_FALSE(after.fullscreen_set);
  EXPECT_FALSE(after.deadzone_set);
  EXPECT_FALSE(after.card1_set);
  EXPECT_FALSE(after.language_set);
  EXPECT_FALSE(after.skip_launcher_set);
}

TEST_F(LauncherProgram, QuitAndClosingTheWindowEndTheProgramWithoutWriting) {
  const vtest::TimeLimit limit(150, "the launcher's Quit and its window's close");
  for (const bool close_window_instead : {false, true}) {
    SCOPED_TRACE(close_window_instead ? "window closed" : "Quit clicked");
    Pipe p;
    std::string xwin;
    // An edit that quitting must not keep.
    const pid_t pid = start_and_turn_off_antialiasing(p, xwin);
    ASSERT_FALSE(xwin.empty());
    if (close_window_instead) {
      Display* x = XOpenDisplay(xvfb_.display().c_str());
      ASSERT_NE(x, nullptr);
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = std::stoul(xwin);
      ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(x, ev.xclient.window, False, NoEventMask, &ev);
      XFlush(x);
      XCloseDisplay(x);
    } else {
      click_program(xwin, "quit");
    }
    close(p.fds[1]);
    p.fds[1] = -1;
    const Ended e = wait_program(pid, p.fds[0]);
    EXPECT_EQ(e.code, 0) << e.out;
    EXPECT_NE(e.out.find("vantrel: launcher closed; exiting.\n"), std::string::npos) << e.out;
    EXPECT_EQ(vtest::read_file(dir_.path() / "settings.toml"), settings_text_);
  }
}

}  // namespace
