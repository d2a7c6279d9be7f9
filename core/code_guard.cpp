// Code-integrity tracking (see code_guard.h for the model).
//
// Every RAM store runs dirty_ram_note_store, so each step there is a range
// test and at most one bit operation; only stores into the kernel's RAM copy
// (0x500-0x84FF) scan the kernel-body rows. Kernel bodies are compared with
// the ROM once and the verdict cached; the text guard compares at most 256
// bytes per dispatch, and only on pages marked modified or dirty.
#include "core/code_guard.h"

#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/snapshot_bytes.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "platform/env_switch.h"

uint32_t g_dirty_ram_code_gen = 1;
// Cached answer of page_noisy, one byte per page. Whatever changes a watch bit, a modified bit or
// the registered text must call refresh_store_noisy afterwards, or the bus could skip a store that
// needs bookkeeping.
uint8_t g_dirty_ram_store_noisy[kRamPageCount];

namespace {

constexpr uint32_t kLastPage = kRamPageCount - 1;
constexpr uint32_t kRamLast = 0x1FFFFF;
// Removes the segment bits of a guest address: 0x80030000 becomes RAM offset 0x30000.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;

// Stores through the bus mark pages dirty only in the first 64 KiB (kernel,
// vectors and BIOS work areas); above it only CD-ROM DMA and snapshots do.
constexpr uint32_t kBusDirtyLimit = kDirtyRamBusLimit;

// The kernel's RAM copy: bodies lie in 0x500-0x6C2B, dispatch hits are
// accepted up to 0x84FF. RAM address a is ROM offset a - 0x500 + 0x10000.
constexpr uint32_t kKernelLo = 0x500;
constexpr uint32_t kKernelHi = 0x84FF;  // last byte
// RAM 0x500 maps to ROM offset 0x10000 and 0x84FF to 0x17FFF, a window of 32 KiB.
constexpr uint32_t kKernelRomOffset = 0x10000;
static_assert(kKernelHi < kBusDirtyLimit, "kernel stores always take the bookkeeping path");
constexpr uint32_t kMaxKernelRows = 4096;
// Has to be 0: zeroing the verdict array is what makes every body unverified again.
constexpr uint8_t kVerdictNone = 0;
constexpr uint8_t kVerdictClean = 1;
constexpr uint8_t kVerdictDiffers = 2;

// The BIOS shell's RAM window (0x80030000 onward).
constexpr uint32_t kShellWinLo = 0x30000;
constexpr uint32_t kShellWinHi = 0x5AFFF;  // last byte

constexpr uint32_t kTextCompareMax = 256;

// Gathered in one record so that code_guard_reset can wipe it with one assignment. Zero therefore
// has to be a valid start value for a field added here.
struct CodeGuardState {
  // Kernel-body verification.
  const KernelBody* rows;  // null: the generated table
  uint32_t row_count;
  uint8_t kbless_state[kMaxKernelRows];
  uint64_t kbless_verifies;
  uint64_t kbless_mismatches;
  uint64_t kbless_native_hits;
  uint64_t kbless_invalidations;

  uint32_t dirty_ram_bitmap[kPageBitmapWords];

  // Game-text image.
  uint8_t* text_ref_image;
  // The text covers text_ref_lo up to but not including text_ref_hi, and byte 0 of the image
  // stands for the byte at text_ref_lo.
  uint32_t text_ref_lo;
  uint32_t text_ref_hi;
  // A modified bit says that a store brought a value unlike the reference, which only makes
  // dirty_ram_text_native_ok compare. A diverged bit says that a comparison failed, and it blocks
  // compiled code on the page.
  uint32_t text_modified_bitmap[kPageBitmapWords];
  uint32_t text_diverged_bitmap[kPageBitmapWords];
  uint64_t g_text_native_blocked;
  uint32_t g_text_diverged_pages;
  uint64_t g_text_exact_mismatches;
  uint32_t g_text_exact_last_range_lo;
  uint32_t g_text_exact_last_range_len;
  uint32_t g_text_exact_last_mismatch;
  uint32_t g_text_exact_last_live;
  uint32_t g_text_exact_last_ref;

