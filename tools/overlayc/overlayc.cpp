// The overlay compile step.
//
// Each window of the capture file is translated by the recompiler as a raw
// image at its load address, with the captured entry addresses as seeds; the
// generated units are linked with a glue unit into one shared library whose
// only exports are the overlay interface's names. The glue gives the
// generated code its runtime calls through the host table and counts the
// instruction steps itself, charging them through the table's clock slot
// before any other runtime call and before it leaves, so the runtime's clock
// sees the same cycles as for interpreted code. The units are linked with
// link-time optimisation; the step counting, called for every guest
// instruction, comes from a glue header included into every unit, so that it
// is inlined with its register mask a constant. A library is entered at a
// function entry or one of its resume points; anything else is reported as a
// bad entry. Manifest and library are written under temporary names and
// renamed, manifest first, so the cache never shows a library without its
// manifest or half a file.
#include "tools/overlayc/overlayc.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/config_loader.h"
#include "devices/crc32.h"
#include "overlay/overlay_abi.h"
#include "overlay/overlay_hash.h"
#include "platform/process.h"
#include "tools/recompiler/rc_internal.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRamBytes = 0x200000;
constexpr uint32_t kPage = 4096;

// ---- A small JSON reader for the capture file's own layout.

struct Reader {
  const std::string& s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool string(std::string* out) {
    if (!eat('"')) return false;
    out->clear();
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') return false;  // the capture file never escapes
      out->push_back(s[i++]);
    }
    return eat('"');
  }
  bool number(uint64_t* out) {
    ws();
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0 && i - start < 12) ++i;
    if (i == start) return false;
    *out = std::strtoull(s.substr(start, i - start).c_str(), nullptr, 10);
    return true;
  }
  bool string_list(std::vector<std::string>* out) {
    if (!eat('[')) return false;
    out->clear();
    if (eat(']')) return true;
    do {
      std::string item;
      if (!string(&item)) return false;
      out->push_back(item);
    } while (eat(','));
    return eat(']');
  }
};

bool parse_hex_address(const std::string& text, uint32_t* out) {
  if (text.size() != 10 || text[0] != '0' || text[1] != 'x') return false;
  for (size_t k = 2; k < text.size(); ++k) {
    if (std::isxdigit(static_cast<unsigned char>(text[k])) == 0) return false;
  }
  *out = static_cast<uint32_t>(std::strtoul(text.c_str() + 2, nullptr, 16));
  return true;
}

bool base64_decode(const std::string& in, std::vector<uint8_t>* out) {
  if (in.size() % 4 != 0) return false;
  out->clear();
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t k = 0; k < in.size(); k += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      if (in[k + j] == '=' && k + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else if (pad != 0 || (v[j] = value(in[k + j])) < 0) {
        return false;
      }
    }
    const uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out->push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(w));
  }
  return true;
}

