// [widescreen] of "game.toml": the per-game tuning of the widescreen hooks.
// Lists keep the file's order and repeats; consumers bound and mask them.
#include <stdexcept>

#include <fmt/format.h>

#include "config/config_loader_internal.h"

namespace VantrelV4 {

// Copies the optional [widescreen] table and its cull, bg2d, backdrop and dome subtables into a
// GameConfig. config_read_widescreen is the entry point: it reads the main table first, then each
// subtable that is present. An absent key leaves its field as it was, so the defaults and
// config_path (quoted in several errors) must be in place before the call. A value that breaks a
// rule throws, and fields read before it stay changed.
static constexpr int64_t kGuardPixelsMax = 256;
static constexpr int64_t kU32Max = 0xFFFFFFFF;

// The typed find does not convert: a present key that holds 1 or "true" instead of a boolean ends
// in the TOML library's type error.
static void read_bool(const toml::value& t, const char* key, bool& out) {
  if (t.contains(key)) out = toml::find<bool>(t, key);
}

static void read_main_table(const toml::value& ws, GameConfig& cfg, const std::string& file) {
  if (ws.contains("sprite_tag_funcs")) {
    config_read_hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", cfg.sprite_tag_funcs);
  }
  if (ws.contains("sprite_anchor_addr")) {
    cfg.sprite_anchor_addr =
        parse_hex(toml::find<std::string>(ws, "sprite_anchor_addr"), "widescreen.sprite_anchor_addr");
  }
  // Tests the stored values rather than the presence of the keys, so an anchor written as "0x0"
  // fails like a missing one. An anchor without any functions is accepted.
  if (!cfg.sprite_tag_funcs.empty() && cfg.sprite_anchor_addr == 0) {
    throw std::runtime_error(
        fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", file));
  }
  read_bool(ws, "hud_sprt_squash", cfg.hud_sprt_squash);
  read_bool(ws, "full_2d", cfg.full_2d);
  read_bool(ws, "gte_game_mode", cfg.gte_game_mode);
  read_bool(ws, "native_wide", cfg.native_wide);
  read_bool(ws, "nw_hud_corners", cfg.nw_hud_corners);

  const bool has_lo = ws.contains("nw_left_hud_packet_lo");
  const bool has_hi = ws.contains("nw_left_hud_packet_hi");
  // One bound alone would be paired with whatever the other field already held, so both or neither
  // must be given.
  if (has_lo != has_hi) {
    throw std::runtime_error(fmt::format(
        "{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", file));
  }
  if (has_lo) {
    cfg.nw_left_hud_packet_lo = parse_hex(toml::find<std::string>(ws, "nw_left_hud_packet_lo"),
                                          "widescreen.nw_left_hud_packet_lo");
    cfg.nw_left_hud_packet_hi = parse_hex(toml::find<std::string>(ws, "nw_left_hud_packet_hi"),
                                          "widescreen.nw_left_hud_packet_hi");
    // Equal bounds are refused too, since a range with lo equal to hi holds nothing.
    if (!(cfg.nw_left_hud_packet_lo < cfg.nw_left_hud_packet_hi)) {
      throw std::runtime_error(
          fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed", file));
    }
  }
  read_bool(ws, "nw_backdrop", cfg.nw_backdrop);
  read_bool(ws, "clear_reveal", cfg.clear_reveal);
  read_bool(ws, "nw_flat_backdrop", cfg.nw_flat_backdrop);
  read_bool(ws, "nw_phase_backdrop", cfg.nw_phase_backdrop);
  read_bool(ws, "offer", cfg.offer);
  read_bool(ws, "offer_ultrawide", cfg.offer_ultrawide);
}

static void read_cull(const toml::value& cull, GameConfig& cfg, const std::string& file) {
  // The key serves both as the lookup and as the end of the error label, for example
  // "widescreen.cull.bias_sites".
  const auto list = [&](const char* key, std::vector<uint32_t>& out) {
    if (cull.contains(key)) config_read_hex_list(cull, key, fmt::format("widescreen.cull.{}", key), out);
  };
  list("bias_sites", cfg.bias_sites);
  list("range_sites", cfg.range_sites);
  list("a1_sites", cfg.a1_sites);
  list("screen_x_sites", cfg.screen_x_sites);
  list("slti_sites", cfg.slti_sites);
  if (cull.contains("guard_pixels")) {
    // Kept at 64 bits until the range is checked; narrowed first, 4294967297 would pass as 1. Both
    // 0 and 256 are accepted.
    const int64_t g = toml::find<int64_t>(cull, "guard_pixels");
    if (g < 0 || g > kGuardPixelsMax) {
      throw std::runtime_error(fmt::format("{}: [widescreen.cull] guard_pixels must be in [0, 256]", file));
    }
    cfg.guard_pixels = static_cast<int>(g);
  }
  // A present list replaces the default immediates entirely.
  if (cull.contains("screen_w_imms")) {
    // Cleared only once the key is known to be present, so a file without it keeps the defaults.
    cfg.screen_w_imms.clear();
    list("screen_w_imms", cfg.screen_w_imms);
  }
  if (cull.contains("screen_h_imms")) {
    cfg.screen_h_imms.clear();
    list("screen_h_imms", cfg.screen_h_imms);
  }
  read_bool(cull, "auto_screen_x", cfg.auto_screen_x);
  read_bool(cull, "auto_backdrop", cfg.auto_backdrop);
}

static void read_bg2d(const toml::value& bg, GameConfig& cfg) {
  const auto hex = [&](const char* key, uint32_t& out) {
    if (bg.contains(key)) {
      out = parse_hex(toml::find<std::string>(bg, key), fmt::format("widescreen.bg2d.{}", key));
    }
  };
  // Accepts 1 to 4294967295. Checking before the cast matters: 4294967296 would otherwise narrow
  // to 0, which the power-of-two test below lets through.
  const auto positive = [&](const char* key, uint32_t& out) {
    if (!bg.contains(key)) return;
    const int64_t v = toml::find<int64_t>(bg, key);
    if (v < 1 || v > kU32Max) {
      throw std::runtime_error(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
    }
    out = static_cast<uint32_t>(v);
  };
  hex("count_site", cfg.count_site);
  hex("startcol_site", cfg.startcol_site);
  hex("startx_site", cfg.startx_site);
  hex("stream_left_site", cfg.stream_left_site);
  hex("stream_right_site", cfg.stream_right_site);
  hex("bufbase_site", cfg.bufbase_site);
  hex("cap_site", cfg.cap_site);
  hex("layer_base", cfg.layer_base);
  hex("ring_base", cfg.ring_base);
  hex("map_size_addr", cfg.map_size_addr);
  hex("layer_stride_addr", cfg.layer_stride_addr);
  positive("ring_cols", cfg.ring_cols);
  positive("layer_count", cfg.layer_count);
  positive("layer_struct_stride", cfg.layer_struct_stride);
  positive("packet_cap", cfg.packet_cap);
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is 32 and
  // throws. The test also runs when the file gives no ring_cols, so the default must satisfy it as
  // well.
  if ((cfg.ring_cols & (cfg.ring_cols - 1)) != 0) {
    throw std::runtime_error("widescreen.bg2d.ring_cols must be a power of two");
  }
  hex("init_func", cfg.init_func);
}

void config_read_widescreen(const toml::value& root, GameConfig& cfg) {
  if (!root.contains("widescreen")) return;
  const std::string file = cfg.config_path.string();
  const toml::value& ws = toml::find(root, "widescreen");
  read_main_table(ws, cfg, file);
  if (ws.contains("cull")) read_cull(toml::find(ws, "cull"), cfg, file);
  if (ws.contains("bg2d")) read_bg2d(toml::find(ws, "bg2d"), cfg);
  if (ws.contains("backdrop")) {
    const toml::value& bd = toml::find(ws, "backdrop");
    // GameConfig is flat: the subtable name survives only in the error label, so field names must
    // stay distinct across subtables.
    if (bd.contains("x_sites")) config_read_hex_list(bd, "x_sites", "widescreen.backdrop.x_sites", cfg.x_sites);
    if (bd.contains("unsquash_funcs")) {
      config_read_hex_list(bd, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs", cfg.unsquash_funcs);
    }
  }
  if (ws.contains("dome")) {
    const toml::value& dome = toml::find(ws, "dome");
    if (dome.contains("call_sites")) {
      config_read_hex_list(dome, "call_sites", "widescreen.dome.call_sites", cfg.call_sites);
    }
  }
}

}  // namespace VantrelV4
