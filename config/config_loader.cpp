// "game.toml": the game, its executable's load layout, the offline
// recompiler's settings (validated here so both tools agree on the file) and
// the runtime tables. Strict: the first problem ends the load.
#include "config/config_loader.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "config/config_loader_internal.h"
#include "config/ps1_exe_parser.h"

namespace fs = std::filesystem;

namespace VantrelV4 {

// Turns a "game.toml" into a GameConfig or throws at the first problem. load_game_config finds the
// project root first, because relative paths are joined to it, then passes the file through a
// UTF-8 check and the TOML parser. The identity and load layout come next, with the executable's
// header filling gaps, then the recompiler settings and patches, and last the widescreen and
// runtime tables. The path and text helpers keep no state between calls.
static constexpr uint32_t kPhysMask = 0x1FFFFFFF;
static constexpr uint32_t kExePageSize = 0x1000;
static constexpr uint32_t kDefaultStackBase = 0x801FFFF0;
// Counts the file's own folder, so the search climbs at most seven parents.
static constexpr int kProjectRootLevels = 8;

// The length of the UTF-8 sequence at `p` (at most `left` bytes there), or 0
// when it is not one: overlong forms, surrogates and code points above
// U+10FFFF are refused as well as stray and missing continuation bytes.
static size_t utf8_sequence_length(const unsigned char* p, size_t left) {
  // Read before `left` is looked at, so the caller must have at least one byte.
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;  // the range of the second byte
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first so that p[1] is not read past the end. The lead byte has already
  // narrowed lo and hi: E0 80 80 fails here because 0x80 is below 0xA0.
  if (left < n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

// TOML text is UTF-8 by definition, and the library's error reporting reads
// past its buffer on some invalid sequences: refuse them first, saying where.
static void require_utf8(const std::string& text, const fs::path& path) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_length(bytes + i, text.size() - i);
    if (n == 0) {
      throw std::runtime_error(fmt::format(
          "{}:{}: invalid UTF-8 (byte 0x{:02X} at column {}); a TOML file must be UTF-8 text", path.string(),
          line, bytes[i], i - line_start + 1));
    }
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
    // n is at least 1 here, so the scan moves on and lands on the next lead byte.
    i += n;
  }
}

// Lets the parser's toml::syntax_error through unchanged, for callers that want to handle it
// themselves; config_read_toml wraps it.
toml::value config_read_toml_raw(const fs::path& path) {
  std::error_code ec;
  // Opening a folder as a stream can succeed on some systems and fail only on reading. With `ec` a
  // missing path does not throw here but goes on to the open check.
  if (fs::is_directory(path, ec)) {
    throw std::runtime_error(fmt::format("cannot read {}: it is a folder", path.string()));
  }
  // Binary mode keeps line endings as they are, so the UTF-8 check sees the file's real bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not `text`: an empty file sets the fail bit on `text` although nothing
  // went wrong.
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
  const std::string bytes = text.str();
  require_utf8(bytes, path);
  std::istringstream stream(bytes);
  return toml::parse(stream, path.string());
}

toml::value config_read_toml(const fs::path& path) {
  try {
    return config_read_toml_raw(path);
  } catch (const toml::syntax_error& e) {
    throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", path.string(), e.what()));
  }
}

fs::path config_join(const fs::path& root, const std::string& text) {
  // An absolute `text` replaces `root` altogether: "/game" joined with "/discs/a.bin" gives
  // "/discs/a.bin". The path need not exist, and ".." parts are not resolved.
  return fs::absolute(root / fs::path(text));
}

std::string config_file_name_part(const std::string& text) {
  // Both separators count on every platform, so "disc\PROG.EXE" yields "PROG.EXE" on Linux too. A
  // text ending in a separator yields an empty name.
  const size_t sep = text.find_last_of("/\\");
  return sep == std::string::npos ? text : text.substr(sep + 1);
}

// Appends to `out` without clearing it, so defaults already in the list stay in front unless the
// caller empties it first. The key must be present, since toml::find throws otherwise.
void config_read_hex_list(const toml::value& table, const std::string& key,
                          const std::string& label, std::vector<uint32_t>& out) {
  for (const auto& item : toml::find<std::vector<std::string>>(table, key)) {
    out.push_back(parse_hex(item, label));
  }
}

fs::path find_project_root(const fs::path& file) {
  fs::path dir = fs::absolute(file).parent_path();
  const fs::path start = dir;
  static const char* const kMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
  for (int level = 0; level < kProjectRootLevels; level++) {
    for (const char* marker : kMarkers) {
      std::error_code ec;
      // Does not follow links, so a dangling link still counts as a marker. The kind of entry does
      // not matter either: ".git" may be a folder or a plain file.
      const fs::file_status st = fs::symlink_status(dir / marker, ec);
      if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none) return dir;
    }
    const fs::path parent = dir.parent_path();
    // The parent of a filesystem root is the root itself, which ends the climb early.
    if (parent == dir) break;
    dir = parent;
  }
  return start;
}

