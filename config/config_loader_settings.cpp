// "settings.toml": the lenient reader and the fixed-form writer.
#include "config/config_loader_settings.h"

#include <cstdio>
#include <string_view>
#include <system_error>


#include <fmt/format.h>

#include "config/config_loader_internal.h"
#include "platform/file_replace.h"

namespace fs = std::filesystem;

namespace VantrelV4 {

namespace {

// ---- Reader: each key on its own; a wrong type or value is skipped. ----

struct LenientTable {
  // Borrowed from the parsed document, which must outlive this reader.
  const toml::value& t;

  // Null means absent. Otherwise the pointer leads into the document itself, so it is valid only
  // as long as that is.
  const toml::value* get(const char* key) const { return t.contains(key) ? &toml::find(t, key) : nullptr; }

  bool str(const char* key, std::string& out) const {
    const toml::value* v = get(key);
    // The type is tested before as_string, which would throw on another type. On false `out` is
    // untouched, and the other readers here keep the same rule, so a rejected key leaves the
    // default standing.
    if (!v || !v->is_string()) return false;
    out = v->as_string().str;
    return true;
  }
  // A non-empty string.
  bool text(const char* key, std::string& out) const {
    // Read into a local first, so that an empty string cannot wipe the value already in `out`.
    std::string s;
    if (!str(key, s) || s.empty()) return false;
    out = std::move(s);
    return true;
  }
  bool path(const char* key, fs::path& out) const {
    std::string s;
    if (!text(key, s)) return false;
    // The text is kept as written: a relative path stays relative and is not joined to a base
    // here.
    out = s;
    return true;
  }
  bool flag(const char* key, bool& out) const {
    const toml::value* v = get(key);
    if (!v || !v->is_boolean()) return false;
    out = v->as_boolean();
    return true;
  }
  // Both bounds are inclusive and are tested in 64 bits before narrowing, so `lo` and `hi` must
  // themselves fit in int32_t. With bounds 1 and 4, a value of 5 returns false and changes
  // nothing.
  bool integer(const char* key, int64_t lo, int64_t hi, int32_t& out) const {
    const toml::value* v = get(key);
    if (!v || !v->is_integer()) return false;
    const int64_t x = v->as_integer();
    if (x < lo || x > hi) return false;
    out = static_cast<int32_t>(x);
    return true;
  }
  // One of `names` exactly; its index into `out`.
  template <size_t N>
  bool choice(const char* key, const char* const (&names)[N], int32_t& out) const {
    std::string s;
    if (!str(key, s)) return false;
    for (size_t i = 0; i < N; i++) {
      if (s == names[i]) {
        out = static_cast<int32_t>(i);
        return true;
      }
    }
    return false;
  }
};

// The index is the stored number. These lists must agree with the name functions of the writer
// below and with the lists in the "game.toml" reader, or a saved choice would come back as another
// one.
constexpr const char* kRendererNames[] = {"software", "opengl", "vulkan"};
constexpr const char* kFilterNames[] = {"nearest", "bilinear"};
constexpr const char* kScreenNames[] = {"raw", "crt", "composite", "trinitron"};
constexpr int64_t kFpsMax = INT32_MAX;

// Each result goes straight into its _set flag, which later decides whether the writer emits the
// key. turbo_loads, fast_boot and bios_hle are read from [video] here, while "game.toml" holds
// them in [runtime]; the writer puts them in [video] to match.
void read_video(const LenientTable& r, UserSettings& s) {
  s.renderer_set = r.choice("renderer", kRendererNames, s.renderer);
  s.supersampling_set = r.integer("supersampling", 1, 4, s.supersampling);
  s.window_width_set = r.integer("window_width", 640, 3840, s.window_width);
  s.antialiasing_set = r.flag("antialiasing", s.antialiasing);
  s.texture_filtering_set = r.choice("texture_filtering", kFilterNames, s.texture_filtering);
  s.crt_filter_set = r.choice("crt_filter", kScreenNames, s.crt_filter);
  s.auto_skip_fmv_set = r.flag("auto_skip_fmv", s.auto_skip_fmv);
  s.turbo_loads_set = r.flag("turbo_loads", s.turbo_loads);
  s.fast_boot_set = r.flag("fast_boot", s.fast_boot);
  s.bios_hle_set = r.flag("bios_hle", s.bios_hle);
  s.fullscreen_set = r.flag("fullscreen", s.fullscreen);
  s.low_latency_input_set = r.flag("low_latency_input", s.low_latency_input);
  std::string text;
  // An unknown word matches no branch, so both vsync and its flag stay as they were.
  if (r.str("vsync", text)) {
    if (text == "on" || text == "vsync") {
      s.vsync = 1, s.vsync_set = true;
    } else if (text == "off" || text == "immediate") {
      s.vsync = 0, s.vsync_set = true;
    } else if (text == "adaptive") {
      s.vsync = -1, s.vsync_set = true;
    }
  }
  s.frame_interpolation_set = r.flag("frame_interpolation", s.frame_interpolation);
  int32_t fps = 0;
  // The rate goes through a local because the range alone would admit 1 to 89. A rate of 60 is
  // skipped and 90 is kept. One above INT32_MAX is skipped too, where the "game.toml" reader
  // clamps it.
  if (r.integer("frame_interpolation_fps", 0, kFpsMax, fps) && (fps == 0 || fps >= 90)) {
    s.frame_interpolation_fps = fps;
    s.frame_interpolation_fps_set = true;
  }
  int w = 0, h = 0;
  if (r.str("aspect_ratio", text) && parse_aspect_ratio(text, w, h)) {
    s.aspect_num = w;
    s.aspect_den = h;
    s.aspect_ratio_set = true;
  }
}

// The mode keys are read after the analog flags and win when both are present. The writer emits
// only the mode keys, so a choice read from p1_analog is saved again as p1_mode.
void read_controller(const LenientTable& r, UserSettings& s) {
  s.p1_device_set = r.text("p1_device", s.p1_device);
  s.p2_device_set = r.text("p2_device", s.p2_device);
  bool analog = false;
  if (r.flag("p1_analog", analog)) s.p1_mode = analog ? kPadModeAnalog : kPadModeDigital, s.p1_mode_set = true;
  if (r.flag("p2_analog", analog)) s.p2_mode = analog ? kPadModeAnalog : kPadModeDigital, s.p2_mode_set = true;
  std::string text;
  if (r.str("p1_mode", text)) s.p1_mode = pad_mode_from_string(text, kPadModeHybrid), s.p1_mode_set = true;
  if (r.str("p2_mode", text)) s.p2_mode = pad_mode_from_string(text, kPadModeHybrid), s.p2_mode_set = true;
  s.deadzone_set = r.integer("deadzone", 0, 32767, s.deadzone);
}

// ---- Writer ----

// A TOML basic string: quotes, backslashes and control characters escaped so
// that any device name, language or path reads back as written.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below, which would break up UTF-8 text. The unsigned copy lets them through unchanged.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The generic form uses forward slashes, so a Windows path is written as "C:/games" and needs no
// doubled backslashes.
std::string toml_path_string(const fs::path& p) { return toml_string(p.generic_string()); }

const char* boolean(bool b) { return b ? "true" : "false"; }

// The reverse of kRendererNames. A number outside the list falls back to "software", so the text
// written is one the reader accepts.
const char* renderer_name(int32_t v) { return v == 1 ? "opengl" : v == 2 ? "vulkan" : "software"; }
const char* filter_name(int32_t v) { return v == 0 ? "nearest" : "bilinear"; }
const char* screen_name(int32_t v) {
  return v == 1 ? "crt" : v == 2 ? "composite" : v == 3 ? "trinitron" : "raw";
}
// The spellings differ from some that are read: "off" loads as 0 and is saved as "immediate",
// which loads as 0 again.
const char* vsync_name(int32_t v) { return v == 0 ? "immediate" : v < 0 ? "adaptive" : "on"; }

class Lines {
 public:
  void raw(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  // `key` padded with blanks to `width`, then " = " and the value.
  void kv(std::string_view key, size_t width, std::string_view value) {
    // The nested braces take the next argument, so the width must directly follow the key. It is a
    // minimum and never cuts: "vsync" at 17 gains 12 blanks, and 0 adds none.
    text_ += fmt::format("{:<{}} = {}\n", key, width, value);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Builds the whole text from `s` alone, so comments and unknown keys of an earlier file are not
// carried over. Only values whose _set flag is true are written; the rest stay absent and do not
// override "game.toml". [video] and [audio] always get a header, the other tables only when they
// have a key.
std::string build_settings_text(const UserSettings& s) {
  // Each width is the length of the longest key padded with it: "texture_filtering" has 17
  // characters, "enable1" 7 and "p1_device" 9.
  constexpr size_t kVideoPad = 17, kMemcardPad = 7, kControllerPad = 9;
  Lines out;
  out.raw("# vantrel user settings - written by the launcher. Safe to hand-edit.");
  out.raw("# Overrides the bundled game.toml; the command line overrides this file.");
  out.raw("");
  out.raw("[video]");
  // Written by name, because the reader matches names and would skip a number.
  if (s.renderer_set) out.kv("renderer", kVideoPad, toml_string(renderer_name(s.renderer)));
  if (s.supersampling_set) out.kv("supersampling", kVideoPad, std::to_string(s.supersampling));
  if (s.window_width_set) out.kv("window_width", kVideoPad, std::to_string(s.window_width));
  if (s.antialiasing_set) out.kv("antialiasing", kVideoPad, boolean(s.antialiasing));
  if (s.texture_filtering_set) out.kv("texture_filtering", kVideoPad, toml_string(filter_name(s.texture_filtering)));
  if (s.crt_filter_set) out.kv("crt_filter", kVideoPad, toml_string(screen_name(s.crt_filter)));
  if (s.auto_skip_fmv_set) out.kv("auto_skip_fmv", kVideoPad, boolean(s.auto_skip_fmv));
  if (s.turbo_loads_set) out.kv("turbo_loads", kVideoPad, boolean(s.turbo_loads));
  if (s.fast_boot_set) out.kv("fast_boot", kVideoPad, boolean(s.fast_boot));
  if (s.bios_hle_set) out.kv("bios_hle", kVideoPad, boolean(s.bios_hle));
  if (s.fullscreen_set) out.kv("fullscreen", kVideoPad, boolean(s.fullscreen));
  if (s.low_latency_input_set) out.kv("low_latency_input", kVideoPad, boolean(s.low_latency_input));
  if (s.vsync_set) out.kv("vsync", kVideoPad, toml_string(vsync_name(s.vsync)));
  if (s.frame_interpolation_set) out.kv("frame_interpolation", 0, boolean(s.frame_interpolation));
  if (s.frame_interpolation_fps_set) {
    out.kv("frame_interpolation_fps", 0, std::to_string(s.frame_interpolation_fps));
  }
  if (s.aspect_ratio_set) {
    out.kv("aspect_ratio", kVideoPad, toml_string(fmt::format("{}:{}", s.aspect_num, s.aspect_den)));
  }
  out.raw("");
  out.raw("[audio]");
  if (s.spu_hq_set) out.kv("spu_hq", 0, boolean(s.spu_hq));
  if (s.skip_launcher_set) {
    out.raw("");
    out.raw("[launcher]");
    out.kv("skip_launcher", 0, boolean(s.skip_launcher));
  }
  // [bios] and [disc] both use the key "path", so only the header written just before tells them
  // apart.
  if (s.bios_path_set) {
    out.raw("");
    out.raw("[bios]");
    out.kv("path", 0, toml_path_string(s.bios_path));
  }
  if (s.disc_path_set) {
    out.raw("");
    out.raw("[disc]");
    out.kv("path", 0, toml_path_string(s.disc_path));
  }
  // The condition has to name every key of the table. One left out would be lost whenever it was
  // the only one set.
  if (s.memcard_dir_set || s.card1_set || s.card2_set || s.enable1_set || s.enable2_set) {
    out.raw("");
    out.raw("[memcard]");
    if (s.memcard_dir_set) out.kv("dir", kMemcardPad, toml_path_string(s.memcard_dir));
    if (s.card1_set) out.kv("card1", kMemcardPad, toml_path_string(s.card1));
    if (s.card2_set) out.kv("card2", kMemcardPad, toml_path_string(s.card2));
    if (s.enable1_set) out.kv("enable1", kMemcardPad, boolean(s.enable1));
    if (s.enable2_set) out.kv("enable2", kMemcardPad, boolean(s.enable2));
  }
  if (s.p1_device_set || s.p2_device_set || s.p1_mode_set || s.p2_mode_set || s.deadzone_set) {
    out.raw("");
    out.raw("[controller]");
    if (s.p1_device_set) out.kv("p1_device", kControllerPad, toml_string(s.p1_device));
    // The text must be one that pad_mode_from_string maps back to the same mode, since that is how
    // it is read.
    if (s.p1_mode_set) out.kv("p1_mode", kControllerPad, toml_string(pad_mode_to_string(s.p1_mode)));
    if (s.p2_device_set) out.kv("p2_device", kControllerPad, toml_string(s.p2_device));
    if (s.p2_mode_set) out.kv("p2_mode", kControllerPad, toml_string(pad_mode_to_string(s.p2_mode)));
    if (s.deadzone_set) out.kv("deadzone", kControllerPad, std::to_string(s.deadzone));
  }
  if (s.language_set) {
    out.raw("");
    out.raw("[localization]");
    out.kv("language", 0, toml_string(s.language));
  }
  return out.text();
}

}  // namespace

// An empty path or a missing file is a normal first start and gives plain defaults. A file that
// cannot be parsed also gives defaults, but with parse_failed and the message set, so the caller
// can tell the two apart.
UserSettings load_user_settings(const fs::path& path) {
  UserSettings s;
  if (path.empty()) return s;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Any status error is treated like a missing file and does not raise parse_failed.
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return s;
  toml::value doc;
  try {
    // The raw variant keeps the library's own wording for parse_error. The catch also takes
    // unreadable files and invalid UTF-8.
    doc = config_read_toml_raw(path);
  } catch (const std::exception& e) {
    s.parse_failed = true;
    s.parse_error = e.what();
    return s;
  }
  // The pointers lead into `doc`, which therefore has to stay alive and unchanged until the last
  // table is read.
  const auto table = [&](const char* name) -> const toml::value* {
    return doc.contains(name) ? &toml::find(doc, name) : nullptr;
  };
  if (const toml::value* t = table("video")) read_video(LenientTable{*t}, s);
  if (const toml::value* t = table("audio")) s.spu_hq_set = LenientTable{*t}.flag("spu_hq", s.spu_hq);
  if (const toml::value* t = table("launcher")) {
    s.skip_launcher_set = LenientTable{*t}.flag("skip_launcher", s.skip_launcher);
  }
  if (const toml::value* t = table("bios")) s.bios_path_set = LenientTable{*t}.path("path", s.bios_path);
  if (const toml::value* t = table("disc")) s.disc_path_set = LenientTable{*t}.path("path", s.disc_path);
  if (const toml::value* t = table("memcard")) {
    const LenientTable r{*t};
    s.memcard_dir_set = r.path("dir", s.memcard_dir);
    s.card1_set = r.path("card1", s.card1);
    s.card2_set = r.path("card2", s.card2);
    s.enable1_set = r.flag("enable1", s.enable1);
    s.enable2_set = r.flag("enable2", s.enable2);
  }
  if (const toml::value* t = table("localization")) {
    // Goes through text(), so an empty language counts as not set.
    s.language_set = LenientTable{*t}.text("language", s.language);
  }
  if (const toml::value* t = table("controller")) read_controller(LenientTable{*t}, s);
  return s;
}

bool save_user_settings(const fs::path& path, const UserSettings& s) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  // A bare file name has no parent and needs no folder. The error_code overload keeps a failure
  // here from throwing, so it reaches the caller as the returned result.
  if (!dir.empty()) fs::create_directories(dir, ec);  // a failure shows up at the open

  // The old file stays whole until the new one is complete on disk.
  return file_replace_contents(path, build_settings_text(s), nullptr);
}

}  // namespace VantrelV4
