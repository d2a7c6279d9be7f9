// The runtime tables of "game.toml" ([localization], [runtime], [video],
// [audio], [controller]). Presence-driven and strict: an absent key keeps its
// default, a present key must have the right type and an accepted value.
#include <stdexcept>

#include <fmt/format.h>

#include "config/config_loader_internal.h"

namespace VantrelV4 {

namespace {

// Readers of one table; each returns whether the key was present.
struct TableReader {
  // Borrowed, not copied: the parsed document must outlive the reader.
  const toml::value& t;

  // `out` is written only when the key is present, which is how the defaults already in
  // RuntimeConfig survive. A value of the wrong type throws from toml::find before the assignment.
  bool str(const char* key, std::string& out) const {
    if (!t.contains(key)) return false;
    out = toml::find<std::string>(t, key);
    return true;
  }
  bool flag(const char* key, bool& out) const {
    if (!t.contains(key)) return false;
    out = toml::find<bool>(t, key);
    return true;
  }
  // Hands back the full 64-bit value so that callers can check the range before they narrow it.
  bool integer(const char* key, int64_t& out) const {
    if (!t.contains(key)) return false;
    out = toml::find<int64_t>(t, key);
    return true;
  }
};

// Index of `text` in `names`, or -1.
template <size_t N>
int name_index(const std::string& text, const char* const (&names)[N]) {
  // The match is exact and case-sensitive, so "OpenGL" does not find "opengl".
  for (size_t i = 0; i < N; i++) {
    if (text == names[i]) return static_cast<int>(i);
  }
  return -1;
}

void read_localization(const toml::value& loc, RuntimeConfig& rc) {
  const TableReader r{loc};
  r.str("language", rc.language);
  // Writes the same field as the line above, so "default" wins over "language" here. A "language"
  // in [runtime] is read later and wins over both: "en", then "fr", then "de" ends as "de".
  r.str("default", rc.language);
  if (!loc.contains("languages")) return;
  const toml::value& langs = toml::find(loc, "languages");
  // A "languages" value that is not an array is ignored rather than reported, unlike a wrong type
  // elsewhere in these tables.
  if (!langs.is_array()) return;
  for (const toml::value& el : langs.as_array()) {
    if (!el.contains("code")) continue;
    RuntimeConfig::LanguageOption opt;
    opt.code = toml::find<std::string>(el, "code");
    // The label falls back to the code, so an entry with only a code still has something to show.
    opt.label = el.contains("label") ? toml::find<std::string>(el, "label") : opt.code;
    // An empty code is treated like a missing one and the entry is dropped. Accepted entries keep
    // file order, and duplicates are not merged.
    if (opt.code.empty()) continue;
    rc.languages.push_back(std::move(opt));
  }
}

void read_runtime(const toml::value& rt, const std::filesystem::path& base, RuntimeConfig& rc) {
  const TableReader r{rt};
  int64_t v = 0;
  std::string s;
  r.str("language", rc.language);
  if (r.integer("debug_port", v)) {
    // Checked on the 64-bit value, because the cast to 16 bits would turn 65537 into port 1
    // without notice.
    if (v < 0 || v > 65535) throw std::runtime_error(fmt::format("[runtime] debug_port out of range (0..65535): {}", v));
    rc.debug_port = static_cast<uint16_t>(v);
    rc.debug_port_set = true;
  }
  // Follows presence alone, so an empty title still counts as set.
  rc.window_title_set = r.str("window_title", rc.window_title);
  if (r.str("controller", s)) {
    // Lowers ASCII letters only, without the locale, so "DualShock" is accepted and stored as
    // "dualshock". The stored text is thus one of two exact spellings.
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (s != "digital" && s != "dualshock") {
      throw std::runtime_error(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", s));
    }
    rc.controller = s;
    rc.controller_set = true;
  }
  if (r.str("memcard_dir", s)) {
    rc.memcard_dir = config_join(base, s);
    rc.memcard_dir_set = true;
  }
  rc.disc_speed_set = r.str("disc_speed", rc.disc_speed);
  if (r.integer("instant_max_per_frame", v)) {
    if (v < 1 || v > 4096) {
      throw std::runtime_error(fmt::format("[runtime] instant_max_per_frame out of range (1..4096): {}", v));
    }
    rc.instant_max_per_frame = static_cast<uint32_t>(v);
    rc.instant_max_per_frame_set = true;
  }
  // The returned presence is dropped for these switches; an absent key just leaves the default in
  // place.
  r.flag("fast_boot", rc.fast_boot);
  r.flag("bios_hle", rc.bios_hle);
  r.flag("bios_hle_keep_intro", rc.bios_hle_keep_intro);
  r.flag("hle_scheduler", rc.hle_scheduler);
  r.flag("overlay_cache", rc.overlay_cache);
  r.flag("turbo_loads", rc.turbo_loads);
  if (r.str("overlay_autocompile_cmd", rc.overlay_autocompile_cmd)) {
    // Here an empty string does not count as set, although it still replaces the command text.
    rc.overlay_autocompile_cmd_set = !rc.overlay_autocompile_cmd.empty();
  }
  if (r.str("overlay_autocompile_cmd_tcc", rc.overlay_autocompile_cmd_tcc)) {
    rc.overlay_autocompile_cmd_tcc_set = !rc.overlay_autocompile_cmd_tcc.empty();
  }
  r.str("overlay_backend", rc.overlay_backend);
  if (rt.contains("overlay_native_block")) {
    config_read_hex_list(rt, "overlay_native_block", "runtime.overlay_native_block", rc.overlay_native_block);
  }
}

void read_video(const toml::value& vid, RuntimeConfig& rc) {
  // The position in each list is the number stored in the configuration: "vulkan" is stored as
  // renderer 2. The settings reader and writer use the same numbers, so the order must stay in
  // step with theirs.
  static const char* const kRenderers[] = {"software", "opengl", "vulkan"};
  static const char* const kFilters[] = {"nearest", "bilinear"};
  static const char* const kScreens[] = {"raw", "crt", "composite", "trinitron"};
  const TableReader r{vid};
  int64_t v = 0;
  std::string s;
  if (r.integer("supersampling", v)) {
    // Both ends are accepted, so 1 and 4 pass while 0 and 5 throw.
    if (v < 1 || v > 4) throw std::runtime_error(fmt::format("[video] supersampling out of range (1..4): {}", v));
    rc.supersampling = static_cast<int32_t>(v);
  }
  r.flag("antialiasing", rc.antialiasing);
  if (r.str("texture_filtering", s)) {
    const int i = name_index(s, kFilters);
    if (i < 0) throw std::runtime_error(fmt::format("[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", s));
    rc.texture_filtering = i;
  }
  if (r.str("renderer", s)) {
    const int i = name_index(s, kRenderers);
    if (i < 0) {
      throw std::runtime_error(fmt::format("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", s));
    }
    rc.renderer = i;
  }
  if (r.str("crt_filter", s)) {
    const int i = name_index(s, kScreens);
    if (i < 0) {
      throw std::runtime_error(
          fmt::format("[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", s));
    }
    rc.crt_filter = i;
  }
  r.flag("auto_skip_fmv", rc.auto_skip_fmv);
  if (r.integer("fmv_skip_total_table", v)) rc.fmv_skip_total_table = static_cast<int32_t>(v);
  if (r.integer("fmv_skip_movie_id", v)) rc.fmv_skip_movie_id = static_cast<int32_t>(v);
  if (r.integer("fmv_skip_end_total", v)) rc.fmv_skip_end_total = static_cast<int32_t>(v);
  r.flag("fmv_skip_no_xa", rc.fmv_skip_no_xa);
  if (r.integer("fmv_skip_no_xa_hold", v)) {
    if (v < 4 || v > 3600) throw std::runtime_error("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
    rc.fmv_skip_no_xa_hold = static_cast<int32_t>(v);
  }
  r.flag("low_latency_input", rc.low_latency_input);
  // Three states share one signed field: 1 for on, 0 for off and -1 for adaptive. "vsync" and
  // "immediate" are second spellings of on and off.
  if (r.str("vsync", s)) {
    if (s == "on" || s == "vsync") {
      rc.vsync = 1;
    } else if (s == "off" || s == "immediate") {
      rc.vsync = 0;
    } else if (s == "adaptive") {
      rc.vsync = -1;
    } else {
      throw std::runtime_error(
          fmt::format("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", s));
    }
  }
  r.flag("frame_interpolation", rc.frame_interpolation);
  if (r.integer("frame_interpolation_fps", v)) {
    // Zero is let through as its own case, while negative rates and 1 to 89 throw: 60 is refused
    // and 90 is accepted.
    if (v != 0 && v < 90) throw std::runtime_error("[video] frame_interpolation_fps must be 0 (display) or >= 90");
    // Above 2^31 the rate is meaningless; keep it representable.
    rc.frame_interpolation_fps = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
  }
  if (r.str("aspect_ratio", s)) {
    int w = 0, h = 0;
    // Parsed into locals, and the two halves are stored only after success, so the ratio is never
    // left half changed.
    if (!parse_aspect_ratio(s, w, h)) {
      throw std::runtime_error(fmt::format(
          "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
          "\"16:9\"): {}",
          s));
    }
    rc.aspect_num = w;
    rc.aspect_den = h;
  }
}

// Later keys override earlier ones, so the order of the reads is the precedence: default_analog,
// then the per-port analog flags, then default_mode, then the per-port modes. With default_analog
// true and p2_analog false, port 1 ends analog and port 2 digital. A default_mode in the same file
// would then replace both.
void read_controller(const toml::value& ctl, RuntimeConfig& rc) {
  const TableReader r{ctl};
  bool b = false;
  std::string s;
  int64_t v = 0;
  const auto analog_mode = [](bool analog) { return analog ? kPadModeAnalog : kPadModeDigital; };
  // The commas keep all the assignments in the one statement the `if` guards. Split by a
  // semicolon, pad_modes_set would become true even without the key.
  if (r.flag("default_analog", b)) rc.p1_mode = rc.p2_mode = analog_mode(b), rc.pad_modes_set = true;
  if (r.flag("p1_analog", b)) rc.p1_mode = analog_mode(b), rc.pad_modes_set = true;
  if (r.flag("p2_analog", b)) rc.p2_mode = analog_mode(b), rc.pad_modes_set = true;
  if (r.str("default_mode", s)) {
    rc.p1_mode = rc.p2_mode = pad_mode_from_string(s, kPadModeHybrid);
    rc.pad_modes_set = true;
  }
  if (r.str("p1_mode", s)) rc.p1_mode = pad_mode_from_string(s, kPadModeHybrid), rc.pad_modes_set = true;
  if (r.str("p2_mode", s)) rc.p2_mode = pad_mode_from_string(s, kPadModeHybrid), rc.pad_modes_set = true;
  r.flag("allow_hybrid", rc.allow_hybrid);
  r.flag("lock_mode", rc.lock_mode);
  r.flag("lock_device", rc.lock_device);
  if (r.integer("deadzone", v)) {
    // The upper limit is the largest signed 16-bit value.
    if (v < 0 || v > 32767) throw std::runtime_error(fmt::format("[controller] deadzone out of range (0..32767): {}", v));
    rc.deadzone = static_cast<int32_t>(v);
    rc.deadzone_set = true;
  }
  r.flag("legacy_pad_config", rc.legacy_pad_config);
}

}  // namespace

// Starts from the defaults and lays the tables over them. [localization] is applied even without
// [runtime] and must come first, so that the [runtime] language can override it. Any error thrown
// by a table reader ends the whole parse.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& base) {
  RuntimeConfig rc;
  if (root.contains("localization")) read_localization(toml::find(root, "localization"), rc);
  // [video], [audio] and [controller] belong to a file that has [runtime].
  if (!root.contains("runtime")) return rc;
  read_runtime(toml::find(root, "runtime"), base, rc);
  if (root.contains("video")) read_video(toml::find(root, "video"), rc);
  if (root.contains("audio")) TableReader{toml::find(root, "audio")}.flag("spu_hq", rc.spu_hq);
  if (root.contains("controller")) read_controller(toml::find(root, "controller"), rc);
  return rc;
}

}  // namespace VantrelV4