  uint32_t overlay_watch_bitmap[kPageBitmapWords];
  // Ending a watch leaves these counts alone, so a sum taken earlier can still be compared with a
  // later one.
  uint32_t overlay_page_gen[kRamPageCount];
};

CodeGuardState s_guard;

// Switches, read once per process: -1 until latched.
int32_t s_kbless_switch = -1;
int32_t s_force_interp = -1;
int32_t s_shellwin_interp = -1;

int32_t latch_off_by_default(int32_t& latch, const char* name) {
  if (latch < 0) {
    latch = env_switch_on(name) ? 1 : 0;
  }
  return latch;
}

bool force_interp() { return latch_off_by_default(s_force_interp, "PSX_FORCE_INTERP") != 0; }
bool shellwin_interp() { return latch_off_by_default(s_shellwin_interp, "PSX_SHELLWIN_INTERP") != 0; }

const KernelBody* kernel_rows() { return s_guard.rows != nullptr ? s_guard.rows : psx_bios_kernel_bodies; }
// Makes the same test as kernel_rows, so the table and its count come from the same source.
uint32_t kernel_row_count() { return s_guard.rows != nullptr ? s_guard.row_count : psx_bios_kernel_body_count; }

// The table fits the verdict array (too many rows switch verification off).
bool kernel_rows_usable() {
  const uint32_t n = kernel_row_count();
  return n >= 1 && n <= kMaxKernelRows;
}

bool kbless_enabled() {
  if (s_kbless_switch < 0) {
    s_kbless_switch = env_switch_on_unless_zero("PSX_KERNEL_BLESS") ? 1 : 0;
  }
  // The row limit is tested on each call instead of being latched, because the table can be
  // replaced. It keeps row indexes inside kbless_state.
  return s_kbless_switch != 0 && kernel_row_count() <= kMaxKernelRows;
}

// Page 53 is bit 21 of word 1. The helpers check no bound, so page must be below kRamPageCount.
inline bool bit_test(const uint32_t* bm, uint32_t page) { return (bm[page >> 5] >> (page & 31)) & 1u; }
inline void bit_set(uint32_t* bm, uint32_t page) { bm[page >> 5] |= 1u << (page & 31); }
inline void bit_clear(uint32_t* bm, uint32_t page) { bm[page >> 5] &= ~(1u << (page & 31)); }
inline uint32_t page_of(uint32_t addr) { return addr >> kRamPageShift; }

// Pages [first, last] of a range; false when it covers none.
bool range_pages(uint32_t addr, uint32_t len, uint32_t* first, uint32_t* last) {
  if (len == 0 || addr > kRamLast) return false;
  // The sum is 64 bits wide so that a huge length counts as past the end of RAM instead of
  // wrapping to a low page. Address 0x1FF000 with length 0x3000 gives first and last page 511.
  const uint64_t end = static_cast<uint64_t>(addr) + len - 1;
  *first = page_of(addr);
  *last = end > kRamLast ? kLastPage : page_of(static_cast<uint32_t>(end));
  return true;
}

// The range touches the kernel's RAM copy.
bool range_meets_kernel(uint32_t addr, uint32_t len) {
  if (len == 0 || addr > kKernelHi) return false;
  const uint64_t end = static_cast<uint64_t>(addr) + len;  // past 2^32 means it wrapped
  // The end is exclusive: address 0x400 with length 0x100 ends at 0x500 and misses the kernel
  // copy, while length 0x101 meets it.
  return end > kKernelLo;
}

void drop_all_kernel_verdicts() {
  if (!kernel_rows_usable()) return;
  const uint32_t n = kernel_row_count();
  for (uint32_t i = 0; i < n; ++i) {
    // Rows without a verdict are passed over, so the counter reports verdicts lost and not rows
    // visited.
    if (s_guard.kbless_state[i] != kVerdictNone) {
      s_guard.kbless_state[i] = kVerdictNone;
      ++s_guard.kbless_invalidations;
    }
  }
}

// Compares a row's body in RAM with the kernel image in ROM. A body that does
// not lie inside RAM and the ROM's kernel image cannot be vouched for.
bool kernel_body_matches_rom(const KernelBody& row) {
  // These bounds come first because the arithmetic below relies on them: a start below 0x500 would
  // put the ROM offset before the kernel image, and an end not above the start would give an empty
  // or wrapped length. A body at 0x600-0x680 is compared with the 0x80 bytes at ROM offset
  // 0x10100.
  if (row.body_start < kKernelLo || row.body_end <= row.body_start || row.body_end > kRamSize) return false;
  const uint32_t rom_off = row.body_start - kKernelLo + kKernelRomOffset;
  const uint32_t len = row.body_end - row.body_start;
  if (rom_off + len > kBiosRomSize) return false;
  return std::memcmp(memory_get_ram_ptr() + row.body_start, memory_get_bios_rom_ptr() + rom_off, len) == 0;
}

// Row index of `entry`, or -1.
int32_t find_kernel_row(uint32_t entry) {
  // Binary search for the first row whose entry is not below the wanted one, so the table must be
  // sorted by ascending entry. An empty table ends with lo at 0 and gives -1.
  const KernelBody* rows = kernel_rows();
  uint32_t lo = 0;
  uint32_t hi = kernel_row_count();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (rows[mid].entry < entry) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return (lo < kernel_row_count() && rows[lo].entry == entry) ? static_cast<int32_t>(lo) : -1;
}

bool text_registered() { return s_guard.text_ref_image != nullptr; }

// Callers must first check that an image is registered and that addr lies inside the text.
const uint8_t* text_ref_at(uint32_t addr) { return s_guard.text_ref_image + (addr - s_guard.text_ref_lo); }

// A page above the bus-dirty limit needs the store bookkeeping while it holds
// unmodified game text (a store may modify it) or is watched for overlays.
bool page_noisy(uint32_t page) {
  // Tested first, since a watched page needs its generation advanced by each store even when its
  // text is already marked modified.
  if (bit_test(s_guard.overlay_watch_bitmap, page)) return true;
  // Once the modified bit is set, further stores into the page have nothing more to record for the
  // text guard.
  if (!text_registered() || bit_test(s_guard.text_modified_bitmap, page)) return false;
  return page >= page_of(s_guard.text_ref_lo) && page <= page_of(s_guard.text_ref_hi - 1);
}

void refresh_store_noisy(uint32_t first, uint32_t last) {
  // The last page is included, so it may be at most kLastPage.
  for (uint32_t p = first; p <= last; ++p) g_dirty_ram_store_noisy[p] = page_noisy(p) ? 1 : 0;
}

// Marks the page diverged; true when it was not marked before.
bool mark_diverged(uint32_t page) {
  // Testing before setting makes the counter grow once while the bit stands, however many
  // comparisons fail on the page.
  if (bit_test(s_guard.text_diverged_bitmap, page)) return false;
  bit_set(s_guard.text_diverged_bitmap, page);
  ++s_guard.g_text_diverged_pages;
  return true;
}

}  // namespace

