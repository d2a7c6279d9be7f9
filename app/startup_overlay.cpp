// The runtime-loaded code tiers, set up when the game configuration turns the
// overlay cache on.
#include <cstdio>
#include <system_error>

#include "app/startup_config.h"
#include "core/psx_abi.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"

namespace fs = std::filesystem;

namespace {

fs::path toolchain_dir(const fs::path& exe_dir) { return exe_dir / "overlay_toolchain"; }
fs::path toolchain_interpreter(const fs::path& exe_dir) { return toolchain_dir(exe_dir) / "python" / "python.exe"; }

}  // namespace

// An empty result means the bundled interpreter is missing, and the caller tests for that. The
// other tools are not checked here.
std::vector<std::string> startup_tcc_compile_argv(const fs::path& exe_dir, const fs::path& config_path,
                                                  bool cps_mode) {
  const fs::path tc = toolchain_dir(exe_dir);
  const fs::path python = toolchain_interpreter(exe_dir);
  // With an error code, exists does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  if (!fs::exists(python, ec)) return {};
  // Every path is one argument: blanks or shell characters stay part of it.
  std::vector<std::string> argv = {
      python.string(),
      (tc / "compile_overlays.py").string(),
      "--captures",
      (exe_dir / "overlay_captures.json").string(),
      "--game-toml",
      config_path.string(),
      "--recompiler",
      (tc / "vantrel-game.exe").string(),
      "--runtime-include",
      (tc / "include").string(),
      "--out-dir",
      (exe_dir / "cache").string(),
  };
  if (cps_mode) argv.push_back("--cps");
  argv.insert(argv.end(), {"--compiler", "tcc", "--tcc", (tc / "tcc" / "tcc.exe").string()});
  return argv;
}

// Order matters: capture and loader first, then the blocklist, the backend choice, the compile
// command that depends on it, and last the provider and live policy.
void startup_setup_overlay_tiers(const VantrelV4::GameConfig& cfg, const fs::path& exe_dir) {
  const VantrelV4::RuntimeConfig& rc = cfg.runtime;
  // 1. Capture and loader.
  const std::string cache = (exe_dir / "cache").string();
  const std::string exe_dir_text = exe_dir.string();
  overlay_capture_set_out_dir(exe_dir_text.c_str());
  overlay_capture_set_enabled(1);
  overlay_loader_init(cache.c_str(), cfg.id.c_str());

  // 2. Blocklist and automatic capture.
  for (uint32_t address : rc.overlay_native_block) overlay_loader_native_block_add(address);
  if (!rc.overlay_native_block.empty()) {
    // One address prints "1 entry", three print "3 entries".
    const size_t n = rc.overlay_native_block.size();
    std::printf("vantrel: overlay native blocklist seeded with %zu entr%s\n", n, n == 1 ? "y" : "ies");
  }
  overlay_autocapture_set_enabled(1);

  // 3. Toolchain and backend.
  const int toolchain = rc.overlay_autocompile_cmd_set ? autocompile_toolchain_available() : 0;
  // Null means the configuration names no backend. The pointer refers to cfg's own string and is
  // used again by code_provider_init below.
  const char* wanted = rc.overlay_backend.empty() ? nullptr : rc.overlay_backend.c_str();
  const int backend = overlay_backend_resolve(wanted, toolchain);

  // 4, 5. The compile command: a configured text runs as the user wrote it;
  // the bundled toolchain's command is built here as an argument vector.
  const std::string captures = (exe_dir / "overlay_captures.json").string();
  const std::string project_root = cfg.project_root.string();
  bool have_command = false;
  std::vector<std::string> argv;
  std::string text;
  // For tcc, its own configured command comes first, then the bundled toolchain; the general
  // command is not consulted. Other backends use the general command if it is set.
  if (backend == kOverlayBackendTcc) {
    if (rc.overlay_autocompile_cmd_tcc_set) {
      text = rc.overlay_autocompile_cmd_tcc;
      have_command = true;
    } else {
      argv = startup_tcc_compile_argv(exe_dir, cfg.config_path, g_psx_cps_mode == 1);
      // A missing toolchain is no error: have_command stays false, automatic compiling is not
      // configured, and setup continues.
      if (!argv.empty()) {
        std::printf("vantrel: tcc tier using bundled toolchain (%s)\n", toolchain_dir(exe_dir).string().c_str());
        have_command = true;
      } else {
        std::printf("vantrel: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                    toolchain_interpreter(exe_dir).string().c_str());
      }
    }
  } else if (rc.overlay_autocompile_cmd_set) {
    text = rc.overlay_autocompile_cmd;
    have_command = true;
  }
  if (have_command) {
    // Uses the same cache folder and captures file as the bundled command's --out-dir and
    // --captures, so these paths must be changed together.
    autocompile_set_cache_paths(cache.c_str(), captures.c_str());
    // argv is filled only by the bundled toolchain branch, so an empty one here means that a
    // configured text supplied the command.
    if (argv.empty()) {
      autocompile_configure(text.c_str(), project_root.c_str());
    } else {
      autocompile_configure_argv(argv, project_root.c_str());
    }
    std::printf("vantrel: overlay autocompile enabled (%s); cache=%s\n", overlay_backend_name(backend), cache.c_str());
  }

  // 6.
  code_provider_init(wanted, toolchain);
  // Left until the end, when the blocklist, the provider and any compile command are in place.
  overlay_loader_apply_live_policy();
}