bool parse_window(Reader& r, CaptureWindow* w, std::string* error) {
  if (!r.eat('{')) return *error = "a window is not an object", false;
  bool have_addr = false;
  bool have_bytes = false;
  uint64_t size = 0;
  bool have_size = false;
  if (!r.eat('}')) {
    do {
      std::string key;
      if (!r.string(&key) || !r.eat(':')) return *error = "a window key is malformed", false;
      std::string text;
      std::vector<std::string> list;
      if (key == "schema") {
        if (!r.string(&text) || text != "vantrel overlay capture v2") return *error = "unknown schema", false;
      } else if (key == "load_addr") {
        if (!r.string(&text) || !parse_hex_address(text, &w->load_addr)) return *error = "bad load_addr", false;
        have_addr = true;
      } else if (key == "size") {
        if (!r.number(&size)) return *error = "bad size", false;
        have_size = true;
      } else if (key == "bytes_b64") {
        if (!r.string(&text) || !base64_decode(text, &w->bytes)) return *error = "bad bytes_b64", false;
        have_bytes = true;
      } else if (key == "seeds" || key == "executed_pcs" || key == "dispatch_entry_pcs" ||
                 key == "function_entry_pcs") {
        if (!r.string_list(&list)) return *error = "bad address list " + key, false;
        for (const std::string& item : list) {
          uint32_t a = 0;
          if (!parse_hex_address(item, &a)) return *error = "bad address " + item, false;
          if (key == "seeds") w->seeds.push_back(a);
        }
      } else {
        return *error = "unknown key " + key, false;
      }
    } while (r.eat(','));
    if (!r.eat('}')) return *error = "a window is not closed", false;
  }
  if (!have_addr || !have_bytes || !have_size) return *error = "a window lacks load_addr, size or bytes", false;
  const uint32_t phys = w->load_addr & 0x1FFFFFFF;
  if (size != w->bytes.size() || size == 0 || size % kPage != 0 || phys % kPage != 0 || phys >= kRamBytes ||
      size > kRamBytes - phys) {
    return *error = "a window's size or address is outside RAM", false;
  }
  for (uint32_t a : w->seeds) {
    const uint32_t p = a & 0x1FFFFFFF;
    if ((a & 3) != 0 || p < phys || p - phys >= size) return *error = "a seed lies outside its window", false;
  }
  return true;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The glue header, included into every unit of the library: its state and
// the step, inline at every instruction with the register mask a constant.
const char* kGlueHeader = R"GLUE(// Generated by vantrel_overlayc: the state of one overlay library and the
// inline form of its per-instruction step, included into every unit.
#pragma once

#include <cstdint>

#include "core/psx_abi.h"
#include "overlay/overlay_abi.h"

#define OVL_INLINE inline __attribute__((always_inline))

namespace ovl {

inline const OverlayHostTable* H = nullptr;
inline uint32_t pending = 0;  // steps counted, not yet charged to the clock

inline void flush() {
  if (pending != 0) {
    const uint32_t n = pending;
    pending = 0;
    H->advance_cycles(n);
  }
}

// The step of one instruction, its cycle counted here.
OVL_INLINE uint32_t step(CPUState* ctx, uint32_t mask) {
  uint8_t* shadow = ctx->load_shadow;
  const uint8_t s = ctx->shadow_reg;
  if (shadow[s] != 0) {
    --shadow[s];
  } else {
    ++pending;
  }
  mask &= ~1u;
  while (mask != 0) {
    shadow[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
  const uint8_t p = ctx->pending_load_reg;
  ctx->load_shadow[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->shadow_reg = static_cast<uint8_t>(ctx->shadow_reg | (p & 31));
  ctx->last_load_reg = p;
  ctx->pending_load_reg = kPsxNoLoadReg;
  return p & 31u;
}

}  // namespace ovl

#define psx_cyc_step(ctx, mask) ovl::step((ctx), (mask))
)GLUE";

// The glue unit: runtime calls through the host table.
const char* kGlue = R"GLUE(// Generated by vantrel_overlayc: the runtime calls of one overlay library.
#include "GLUE_HEADER"

using ovl::flush;
using ovl::H;

namespace {
const GameDispatchEntry* row_of(uint32_t address) {
  for (uint32_t i = 0; i < k_psx_game_dispatch_count; ++i) {
    if (((k_psx_game_dispatch[i].key ^ address) & 0x1FFFFFFFu) == 0) return &k_psx_game_dispatch[i];
  }
  return nullptr;
}
void run_entry(CPUState* ctx, uint32_t key) {
  const GameDispatchEntry* entry = row_of(key);
  if (entry == nullptr) {
    H->bad_entry(ctx, key, ctx->pc);
    return;
  }
  if (ctx->pc != 0 && ((ctx->pc ^ key) & 0x1FFFFFFFu) != 0) {
    const GameDispatchEntry* resume = row_of(ctx->pc);
    if (resume == nullptr || resume->function != entry->function || resume->resume_token == 0) {
      H->bad_entry(ctx, key, ctx->pc);
      return;
    }
    ctx->pc = resume->resume_token;
  } else {
    ctx->pc = 0;
  }
  entry->function(ctx);
  flush();
}
}  // namespace

uint32_t g_debug_last_store_pc = 0;
int g_psx_cps_mode = 0;

void psx_icache_fetch(CPUState* ctx, uint32_t pc) { flush(); H->icache_fetch(ctx, pc); }
uint32_t psx_cyc_load_word(CPUState* c, uint32_t a, uint32_t rt, uint32_t m) { flush(); return H->load_word(c, a, rt, m); }
uint32_t psx_cyc_load_half(CPUState* c, uint32_t a, uint32_t rt, uint32_t m) { flush(); return H->load_half(c, a, rt, m); }
uint32_t psx_cyc_load_byte(CPUState* c, uint32_t a, uint32_t rt, uint32_t m) { flush(); return H->load_byte(c, a, rt, m); }
void psx_muldiv_set(CPUState* c, uint32_t n) { flush(); H->muldiv_set(c, n); }
void psx_muldiv_stall(CPUState* c) { flush(); H->muldiv_stall(c); }
uint32_t psx_mult_latency_s(int32_t x) { return H->mult_latency_s(x); }
uint32_t psx_mult_latency_u(uint32_t x) { return H->mult_latency_u(x); }
void psx_gte_read(CPUState* c, uint32_t rt) { flush(); H->gte_read(c, rt); }
void psx_gte_stall(CPUState* c) { flush(); H->gte_stall(c); }
uint32_t psx_cyc_lwc2_read(CPUState* c, uint32_t a) { flush(); return H->lwc2_read(c, a); }
uint32_t gte_read_data(CPUState* c, uint32_t n) { flush(); return H->gte_read_data(c, n); }
uint32_t gte_read_ctrl(CPUState* c, uint32_t n) { flush(); return H->gte_read_ctrl(c, n); }
uint32_t gte_write_data(CPUState* c, uint32_t n, uint32_t v) { flush(); return H->gte_write_data(c, n, v); }
void gte_write_ctrl(CPUState* c, uint32_t n, uint32_t v) { flush(); H->gte_write_ctrl(c, n, v); }
void gte_execute(CPUState* c, uint32_t cmd) { flush(); H->gte_execute(c, cmd); }
int psx_check_interrupts_at(CPUState* c, uint32_t pc) { flush(); H->ci_at(c, pc); return 0; }
int psx_rfe_mark_escape() { flush(); return H->rfe_mark_escape(); }
int psx_restore_state_escape() { flush(); return H->restore_state_escape(); }
int psx_syscall(CPUState* c, uint32_t u) { flush(); return H->syscall(c, u); }
void psx_unknown_dispatch(CPUState* c, uint32_t t, uint32_t k) { flush(); H->unknown_dispatch(c, t, k); }
int psx_slice_block(CPUState* c, uint32_t l, uint32_t n, int f) { flush(); return H->slice_block(c, l, n, f); }
// No table slot: a BREAK in an overlay is reported as a bad entry, so the
// runtime interprets the call and stops there as it would anyway.
int psx_break(CPUState* c, uint32_t, uint32_t pc) { flush(); H->bad_entry(c, pc, pc); c->pc = 0; return 1; }
int debug_server_log_call_entry(uint32_t) { return 0; }
void debug_server_log_probe(uint32_t, CPUState*) {}

#define OVERLAY_EXPORT extern "C" __attribute__((visibility("default")))
OVERLAY_EXPORT uint32_t overlay_abi() { return kOverlayAbiVersion; }
OVERLAY_EXPORT void overlay_init(const OverlayHostTable* host) { H = host; }
OVERLAY_EXPORT void overlay_flush_cycles() { flush(); }
)GLUE";

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

bool compile_window(const OverlaycOptions& o, const CaptureWindow& w, const fs::path& work, const fs::path& out_dir,
                    std::string* error) {
  const uint32_t base = (w.load_addr & 0x1FFFFFFF) | 0x80000000u;
  const std::string stem = "ovl_" + hex8(base);
  if (!write_file(work / (stem + ".bin"), std::string(w.bytes.begin(), w.bytes.end()))) {
    return *error = "cannot write into " + work.string(), false;
  }
  std::string entries;
  for (uint32_t a : w.seeds) entries += hex8((a & 0x1FFFFFFF) | 0x80000000u) + "\n";
  write_file(work / (stem + ".entries"), entries);

  RcProgram p;
  p.strict = false;
  if (!rc_load_raw((work / (stem + ".bin")).string(), base, p.image, *error) ||
      !rc_load_entries((work / (stem + ".entries")).string(), p, *error) || !rc_analyze(p, *error)) {
    return false;
  }
  write_file(work / (stem + "_full.cpp"), rc_emit_full(p, stem));
  write_file(work / (stem + "_dispatch.cpp"), rc_emit_dispatch(p, stem));

  const std::string glue_header = stem + "_glue.h";
  write_file(work / glue_header, kGlueHeader);
  std::string glue = kGlue;
  glue.replace(glue.find("GLUE_HEADER"), 11, glue_header);
  std::string manifest;
  for (const RcFunction& f : p.functions) {
    if (f.end <= f.entry) continue;
    const uint32_t entry = rc_run_of(p.image, f.entry);
    glue += "OVERLAY_EXPORT void func_" + hex8(entry) + "(CPUState* ctx) { run_entry(ctx, 0x" + hex8(entry) +
            "u); }\n";
    const uint32_t crc = crc32_compute(w.bytes.data() + f.entry, f.end - f.entry);
    char row[96];
    std::snprintf(row, sizeof row, "F %08X %08X\nR %08X %X\n", entry, crc, entry, f.end - f.entry);
    manifest += row;
  }
  if (manifest.empty()) return true;  // nothing translatable in this window
  write_file(work / (stem + "_glue.cpp"), glue);

  const fs::path so_tmp = work / (stem + ".so");
  ProcessSpec spec;
  spec.argv = {o.compiler, "-std=c++20", "-shared", "-fPIC", "-O2", "-flto", "-fvisibility=hidden", "-Wl,-z,defs",
               "-I" + o.runtime_include, "-I" + o.hash_include, "-include", (work / glue_header).string(),
               (work / (stem + "_glue.cpp")).string(),
               (work / (stem + "_full.cpp")).string(), (work / (stem + "_dispatch.cpp")).string(), "-o",
               so_tmp.string()};
  spec.env = process_current_environment();
  const ProcessResult r = process_run(spec);
  if (!r.started || r.exit_code != 0) {
    return *error = "compiling " + stem + " failed: " + (r.started ? r.err : r.error), false;
  }

  // The cache: manifest first, then the library, each renamed into place.
  const uint32_t check = crc32_compute(w.bytes.data(), w.bytes.size());
  const std::string name = hex8(w.load_addr & 0x1FFFFF) + "_" + hex8(check);
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  const fs::path man_tmp = out_dir / ("." + name + ".ranges.tmp");
  const fs::path lib_tmp = out_dir / ("." + name + ".so.tmp");
  if (!write_file(man_tmp, manifest)) return *error = "cannot write into " + out_dir.string(), false;
  fs::copy_file(so_tmp, lib_tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(lib_tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) {
    fs::remove(man_tmp, ec);
    fs::remove(lib_tmp, ec);
    return *error = "cannot write the library into " + out_dir.string(), false;
  }
  fs::rename(man_tmp, out_dir / (name + ".ranges"), ec);
  if (!ec) fs::rename(lib_tmp, out_dir / (name + ".so"), ec);
  if (ec) {
    fs::remove(man_tmp, ec);
    fs::remove(lib_tmp, ec);
    return *error = "cannot rename into " + out_dir.string(), false;
  }
  return true;
}

}  // namespace

bool overlayc_parse_captures(const std::string& text, std::vector<CaptureWindow>* windows, std::string* error) {
  windows->clear();
  Reader r{text};
  if (!r.eat('[')) return *error = "the capture file is not a JSON array", false;
  if (!r.eat(']')) {
    do {
      CaptureWindow w;
      if (!parse_window(r, &w, error)) return false;
      windows->push_back(std::move(w));
    } while (r.eat(','));
    if (!r.eat(']')) return *error = "the capture array is not closed", false;
  }
  r.ws();
  if (r.i != text.size()) return *error = "text after the capture array", false;
  return true;
}

bool overlayc_run(const OverlaycOptions& o, std::string* error) {
  std::ifstream in(o.captures, std::ios::binary);
  if (!in) return *error = "cannot read " + o.captures, false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<CaptureWindow> windows;
  if (!overlayc_parse_captures(text, &windows, error)) return false;
  if (o.game_id.empty() || o.cache_dir.empty()) return *error = "no game id or cache folder", false;
  char tag[32];
  std::snprintf(tag, sizeof tag, "cg%d_%08x", kOverlayCodegenVersion, kOverlayCodegenHash);
  const fs::path out_dir = fs::path(o.cache_dir) / o.game_id / "gcc" / kOverlayArch / tag;
  fs::path work = o.work_dir;
  bool own_work = false;
  if (work.empty()) {
    char pattern[] = "/tmp/vantrel-overlayc-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return *error = "cannot create a scratch folder", false;
    work = pattern;
    own_work = true;
  }
  bool ok = true;
  for (const CaptureWindow& w : windows) {
    if (w.seeds.empty()) continue;
    if (!compile_window(o, w, work, out_dir, error)) {
      ok = false;
      break;
    }
  }
  std::error_code ec;
  if (own_work) fs::remove_all(work, ec);
  return ok;
}

int overlayc_main(int argc, char** argv) {
  OverlaycOptions o;
  o.runtime_include = OVERLAYC_RUNTIME_INCLUDE;
  o.hash_include = OVERLAYC_HASH_INCLUDE;
  if (const char* v = std::getenv("PSX_OVERLAY_CAPTURES")) o.captures = v;
  if (const char* v = std::getenv("PSX_OVERLAY_CACHE_DIR")) o.cache_dir = v;
  std::string game_toml;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const bool has_value = k + 1 < argc;
    if (a == "--captures" && has_value) {
      o.captures = argv[++k];
    } else if (a == "--out-dir" && has_value) {
      o.cache_dir = argv[++k];
    } else if (a == "--game-toml" && has_value) {
      game_toml = argv[++k];
    } else if (a == "--game-id" && has_value) {
      o.game_id = argv[++k];
    } else if (a == "--compiler" && has_value) {
      o.compiler = argv[++k];
    } else {
      std::fprintf(stderr,
                   "usage: vantrel_overlayc [--captures FILE] [--out-dir CACHE] (--game-toml FILE | --game-id ID)"
                   " [--compiler CXX]\n  (the capture file and cache default to PSX_OVERLAY_CAPTURES and "
                   "PSX_OVERLAY_CACHE_DIR)\n");
      return 2;
    }
  }
  if (!game_toml.empty()) {
    try {
      o.game_id = VantrelV4::load_game_config(game_toml).id;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vantrel_overlayc: %s: %s\n", game_toml.c_str(), e.what());
      return 1;
    }
  }
  std::string error;
  if (!overlayc_run(o, &error)) {
    std::fprintf(stderr, "vantrel_overlayc: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
