// The game configuration ("game.toml") and the value parsers shared by every
// configuration reader.
//
// The "game.toml" reader is strict: every failure throws an exception whose
// text names the table and key (the TOML library's own key-not-found and
// type errors pass through unchanged). Start-up reports it with the file name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Pad-mode codes of the configuration records, of the host input choice and
// of the launcher's game description.
enum PadMode : int32_t {
  kPadModeHybrid = 0,
  kPadModeAnalog = 1,
  kPadModeDigital = 2,
};

namespace VantrelV4 {

// ---- Value parsers -------------------------------------------------------

// Reads a 32-bit hex text: leading blanks, an optional sign ('-' negates
// modulo 2^32), an optional "0x", then hex digits. Text after the digits is
// allowed only when it starts with a blank (a trailing comment). Throws
// std::runtime_error naming `label` when the text holds no number, does not
// fit in 32 bits or has other bytes glued to the digits.
uint32_t parse_hex(const std::string& text, const std::string& label);

// "hybrid", "analog", "digital" in any letter case; `fallback` otherwise.
int pad_mode_from_string(const std::string& text, int fallback);
// 1 "analog", 2 "digital", anything else "hybrid".
const char* pad_mode_to_string(int mode);

// A "W:H" display aspect, each part 1..99, from 4:3 up to 32:9. Returns false
// and leaves the outputs alone when the text is not accepted.
bool parse_aspect_ratio(const std::string& text, int& width, int& height);

// ---- Runtime tables ------------------------------------------------------

// What [runtime], [video], [audio], [controller] and [localization] say.
// A member whose name ends in _set tells that its key was present.
struct RuntimeConfig {
  struct LanguageOption {
    std::string code;
    std::string label;
  };

  bool debug_port_set = false;
  uint16_t debug_port = 0;
  std::string language = "en";
  std::vector<LanguageOption> languages;
  bool window_title_set = false;
  std::string window_title;
  bool controller_set = false;
  std::string controller;  // lower-cased: "digital" or "dualshock"
  bool memcard_dir_set = false;
  std::filesystem::path memcard_dir;  // absolute
  bool disc_speed_set = false;
  std::string disc_speed;
  bool instant_max_per_frame_set = false;
  uint32_t instant_max_per_frame = 0;
  bool fast_boot = false;
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool hle_scheduler = true;
  bool overlay_cache = false;
  bool turbo_loads = false;
  bool overlay_autocompile_cmd_set = false;  // true when the text is non-empty
  std::string overlay_autocompile_cmd;
  bool overlay_autocompile_cmd_tcc_set = false;
  std::string overlay_autocompile_cmd_tcc;
  std::string overlay_backend;  // empty: not given
  std::vector<uint32_t> overlay_native_block;
  int32_t supersampling = 1;
  bool antialiasing = true;
  int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
  int32_t renderer = 0;           // RendererKind: 0 software, 1 opengl, 2 vulkan
  bool low_latency_input = true;
  int32_t vsync = 1;  // 1 on, 0 immediate, -1 adaptive
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;  // 0: the display's rate
  int32_t crt_filter = 0;               // ScreenKind: 0 raw, 1 crt, 2 composite, 3 trinitron
  bool auto_skip_fmv = false;
  int32_t fmv_skip_total_table = 0;
  int32_t fmv_skip_movie_id = 0;
  int32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  int32_t fmv_skip_no_xa_hold = 4;  // vertical blanks
  int32_t aspect_num = 4;
  int32_t aspect_den = 3;
  bool spu_hq = false;
  bool pad_modes_set = false;
  int32_t p1_mode = kPadModeHybrid;
  int32_t p2_mode = kPadModeHybrid;
  bool allow_hybrid = true;
  bool lock_mode = false;
  bool lock_device = false;
  bool deadzone_set = false;
  int32_t deadzone = 0;
  bool legacy_pad_config = false;
};

// ---- Game configuration --------------------------------------------------

// One [[recompiler.patch]] entry: the recompiler replaces `expected` by
// `replacement` at `address` (kept as written, not masked).
struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

struct GameConfig {
  std::filesystem::path config_path;   // absolute
  std::filesystem::path project_root;  // base of every relative path in the file
  std::string name;
  std::string id;  // disc serial
  std::filesystem::path exe;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0;
  std::vector<std::filesystem::path> discs;
  bool disc_crc_set = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;  // lower-cased
  // Settings of the offline recompiler: validated here, not used by the run.
  std::filesystem::path seeds;
  std::filesystem::path bios_thunks;  // empty when absent
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";  // or "reachable"
  std::string out_stem;
  std::vector<RecompilerPatch> patches;
  RuntimeConfig runtime;

  // [widescreen] and its sub-tables cull, bg2d, backdrop and dome.
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  std::vector<uint32_t> bias_sites;      // cull
  std::vector<uint32_t> range_sites;     // cull
  std::vector<uint32_t> a1_sites;        // cull
  std::vector<uint32_t> screen_x_sites;  // cull
  std::vector<uint32_t> slti_sites;      // cull
  int guard_pixels = 0;                  // cull, 0..256
  std::vector<uint32_t> screen_w_imms = {0x140, 0x141};  // cull
  std::vector<uint32_t> screen_h_imms = {0xE0, 0xF1};    // cull
  std::vector<uint32_t> x_sites;         // backdrop
  std::vector<uint32_t> unsquash_funcs;  // backdrop
  std::vector<uint32_t> call_sites;      // dome
  bool auto_screen_x = false;            // cull
  bool auto_backdrop = false;            // cull
  bool full_2d = false;
  bool gte_game_mode = false;
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool offer = true;
  bool offer_ultrawide = false;
  uint32_t count_site = 0;  // bg2d from here on
  uint32_t startcol_site = 0;
  uint32_t startx_site = 0;
  uint32_t stream_left_site = 0;
  uint32_t stream_right_site = 0;
  uint32_t bufbase_site = 0;
  uint32_t cap_site = 0;
  uint32_t layer_base = 0x800971F8;
  uint32_t ring_base = 0x800A21B8;
  uint32_t map_size_addr = 0x800CD338;
  uint32_t layer_stride_addr = 0x8008EC10;
  uint32_t ring_cols = 64;  // a power of two
  uint32_t layer_count = 3;
  uint32_t layer_struct_stride = 84;
  uint32_t init_func = 0;
  uint32_t packet_cap = 1000;
};

// Reads and validates "game.toml" (any file name); fills the load layout
// from the executable's PS-X EXE header where the file leaves it out.
GameConfig load_game_config(const std::filesystem::path& path);

// The folder of `file` or the nearest of the seven above it holding
// ".gitignore", ".git" or "CMakeLists.txt"; the file's folder when none does.
std::filesystem::path find_project_root(const std::filesystem::path& file);

// Drops a trailing ".bin" or ".exe" (any case) from a text longer than 3 bytes.
std::string derive_out_stem(const std::string& text);

}  // namespace VantrelV4
