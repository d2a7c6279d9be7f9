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

// Size of the console's main RAM, 2 MiB. parse_window requires a window to end at or below it,
// counted in physical addresses.
constexpr uint32_t kRamBytes = 0x200000;
// Windows are made of whole 4096-byte pages: both the size and the physical start must be
// multiples of this.
constexpr uint32_t kPage = 4096;

// ---- A small JSON reader for the capture file's own layout.

struct Reader {
  // The text is borrowed, not copied, so it must outlive the reader. `i` is the next unread byte
  // and never moves back: after a failed read it stays where the read stopped, and the callers
  // give up instead of trying another form.
  const std::string& s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
  }
  // Skips white space even when it then answers false, but consumes `c` only on a match. That lets
  // callers probe for an optional token, such as a comma, and then test for the closing bracket at
  // the same place.
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // White space before the opening quote is skipped, while spaces between the quotes are kept as
  // content. On failure `out` may hold the part read so far.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    out->clear();
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') return false;  // the capture file never escapes
      out->push_back(s[i++]);
    }
    // The loop ends on a quote or at the end of the text, so this fails only for an unterminated
    // string.
    return eat('"');
  }
  // Reads at most 12 digits, which always fit 64 bits. A thirteenth digit stays unread, so the
  // caller's test for the next comma or brace fails on it. A sign is refused because no digit has
  // been read yet.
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
    // An empty list is accepted here. In the loop below each comma must be followed by another
    // string, so a trailing comma is an error.
    if (eat(']')) return true;
    do {
      std::string item;
      if (!string(&item)) return false;
      out->push_back(item);
    } while (eat(','));
    return eat(']');
  }
};

// Accepts exactly `0x` and eight hex digits, so the value always fits 32 bits: 0x80010000 passes,
// while 0x8001000, one digit short, does not. The digits are checked first because strtoul would
// take a sign or leading space and stop quietly at a bad character.
bool parse_hex_address(const std::string& text, uint32_t* out) {
  if (text.size() != 10 || text[0] != '0' || text[1] != 'x') return false;
  for (size_t k = 2; k < text.size(); ++k) {
    if (std::isxdigit(static_cast<unsigned char>(text[k])) == 0) return false;
  }
  *out = static_cast<uint32_t>(std::strtoul(text.c_str() + 2, nullptr, 16));
  return true;
}