std::string derive_out_stem(const std::string& text) {
  if (text.size() > 3) {
    // Only this copy is lower-cased, so the returned stem keeps its letter case: "Game.EXE"
    // becomes "Game".
    std::string tail = text.substr(text.size() - 4);
    for (char& c : tail) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (tail == ".bin" || tail == ".exe") return text.substr(0, text.size() - 4);
  }
  return text;
}

// The optional hex key `key` of `table`; false when absent.
static bool opt_hex(const toml::value& table, const char* key, const std::string& label,
                    uint32_t& out) {
  // `out` is left untouched when the key is absent, so the caller's default survives. A key that
  // is present but malformed throws rather than counting as absent.
  if (!table.contains(key)) return false;
  out = parse_hex(toml::find<std::string>(table, key), label);
  return true;
}

static void read_patches(const toml::value& rec, GameConfig& cfg, const std::string& file) {
  // Both sets live for one call, so duplicates are looked for across the whole patch list of one
  // file.
  std::set<std::string> ids;
  std::set<uint32_t> sites;
  for (const auto& entry : toml::find<toml::array>(rec, "patch")) {
    RecompilerPatch p;
    p.id = toml::find<std::string>(entry, "id");
    p.address = parse_hex(toml::find<std::string>(entry, "address"), "recompiler.patch.address");
    p.expected = parse_hex(toml::find<std::string>(entry, "expected"), "recompiler.patch.expected");
    p.replacement =
        parse_hex(toml::find<std::string>(entry, "replacement"), "recompiler.patch.replacement");
    if (entry.contains("note")) p.note = toml::find<std::string>(entry, "note");

    // Checked before the messages below, which identify the patch by its id.
    if (p.id.empty()) throw std::runtime_error("recompiler.patch.id must not be empty");
    if (p.address % 4 != 0) {
      throw std::runtime_error(
          fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", file,
                      p.id, p.address));
    }
    if (!ids.insert(p.id).second) {
      throw std::runtime_error(
          fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", file, p.id));
    }
    // Masking off the top three bits makes 0x80010000 and 0xA0010000 the same site, 0x00010000.
    // Only the comparison uses the masked value; the stored address keeps its segment.
    const uint32_t phys = p.address & kPhysMask;
    if (!sites.insert(phys).second) {
      throw std::runtime_error(fmt::format(
          "{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are "
          "one site)",
          file, phys));
    }
    cfg.patches.push_back(std::move(p));
  }
}

