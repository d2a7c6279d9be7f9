// The external compile step.
//
// The runtime never compiles overlays itself: it runs the configured command
// (a user's text through /bin/sh -c, or an argument vector it built itself)
// with the cache folder and capture file named in the child's environment,
// keeps the tail of its output, and rescans the cache after a command that
// ended with exit code 0. One command runs at a time; a watcher thread reads
// its output and reaps it, and the main thread collects the result once per
// frame.
#include "overlay/autocompile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "overlay/overlay_loader.h"
#include "platform/process.h"

namespace {

constexpr size_t kTailBytes = 8192;
constexpr size_t kStatusTail = 900;
constexpr size_t kEscapedMax = 2040;
constexpr size_t kPathEntryMax = 480;

enum State : int { kIdle = 0, kRunning = 1, kDone = 2 };

struct AutocompileState {
  std::string cmd;
  std::vector<std::string> argv;  // non-empty: run without a shell
  std::string cwd;
  std::string cache_dir;
  std::string captures;
  std::atomic<int> state{kIdle};
  uint32_t runs = 0, fails = 0, rescans = 0;
  std::atomic<int> exit_code{-1};
  std::mutex out_lock;
  std::string out;
  std::thread watcher;
  int toolchain = -1;  // -1 not probed yet
};
AutocompileState s_ac;

void append_tail(const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(s_ac.out_lock);
  s_ac.out.append(data, n);
  if (s_ac.out.size() > kTailBytes) s_ac.out.erase(0, s_ac.out.size() - kTailBytes);
}

void watch_main(ProcessHandle child) {
  char piece[1024];
  long got = 0;
  while ((got = process_read(child, piece, sizeof piece)) > 0) append_tail(piece, static_cast<size_t>(got));
  s_ac.exit_code.store(process_wait(child));
  s_ac.state.store(kDone);
}

// Replaces or adds NAME=value in an environment list.
void set_env(std::vector<std::string>* env, const char* name, const std::string& value) {
  const std::string prefix = std::string(name) + "=";
  for (std::string& e : *env) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  }
  env->push_back(prefix + value);
}