// ---- Store bookkeeping

void dirty_ram_note_store(uint32_t a, uint32_t value, uint32_t w) {
  // The mask keeps the page index inside the bitmaps; the range tests below use the offset as
  // passed.
  const uint32_t page = page_of(a & kRamLast);
  if (a < kBusDirtyLimit && !bit_test(s_guard.dirty_ram_bitmap, page)) {
    bit_set(s_guard.dirty_ram_bitmap, page);
    ++g_dirty_ram_code_gen;
  }

  if (a >= kKernelLo && a <= kKernelHi && kbless_enabled() && kernel_rows_usable()) {
    const KernelBody* rows = kernel_rows();
    const uint32_t n = kernel_row_count();
    for (uint32_t i = 0; i < n; ++i) {
      // The scan goes on after a hit, so a byte shared by several bodies drops the verdict of
      // each. A "differs" verdict is dropped too, which lets a body that has been put back pass a
      // new comparison.
      if (rows[i].body_start <= a && a < rows[i].body_end && s_guard.kbless_state[i] != kVerdictNone) {
        s_guard.kbless_state[i] = kVerdictNone;
        ++s_guard.kbless_invalidations;
      }
    }
  }

  if (text_registered() && a >= s_guard.text_ref_lo && static_cast<uint64_t>(a) + w <= s_guard.text_ref_hi) {
    const uint8_t* ref = text_ref_at(a);
    for (uint32_t i = 0; i < w; ++i) {
      // RAM does not hold the new bytes yet, so the value itself is compared, low byte first:
      // 0x1234 with width 2 gives 0x34 at a and 0x12 at a + 1. A store that repeats the reference
      // bytes leaves the page unmodified.
      if (ref[i] != static_cast<uint8_t>(value >> (8 * i))) {
        bit_set(s_guard.text_modified_bitmap, page);
        // With the modified bit set the page may go quiet for the bus's inline store, unless an
        // overlay watch keeps it noisy.
        refresh_store_noisy(page, page);
        break;
      }
    }
  }

  if (bit_test(s_guard.overlay_watch_bitmap, page)) {
    // Counts stores and not changes: writing the value already there advances the generation as
    // well.
    ++s_guard.overlay_page_gen[page];
    overlay_loader_active_write_check(a, w);
  }
}

