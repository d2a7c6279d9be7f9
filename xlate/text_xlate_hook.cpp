// The per-call translation hook: redirects text arguments the tables know to
// translated copies below the guest stack, captures unknown Japanese strings,
// and re-applies the fixed-address rewrites until they find their source.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace {

constexpr uint32_t kNotRamMask = 0x1F80'0000;
constexpr uint32_t kPhysMask = 0x1FFF'FFFF;
constexpr uint32_t kStackFloor = 0x8000'1000;
constexpr uint64_t kPassEvery = 512;
constexpr uint16_t kSpace = 0x8140;
constexpr int kRegA0 = 4;
constexpr int kRegSp = 29;
constexpr int kRegRa = 31;

bool in_ram(uint32_t addr) { return (addr & kNotRamMask) == 0; }
bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

bool allow_nul() {
  static const bool allow = [] {
    const char* v = std::getenv("PSX_XLATE_ALLOW_NUL");
    return v != nullptr && v[0] == '1';
  }();
  return allow;
}

void push_le(std::vector<uint8_t>& out, uint16_t code) {
  out.push_back(static_cast<uint8_t>(code & 0xFF));
  out.push_back(static_cast<uint8_t>(code >> 8));
}

bool ram_matches(const uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (ram[(addr + i) & kRamMask] != bytes[i]) return false;
  }
  return true;
}

// Writes bytes at a guest address and tells the code guard that the change
// is game text, not modified code.
void write_blessed(uint8_t* ram, uint32_t addr, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) ram[(addr + i) & kRamMask] = bytes[i];
  dirty_ram_text_bless(addr & kPhysMask, ram + (addr & kRamMask), static_cast<uint32_t>(n));
}

void glyph_pass(uint8_t* ram) {
  XlateState& s = g_xlate;
  std::lock_guard<std::mutex> lock(s.mtx);
  int32_t pending = 0;
  std::vector<uint16_t> codes;
  std::vector<uint8_t> out;
  for (GlyphLabel& g : s.glyph_labels) {
    if (g.applied || g.text.empty() || g.width == 0) continue;
    const uint32_t last = g.addr + g.width - 1;
    if (!in_ram(g.addr) || !in_ram(last) || g.width < g.source.size() || !ram_matches(ram, g.addr, g.source)) {
      ++pending;
      continue;
    }
    const size_t room = g.width & ~1u;
    codes.clear();
    out.clear();
    sj_char_codes(g.text, codes);
    for (const uint16_t c : codes) {
      if (out.size() >= room) break;
      push_le(out, c < 0x100 ? kSpace : c);
    }
    while (out.size() < room) push_le(out, kSpace);
    if (out.empty()) {
      ++pending;
      continue;
    }
    write_blessed(ram, g.addr, out.data(), out.size());
    g.applied = true;
  }
  s.glyph_pending = pending;
}

// Bytes of the terminator that ends the record in RAM: what a rewrite may
// reuse besides the record itself.
size_t ram_terminator_len(const uint8_t* ram, uint32_t end) {
  if (!in_ram(end)) return 0;
  const uint8_t b = ram[end & kRamMask];
  if (b == 0x00) return 1;
  if (b == 0xFF && in_ram(end + 1) && ram[(end + 1) & kRamMask] == 0xFF) return 2;
  return 0;
}

