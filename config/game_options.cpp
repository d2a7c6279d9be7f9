// Game options: "game_options.toml" reader and the options store.
//
// The ".options" file is a plain "key=value" text. It is read once when the
// store is armed and written at process exit from guest RAM. A value read
// from the file that the game never asked for (psx_game_option_store) is
// written back as it was read: RAM then holds the game's own default, not
// the player's choice, and must not replace it.
#include "config/game_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>


#include <fmt/format.h>

#include "config/config_loader.h"
#include "config/config_loader_internal.h"
#include "core/memory.h"
#include "platform/file_replace.h"

namespace fs = std::filesystem;

// ---- "game_options.toml" ----------------------------------------------------

namespace VantrelV4 {

std::vector<GameOption> load_game_options(const fs::path& path) {
  std::vector<GameOption> out;
  if (path.empty()) return out;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return out;
  const toml::value doc = config_read_toml_raw(path);
  if (!doc.contains("option")) return out;
  for (const toml::value& el : toml::find<toml::array>(doc, "option")) {
    GameOption opt;
    opt.name = toml::find<std::string>(el, "name");
    opt.addr = parse_hex(toml::find<std::string>(el, "addr"),
                         fmt::format("game_options [[option]] '{}' addr", opt.name));
    // Checked at the file's width: a narrowing first would take 4294967297 as 1.
    const int64_t size = toml::find<int64_t>(el, "size");
    if (size != 1 && size != 2) {
      throw std::runtime_error(
          fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", opt.name, size));
    }
    opt.size = static_cast<int32_t>(size);
    if (el.contains("init_store_pc")) {
      opt.init_store_pc = parse_hex(toml::find<std::string>(el, "init_store_pc"),
                                    fmt::format("game_options '{}' init_store_pc", opt.name));
    }
    if (el.contains("max")) {
      opt.max = toml::find<int64_t>(el, "max");
      opt.min = el.contains("min") ? toml::find<int64_t>(el, "min") : 0;
      opt.has_range = true;
      if (opt.max < opt.min) {
        throw std::runtime_error(
            fmt::format("game_options '{}' max ({}) < min ({})", opt.name, opt.max, opt.min));
      }
    }
    out.push_back(std::move(opt));
  }
  return out;
}

}  // namespace VantrelV4

// ---- The store --------------------------------------------------------------

namespace {

constexpr int kPathCap = 1024;
constexpr int kNameCap = 32;
constexpr int kLinePiece = 256;  // fgets buffer: 255 characters and the terminator
constexpr int kFormatVersion = 1;
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr const char* kCommentLine = "# Persistent game options (issue #5). Written by the runtime on exit.\n";

struct GameOptionsState {
  int count;
  char path[kPathCap];
  uint32_t addr[kGameOptionsMaxSlots];
  uint8_t size[kGameOptionsMaxSlots];
  char name[kGameOptionsMaxSlots][kNameCap];
  int32_t vmin[kGameOptionsMaxSlots];
  int32_t vmax[kGameOptionsMaxSlots];
  int32_t loaded[kGameOptionsMaxSlots];
  uint8_t loaded_valid[kGameOptionsMaxSlots];
  int have_file;
  int dbg_fopen;
  int dbg_matched;
  int dbg_rejected;
  int dbg_ver_bad;
  // internal
  uint8_t delivered[kGameOptionsMaxSlots];  // the loaded value went to the game
};

GameOptionsState s_opts;

void copy_cut(char* dst, size_t cap, const char* src) {
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// strtol with base 0, saturating at the 32-bit range whatever `long` is.
int32_t parse_value(const char* text) {
  const long long v = std::strtoll(text, nullptr, 0);
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

void read_options_file() {
  FILE* f = std::fopen(s_opts.path, "r");
  if (!f) return;
  s_opts.dbg_fopen = 1;
  int matched = 0;
  char piece[kLinePiece];
  while (std::fgets(piece, sizeof piece, f)) {
    if (piece[0] == '\n' || piece[0] == '\r' || piece[0] == '#') continue;
    char* eq = std::strchr(piece, '=');
    if (!eq) continue;
    *eq = '\0';
    const int32_t value = parse_value(eq + 1);
    if (std::strcmp(piece, "format_version") == 0) {
      if (value > kFormatVersion) {
        s_opts.dbg_ver_bad = 1;
        std::fclose(f);
        return;
      }
      continue;
    }
    for (int i = 0; i < s_opts.count; i++) {
      if (std::strcmp(s_opts.name[i], piece) != 0) continue;
      if (value < s_opts.vmin[i] || value > s_opts.vmax[i]) {
        s_opts.dbg_rejected++;
      } else {
        s_opts.loaded[i] = value;
        s_opts.loaded_valid[i] = 1;
        matched++;
      }
      break;
    }
  }
  std::fclose(f);
  s_opts.dbg_matched = matched;
  s_opts.have_file = matched > 0;
}

uint32_t read_guest_value(int slot) {
  uint32_t v = 0;
  for (int b = 0; b < s_opts.size[slot]; b++) {
    v |= (psx_read_byte(s_opts.addr[slot] + static_cast<uint32_t>(b)) & 0xFFu) << (8 * b);
  }
  return v;
}

// The value to persist for a slot: guest memory, unless a stored value was
// never handed to the game (then RAM does not hold the player's choice).
uint32_t value_to_save(int slot) {
  if (s_opts.loaded_valid[slot] && !s_opts.delivered[slot]) {
    const uint32_t mask = s_opts.size[slot] == 2 ? 0xFFFFu : 0xFFu;
    return static_cast<uint32_t>(s_opts.loaded[slot]) & mask;
  }
  return read_guest_value(slot);
}

// JSON string contents: the path and names come from files the user edits.
std::string json_text(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Appends `text` at `len` the way snprintf would (cut, terminated) and
// advances `len` by its full length.
void emit(char* buf, size_t size, size_t& len, const std::string& text) {
  if (len < size) {
    const size_t room = size - len - 1;
    const size_t n = text.size() < room ? text.size() : room;
    std::memcpy(buf + len, text.data(), n);
    buf[len + n] = '\0';
  }
  len += text.size();
}

}  // namespace

fs::path game_options_file_path(const fs::path& memcard_dir, const std::string& game_id) {
  std::string name;
  for (const char c : game_id) {
    const unsigned char u = static_cast<unsigned char>(c);
    name += (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) ? '_' : c;
  }
  if (name.empty() || name == "." || name == "..") name = "game";
  return memcard_dir / (name + ".options");
}

int game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                           const char* const* names, const int32_t* mins, const int32_t* maxs,
                           int count) {
  s_opts.count = 0;
  if (!path || count <= 0) return count;
  const int n = count < kGameOptionsMaxSlots ? count : kGameOptionsMaxSlots;
  copy_cut(s_opts.path, sizeof s_opts.path, path);
  for (int i = 0; i < n; i++) {
    s_opts.addr[i] = addrs ? addrs[i] : 0;
    s_opts.size[i] = (sizes && sizes[i] == 2) ? 2 : 1;
    copy_cut(s_opts.name[i], kNameCap, (names && names[i]) ? names[i] : "f");
    s_opts.vmin[i] = mins ? mins[i] : INT32_MIN;
    s_opts.vmax[i] = maxs ? maxs[i] : INT32_MAX;
    s_opts.loaded[i] = 0;
    s_opts.loaded_valid[i] = 0;
    s_opts.delivered[i] = 0;
  }
  s_opts.have_file = 0;
  s_opts.dbg_fopen = 0;
  s_opts.dbg_matched = 0;
  s_opts.dbg_rejected = 0;
  s_opts.dbg_ver_bad = 0;
  s_opts.count = n;
  read_options_file();
  return 0;
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value) {
  if (!s_opts.have_file) return value;
  for (int i = 0; i < s_opts.count; i++) {
    if ((s_opts.addr[i] & kPhysMask) != (addr & kPhysMask)) continue;
    if (!s_opts.loaded_valid[i]) return value;
    s_opts.delivered[i] = 1;
    return static_cast<uint32_t>(s_opts.loaded[i]);
  }
  return value;
}

void game_options_save_now() {
  if (s_opts.count <= 0) return;
  // A file of a newer format was not understood; replacing it would lose it.
  if (s_opts.dbg_ver_bad) return;
  uint32_t values[kGameOptionsMaxSlots];
  bool any_nonzero = false;
  for (int i = 0; i < s_opts.count; i++) {
    values[i] = value_to_save(i);
    any_nonzero = any_nonzero || values[i] != 0;
  }
  if (!any_nonzero && !s_opts.have_file) return;

  std::string text = kCommentLine;
  text += fmt::format("format_version={}\n", kFormatVersion);
  for (int i = 0; i < s_opts.count; i++) text += fmt::format("{}={}\n", s_opts.name[i], values[i]);

  // Through a temporary file, so a failed write leaves the old values whole.
  file_replace_contents(s_opts.path, text, nullptr);
}

int game_options_debug_json(char* buf, size_t size) {
  std::string path = s_opts.path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t len = 0;
  if (size > 0) buf[0] = '\0';
  emit(buf, size, len,
       fmt::format("{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},"
                   "\"version_rejected\":{},\"format_version\":{},\"path\":\"{}\",\"fields\":[",
                   s_opts.count, s_opts.have_file, s_opts.dbg_fopen, s_opts.dbg_matched,
                   s_opts.dbg_rejected, s_opts.dbg_ver_bad, kFormatVersion, json_text(path.c_str())));
  for (int i = 0; i < s_opts.count && len < size; i++) {
    emit(buf, size, len,
         fmt::format("{}{{\"name\":\"{}\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},"
                     "\"loaded\":{},\"valid\":{},\"cur\":{}}}",
                     i ? "," : "", json_text(s_opts.name[i]), s_opts.addr[i], s_opts.size[i],
                     s_opts.vmin[i], s_opts.vmax[i], static_cast<uint32_t>(s_opts.loaded[i]),
                     s_opts.loaded_valid[i], read_guest_value(i)));
  }
  emit(buf, size, len, "]}");
  return static_cast<int>(len);
}

void game_options_reset() { s_opts = {}; }