// ---- Kernel-body verification

int psx_kernel_bless_dispatchable(uint32_t addr) {
  if (addr < kKernelLo || addr > kKernelHi) return 0;
  if (!kbless_enabled()) return 0;
  // Only exact entries have a row; an address in the middle of a body is refused.
  const int32_t row = find_kernel_row(addr);
  if (row < 0) return 0;
  uint8_t& state = s_guard.kbless_state[row];
  // The failed verdict is kept, so an altered body is not compared again on each dispatch. It goes
  // when a store hits the body or a range operation meets the kernel copy.
  if (state == kVerdictDiffers) return 0;
  if (state == kVerdictNone) {
    ++s_guard.kbless_verifies;
    if (!kernel_body_matches_rom(kernel_rows()[row])) {
      state = kVerdictDiffers;
      ++s_guard.kbless_mismatches;
      return 0;
    }
    state = kVerdictClean;
  }
  ++s_guard.kbless_native_hits;
  return 1;
}

void psx_kernel_bless_note_range(uint32_t addr, uint32_t len) {
  if (range_meets_kernel(addr, len)) drop_all_kernel_verdicts();
}

void psx_kernel_bless_stats(KernelBlessStats* out) {
  if (out == nullptr) return;
  *out = {};
  out->entries = kernel_row_count();
  // A table with too many rows has no usable verdicts, so clean and mismatch stay 0 while entries
  // still reports its size.
  if (kernel_rows_usable()) {
    for (uint32_t i = 0; i < kernel_row_count(); ++i) {
      out->clean += s_guard.kbless_state[i] == kVerdictClean;
      out->mismatch += s_guard.kbless_state[i] == kVerdictDiffers;
    }
  }
  out->native_hits = s_guard.kbless_native_hits;
  out->verifies = s_guard.kbless_verifies;
  out->invalidations = s_guard.kbless_invalidations;
}

// ---- Dirty pages

int dirty_ram_is_dirty(uint32_t addr) {
  if (addr > kRamLast) return 0;
  // The two switches only override the answer. The bitmap, and with it the snapshot section, keeps
  // the pages actually recorded.
  if (force_interp() && addr > 0xFFFF) return 1;
  if (shellwin_interp() && addr >= kShellWinLo && addr <= kShellWinHi) return 1;
  return bit_test(s_guard.dirty_ram_bitmap, page_of(addr)) ? 1 : 0;
}

void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len) {
  uint32_t first = 0;
  uint32_t last = 0;
  if (!range_pages(addr, len, &first, &last)) return;
  if (range_meets_kernel(addr, len)) drop_all_kernel_verdicts();
  for (uint32_t p = first; p <= last; ++p) {
    // The text bitmaps are left alone: the dirty bit is enough to make dirty_ram_text_native_ok
    // compare the page's text with the reference.
    bit_set(s_guard.dirty_ram_bitmap, p);
    // DMA writes bypass the store path, so a watched page's generation moves
    // here too: native code compiled from the old bytes must be checked again.
    if (bit_test(s_guard.overlay_watch_bitmap, p)) ++s_guard.overlay_page_gen[p];
  }
  ++g_dirty_ram_code_gen;
}

