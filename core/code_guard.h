// Code-integrity tracking: the evidence the dispatcher and the runtime-loaded
// code tiers use to decide, per call target, whether generated code may run
// (it is a translation of the guest code as compiled, valid only while RAM
// still holds that code).
//
// Four mechanisms:
//  - kernel-body verification: a kernel function in RAM 0x500-0x84FF runs
//    compiled only after its body compared equal to the kernel image in ROM;
//    the verdict is cached per entry and dropped by a store into the body;
//  - the dirty-page bitmap (4 KiB pages): pages of the first 64 KiB written
//    by any bus store, pages written by CD-ROM DMA or restored by a snapshot;
//  - the game-text image guard: a reference copy of the game's text with a
//    modified and a diverged bit per page;
//  - the overlay write watch: per-page watch bits and write generations.
//
// Addresses are physical RAM offsets (0 to 0x1FFFFF) unless said otherwise.
// A range (addr, len) covers pages addr >> 12 to (addr + len - 1) >> 12, ending
// at page 511 when it runs past the end of RAM; len 0 or addr above 0x1FFFFF
// covers no pages.
#pragma once

#include <cstdint>

struct KernelBody;
struct GameCodeRange;

inline constexpr uint32_t kRamPageShift = 12;
inline constexpr uint32_t kRamPageCount = 512;
inline constexpr uint32_t kPageBitmapWords = 16;

// Generation number: advances when a store newly marks a page dirty and on
// every dirty_ram_mark_executable_range call (1 at start).
extern uint32_t g_dirty_ram_code_gen;

// Store bookkeeping: called by the bus for every RAM store (offset, value,
// width 1, 2 or 4) before the bytes are written.
void dirty_ram_note_store(uint32_t offset, uint32_t value, uint32_t width);

// Stores below this offset may mark their page dirty; above it a store's
// bookkeeping depends only on g_dirty_ram_store_noisy.
inline constexpr uint32_t kDirtyRamBusLimit = 0x10000;
// Per page: 1 while dirty_ram_note_store has work for a store into the page
// at or above kDirtyRamBusLimit (unmodified game text, an overlay watch);
// 0 where it would change nothing, so the bus's inline store may skip it.
extern uint8_t g_dirty_ram_store_noisy[kRamPageCount];

// ---- Kernel-body verification

struct KernelBlessStats {
  uint64_t entries;  // row count
  uint64_t clean;    // rows verified equal to the ROM
  uint64_t mismatch; // rows found different
  uint64_t native_hits;
  uint64_t verifies;
  uint64_t invalidations;
};

// 1 when the compiled kernel function at addr (0x500-0x84FF) may run.
int psx_kernel_bless_dispatchable(uint32_t addr);
// Drops every verdict when the range meets 0x500-0x84FF.
void psx_kernel_bless_note_range(uint32_t addr, uint32_t len);
void psx_kernel_bless_stats(KernelBlessStats* out);

// ---- Dirty pages

// 1 when the page of addr counts as dirty ("PSX_FORCE_INTERP": every page
// above 64 KiB; "PSX_SHELLWIN_INTERP": the BIOS shell window 0x30000-0x5AFFF).
int dirty_ram_is_dirty(uint32_t addr);
// Marks the range's pages dirty (CD-ROM DMA, snapshot restore).
void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len);
// Game start: the game's load region (up to g_overlay_region_floor) is clean again.
void dirty_ram_clear_image_baseline();
uint32_t dirty_ram_get_bitmap();
uint32_t dirty_ram_get_bitmap_word(uint32_t i);  // 0 for i above 15
uint32_t dirty_ram_get_bitmap_word_count();      // 16
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n);
// The bitmap's snapshot section: its words, little-endian. Another word count
// is another layout, so the reader takes only a section of exactly this size
// (1), else changes nothing (0).
uint32_t dirty_ram_snapshot_bytes();
void dirty_ram_snapshot_write(uint8_t* out);
int dirty_ram_snapshot_read(const uint8_t* in, uint32_t length);

// ---- Game-text image guard

// Registers the reference copy of the game's text at RAM offset lo. The image
// is not copied: the caller keeps it for the whole run (text blessing writes
// into it). Refused (false, the previous image stays) for size 0, lo above
// 0x1FFFFF or a null image.
bool dirty_ram_register_text_image(uint32_t lo, uint8_t* image, uint32_t size);
int dirty_ram_text_image_registered();
// 1 when compiled code may run at addr.
int dirty_ram_text_native_ok(uint32_t addr);
// 1 when every range (guest addresses) matches the copy.
int dirty_ram_text_native_ok_ranges(const GameCodeRange* ranges, uint32_t count);
// 0 not a text word; 1 clean; 2 unchanged on a page marked modified or
// diverged; 3 dirty page or changed word.
int dirty_ram_text_dispatch_classify(uint32_t addr);
int dirty_ram_text_page_diverged(uint32_t addr);
// True when code at the physical address may no longer be what was compiled:
// its page was written, or the game text there diverged from the image.
inline bool dirty_ram_page_written(uint32_t phys) {
  return dirty_ram_is_dirty(phys) != 0 || dirty_ram_text_page_diverged(phys) != 0;
}
// Accepts src as the new content of [addr, addr + len) where it overlaps the text.
void dirty_ram_text_bless(uint32_t addr, const uint8_t* src, uint32_t len);

struct TextMismatchInfo {
  uint32_t range_lo;
  uint32_t range_len;
  uint32_t mismatch_addr;
  uint32_t live_byte;
  uint32_t ref_byte;
};

uint64_t dirty_ram_text_native_blocked();
uint32_t dirty_ram_text_diverged_pages();
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);
// Each output written when non-null.
void dirty_ram_text_exact_mismatch_stats(uint64_t* count, TextMismatchInfo* last);

// ---- Overlay write watch

void overlay_watch_set_range(uint32_t addr, uint32_t len);
void overlay_watch_clear_range(uint32_t addr, uint32_t len);
// Sum (mod 2^32) of the pages' write generations; 0 for no pages.
uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len);

// ---- Tests

// Everything back to the start of a run (the latched switches are kept).
void code_guard_reset();
// Verifies against `rows` instead of the generated kernel table; null restores it.
void code_guard_set_kernel_bodies(const KernelBody* rows, uint32_t count);
