// Shift-JIS records in guest RAM and the UTF-8 to full-width transcoding.
#include <array>
#include <cstdlib>
#include <cstring>

#include "xlate/text_xlate_internal.h"

namespace {

constexpr uint32_t kRamMask = 0x1F'FFFF;
constexpr uint32_t kNotRamMask = 0x1F80'0000;
constexpr uint16_t kFullWidthSpace = 0x8140;

bool in_ram(uint32_t addr) { return (addr & kNotRamMask) == 0; }

bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool is_half_kana(uint8_t b) { return b >= 0xA1 && b <= 0xDF; }

// Full-width codes for ASCII 0x21-0x5F; digits and letters are mapped
// arithmetically and keep the space here.
constexpr std::array<uint16_t, 63> kPunct = [] {
  std::array<uint16_t, 63> t{};
  for (auto& v : t) v = kFullWidthSpace;
  auto set = [&t](char c, uint16_t code) { t[static_cast<uint8_t>(c) - 0x21] = code; };
  set('!', 0x8149); set('"', 0x8168); set('#', 0x8140); set('$', 0x8190);
  set('%', 0x8193); set('&', 0x8195); set('\'', 0x8166); set('(', 0x8169);
  set(')', 0x816A); set('*', 0x8196); set('+', 0x817B); set(',', 0x8143);
  set('-', 0x817C); set('.', 0x8144); set('/', 0x815E); set(':', 0x8146);
  set(';', 0x8147); set('<', 0x8183); set('=', 0x8181); set('>', 0x8184);
  set('?', 0x8148); set('@', 0x8197); set('[', 0x816D); set('\\', 0x8140);
  set(']', 0x816E); set('^', 0x8140); set('_', 0x8151);
  return t;
}();
static_assert(kPunct.size() == 0x5F - 0x21 + 1);

uint16_t map_code_point(uint32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
  if (c >= 'A' && c <= 'Z') return static_cast<uint16_t>(c + 0x821F);
  if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c + 0x8220);
  if (c >= '0' && c <= '9') return static_cast<uint16_t>(c + 0x821F);
  if (c >= 0x21 && c <= 0x5F) return kPunct[c - 0x21];
  return kFullWidthSpace;
}

// Some builds of the game's font routine read codes low byte first.
bool low_byte_first() {
  static const bool le = [] {
    const char* v = std::getenv("PSX_XLATE_LE");
    return v != nullptr && v[0] == '1';
  }();
  return le;
}