void dirty_ram_clear_image_baseline() {
  const uint32_t floor = g_overlay_region_floor;
  // Pages below 64 KiB keep their dirty bits, so a floor at or under that limit leaves nothing to
  // clear.
  if (floor <= kBusDirtyLimit) return;
  const uint32_t end = floor < kRamSize ? floor : kRamSize;
  // The end is exclusive: a floor of 0x98000 clears pages 16 to 151.
  for (uint32_t p = page_of(kBusDirtyLimit); p <= page_of(end - 1); ++p) bit_clear(s_guard.dirty_ram_bitmap, p);
}

uint32_t dirty_ram_get_bitmap() { return s_guard.dirty_ram_bitmap[0]; }

uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < kPageBitmapWords ? s_guard.dirty_ram_bitmap[i] : 0; }

uint32_t dirty_ram_get_bitmap_word_count() { return kPageBitmapWords; }

void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n) {
  if (words == nullptr) return;
  // Surplus words are ignored, and words the caller does not supply keep their value.
  const uint32_t count = n < kPageBitmapWords ? n : kPageBitmapWords;
  std::memcpy(s_guard.dirty_ram_bitmap, words, count * sizeof(uint32_t));
}

uint32_t dirty_ram_snapshot_bytes() { return 4 * kPageBitmapWords; }

void dirty_ram_snapshot_write(uint8_t* out) { SnapshotWriter{out}.u32s(s_guard.dirty_ram_bitmap, kPageBitmapWords); }

int dirty_ram_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != dirty_ram_snapshot_bytes()) return 0;
  SnapshotReader{in}.u32s(s_guard.dirty_ram_bitmap, kPageBitmapWords);
  return 1;
}

// ---- Game-text image guard

bool dirty_ram_register_text_image(uint32_t lo, uint8_t* image, uint32_t size) {
  if (size == 0 || lo > kRamLast || image == nullptr) return false;
  s_guard.text_ref_image = image;
  s_guard.text_ref_lo = lo;
  // Text running past the end of RAM is cut off: lo 0x1FF000 with size 0x2000 has room for 0x1000
  // bytes, which puts text_ref_hi at 0x200000. The subtraction cannot wrap because a larger lo was
  // refused above.
  const uint32_t room = kRamSize - lo;
  s_guard.text_ref_hi = lo + (size < room ? size : room);
  // The page bits and counters describe comparisons with the previous image, so they start over
  // with the new one.
  std::memset(s_guard.text_modified_bitmap, 0, sizeof(s_guard.text_modified_bitmap));
  std::memset(s_guard.text_diverged_bitmap, 0, sizeof(s_guard.text_diverged_bitmap));
  s_guard.g_text_native_blocked = 0;
  s_guard.g_text_diverged_pages = 0;
  s_guard.g_text_exact_mismatches = 0;
  s_guard.g_text_exact_last_range_lo = 0;
  s_guard.g_text_exact_last_range_len = 0;
  s_guard.g_text_exact_last_mismatch = 0;
  s_guard.g_text_exact_last_live = 0;
  s_guard.g_text_exact_last_ref = 0;
  // All pages are recomputed, since the old and the new text may cover different ones.
  refresh_store_noisy(0, kLastPage);
  return true;
}

int dirty_ram_text_image_registered() { return text_registered() ? 1 : 0; }