void inplace_pass(uint8_t* ram) {
  XlateState& s = g_xlate;
  std::lock_guard<std::mutex> lock(s.mtx);
  int32_t pending = 0;
  std::vector<uint16_t> codes;
  std::vector<uint8_t> out;
  for (MsgInplace& m : s.msg_inplace) {
    if (m.applied || m.text.empty() || m.source.empty()) continue;
    const size_t n = m.source.size();
    if (!in_ram(m.addr) || !in_ram(static_cast<uint32_t>(m.addr + n - 1)) || !ram_matches(ram, m.addr, m.source)) {
      ++pending;
      continue;
    }
    codes.clear();
    out.clear();
    sj_char_codes(m.text, codes);
    for (const uint16_t c : codes) {
      if (c == 0x0A) {
        out.push_back(0xFE), out.push_back(0xFF);
      } else if (c == 0x0C) {
        out.push_back(0x30), out.push_back(0xFC);
      } else if (c == 0x0D) {
        out.push_back(0x10), out.push_back(0xFC);
      } else {
        push_le(out, c);
      }
    }
    const size_t term_len = m.term == Term::ffff ? 2 : m.term == Term::nul ? 1 : 0;
    // The text and its terminator stay within the record and the terminator
    // it had in RAM: an ffff end after a record that ended in one 00 costs a
    // character rather than the byte behind it.
    const size_t room = n + ram_terminator_len(ram, static_cast<uint32_t>(m.addr + n));
    while (out.size() > n || (!out.empty() && out.size() + term_len > room)) out.resize(out.size() - 2);
    if (out.empty()) {
      m.applied = true;
      continue;
    }
    if (m.term != Term::none) {
      while (out.size() + 2 <= n && out.size() + 2 + term_len <= room) push_le(out, kSpace);
    }
    if (m.term == Term::ffff) {
      out.push_back(0xFF), out.push_back(0xFF);
    } else if (m.term == Term::nul) {
      out.push_back(0x00);
    }
    write_blessed(ram, m.addr, out.data(), out.size());
    m.applied = true;
  }
  s.msg_inplace_pending = pending;
}

void separator_pass(uint8_t* ram) {
  XlateState& s = g_xlate;
  std::lock_guard<std::mutex> lock(s.mtx);
  int32_t pending = 0;
  for (MsgSep& sep : s.msg_seps) {
    if (sep.applied) continue;
    if (!in_ram(sep.addr) || !in_ram(sep.addr + 1) || ram[sep.addr & kRamMask] != 0x40 ||
        ram[(sep.addr + 1) & kRamMask] != 0x81) {
      ++pending;
      continue;
    }
    static constexpr uint8_t kEnd[2] = {0xFF, 0xFF};
    write_blessed(ram, sep.addr, kEnd, 2);
    sep.applied = true;
  }
  s.msg_sep_pending = pending;
}

void reapply_passes(uint8_t* ram) {
  XlateState& s = g_xlate;
  bool glyphs, inplace, seps;
  {
    std::lock_guard<std::mutex> lock(s.mtx);
    glyphs = s.glyph_pending > 0;
    inplace = s.msg_inplace_pending > 0;
    seps = s.msg_sep_pending > 0;
  }
  if (glyphs) glyph_pass(ram);
  if (inplace) inplace_pass(ram);
  if (seps) separator_pass(ram);
}

// The last record read for each argument register, with the RAM bytes its
// reading depended on (sj_read_record's examined span: the record and its
// terminator, or the few bytes a failed walk looked at): polling loops pass
// the same pointers call after call, and comparing those bytes costs far less
// than reading and hashing the record again. The table's answer for the
// record's hash is kept too, with the table generation it was looked up in.
// Emulation thread only.
struct RecordMemo {
  uint32_t p = 0;
  uint32_t span = 0;  // bytes compared; 0: empty
  bool ok = false;
  bool worthy = false;
  bool in_table = false;
  uint64_t table_gen = 0;  // 0: no answer kept
  uint32_t len = 0;
  Term term = Term::none;
  uint64_t hash = 0;
  uint8_t bytes[kSjRecordMax + 2] = {};
};
RecordMemo s_memo[4];
RecordMemo s_uncached;  // a record near the end of RAM, never reused

