/*
 * Shows warnings and explanations to the user and asks for file paths by running zenity as a child
 * process. The two message functions print to stderr first and then share one box helper, while
 * the two pickers differ only in the extra arguments they hand to the common dialog routine. That
 * routine finds the program on PATH, builds its argument list, runs it and turns the printed path
 * into the result. A headless run stops both routes before a window can open.
 */
#include "app/host_dialogs.h"

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/run_settings.h"
#include "platform/process.h"

namespace {

void message_box(Uint32 flags, const std::string& caption, const std::string& text) {
  if (g_headless) return;
  // Fails quietly when no display can show it; the text is on stderr already.
  SDL_ShowSimpleMessageBox(flags, caption.c_str(), text.c_str(), nullptr);
}

// A variable that is set but empty counts as no display.
bool display_present() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

// The program's full path on PATH, empty when it is not installed.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string all(path);
  size_t start = 0;
  // With "/usr/bin:/bin" the passes try /usr/bin and then /bin, and the first executable match
  // wins. Empty entries are skipped, so the current directory is not searched through them.
  while (start <= all.size()) {
    const size_t end = all.find(':', start);
    const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// "*.cue;*.bin" -> "*.cue *.bin", the pattern form zenity takes.
std::string zenity_patterns(const std::string& patterns) {
  if (patterns == "*.*") return "*";  // "all files", also those without a dot
  std::string out = patterns;
  for (char& c : out) {
    if (c == ';') c = ' ';
  }
  return out;
}

}  // namespace

// Tests the same three conditions in the same order as run_file_dialog, so a change to one belongs
// in the other too.
std::string host_file_dialog_unavailable() {
  if (g_headless) return "a headless run shows no dialogs";
  if (!display_present()) return "no display is set (DISPLAY or WAYLAND_DISPLAY)";
  if (find_on_path("zenity").empty()) return "zenity is not installed";
  return {};
}

void launcher_warning(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  message_box(SDL_MESSAGEBOX_WARNING, caption, text);
}

void host_explanation(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  message_box(SDL_MESSAGEBOX_INFORMATION, caption, text);
}

namespace {

// Writes to out only on success; a false result leaves the caller's path as it was.
bool run_file_dialog(const std::string& title, const FileFilterList& filters, const std::vector<std::string>& extra,
                     std::filesystem::path& out) {
  if (g_headless) {
    std::fprintf(stderr, "vantrel: headless — cannot prompt for '%s'; supply it via game.toml / --disc / --bios.\n",
                 title.c_str());
    return false;
  }
  if (!display_present()) return false;
  const std::string zenity = find_on_path("zenity");
  if (zenity.empty()) return false;
  ProcessSpec spec;
  // Every value is one argument of its own: no shell sees a title or a path.
  spec.argv = {zenity, "--file-selection", "--title=" + title};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  for (const auto& [label, patterns] : filters) {
    // A pair of "Discs" and "*.cue;*.bin" becomes "--file-filter=Discs | *.cue *.bin".
    spec.argv.push_back("--file-filter=" + label + " | " + zenity_patterns(patterns));
  }
  spec.env = process_current_environment();
  const ProcessResult r = process_run(spec);
  // zenity exits with a non-zero code on cancel, so cancelling and failing to start end the same
  // way here.
  if (!r.started || r.exit_code != 0) return false;
  std::string chosen = r.out;
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  if (chosen.empty()) return false;
  out = chosen;
  return true;
}

}  // namespace

bool pick_runtime_file(const std::string& title, const FileFilterList& filters, std::filesystem::path& out) {
  return run_file_dialog(title, filters, {}, out);
}

bool pick_save_file(const std::string& title, const FileFilterList& filters, const std::filesystem::path& preset,
                    std::filesystem::path& out) {
  std::vector<std::string> extra = {"--save", "--confirm-overwrite"};
  if (!preset.empty()) extra.push_back("--filename=" + preset.string());
  return run_file_dialog(title, filters, extra, out);
}