// Decodes padded base64 strictly: the length must be a multiple of four, and line breaks or other
// characters fail. Empty input gives empty output. On failure `out` may hold the groups already
// decoded.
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
  // Four characters of 6 bits make one 24-bit word, cut into up to three bytes. `TWE=` gives 19,
  // 22, 4 and one pad, so w is 0x4D6100 and the bytes 4D 61 are kept.
  for (size_t k = 0; k < in.size(); k += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      // Padding counts only in the last two places of the final group. Once one pad has been seen,
      // the next branch refuses any ordinary character, so `TQ==` passes and `TQ=A` fails.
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

// Fills `w` from one JSON object whose keys may come in any order. Seeds are appended, so the
// caller must pass a fresh window. The checks that relate address, size, bytes and seeds wait
// until the object is closed, when all of them are known.
bool parse_window(Reader& r, CaptureWindow* w, std::string* error) {
  // The assignment binds tighter than the comma, so this form stores the reason and then returns
  // false. The other error exits use it too.
  if (!r.eat('{')) return *error = "a window is not an object", false;
  bool have_addr = false;
  bool have_bytes = false;
  uint64_t size = 0;
  bool have_size = false;
  // An empty object gets past this point and is then refused for its missing keys.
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
        // The four address lists share one syntax check, but only the seeds are kept. A malformed
        // address in one of the other three still rejects the file.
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
  // Dropping the top three bits removes the segment, so 0x80010000, 0xA0010000 and 0x00010000 all
  // become physical 0x10000.
  const uint32_t phys = w->load_addr & 0x1FFFFFFF;
  // The tests run left to right, and `phys >= kRamBytes` must come before the subtraction, which
  // would wrap otherwise. A window at 0x1FF000 has 0x1000 bytes left, so exactly one page fits.
  // The declared size must also equal the decoded byte count.
  if (size != w->bytes.size() || size == 0 || size % kPage != 0 || phys % kPage != 0 || phys >= kRamBytes ||
      size > kRamBytes - phys) {
    return *error = "a window's size or address is outside RAM", false;
  }
  for (uint32_t a : w->seeds) {
    // Seeds are compared by physical address, so a seed may use another segment than load_addr. It
    // must be word aligned, as instructions are, and `p < phys` is tested first to keep the
    // subtraction from wrapping.
    const uint32_t p = a & 0x1FFFFFFF;
    if ((a & 3) != 0 || p < phys || p - phys >= size) return *error = "a seed lies outside its window", false;
  }
  return true;
}

// Eight upper-case digits without a prefix, so 0x1F becomes 0000001F. The fixed width is shared by
// file names, the entries file, the exported symbol names and the constants in the glue text.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The glue header, included into every unit of the library: its state and
// the inline forms of the calls generated code makes most.
const char* kGlueHeader = R"GLUE(// Generated by vantrel_overlayc: the state of one overlay library and the
// inline forms of its commonest runtime calls, included into every unit.
//
// Each form keeps the order of the call it replaces (the counted steps are
// charged first, wherever the call charged them) and takes a case only where
// the host-table slot would do nothing more: the charge that stays below the
// clock's limit, the cache hit, the block start with slicing off, the check
// point with nothing to deliver, the loads and stores that hit RAM or the
// scratchpad while nothing watches them. Everything else goes to the slot.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/memory_direct.h"
#include "core/psx_abi.h"
#include "core/psx_cycles_inline.h"
#include "overlay/overlay_abi.h"

#define OVL_INLINE inline __attribute__((always_inline))

namespace ovl {

inline const OverlayHostTable* H = nullptr;
inline OverlayHostFast F{};  // copied from the host block once
inline uint32_t pending = 0;  // steps counted, not yet charged to the clock

// The counted steps charged to the clock, as slot 3 would: an add while the
// count stays below the limit.
OVL_INLINE void flush() {
  const uint32_t n = pending;
  if (n == 0) return;
  pending = 0;
  const uint64_t next = *F.cycle_count + n;
  if (__builtin_expect(next < *F.cycle_limit && (*F.ls_replay_active | *F.event_step_conservative) == 0, 1)) {
    *F.cycle_count = next;
    return;
  }
  H->advance_cycles(n);
}

enum Region { kNone, kRam, kScratchpad };

// Where an aligned W-byte access below KSEG2 lands, for the fast paths.
template <uint32_t W>
OVL_INLINE Region region_of(uint32_t addr) {
  if (addr >= kOverlayKseg2Base || (addr & (W - 1)) != 0) return kNone;
  const uint32_t phys = addr & 0x1FFFFFFFu;
  if ((phys & kOverlayRamTestMask) == 0) return kRam;
  if (phys - kOverlayScratchpadBase < kOverlayScratchpadSize) return kScratchpad;
  return kNone;
}

// The most a RAM load charges: the shadow's cycle, the extra cycles of a load
// that commits none and the wait states.
inline constexpr uint32_t kMaxLoadCharge = 1 + kOverlayNoLoadExtraCycles + kOverlayRamLoadWait;

// A whole load (slots 17-19): its timing and read inline when the address is
// RAM or the scratchpad, nothing watches the read and the whole charge stays
// below the clock's limit, so that each of its charges would be an add.
template <uint32_t W>
OVL_INLINE uint32_t load(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask,
                         uint32_t (*slot)(CPUState*, uint32_t, uint32_t, uint32_t)) {
  flush();
  const Region r = region_of<W>(addr);
  const int32_t watched = *F.ls_mode | (W == 4 && r == kRam ? *F.ram_read_watch : 0);
  if (__builtin_expect(*F.load_slow != 0 || r == kNone || watched != 0 ||
                           *F.cycle_count + kMaxLoadCharge >= *F.cycle_limit ||
                           (*F.ls_replay_active | *F.event_step_conservative) != 0,
                       0)) {
    return slot(ctx, addr, rt, mask);
  }
  // Consume the shadow, end the shadows of the registers named, commit the
  // load before this one and end whatever shadow is open, as the runtime's
  // loads do; the shadow's cycle comes back in `charge`.
  uint32_t charge;
  const uint8_t p = psx_cyc_load_begin(ctx, rt, mask, charge);
  psx_cyc_set_pending(ctx, rt, r == kRam ? kOverlayRamLoadWait : 0);
  if (r == kRam) {
    charge += (p == kPsxNoLoadReg ? kOverlayNoLoadExtraCycles : 0) + kOverlayRamLoadWait;
    *F.cycle_count += charge;
    return memory_load_direct<W>(F.ram + (addr & kOverlayRamMask));
  }
  *F.cycle_count += charge;
  return memory_load_direct<W>(F.scratchpad + (addr & (kOverlayScratchpadSize - 1)));
}

// A store through the record's entry point. While a library runs, the bus
// first charges the counted steps through the library's flush; then a store
// to RAM or the scratchpad that no checker, watch, dirty-page note or cache
// isolation looks at only counts and writes.
template <uint32_t W>
OVL_INLINE void store(PsxBusWrite entry, PsxBusWrite machine, uint32_t addr, uint32_t value) {
  if (__builtin_expect(entry != machine, 0)) return entry(addr, value);
  flush();
  const Region r = region_of<W>(addr);
  const uint32_t* sr = *F.sr_ptr;
  const bool quiet = (*F.ls_mode | *F.store_watch) == 0 && (sr == nullptr || (*sr & kOverlaySrIsolateCache) == 0);
  if (__builtin_expect(r == kRam && quiet, 1)) {
    const uint32_t off = addr & kOverlayRamMask;
    const bool word_watch =
        W == 4 && (off == kOverlayWatchedWordOffset || *F.last_store_pc == kOverlayWatchedStorePc);
    if (off >= kOverlayStoreBusLimit && F.store_noisy[off >> kOverlayRamPageShift] == 0 && !word_watch) {
      ++*F.store_count;
      memory_store_direct<W>(F.ram + off, value);
      return;
    }
  } else if (r == kScratchpad && quiet) {
    ++*F.store_count;
    memory_store_direct<W>(F.scratchpad + (addr & (kOverlayScratchpadSize - 1)), value);
    return;
  }
  entry(addr, value);
}

// The step of one instruction, its cycle counted here. Indexed through the
// array itself, so the compiler knows that these stores stay inside it and
// keeps the registers in host registers across them.
OVL_INLINE uint32_t step(CPUState* ctx, uint32_t mask) {
  if (mask == 0) {
    psx_cyc_end_quiet(ctx);
  } else if (ctx->load_quiet == kPsxLoadQuiet) {
    ++pending;
    return 0;
  }
  const uint8_t s = ctx->shadow_reg;
  if (ctx->load_shadow[s] != 0) {
    --ctx->load_shadow[s];
  } else {
    ++pending;
  }
  psx_cyc_end_shadows(ctx, mask);
  return psx_cyc_commit_pending(ctx, mask != 0);
}

// Slot 21: a hit does nothing.
OVL_INLINE void icache_fetch(CPUState* ctx, uint32_t pc) {
  flush();
  if (__builtin_expect(F.icache_tags[(pc >> 2) & (kOverlayIcacheTagCount - 1)] == pc, 1)) return;
  H->icache_fetch(ctx, pc);
}

// Slot 2 returns at once inside a call unit, and changes nothing when no
// enabled line is pending while no thinning switch is on.
OVL_INLINE int check_at(CPUState* ctx, uint32_t resume_pc) {
  flush();
  if (__builtin_expect(*F.call_unit_depth > 0 || (*F.checks_plain != 0 && (*F.i_stat & *F.i_mask) == 0), 1)) {
    return 0;
  }
  H->ci_at(ctx, resume_pc);
  return 0;
}

// Slot 28 answers 0 at once while precise slicing is off.
OVL_INLINE int slice_block(CPUState* ctx, uint32_t leader, uint32_t count, int force) {
  flush();
  if (__builtin_expect(*F.precise_slice_switch == 0, 1)) return 0;
  return H->slice_block(ctx, leader, count, force);
}

// Slots 22 and 23: the ready time, and no wait once it has passed.
OVL_INLINE void muldiv_set(CPUState* ctx, uint32_t n) {
  flush();
  ctx->muldiv_ready_cycle = *F.cycle_count + n;
}
OVL_INLINE void muldiv_stall(CPUState* ctx) {
  flush();
  if (__builtin_expect(*F.cycle_count >= ctx->muldiv_ready_cycle, 1)) return;
  H->muldiv_stall(ctx);
}

}  // namespace ovl

OVL_INLINE void CPUState::write_word_inline(uint32_t address, uint32_t value) {
  ovl::store<4>(this->write_word, ovl::F.write_word, address, value);
}
OVL_INLINE void CPUState::write_half_inline(uint32_t address, uint32_t value) {
  ovl::store<2>(this->write_half, ovl::F.write_half, address, value);
}
OVL_INLINE void CPUState::write_byte_inline(uint32_t address, uint32_t value) {
  ovl::store<1>(this->write_byte, ovl::F.write_byte, address, value);
}
// Generated code stores through `ctx->write_word(...)`: the member call.
#define write_word(address, value) write_word_inline((address), (value))
#define write_half(address, value) write_half_inline((address), (value))
#define write_byte(address, value) write_byte_inline((address), (value))
#define psx_cyc_step(ctx, mask) ovl::step((ctx), (mask))
#define psx_icache_fetch(ctx, pc) ovl::icache_fetch((ctx), (pc))
#define psx_check_interrupts_at(ctx, resume_pc) ovl::check_at((ctx), (resume_pc))
// An overlay's polling loops are checked as any other branch.
#define psx_check_interrupts_spin(ctx, resume_pc, reg) ovl::check_at((ctx), (resume_pc))
#define psx_check_interrupts_spin_exit(ctx, resume_pc) ovl::check_at((ctx), (resume_pc))
#define psx_slice_block(ctx, leader, count, force) ovl::slice_block((ctx), (leader), (count), (force))
#define psx_muldiv_set(ctx, n) ovl::muldiv_set((ctx), (n))
#define psx_muldiv_stall(ctx) ovl::muldiv_stall((ctx))
#define psx_cyc_load_word(ctx, a, rt, mask) ovl::load<4>((ctx), (a), (rt), (mask), ovl::H->load_word)
#define psx_cyc_load_half(ctx, a, rt, mask) ovl::load<2>((ctx), (a), (rt), (mask), ovl::H->load_half)
#define psx_cyc_load_byte(ctx, a, rt, mask) ovl::load<1>((ctx), (a), (rt), (mask), ovl::H->load_byte)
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
int psx_rfe_mark_escape() { flush(); return H->rfe_mark_escape(); }
int psx_restore_state_escape() { flush(); return H->restore_state_escape(); }
int psx_syscall(CPUState* c, uint32_t u) { flush(); return H->syscall(c, u); }
void psx_unknown_dispatch(CPUState* c, uint32_t t, uint32_t k) { flush(); H->unknown_dispatch(c, t, k); }
// No table slot: a BREAK in an overlay is reported as a bad entry, so the
// runtime interprets the call and stops there as it would anyway.
int psx_break(CPUState* c, uint32_t, uint32_t pc) { flush(); H->bad_entry(c, pc, pc); c->pc = 0; return 1; }
int debug_server_log_call_entry(uint32_t) { return 0; }
void debug_server_log_probe(uint32_t, CPUState*) {}

#define OVERLAY_EXPORT extern "C" __attribute__((visibility("default")))
OVERLAY_EXPORT uint32_t overlay_abi() { return kOverlayAbiVersion; }
// The table is that of an OverlayHostBlock: its fast fields are copied once.
OVERLAY_EXPORT void overlay_init(const OverlayHostTable* host) {
  H = host;
  ovl::F = reinterpret_cast<const OverlayHostBlock*>(host)->fast;
}
OVERLAY_EXPORT void overlay_flush_cycles() { flush(); }
)GLUE";