GameConfig load_game_config(const fs::path& path) {
  GameConfig cfg;
  cfg.config_path = fs::absolute(path);
  const std::string file = cfg.config_path.string();
  {
    std::error_code ec;
    // Follows links, so a link to a missing file is reported as not found.
    const fs::file_status st = fs::status(cfg.config_path, ec);
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
      throw std::runtime_error(fmt::format("game config not found: {}", file));
    }
  }
  cfg.project_root = find_project_root(cfg.config_path);
  const toml::value doc = config_read_toml(cfg.config_path);

  // [game] wins when both tables are present.
  const char* ident_key = doc.contains("game") ? "game" : doc.contains("program") ? "program" : nullptr;
  if (!ident_key) throw std::runtime_error(fmt::format("{}: missing [game] (or [program]) block", file));
  // A reference into `doc`, which must therefore outlive its uses below.
  const toml::value& game = toml::find(doc, ident_key);

  cfg.name = toml::find<std::string>(game, "name");
  if (game.contains("id")) cfg.id = toml::find<std::string>(game, "id");

  // Kept as written in the file, because the default output stem is derived from it further down.
  std::string exe_text;
  if (game.contains("exe")) {
    exe_text = toml::find<std::string>(game, "exe");
  } else if (game.contains("rom")) {
    exe_text = toml::find<std::string>(game, "rom");
  } else {
    throw std::runtime_error(fmt::format("{}: [game] missing 'exe' or 'rom' field", file));
  }
  cfg.exe = config_join(cfg.project_root, exe_text);

  // The executable's header fills in the layout keys the file leaves out;
  // a missing or bad executable only matters when a key is missing.
  std::optional<Vantrel::PS1Executable> exe;
  // With the four layout keys given, the executable is not opened at all, so the configuration
  // loads without it.
  if (!game.contains("load_address") || !game.contains("entry_pc") || !game.contains("text_size") ||
      !game.contains("stack_base")) {
    std::string ignored;
    exe = Vantrel::PS1ExeParser::parse_file(cfg.exe, ignored);
  }

  if (!opt_hex(game, "load_address", "game.load_address", cfg.load_address)) {
    if (!exe) {
      throw std::runtime_error(
          "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
    }
    cfg.load_address = exe->header.text_addr;
  }
  if (!opt_hex(game, "entry_pc", "game.entry_pc", cfg.entry_pc)) {
    // Relies on load_address being settled above: without a readable header, execution starts at
    // the load address.
    cfg.entry_pc = exe ? exe->header.initial_pc : cfg.load_address;
  }
  if (!opt_hex(game, "text_size", "game.text_size", cfg.text_size)) {
    if (!exe) {
      throw std::runtime_error(
          "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    }
    const uint64_t size = exe->header.text_size;
    // Rounds a header size up to whole 4 KiB pages: 0x1234 becomes 0x2000, and 0x2000 stays. The
    // 64-bit sum cannot wrap for sizes near 2^32. A text_size given in the file is taken as
    // written.
    cfg.text_size = static_cast<uint32_t>((size + kExePageSize - 1) / kExePageSize * kExePageSize);
  }
  if (!opt_hex(game, "stack_base", "game.stack_base", cfg.stack_base)) {
    // A zero stack pointer in the header means none was given, so the default is used then too.
    cfg.stack_base = (exe && exe->header.saved_sp != 0) ? exe->header.saved_sp : kDefaultStackBase;
  }

  // "discs" takes precedence over "disc"; with neither, the list stays empty and the load goes on.
  if (game.contains("discs")) {
    for (const auto& d : toml::find<std::vector<std::string>>(game, "discs")) {
      cfg.discs.push_back(config_join(cfg.project_root, d));
    }
  } else if (game.contains("disc")) {
    cfg.discs.push_back(config_join(cfg.project_root, toml::find<std::string>(game, "disc")));
  }
  cfg.disc_crc_set = opt_hex(game, "disc_crc", "game.disc_crc", cfg.disc_crc);
  if (game.contains("disc_sha1")) {
    cfg.disc_sha1 = toml::find<std::string>(game, "disc_sha1");
    for (char& c : cfg.disc_sha1) {
      // Folds A to F so that later comparisons need not care about letter case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }

  if (!doc.contains("recompiler")) throw std::runtime_error(fmt::format("{}: missing [recompiler] block", file));
  const toml::value& rec = toml::find(doc, "recompiler");
  if (!rec.contains("seeds")) {
    throw std::runtime_error(fmt::format("{}: [recompiler] missing 'seeds' field", file));
  }
  cfg.seeds = config_join(cfg.project_root, toml::find<std::string>(rec, "seeds"));
  if (rec.contains("bios_thunks")) {
    cfg.bios_thunks = config_join(cfg.project_root, toml::find<std::string>(rec, "bios_thunks"));
  }
  cfg.out_dir = config_join(cfg.project_root,
                            rec.contains("out_dir") ? toml::find<std::string>(rec, "out_dir") : "generated");
  if (rec.contains("strict")) cfg.strict = toml::find<bool>(rec, "strict");
  if (rec.contains("discovery")) cfg.discovery = toml::find<std::string>(rec, "discovery");
  // Checked whether or not the key was given; the default "whole-image" passes.
  if (cfg.discovery != "whole-image" && cfg.discovery != "reachable") {
    throw std::runtime_error(
        fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", file));
  }
  // The folder part is removed before the extension, so "disc/GAME.EXE" gives "GAME". An explicit
  // out_stem is used unchanged.
  cfg.out_stem = rec.contains("out_stem") ? toml::find<std::string>(rec, "out_stem")
                                          : derive_out_stem(config_file_name_part(exe_text));
  if (rec.contains("patch")) read_patches(rec, cfg, file);

  config_read_widescreen(doc, cfg);
  cfg.runtime = parse_runtime_block(doc, cfg.project_root);
  return cfg;
}

}  // namespace VantrelV4
