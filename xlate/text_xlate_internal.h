// Shared pieces of the text-translation units: the Shift-JIS record functions
// and the table state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// How a record ends in guest RAM.
enum class Term : uint8_t { none = 0, nul = 1, ffff = 2 };

// Longest record, in bytes, the reader copies (the terminator excluded).
constexpr uint32_t kSjRecordMax = 512;

// True for the bytes a Shift-JIS text may begin with. Inline: the hook asks
// it for four registers on every dispatch.
inline bool sj_first_byte_textish(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xFC);
}
// Reads the record at `addr` from the 2 MiB RAM `ram` into `out` (512 bytes);
// false when it is not text, has no terminator in its first 512 offsets, or
// is too short to be a string (fewer than 2 pairs and fewer than 3 characters).
// `out_examined` (may be null) receives how many bytes from `addr` on the
// answer depends on: a record and its terminator, the bytes a failed walk
// looked at, or the whole 513-byte window when no terminator lies in it. The
// same bytes there give the same answer whatever follows them.
bool sj_read_record(const uint8_t* ram, uint32_t addr, uint8_t* out, uint32_t* out_len, Term* out_term,
                    uint32_t* out_examined = nullptr);
// True when the bytes look like Japanese text worth keeping as a capture.
bool sj_capture_worthy(const uint8_t* s, uint32_t n);
// Appends the full-width Shift-JIS form of UTF-8 `text`; line feed, form feed
// and carriage return stay single bytes.
void sj_transcode(std::string_view text, std::vector<uint8_t>& out);
// The 16-bit full-width code of each character of UTF-8 `text`; line feed,
// form feed and carriage return come out as 0x0A, 0x0C and 0x0D.
void sj_char_codes(std::string_view text, std::vector<uint16_t>& out);

// Hex text to bytes, high nibble first; a stray last character is ignored,
// any other non-hex character empties the result.
std::vector<uint8_t> hex_to_bytes(std::string_view text);
// Hex text to little-endian 16-bit values ("3412" gives 0x1234); empty when
// the byte count is odd.
std::vector<uint16_t> hex_to_halfwords(std::string_view text);

// ---- Table state, shared by the loader, the hook and the VRAM patcher ----

// 64-bit FNV-1a over a record's bytes with this module's own offset basis;
// it keys the tables and the captures.
uint64_t xlate_record_hash(const uint8_t* bytes, size_t len);

struct TableEntry {
  std::string text;
  Term term = Term::nul;
};

struct GlyphLabel {
  uint32_t addr = 0;
  uint32_t width = 0;
  std::vector<uint8_t> source;
  std::string text;
  bool applied = false;
};

struct MsgInplace {
  uint32_t addr = 0;
  std::vector<uint8_t> source;
  std::string text;
  Term term = Term::nul;
  bool applied = false;
};

struct MsgSep {
  uint32_t addr = 0;
  bool applied = false;
};

struct VramPatch {
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::vector<uint16_t> source;
  std::vector<uint16_t> replacement;
  uint64_t applied = 0;
};

// A string seen in an argument that the tables did not translate.
struct CaptureRecord {
  uint8_t bytes[96] = {};
  uint8_t stored_len = 0;
  uint16_t len = 0;
  uint32_t addr = 0;
  uint32_t pc = 0;
  uint32_t ra = 0;
  uint64_t count = 0;
  uint32_t term = 0;
  bool known = false;
};

// Argument copies: the first lies kScratchBelowSp bytes below the guest
// stack pointer (rounded down to 8), each further one of the same call
// kScratchStride bytes lower.
constexpr uint32_t kScratchBelowSp = 0x900;
constexpr uint32_t kScratchStride = 520;
// A pointer this close above a recent copy is taken as pointing into it.
constexpr uint32_t kScratchSpan = 516;
constexpr uint32_t kScratchRingSize = 32;
// At most this many distinct captured strings are kept.
constexpr size_t kCaptureMax = 60000;

struct XlateState {
  // Guards every container below and the pending counts.
  std::mutex mtx;
  std::unordered_map<uint64_t, TableEntry> table;
  std::vector<GlyphLabel> glyph_labels;
  std::vector<MsgInplace> msg_inplace;
  std::vector<MsgSep> msg_seps;
  std::vector<VramPatch> vram_patches;
  std::unordered_map<uint64_t, CaptureRecord> captures;
  std::string lang = "en";
  std::filesystem::path dir;
  int32_t glyph_pending = 0;
  int32_t msg_inplace_pending = 0;
  int32_t msg_sep_pending = 0;
  // The hook's gate reads these two without the lock.
  std::atomic<uint8_t> capture_on{1};
  std::atomic<uint8_t> apply_armed{0};
  std::atomic<int32_t> vram_patch_n{0};
  // Moves on whenever the table is emptied or rebuilt (clear_tables_locked,
  // under the lock and before the change: nothing else writes the table), so
  // the hook may keep a table answer for a record without the lock.
  std::atomic<uint64_t> table_gen{1};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> hits{0};
  // Guest addresses of the latest argument copies (0: empty), so that a
  // callee handing a translated text on is not translated again. Survives
  // table loads; only the hook touches it.
  uint32_t scratch_ring[kScratchRingSize] = {};
  uint32_t scratch_lo = 0, scratch_hi = 0;  // lowest and highest entry (hi 0: ring empty)
  std::atomic<uint32_t> scratch_pos{0};
};

extern XlateState g_xlate;

// Rebuilds every table from the folder; the caller holds g_xlate.mtx.
void load_tables_locked();

// Writes every VRAM patch that lies wholly inside the rectangle (every one
// when forced) and whose source pixels are in video memory now; the number
// written. The caller holds g_xlate.mtx.
int vram_patches_apply_locked(int x, int y, int w, int h, bool force);

// Back to the state of a fresh process: no tables, no captures, language
// "en", no folder, capture on, counters zero. For tests.
void text_xlate_reset();