// The record at p (as sj_read_record reads it), its hash and whether it is
// worth capturing; null when there is none.
RecordMemo* read_record(const uint8_t* ram, uint32_t p, int slot, uint8_t* rec) {
  RecordMemo& m = s_memo[slot];
  const uint32_t phys = p & kRamMask;
  // The walk looks at most at offsets 0..512 (513 bytes); a window that
  // reaches the end of RAM is read afresh every time.
  const bool window = phys + kSjRecordMax + 2 <= kRamSize;
  if (window && m.span != 0 && m.p == p && std::memcmp(ram + phys, m.bytes, m.span) == 0) {
    return m.ok ? &m : nullptr;
  }
  uint32_t len = 0;
  Term term = Term::none;
  uint32_t examined = 0;
  const bool ok = sj_read_record(ram, p, rec, &len, &term, &examined);
  RecordMemo* out = window ? &m : &s_uncached;
  out->p = p;
  out->ok = ok;
  out->table_gen = 0;
  out->span = window ? examined : 0;
  if (window) std::memcpy(out->bytes, ram + phys, out->span);
  if (!ok) return nullptr;
  if (!window) std::memcpy(out->bytes, rec, len);
  out->len = len;
  out->term = term;
  out->hash = xlate_record_hash(rec, len);
  out->worthy = sj_capture_worthy(rec, len);
  return out;
}

bool in_recent_copy(uint32_t p) {
  const XlateState& s = g_xlate;
  // Most pointers lie nowhere near the stack areas the ring holds.
  if (s.scratch_hi == 0 || p < s.scratch_lo || p - s.scratch_lo >= s.scratch_hi - s.scratch_lo + kScratchSpan) {
    return false;
  }
  for (const uint32_t e : s.scratch_ring) {
    if (e != 0 && e <= p && p - e < kScratchSpan) return true;
  }
  return false;
}

// The boundary a real string starts at: nothing readable, a zero byte or an
// FF FF end right before it.
bool at_string_start(const uint8_t* ram, uint32_t p) {
  const uint32_t prev = p - 1;
  if (!in_ram(prev)) return true;
  if (ram[prev & kRamMask] == 0x00) return true;
  const uint32_t prev2 = p - 2;
  return in_ram(prev2) && ram[prev2 & kRamMask] == 0xFF && ram[prev & kRamMask] == 0xFF;
}

void capture(const CPUState* ctx, uint32_t target, uint32_t p, const uint8_t* rec, uint32_t len, Term term,
             uint64_t hash) {
  XlateState& s = g_xlate;
  std::lock_guard<std::mutex> lock(s.mtx);
  auto it = s.captures.find(hash);
  if (it == s.captures.end()) {
    if (s.captures.size() >= kCaptureMax) return;
    CaptureRecord r;
    r.stored_len = static_cast<uint8_t>(len < sizeof r.bytes ? len : sizeof r.bytes);
    std::memcpy(r.bytes, rec, r.stored_len);
    r.len = static_cast<uint16_t>(len);
    r.term = static_cast<uint32_t>(term);
    r.known = s.table.count(hash) != 0;
    it = s.captures.emplace(hash, r).first;
  }
  it->second.addr = p;
  it->second.pc = target;
  it->second.ra = ctx->gpr[kRegRa];
  it->second.count += 1;
}

// Control bytes that a game's printer reads as commands: a record holding
// one is left as it is, since its translation would drop them.
bool refuses_rewrite(const uint8_t* rec, uint32_t len) {
  uint32_t i = 0;
  while (i < len) {
    const uint8_t b = rec[i];
    if (is_lead(b)) {
      if (i + 1 >= len) return false;
      i += is_trail(rec[i + 1]) ? 2 : 1;
      continue;
    }
    if (b >= 0x01 && b <= 0x1F && b != 0x0A && b != 0x10) return true;
    ++i;
  }
  return false;
}

// Builds the copy for a known record; false when it cannot be made. Its
// buffers are kept from call to call (emulation thread only).
bool build_copy(const TableEntry& entry, Term record_term, std::vector<uint8_t>& out, Term& term) {
  static std::vector<uint8_t> sj;
  sj.clear();
  sj_transcode(entry.text, sj);
  if (sj.empty()) return false;
  term = entry.term == Term::nul ? record_term : entry.term;
  out.clear();
  for (const uint8_t b : sj) {
    if (b == 0x0A) {
      if (term == Term::ffff) out.push_back(0xFE), out.push_back(0xFF);
    } else if (b == 0x0C) {
      out.push_back(0x30), out.push_back(0xFC);
    } else if (b == 0x0D) {
      out.push_back(0x10), out.push_back(0xFC);
    } else {
      out.push_back(b);
    }
  }
  return !out.empty() && out.size() <= kSjRecordMax;
}