// Replaces the file's content. The stream is flushed before its state is tested, because a full
// disk may show only when the buffered text is written out.
bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Takes one window from bytes to cached library: the image and seeds go to files in `work`, the
// recompiler turns them into C++ units, the glue is added, the compiler links them, and manifest
// and library are then published in `out_dir`. True can also mean that there was nothing to
// publish.
bool compile_window(const OverlaycOptions& o, const CaptureWindow& w, const fs::path& work, const fs::path& out_dir,
                    std::string* error) {
  // The window is always translated at its 0x80000000-segment address, whichever segment the
  // capture named: 0xA0010000 becomes 0x80010000. The seeds below are moved the same way, so that
  // they fall inside the image.
  const uint32_t base = (w.load_addr & 0x1FFFFFFF) | 0x80000000u;
  const std::string stem = "ovl_" + hex8(base);
  // The recompiler's loader takes a path, so the bytes have to go through a file. This first write
  // is the one that tells whether the scratch folder is usable.
  if (!write_file(work / (stem + ".bin"), std::string(w.bytes.begin(), w.bytes.end()))) {
    return *error = "cannot write into " + work.string(), false;
  }
  std::string entries;
  for (uint32_t a : w.seeds) entries += hex8((a & 0x1FFFFFFF) | 0x80000000u) + "\n";
  write_file(work / (stem + ".entries"), entries);

  RcProgram p;
  p.strict = false;
  // The order matters: the analysis works on the image and the entries that the two calls before
  // it put into `p`. The first failure skips the rest, and its reason is already in `error`.
  if (!rc_load_raw((work / (stem + ".bin")).string(), base, p.image, *error) ||
      !rc_load_entries((work / (stem + ".entries")).string(), p, *error) || !rc_analyze(p, *error)) {
    return false;
  }
  write_file(work / (stem + "_full.cpp"), rc_emit_full(p, stem));
  write_file(work / (stem + "_dispatch.cpp"), rc_emit_dispatch(p, stem));

  // The names carry the window's base, so windows at different addresses do not share scratch
  // files. Two windows at the same address reuse them, which works because each is published
  // before the next one starts.
  const std::string glue_header = stem + "_glue.h";
  write_file(work / glue_header, kGlueHeader);
  std::string glue = kGlue;
  // The glue text holds the placeholder once, in its include line. 11 is the placeholder's length,
  // so the two must change together.
  glue.replace(glue.find("GLUE_HEADER"), 11, glue_header);
  std::string manifest;
  for (const RcFunction& f : p.functions) {
    // An empty range has no bytes to checksum, and skipping it keeps the subtraction below
    // positive.
    if (f.end <= f.entry) continue;
    // `f.entry` and `f.end` are offsets into the window's bytes, as the checksum below uses them.
    // The symbol name and the manifest need the run address instead.
    const uint32_t entry = rc_run_of(p.image, f.entry);
    // Each export passes its own address to run_entry, which compares it with ctx->pc. For
    // func_80010000, a pc of zero or 0x80010000 starts at the top. Another pc must be a resume
    // point of the same function, or it is reported as a bad entry.
    glue += "OVERLAY_EXPORT void func_" + hex8(entry) + "(CPUState* ctx) { run_entry(ctx, 0x" + hex8(entry) +
            "u); }\n";
    // The checksum covers this function's bytes alone, so a change elsewhere in the window leaves
    // it the same. The F row pairs it with the entry, and the R row gives the range: 0x40 bytes at
    // 0x80010000 read `R 80010000 40`.
    const uint32_t crc = crc32_compute(w.bytes.data() + f.entry, f.end - f.entry);
    char row[96];
    std::snprintf(row, sizeof row, "F %08X %08X\nR %08X %X\n", entry, crc, entry, f.end - f.entry);
    manifest += row;
  }
  // Returning before the compiler starts leaves the cache untouched for this window and lets the
  // run go on with the next one.
  if (manifest.empty()) return true;  // nothing translatable in this window
  write_file(work / (stem + "_glue.cpp"), glue);

  const fs::path so_tmp = work / (stem + ".so");
  ProcessSpec spec;
  // `-include` puts the glue header ahead of each unit, so its macros replace the runtime calls in
  // the generated code. Hidden visibility leaves only the functions marked OVERLAY_EXPORT visible,
  // and `-z defs` turns an unresolved symbol into a link error here instead of a failure when the
  // library is loaded.
  spec.argv = {o.compiler, "-std=c++20", "-shared", "-fPIC", "-O2", "-flto", "-fvisibility=hidden", "-Wl,-z,defs",
               "-I" + o.runtime_include, "-I" + o.hash_include, "-include", (work / glue_header).string(),
               (work / (stem + "_glue.cpp")).string(),
               (work / (stem + "_full.cpp")).string(), (work / (stem + "_dispatch.cpp")).string(), "-o",
               so_tmp.string()};
  spec.env = process_current_environment();
  const ProcessResult r = process_run(spec);
  // A compiler that could not be started gives its reason in `r.error`. One that ran and failed
  // gives its own messages in `r.err`.
  if (!r.started || r.exit_code != 0) {
    return *error = "compiling " + stem + " failed: " + (r.started ? r.err : r.error), false;
  }

  // The cache: manifest first, then the library, each renamed into place.
  const uint32_t check = crc32_compute(w.bytes.data(), w.bytes.size());
  const std::string name = hex8(w.load_addr & 0x1FFFFF) + "_" + hex8(check);
  std::error_code ec;
  // An error here needs no test of its own: without the folder, writing the manifest just below
  // fails and reports it.
  fs::create_directories(out_dir, ec);
  // The temporary files sit in the cache folder itself because a rename is atomic only within one
  // file system. The scratch folder may be on another, which is why the library is copied first.
  const fs::path man_tmp = out_dir / ("." + name + ".ranges.tmp");
  const fs::path lib_tmp = out_dir / ("." + name + ".so.tmp");
  if (!write_file(man_tmp, manifest)) return *error = "cannot write into " + out_dir.string(), false;
  fs::copy_file(so_tmp, lib_tmp, fs::copy_options::overwrite_existing, ec);
  // Sets mode 755 explicitly, so the result does not depend on the umask under which the compiler
  // wrote the library.
  if (!ec) fs::permissions(lib_tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) {
    // These removals reuse `ec` and overwrite the first error, so the message below is a fixed
    // text. Removing a file that was never created is not an error.
    fs::remove(man_tmp, ec);
    fs::remove(lib_tmp, ec);
    return *error = "cannot write the library into " + out_dir.string(), false;
  }
  // A rename replaces an existing file of the same name, so running again on the same captures
  // refreshes the entries.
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

// The list is cleared first. After a failure it holds the windows read before the bad one, so
// callers must go by the result. An empty array is valid and gives no windows.
bool overlayc_parse_captures(const std::string& text, std::vector<CaptureWindow>* windows, std::string* error) {
  windows->clear();
  Reader r{text};
  if (!r.eat('[')) return *error = "the capture file is not a JSON array", false;
  if (!r.eat(']')) {
    do {
      // Made anew on each turn, because parse_window appends seeds and would otherwise carry them
      // over from the window before.
      CaptureWindow w;
      if (!parse_window(r, &w, error)) return false;
      windows->push_back(std::move(w));
    } while (r.eat(','));
    if (!r.eat(']')) return *error = "the capture array is not closed", false;
  }
  // A final newline is skipped so that `i` can reach the end. Anything else after the array, such
  // as a second array, is refused.
  r.ws();
  if (r.i != text.size()) return *error = "text after the capture array", false;
  return true;
}

// The whole capture file is read and checked before the first window is compiled, so a malformed
// file changes nothing in the cache. When a later window fails, the libraries of the windows
// before it stay.
bool overlayc_run(const OverlaycOptions& o, std::string* error) {
  std::ifstream in(o.captures, std::ios::binary);
  if (!in) return *error = "cannot read " + o.captures, false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<CaptureWindow> windows;
  if (!overlayc_parse_captures(text, &windows, error)) return false;
  // An empty path component would vanish when the parts are joined, and the libraries would land
  // one folder level too high.
  if (o.game_id.empty() || o.cache_dir.empty()) return *error = "no game id or cache folder", false;
  char tag[32];
  // Version and hash of the code generation name the last folder level, so libraries made under
  // different values never mix. Version 3 with hash 0x1A2B would give cg3_00001a2b.
  std::snprintf(tag, sizeof tag, "cg%d_%08x", kOverlayCodegenVersion, kOverlayCodegenHash);
  const fs::path out_dir = fs::path(o.cache_dir) / o.game_id / "gcc" / kOverlayArch / tag;
  fs::path work = o.work_dir;
  bool own_work = false;
  if (work.empty()) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vantrel-overlayc-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return *error = "cannot create a scratch folder", false;
    work = pattern;
    // Only a folder created here is deleted at the end. One given by the caller keeps its
    // intermediate files.
    own_work = true;
  }
  bool ok = true;
  for (const CaptureWindow& w : windows) {
    // Without seeds there is no entry address to translate from, so the window is passed over
    // without counting as a failure.
    if (w.seeds.empty()) continue;
    if (!compile_window(o, w, work, out_dir, error)) {
      // Leaves the loop instead of returning, so that the scratch folder is still removed below.
      ok = false;
      break;
    }
  }
  // A cleanup error goes into its own variable and is dropped: it changes neither the result nor
  // the reason already stored.
  std::error_code ec;
  if (own_work) fs::remove_all(work, ec);
  return ok;
}

// Returns 2 for a bad command line and 1 when the configuration or the compile step fails. The
// environment is read before the arguments, so an option overrides the variable for the same
// setting.
int overlayc_main(int argc, char** argv) {
  OverlaycOptions o;
  o.runtime_include = OVERLAYC_RUNTIME_INCLUDE;
  o.hash_include = OVERLAYC_HASH_INCLUDE;
  if (const char* v = std::getenv("PSX_OVERLAY_CAPTURES")) o.captures = v;
  if (const char* v = std::getenv("PSX_OVERLAY_CACHE_DIR")) o.cache_dir = v;
  std::string game_toml;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    // An option that comes last without its value matches none of the branches and ends in the
    // usage text, as an unknown option does.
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
  // Done after the loop, so the id from the configuration file replaces one given with --game-id,
  // whatever their order on the command line.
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