int dirty_ram_text_native_ok(uint32_t addr) {
  if (text_registered() && addr >= s_guard.text_ref_lo && addr < s_guard.text_ref_hi) {
    const uint32_t page = page_of(addr);
    // A diverged page is refused without another comparison, even if RAM holds the reference bytes
    // again. The bit is cleared when dirty_ram_text_bless changes the reference there or when an
    // image is registered.
    if (bit_test(s_guard.text_diverged_bitmap, page)) {
      ++s_guard.g_text_native_blocked;
      return 0;
    }
    // With neither mark, no store or DMA has been recorded as changing this page, so the
    // comparison can be skipped.
    if (!bit_test(s_guard.text_modified_bitmap, page) && !bit_test(s_guard.dirty_ram_bitmap, page)) return 1;
    const uint32_t left = s_guard.text_ref_hi - addr;
    // The comparison stops at the end of the text: 0x40 bytes before text_ref_hi only 0x40 bytes
    // are compared. A match clears no mark, so the next dispatch to this page compares again.
    const uint32_t n = left < kTextCompareMax ? left : kTextCompareMax;
    if (std::memcmp(memory_get_ram_ptr() + addr, text_ref_at(addr), n) == 0) return 1;
    mark_diverged(page);
    ++s_guard.g_text_native_blocked;
    return 0;
  }
  // Addresses above RAM have no page in the bitmap and are accepted.
  if (addr > kRamLast) return 1;
  if (force_interp() && addr > 0xFFFF) return 0;
  if (shellwin_interp() && addr >= kShellWinLo && addr <= kShellWinHi) return 0;
  return bit_test(s_guard.dirty_ram_bitmap, page_of(addr)) ? 0 : 1;
}

int dirty_ram_text_native_ok_ranges(const GameCodeRange* ranges, uint32_t count) {
  // Without a reference or any range nothing can be proved, so the answer is no.
  // dirty_ram_text_native_ok differs here: without an image it judges by the dirty pages.
  if (!text_registered() || ranges == nullptr || count == 0) return 0;
  const uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t p = ranges[r].start & kPhysMask;
    const uint32_t len = ranges[r].length;
    // A range that lies even partly outside the text is refused whole, because the reference has
    // no bytes to compare for the rest.
    if (len == 0 || p < s_guard.text_ref_lo || p >= s_guard.text_ref_hi ||
        static_cast<uint64_t>(p) + len > s_guard.text_ref_hi) {
      ++s_guard.g_text_native_blocked;
      return 0;
    }
    const uint8_t* ref = text_ref_at(p);
    if (std::memcmp(ram + p, ref, len) == 0) continue;
    // The comparison above found a difference, so this search stops before it reaches len.
    uint32_t k = 0;
    while (ram[p + k] == ref[k]) ++k;
    ++s_guard.g_text_exact_mismatches;
    s_guard.g_text_exact_last_range_lo = p;
    s_guard.g_text_exact_last_range_len = len;
    s_guard.g_text_exact_last_mismatch = p + k;
    s_guard.g_text_exact_last_live = ram[p + k];
    s_guard.g_text_exact_last_ref = ref[k];
    // Every page of the range is marked, not just the one with the differing byte, so a later
    // dispatch by single address into any of them is refused too.
    for (uint32_t page = page_of(p); page <= page_of(p + len - 1); ++page) mark_diverged(page);
    ++s_guard.g_text_native_blocked;
    return 0;
  }
  return 1;
}

int dirty_ram_text_dispatch_classify(uint32_t addr) {
  if (!text_registered() || (addr & 3) != 0) return 0;
  if (addr < s_guard.text_ref_lo || static_cast<uint64_t>(addr) + 4 > s_guard.text_ref_hi) return 0;
  const uint32_t page = page_of(addr);
  // A dirty page gives 3 even when the word itself is unchanged. The function only reads: it marks
  // no page and advances no counter.
  if (bit_test(s_guard.dirty_ram_bitmap, page) || std::memcmp(memory_get_ram_ptr() + addr, text_ref_at(addr), 4) != 0) {
    return 3;
  }
  return (bit_test(s_guard.text_modified_bitmap, page) || bit_test(s_guard.text_diverged_bitmap, page)) ? 2 : 1;
}

int dirty_ram_text_page_diverged(uint32_t addr) {
  if (addr > kRamLast) return 0;
  return bit_test(s_guard.text_diverged_bitmap, page_of(addr)) ? 1 : 0;
}