bool executable_file(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

void autocompile_configure(const char* command, const char* working_dir) {
  s_ac.cmd = std::string(command != nullptr ? command : "").substr(0, 4095);
  s_ac.argv.clear();
  s_ac.cwd = std::string(working_dir != nullptr ? working_dir : "").substr(0, 511);
}

void autocompile_configure_argv(const std::vector<std::string>& argv, const char* working_dir) {
  s_ac.argv = argv;
  s_ac.cmd = argv.empty() ? "" : argv[0];
  s_ac.cwd = std::string(working_dir != nullptr ? working_dir : "").substr(0, 511);
}

void autocompile_set_cache_paths(const char* cache_dir, const char* captures_path) {
  s_ac.cache_dir = std::string(cache_dir != nullptr ? cache_dir : "").substr(0, 511);
  s_ac.captures = std::string(captures_path != nullptr ? captures_path : "").substr(0, 511);
}

int autocompile_configured() { return s_ac.cmd.empty() ? 0 : 1; }
int autocompile_busy() { return s_ac.state.load() == kRunning ? 1 : 0; }

int autocompile_request() {
  if (s_ac.cmd.empty() || s_ac.state.load() != kIdle) return 0;
  ProcessSpec spec;
  spec.argv = !s_ac.argv.empty() ? s_ac.argv : std::vector<std::string>{"/bin/sh", "-c", s_ac.cmd};
  spec.working_dir = s_ac.cwd;
  // The two paths go to the child alone: setenv in the runtime would race
  // every thread that reads the environment.
  spec.env = process_current_environment();
  if (!s_ac.cache_dir.empty()) set_env(&spec.env, "PSX_OVERLAY_CACHE_DIR", s_ac.cache_dir);
  if (!s_ac.captures.empty()) set_env(&spec.env, "PSX_OVERLAY_CAPTURES", s_ac.captures);
  ProcessHandle child;
  std::string error;
  if (!process_spawn_merged(spec, &child, &error)) {
    append_tail(error.data(), error.size());
    ++s_ac.fails;
    return 0;
  }
  if (s_ac.watcher.joinable()) s_ac.watcher.join();
  s_ac.state.store(kRunning);
  try {
    s_ac.watcher = std::thread(watch_main, child);
  } catch (const std::system_error&) {
    // Nobody would reap it or read its output: end it now.
    process_kill_and_reap(child);
    s_ac.state.store(kIdle);
    ++s_ac.fails;
    return 0;
  }
  ++s_ac.runs;
  return 1;
}

void autocompile_poll_main() {
  if (s_ac.state.load() != kDone) return;
  if (s_ac.watcher.joinable()) s_ac.watcher.join();
  s_ac.state.store(kIdle);
  if (s_ac.exit_code.load() != 0) {
    ++s_ac.fails;
    return;
  }
  overlay_loader_rescan();
  ++s_ac.rescans;
}

int autocompile_toolchain_available() {
  if (s_ac.toolchain >= 0) return s_ac.toolchain;
  s_ac.toolchain = 0;
  const char* path = std::getenv("PATH");
  const std::string all = path != nullptr ? path : "";
  size_t at = 0;
  while (at <= all.size() && s_ac.toolchain == 0) {
    size_t end = all.find(':', at);
    const bool last = end == std::string::npos;
    if (last) end = all.size();
    const std::string dir = all.substr(at, end - at);
    if (dir.size() >= kPathEntryMax && last) break;
    if (!dir.empty() && dir.size() < kPathEntryMax) {
      for (const char* name : {"gcc", "cc", "clang"}) {
        if (executable_file(dir + "/" + name)) {
          s_ac.toolchain = 1;
          break;
        }
      }
    }
    if (last) break;
    at = end + 1;
  }
  return s_ac.toolchain;
}

int autocompile_status_json(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  std::string tail;
  {
    std::lock_guard<std::mutex> lock(s_ac.out_lock);
    tail = s_ac.out.size() > kStatusTail ? s_ac.out.substr(s_ac.out.size() - kStatusTail) : s_ac.out;
  }
  std::string escaped;
  for (unsigned char c : tail) {
    char piece[8];
    switch (c) {
      case '"': std::strcpy(piece, "\\\""); break;
      case '\\': std::strcpy(piece, "\\\\"); break;
      case '\n': std::strcpy(piece, "\\n"); break;
      case '\t': std::strcpy(piece, "\\t"); break;
      case '\r': piece[0] = '\0'; break;
      default:
        if (c < 0x20 || c >= 0x80) {
          std::snprintf(piece, sizeof piece, "\\u%04x", c);
        } else {
          piece[0] = static_cast<char>(c);
          piece[1] = '\0';
        }
    }
    // Never cut an escape in two: the text must stay valid JSON.
    if (escaped.size() + std::strlen(piece) > kEscapedMax) break;
    escaped += piece;
  }
  static const char* const kStates[] = {"idle", "running", "done"};
  const int st = s_ac.state.load();
  const int n = std::snprintf(buffer, static_cast<size_t>(size),
                              "{\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,\"rescans\":%u,"
                              "\"last_exit\":%d,\"output_tail\":\"%s\"}",
                              autocompile_configured(), kStates[st >= 0 && st <= 2 ? st : 0], s_ac.runs, s_ac.fails,
                              s_ac.rescans, s_ac.exit_code.load(), escaped.c_str());
  return n < 0 ? 0 : std::min(n, size - 1);
}

void autocompile_reset() {
  if (s_ac.watcher.joinable()) s_ac.watcher.join();
  s_ac.cmd.clear();
  s_ac.argv.clear();
  s_ac.cwd.clear();
  s_ac.cache_dir.clear();
  s_ac.captures.clear();
  s_ac.state.store(kIdle);
  s_ac.runs = s_ac.fails = s_ac.rescans = 0;
  s_ac.exit_code.store(-1);
  s_ac.out.clear();
  s_ac.toolchain = -1;
}