// False when the window of a record (its 512 possible terminator offsets)
// holds neither a 00 nor an FF FF: the walk reaches every such byte (neither
// can be part of a two-byte character), so there is no record. A quick
// answer for the common case of a pointer into long data that is not text;
// only for a window wholly inside RAM.
bool window_may_end(const uint8_t* w) {
  if (std::memchr(w, 0x00, kSjRecordMax) != nullptr) return true;
  const uint8_t* p = w;
  const uint8_t* const end = w + kSjRecordMax;
  while ((p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)))) != nullptr) {
    if (p[1] == 0xFF) return true;
    ++p;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool sj_read_record(const uint8_t* ram, uint32_t addr, uint8_t* out, uint32_t* out_len, Term* out_term,
                    uint32_t* out_examined) {
  uint32_t examined_sink = 0;
  uint32_t& examined = out_examined != nullptr ? *out_examined : examined_sink;
  examined = 1;
  if (!in_ram(addr) || !sj_first_byte_textish(ram[addr & kRamMask])) return false;
  const uint32_t phys = addr & kRamMask;
  if (phys + kSjRecordMax + 1 <= kRamMask + 1 && !window_may_end(ram + phys)) {
    examined = kSjRecordMax + 1;
    return false;
  }
  uint32_t i = 0;
  uint32_t j = 0;
  uint32_t pairs = 0;
  uint32_t chars = 0;
  Term term = Term::none;
  // The terminator must begin at one of the first 512 offsets. Every step
  // looks at the byte after its own, so a walk that ends without a record
  // has looked at offsets up to i + 1.
  while (i < kSjRecordMax) {
    const uint32_t a = addr + i;
    examined = i + 1;
    if (!in_ram(a)) { term = Term::nul; break; }
    const uint8_t b = ram[a & kRamMask];
    if (b == 0x00) { term = Term::nul; break; }
    const uint32_t next = a + 1;
    const bool next_in_ram = in_ram(next);
    const uint8_t nb = next_in_ram ? ram[next & kRamMask] : 0;
    examined = i + 2;
    if (b == 0xFF && next_in_ram && nb == 0xFF) { term = Term::ffff; break; }
    if (is_lead(b) && next_in_ram && is_trail(nb)) {
      if (j + 2 > kSjRecordMax) return false;
      out[j++] = b;
      out[j++] = nb;
      ++pairs;
      ++chars;
      i += 2;
      continue;
    }
    if (j + 1 > kSjRecordMax) return false;
    out[j++] = b;
    if (is_half_kana(b) || (b >= 0x20 && b <= 0x7E)) ++chars;
    i += 1;
  }
  if (term == Term::none) return false;
  if (pairs < 2 && chars < 3) return false;
  *out_len = j;
  *out_term = term;
  return true;
}

bool sj_capture_worthy(const uint8_t* s, uint32_t n) {
  if (n <= 3) return false;
  uint32_t pairs = 0;
  uint32_t common = 0;
  uint32_t kana = 0;
  uint32_t i = 0;
  while (i + 1 < n) {
    const uint8_t l = s[i];
    const uint8_t t = s[i + 1];
    if (!is_lead(l) || !is_trail(t)) { ++i; continue; }
    ++pairs;
    if ((l >= 0x81 && l <= 0x83) || (l >= 0x88 && l <= 0x9F) || (l >= 0xE0 && l <= 0xEA)) ++common;
    if (l == 0x83 || (l == 0x82 && t > 0x4E)) ++kana;
    i += 2;
  }
  return kana >= 2 && pairs >= 1 && 5 * common >= 4 * pairs && 4 * common >= n;
}

void sj_char_codes(std::string_view text, std::vector<uint16_t>& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = p[i];
    uint32_t c;
    if (lead < 0x80) {
      c = lead;
      i += 1;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < n) {
      c = ((lead & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if ((lead & 0xF0) == 0xE0 && i + 2 < n) {
      c = ((lead & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      i += 3;
    } else {
      out.push_back(kFullWidthSpace);
      i += 1;
      continue;
    }
    if (c == 0x0A || c == 0x0C || c == 0x0D) {
      out.push_back(static_cast<uint16_t>(c));
      continue;
    }
    out.push_back(map_code_point(c));
  }
}

void sj_transcode(std::string_view text, std::vector<uint8_t>& out) {
  const bool le = low_byte_first();
  thread_local std::vector<uint16_t> codes;  // kept: the hook transcodes on every redirect
  codes.clear();
  sj_char_codes(text, codes);
  for (const uint16_t code : codes) {
    if (code < 0x100) {
      out.push_back(static_cast<uint8_t>(code));
      continue;
    }
    const auto hi = static_cast<uint8_t>(code >> 8);
    const auto lo = static_cast<uint8_t>(code & 0xFF);
    if (le) {
      out.push_back(lo);
      out.push_back(hi);
    } else {
      out.push_back(hi);
      out.push_back(lo);
    }
  }
}

std::vector<uint8_t> hex_to_bytes(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::vector<uint16_t> hex_to_halfwords(std::string_view text) {
  const std::vector<uint8_t> bytes = hex_to_bytes(text);
  if (bytes.empty() || bytes.size() % 2 != 0) return {};
  std::vector<uint16_t> out(bytes.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
  return out;
}
