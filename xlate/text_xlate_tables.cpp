// Translation tables: the TOML files of the "translations" folder loaded into
// the tables the hook and the VRAM patcher read, and the language that arms
// rewriting.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include <toml.hpp>

#include "config/config_loader_internal.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace fs = std::filesystem;

// Fills the global translation state from TOML files and decides whether rewriting is armed.
// Choosing a language or a folder leads to load_tables_locked, which empties the tables, walks the
// files in name order, lets one loader per array name check and append rows, then publishes the
// counts and flags. Rows that fail a check are counted and skipped, so the rest of the file still
// loads. The public entry points take g_xlate.mtx, and the functions named _locked rely on their
// caller holding it. The folder comes from text_xlate_init, so a language change before that finds
// nothing to load.
XlateState g_xlate;

namespace {

constexpr uint64_t kHashBasis = 0x5654'584C'4154'4531ull;  // this module's own, fixed for good
constexpr uint64_t kFnvPrime = 0x100'0000'01B3ull;
constexpr uint32_t kRamSize = 0x20'0000;
constexpr uint32_t kRamMask = kRamSize - 1;
// Bits 23 to 28. The top three address bits are left out, so 0x00010000, 0x80010000 and 0xA0010000
// pass alike, while 0x1F800000 is refused.
constexpr uint32_t kNotRamMask = 0x1F80'0000;
constexpr int64_t kVramWidth = 1024;
constexpr int64_t kVramHeight = 512;

// A key of the wrong type counts as absent.
const toml::value* find_key(const toml::value& row, const std::string& key) {
  // as_table is for tables, so a row that is a plain number or string is answered here as having
  // no keys.
  if (!row.is_table()) return nullptr;
  const auto& table = row.as_table();
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<std::string> get_string(const toml::value& row, const std::string& key) {
  const toml::value* v = find_key(row, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return toml::get<std::string>(*v);
}

std::optional<int64_t> get_integer(const toml::value& row, const std::string& key) {
  const toml::value* v = find_key(row, key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return static_cast<int64_t>(v->as_integer());
}

// The translation for the language, the "en" value when the row has no key
// of that name; an empty value of the language is not replaced by English.
std::string row_text(const toml::value& row, const std::string& lang) {
  // Presence of the key decides, not its type: a language key holding a number gives an empty
  // text, which the callers treat as not translated, and English is not tried.
  if (const toml::value* v = find_key(row, lang); v != nullptr) {
    return v->is_string() ? toml::get<std::string>(*v) : std::string();
  }
  return get_string(row, "en").value_or(std::string());
}

// Anything unrecognised, a missing key included, falls back to nul. Only the all-lower and
// all-upper spellings of ffff count, so "Ffff" also gives nul.
Term parse_term(const std::optional<std::string>& text) {
  if (!text) return Term::nul;
  if (*text == "ffff" || *text == "FFFF") return Term::ffff;
  if (*text == "none") return Term::none;
  return Term::nul;
}

// The match is exact and case-sensitive. "en" is a language like others here and turns rewriting
// on.
bool rewriting_for(const std::string& lang) { return !(lang.empty() || lang == "jp" || lang == "off"); }

// The rows of one array of tables; an array name bound to something else has none.
const toml::array* rows_of(const toml::value& doc, const char* name) {
  const toml::value* v = find_key(doc, name);
  if (v == nullptr || !v->is_array()) return nullptr;
  return &v->as_array();
}

// Starts at zero for each file, so the log line can name the file that holds the bad rows.
struct FileCounts {
  size_t bad_rows = 0;
};

// Runs even when rewriting is off, because the table also decides which captures are marked known.
// A later row with the same source bytes replaces the earlier one in the table, yet both add to
// entries: two such rows count 2 and leave one table entry.
void load_entries(const toml::value& doc, const std::string& lang, size_t& entries, FileCounts& fc) {
  const toml::array* rows = rows_of(doc, "entry");
  if (rows == nullptr) return;
  for (const toml::value& row : *rows) {
    const auto src_hex = get_string(row, "src_hex");
    const std::vector<uint8_t> src = src_hex ? hex_to_bytes(*src_hex) : std::vector<uint8_t>{};
    if (src.empty()) { ++fc.bad_rows; continue; }
    std::string text = row_text(row, lang);
    if (text.empty()) continue;  // not translated for this language yet: not a fault
    const Term term = parse_term(get_string(row, "term"));
    const uint32_t ram_addr = static_cast<uint32_t>(get_integer(row, "ram_addr").value_or(0));
    // Address 0, also the value for a missing key, means the row has no fixed place in RAM. The
    // text must be copied here, before the next statement moves it into the table.
    if (ram_addr != 0) g_xlate.msg_inplace.push_back(MsgInplace{ram_addr, src, text, term, false});
    g_xlate.table[xlate_record_hash(src.data(), src.size())] = TableEntry{std::move(text), term};
    ++entries;
  }
}

// A label must lie wholly inside the 2 MiB of RAM: a huge or negative width
// would otherwise make the pass build a buffer of gigabytes.
bool label_fits_ram(uint32_t addr, uint32_t width) {
  if ((addr & kNotRamMask) != 0) return false;
  // Summed in 64 bits so that a large width cannot wrap. Address 0x801FFFF0 with width 16 gives
  // exactly 0x200000 and fits; width 17 does not. A width of -1 arrives as 0xFFFFFFFF and is
  // refused.
  return static_cast<uint64_t>(addr & kRamMask) + width <= kRamSize;
}

void load_glyph_labels(const toml::value& doc, const std::string& lang, FileCounts& fc) {
  const toml::array* rows = rows_of(doc, "glyph_label");
  if (rows == nullptr) return;
  for (const toml::value& row : *rows) {
    const auto addr = get_integer(row, "addr");
    const auto src_hex = get_string(row, "src_hex");
    if (!addr || !src_hex) { ++fc.bad_rows; continue; }
    std::vector<uint8_t> src = hex_to_bytes(*src_hex);
    std::string text = row_text(row, lang);
    const auto a = static_cast<uint32_t>(*addr);
    // Without a width key the label is as wide as its source bytes. A given width may be larger
    // but not smaller, as tested below.
    const auto width = static_cast<uint32_t>(get_integer(row, "width").value_or(static_cast<int64_t>(src.size())));
    // Tested before the range checks, so a label with no text for this language is passed over
    // without counting as bad.
    if (text.empty()) continue;
    if (src.empty() || a == 0 || width == 0 || width < src.size() || !label_fits_ram(a, width)) {
      ++fc.bad_rows;
      continue;
    }
    g_xlate.glyph_labels.push_back(GlyphLabel{a, width, std::move(src), std::move(text), false});
  }
}

void load_vram_patches(const toml::value& doc, const std::string& lang, FileCounts& fc) {
  const toml::array* rows = rows_of(doc, "vram_patch");
  if (rows == nullptr) return;
  for (const toml::value& row : *rows) {
    const auto src_hex = get_string(row, "src_hex");
    // Low 32 bits as signed, compared in 64 bits so x near 2^31 cannot wrap.
    const auto x = static_cast<int64_t>(static_cast<int32_t>(get_integer(row, "x").value_or(-1)));
    const auto y = static_cast<int64_t>(static_cast<int32_t>(get_integer(row, "y").value_or(-1)));
    const auto w = static_cast<int64_t>(static_cast<int32_t>(get_integer(row, "w").value_or(0)));
    const auto h = static_cast<int64_t>(static_cast<int32_t>(get_integer(row, "h").value_or(0)));
    // The key is the language name plus "_hex", such as "fr_hex". Unlike row_text, a value of the
    // wrong type does fall back to the English one.
    auto repl_hex = get_string(row, lang + "_hex");
    if (!repl_hex) repl_hex = get_string(row, "en_hex");
    // The edges are exclusive: x 1023 with w 1 ends at 1024 and fits, w 2 does not. These limits
    // also keep w * h small enough to multiply without overflow.
    if (!src_hex || !repl_hex || x < 0 || y < 0 || w < 1 || h < 1 || x + w > kVramWidth || y + h > kVramHeight) {
      ++fc.bad_rows;
      continue;
    }
    std::vector<uint16_t> src = hex_to_halfwords(*src_hex);
    std::vector<uint16_t> repl = hex_to_halfwords(*repl_hex);
    const auto pixels = static_cast<size_t>(w * h);
    // Both pictures need exactly one halfword per pixel, 32 for a 16 by 2 patch. The compare and
    // write loops index them by row and column with no bounds check of their own, so they depend
    // on this test.
    if (src.size() != pixels || repl.size() != pixels) { ++fc.bad_rows; continue; }
    g_xlate.vram_patches.push_back(VramPatch{static_cast<int32_t>(x), static_cast<int32_t>(y),
                                             static_cast<int32_t>(w), static_cast<int32_t>(h),
                                             std::move(src), std::move(repl), 0});
  }
}

// Separators carry an address and no text, so the language does not matter beyond rewriting being
// on.
void load_msg_seps(const toml::value& doc, FileCounts& fc) {
  const toml::array* rows = rows_of(doc, "msg_sep");
  if (rows == nullptr) return;
  for (const toml::value& row : *rows) {
    const auto addr = static_cast<uint32_t>(get_integer(row, "addr").value_or(0));
    if (addr == 0) { ++fc.bad_rows; continue; }
    g_xlate.msg_seps.push_back(MsgSep{addr, false});
  }
}

// The ".toml" regular files of the folder (links followed), in name order so
// that "the later file wins" does not depend on the file system.
std::vector<fs::path> table_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error-code forms keep an unreadable folder from throwing; an error ends the walk and the
  // files found so far are still used. The extension is compared exactly, so ".TOML" is not picked
  // up.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->path().extension() == ".toml" && fs::is_regular_file(it->path(), tec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A variable set to an empty string counts as unset, so it does not override the caller's
// language.
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

}  // namespace

// FNV-1a steps (xor, then multiply) from a private starting value. Table keys are made here from
// the source bytes, so a lookup has to hash the same bytes over the same length to hit.
uint64_t xlate_record_hash(const uint8_t* bytes, size_t len) {
  uint64_t h = kHashBasis;
  for (size_t i = 0; i < len; ++i) {
    h ^= bytes[i];
    h *= kFnvPrime;
  }
  return h;
}

// Empties the tables and their pending counts; captures stay.
static void clear_tables_locked(XlateState& s) {
  // Grows on every clear, so a reload changes the generation even when the files give the same
  // tables again.
  s.table_gen.store(s.table_gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  s.table.clear();
  s.glyph_labels.clear();
  s.vram_patches.clear();
  s.msg_inplace.clear();
  s.msg_seps.clear();
  s.glyph_pending = 0;
  s.msg_inplace_pending = 0;
  s.msg_sep_pending = 0;
  s.vram_patch_n.store(0, std::memory_order_relaxed);
}

void load_tables_locked() {
  XlateState& s = g_xlate;
  clear_tables_locked(s);
  // Done before the early return below, so captures do not stay marked known when the folder is
  // gone.
  for (auto& [hash, rec] : s.captures) rec.known = false;

  std::error_code ec;
  if (s.dir.empty() || !fs::exists(s.dir, ec)) {
    s.apply_armed.store(0, std::memory_order_relaxed);
    return;
  }
  const bool rewriting = rewriting_for(s.lang);
  size_t entries = 0;
  size_t files = 0;
  for (const fs::path& file : table_files(s.dir)) {
    toml::value doc;
    try {
      doc = VantrelV4::config_read_toml_raw(file);
    } catch (const std::exception& e) {
      // A file that cannot be read or parsed is left out of the file count, and the loop goes on
      // with the next.
      std::fprintf(stderr, "[xlate] skipped %s: %s\n", file.c_str(), e.what());
      continue;
    }
    ++files;
    FileCounts fc;
    load_entries(doc, s.lang, entries, fc);
    if (rewriting) {
      load_glyph_labels(doc, s.lang, fc);
      load_vram_patches(doc, s.lang, fc);
      load_msg_seps(doc, fc);
    }
    if (fc.bad_rows != 0) std::fprintf(stderr, "[xlate] skipped %zu bad row(s) in %s\n", fc.bad_rows, file.c_str());
  }

  s.glyph_pending = static_cast<int32_t>(s.glyph_labels.size());
  s.vram_patch_n.store(static_cast<int32_t>(s.vram_patches.size()), std::memory_order_relaxed);
  s.msg_inplace_pending = static_cast<int32_t>(s.msg_inplace.size());
  s.msg_sep_pending = static_cast<int32_t>(s.msg_seps.size());
  // Both conditions are needed: a language that rewrites and at least one non-empty table. With
  // "jp" the entries may be loaded and apply still stays off.
  const bool armed = rewriting && (!s.table.empty() || !s.glyph_labels.empty() || !s.vram_patches.empty() ||
                                   !s.msg_inplace.empty() || !s.msg_seps.empty());
  s.apply_armed.store(armed ? 1 : 0, std::memory_order_relaxed);
  for (auto& [hash, rec] : s.captures) rec.known = s.table.count(hash) != 0;

  std::fprintf(stderr,
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
               "in %s (lang=%s apply=%s)\n",
               entries, s.glyph_labels.size(), s.vram_patches.size(), s.msg_inplace.size(), files, s.dir.c_str(),
               s.lang.c_str(), armed ? "on" : "off");
}

// PSX_LANG beats the argument. When neither gives a name the current language stays, and an empty
// base_dir likewise keeps the current folder.
void text_xlate_init(const char* base_dir, const char* language) {
  std::lock_guard<std::mutex> lock(g_xlate.mtx);
  if (const char* env = env_nonempty("PSX_LANG")) {
    g_xlate.lang = env;
  } else if (language != nullptr && language[0] != '\0') {
    g_xlate.lang = language;
  }
  if (base_dir != nullptr && base_dir[0] != '\0') g_xlate.dir = fs::path(base_dir) / "translations";
  // A value beginning with '0' turns capture off; other values leave the switch as it was.
  if (const char* cap = std::getenv("PSX_XLATE_CAPTURE"); cap != nullptr && cap[0] == '0') {
    g_xlate.capture_on.store(0, std::memory_order_relaxed);
  }
  load_tables_locked();
}

// Unlike in text_xlate_init, a null or empty argument is taken as the empty language, which turns
// rewriting off, unless PSX_LANG is set.
void text_xlate_set_language(const char* language) {
  std::string wanted;
  if (const char* env = env_nonempty("PSX_LANG")) {
    wanted = env;
  } else if (language != nullptr) {
    wanted = language;
  }
  std::lock_guard<std::mutex> lock(g_xlate.mtx);
  // Asking for the current language does not reread the files; the "reload" debug request does.
  if (wanted == g_xlate.lang) return;
  g_xlate.lang = std::move(wanted);
  load_tables_locked();
}

// Drops the captures too, which a reload keeps. With the folder cleared, text_xlate_init has to
// run again before tables can load.
void text_xlate_reset() {
  std::lock_guard<std::mutex> lock(g_xlate.mtx);
  XlateState& s = g_xlate;
  clear_tables_locked(s);
  s.captures.clear();
  s.lang = "en";
  s.dir.clear();
  s.capture_on.store(1, std::memory_order_relaxed);
  s.apply_armed.store(0, std::memory_order_relaxed);
  s.calls.store(0, std::memory_order_relaxed);
  s.hits.store(0, std::memory_order_relaxed);
  for (uint32_t& e : s.scratch_ring) e = 0;
  s.scratch_lo = 0;
  s.scratch_hi = 0;
  s.scratch_pos.store(0, std::memory_order_relaxed);
}