void dirty_ram_text_bless(uint32_t addr, const uint8_t* src, uint32_t len) {
  if (!text_registered() || src == nullptr || len == 0) return;
  const uint64_t end = static_cast<uint64_t>(addr) + len;
  if (addr >= s_guard.text_ref_hi || end <= s_guard.text_ref_lo) return;
  // From i up to e is the overlap with the text. If the text starts at 0x10000 and runs past
  // 0x10800, addr 0xF000 with len 0x1800 gives i 0x10000 and e 0x10800, read from src + 0x1000.
  const uint32_t i = addr > s_guard.text_ref_lo ? addr : s_guard.text_ref_lo;
  const uint32_t e = end < s_guard.text_ref_hi ? static_cast<uint32_t>(end) : s_guard.text_ref_hi;
  uint8_t* ref = s_guard.text_ref_image + (i - s_guard.text_ref_lo);
  const uint8_t* from = src + (i - addr);
  if (std::memcmp(ref, from, e - i) == 0) return;
  std::memcpy(ref, from, e - i);
  // Only the diverged bits go. A modified bit stays, so dirty_ram_text_native_ok still compares
  // RAM with the new reference before it accepts the page.
  for (uint32_t page = page_of(i); page <= page_of(e - 1); ++page) bit_clear(s_guard.text_diverged_bitmap, page);
}

uint64_t dirty_ram_text_native_blocked() { return s_guard.g_text_native_blocked; }

uint32_t dirty_ram_text_diverged_pages() { return s_guard.g_text_diverged_pages; }

uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) {
  return i < kPageBitmapWords ? s_guard.text_modified_bitmap[i] : 0;
}

uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i) {
  return i < kPageBitmapWords ? s_guard.text_diverged_bitmap[i] : 0;
}

void dirty_ram_text_exact_mismatch_stats(uint64_t* count, TextMismatchInfo* last) {
  if (count != nullptr) *count = s_guard.g_text_exact_mismatches;
  if (last != nullptr) {
    last->range_lo = s_guard.g_text_exact_last_range_lo;
    last->range_len = s_guard.g_text_exact_last_range_len;
    last->mismatch_addr = s_guard.g_text_exact_last_mismatch;
    last->live_byte = s_guard.g_text_exact_last_live;
    last->ref_byte = s_guard.g_text_exact_last_ref;
  }
}

// ---- Overlay write watch

void overlay_watch_set_range(uint32_t addr, uint32_t len) {
  uint32_t first = 0;
  uint32_t last = 0;
  if (!range_pages(addr, len, &first, &last)) return;
  // The watch is one bit per page and not a count, so a single clear ends it however often it was
  // set. It also covers whole pages, including bytes outside the given range.
  for (uint32_t p = first; p <= last; ++p) bit_set(s_guard.overlay_watch_bitmap, p);
  refresh_store_noisy(first, last);
}

void overlay_watch_clear_range(uint32_t addr, uint32_t len) {
  uint32_t first = 0;
  uint32_t last = 0;
  if (!range_pages(addr, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; ++p) bit_clear(s_guard.overlay_watch_bitmap, p);
  refresh_store_noisy(first, last);
}

uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len) {
  uint32_t first = 0;
  uint32_t last = 0;
  if (!range_pages(addr, len, &first, &last)) return 0;
  uint32_t sum = 0;
  // A watched page's generation advances with each recorded write, so a changed sum tells the
  // caller that some page of the range was written.
  for (uint32_t p = first; p <= last; ++p) sum += s_guard.overlay_page_gen[p];
  return sum;
}

// ---- Tests

void code_guard_reset() {
  // The table choice is carried across the wipe, so rows installed by a test stay in use while
  // their verdicts are cleared.
  const KernelBody* rows = s_guard.rows;
  const uint32_t row_count = s_guard.row_count;
  s_guard = {};
  s_guard.rows = rows;
  s_guard.row_count = row_count;
  g_dirty_ram_code_gen = 1;
  // The noisy map lies outside s_guard and has to be recomputed; with no text and no watches every
  // page becomes quiet.
  refresh_store_noisy(0, kLastPage);
}

void code_guard_set_kernel_bodies(const KernelBody* rows, uint32_t count) {
  s_guard.rows = rows;
  s_guard.row_count = rows != nullptr ? count : 0;
  // Verdicts are stored by row index and would be applied to the wrong bodies under another table.
  std::memset(s_guard.kbless_state, 0, sizeof(s_guard.kbless_state));
}