// Writes the copy into the call's `area`-th scratch area; false when the
// stack does not leave room for it.
bool place_copy(uint8_t* ram, uint32_t sp, uint32_t area, const std::vector<uint8_t>& out, Term term,
                uint32_t* where) {
  if (sp < kStackFloor || !in_ram(sp - kScratchBelowSp)) return false;
  const uint32_t x = ((sp - kScratchBelowSp) & ~7u) - area * kScratchStride;
  const auto len = static_cast<uint32_t>(out.size());
  if (!in_ram(x) || !in_ram(x + len + 2)) return false;
  for (uint32_t i = 0; i < len; ++i) ram[(x + i) & kRamMask] = out[i];
  if (term == Term::ffff) {
    ram[(x + len) & kRamMask] = 0xFF;
    ram[(x + len + 1) & kRamMask] = 0xFF;
  } else {
    ram[(x + len) & kRamMask] = 0x00;
  }
  *where = x;
  return true;
}

}  // namespace

void text_xlate_on_dispatch(CPUState* ctx, uint32_t target) {
  XlateState& s = g_xlate;
  const bool capture_on = s.capture_on.load(std::memory_order_relaxed) != 0;
  const bool apply = s.apply_armed.load(std::memory_order_relaxed) != 0;
  if (!capture_on && !apply) return;
  uint8_t* ram = memory_get_ram_ptr();
  if (ram == nullptr) return;
  // Only this thread counts; a plain load and store spare a locked add.
  const uint64_t n = s.calls.load(std::memory_order_relaxed);
  s.calls.store(n + 1, std::memory_order_relaxed);
  if (apply && n % kPassEvery == 0) reapply_passes(ram);

  uint8_t rec[kSjRecordMax];
  static std::vector<uint8_t> copy;
  uint32_t areas = 0;
  for (int reg = kRegA0; reg < kRegA0 + 4; ++reg) {
    const uint32_t p = ctx->gpr[reg];
    if (!in_ram(p) || !sj_first_byte_textish(ram[p & kRamMask])) continue;
    if (in_recent_copy(p)) continue;
    RecordMemo* r = read_record(ram, p, reg - kRegA0, rec);
    if (r == nullptr) continue;
    const uint32_t len = r->len;
    const Term term = r->term;
    const uint64_t hash = r->hash;

    if (capture_on && r->worthy && at_string_start(ram, p)) capture(ctx, target, p, r->bytes, len, term, hash);
    if (!apply) continue;
    // A record the table did not know at this generation is still unknown:
    // the table only changes by a reload, which moves the generation first.
    if (r->table_gen != 0 && !r->in_table && r->table_gen == s.table_gen.load(std::memory_order_acquire)) continue;

    // The copy is built under the lock (no guest RAM is written there) and
    // written after it is released.
    Term out_term = Term::nul;
    {
      std::lock_guard<std::mutex> lock(s.mtx);
      const auto it = s.table.find(hash);
      r->in_table = it != s.table.end();
      r->table_gen = s.table_gen.load(std::memory_order_relaxed);
      if (it == s.table.end()) continue;
      if (term != Term::ffff && !allow_nul() && refuses_rewrite(r->bytes, len)) continue;
      if (!build_copy(it->second, term, copy, out_term)) continue;
    }
    uint32_t x = 0;
    if (!place_copy(ram, ctx->gpr[kRegSp], areas, copy, out_term, &x)) continue;
    ++areas;
    s.scratch_ring[s.scratch_pos.fetch_add(1, std::memory_order_relaxed) % kScratchRingSize] = x;
    s.scratch_lo = UINT32_MAX;
    s.scratch_hi = 0;
    for (const uint32_t e : s.scratch_ring) {
      if (e == 0) continue;
      s.scratch_lo = e < s.scratch_lo ? e : s.scratch_lo;
      s.scratch_hi = e > s.scratch_hi ? e : s.scratch_hi;
    }
    ctx->gpr[reg] = x;
    s.hits.fetch_add(1, std::memory_order_relaxed);
  }
}
