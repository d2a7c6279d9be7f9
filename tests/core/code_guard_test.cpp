/*
 * Checks the bookkeeping that decides whether native code may stand in for what guest RAM now
 * holds. Kernel bodies are compared with the BIOS image and the verdicts cached, game text is
 * compared with a registered reference image, and page bitmaps and counters record what was marked
 * or stored. Guest stores go through psx_write_* so that the bookkeeping sees them, whereas writes
 * through ram() bypass it and only a later comparison finds them. This state is global, so the
 * fixture resets it around each test.
 */
#include "core/code_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/psx_abi.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/core/memory_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

// Kernel image: RAM address a corresponds to ROM offset a - 0x500 + 0x10000.
constexpr uint32_t kRomOf(uint32_t ram) { return ram - 0x500 + 0x10000; }

// Two functions: one with an entry and a resume point, one with an entry only.
const KernelBody kRows[] = {
    {0x500, 0x500, 0x540},
    {0x520, 0x500, 0x540},
    {0x600, 0x600, 0x680},
    {0x700, 0x700, 0x300000},  // a body reaching past RAM: never vouched for
};

class CodeGuardTest : public vtest::PatternBiosSuite {
 protected:
  // The BIOS has to be loaded before the copy, since the ROM pointer is its source. The copy goes
  // straight into RAM, so it counts as no store.
  void SetUp() override {
    memory_reset();
    memory_init(bios_path_->c_str());
    code_guard_set_kernel_bodies(kRows, 4);
    code_guard_reset();
    g_overlay_region_floor = 0x98000;
    // The kernel copy in RAM, as the BIOS makes it.
    std::memcpy(ram() + 0x500, memory_get_bios_rom_ptr() + kRomOf(0x500), 0x8000);
  }
  void TearDown() override {
    code_guard_set_kernel_bodies(nullptr, 0);
    code_guard_reset();
    g_overlay_region_floor = 0x98000;
  }

  static uint8_t* ram() { return memory_get_ram_ptr(); }
  static KernelBlessStats stats() {
    KernelBlessStats s{};
    psx_kernel_bless_stats(&s);
    return s;
  }
};


// ---- Kernel-body verification

TEST_F(CodeGuardTest, KernelBodyIsComparedOnceThenCountedAsHits) {
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x520), 1);  // its own verdict, same body
  // Two comparisons serve three calls: 0x500 is compared on its first call and 0x520 on its own. A
  // hit is counted for each call allowed, the comparing ones included, hence 3.
  const KernelBlessStats s = stats();
  EXPECT_EQ(s.entries, 4u);
  EXPECT_EQ(s.verifies, 2u);
  EXPECT_EQ(s.native_hits, 3u);
  EXPECT_EQ(s.clean, 2u);

  EXPECT_EQ(psx_kernel_bless_dispatchable(0x4FC), 0);   // below the kernel copy
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x8500), 0);  // above it
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x504), 0);   // no row
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x700), 0);   // body outside RAM
  // Only the 0x700 row adds a mismatch; an address outside the kernel or without a row is refused
  // without counting as one.
  EXPECT_EQ(stats().mismatch, 1u);
}

TEST_F(CodeGuardTest, StoreIntoABodyResetsOnlyTheRowsHoldingIt) {
  ASSERT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  ASSERT_EQ(psx_kernel_bless_dispatchable(0x520), 1);
  ASSERT_EQ(psx_kernel_bless_dispatchable(0x600), 1);

  // The guest patches one word of the second function.
  const uint32_t original = psx_read_word(0x80000610);
  // Inverting the word guarantees that it differs. 0x610 lies in 0x600 to 0x680 only, so of three
  // clean rows one is reset and two stay.
  psx_write_word(0x80000610, ~original);
  EXPECT_EQ(stats().invalidations, 1u);
  EXPECT_EQ(stats().clean, 2u);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);  // the mismatch is cached
  EXPECT_EQ(stats().verifies, 4u);
  EXPECT_EQ(stats().mismatch, 1u);

  // Restored by a later store: verified again and allowed.
  psx_write_word(0x80000610, original);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 1);
  EXPECT_EQ(stats().verifies, 5u);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  EXPECT_EQ(stats().verifies, 5u) << "the first function kept its verdict";

  // A store at a body's end (exclusive) touches nothing.
  psx_write_byte(0x80000540, 0);
  // The two counted are the patch and its restoration; 0x540 is the first byte after both rows of
  // the first function.
  EXPECT_EQ(stats().invalidations, 2u);
}

TEST_F(CodeGuardTest, RangeNotesDropEveryVerdictWhenTheyMeetTheKernel) {
  auto verify_all = [] {
    psx_kernel_bless_dispatchable(0x500);
    psx_kernel_bless_dispatchable(0x600);
  };
  verify_all();
  psx_kernel_bless_note_range(0, 0x500);  // ends where the kernel starts
  psx_kernel_bless_note_range(0x8500, 0x100);
  psx_kernel_bless_note_range(0x500, 0);
  // None of the three ranges holds a kernel byte: the first stops at 0x500, 0x8500 is the first
  // byte after the copy, and the last is empty.
  EXPECT_EQ(stats().clean, 2u);

  psx_kernel_bless_note_range(0, 0x200000);
  EXPECT_EQ(stats().clean, 0u);
  EXPECT_EQ(stats().invalidations, 2u);

  // Verdicts must be rebuilt before each further range, or a clean count of 0 would prove nothing.
  verify_all();
  // In 32 bits 0x8000 + 0xFFFFFFFF is 0x7FFF, an end below the start, yet the range still has to
  // count as meeting the kernel.
  psx_kernel_bless_note_range(0x8000, 0xFFFFFFFF);  // wraps
  EXPECT_EQ(stats().clean, 0u);

  verify_all();
  dirty_ram_mark_executable_range(0x4FC, 8);
  EXPECT_EQ(stats().clean, 0u);
}

// ---- Dirty pages

TEST_F(CodeGuardTest, BusStoresMarkOnlyTheFirst64KiB) {
  const uint32_t gen = g_dirty_ram_code_gen;
  psx_write_word(0x80020000, 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x20000), 0);
  EXPECT_EQ(g_dirty_ram_code_gen, gen);

  // 0xF000 >> 12 is page 15, so bit 15 is set and the generation moves once. The byte store below
  // hits the same page, already dirty, and moves nothing.
  psx_write_word(0x8000F000, 1);
  EXPECT_EQ(dirty_ram_is_dirty(0xF000), 1);
  EXPECT_EQ(dirty_ram_get_bitmap(), 1u << 15);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  psx_write_byte(0x8000FFFF, 1);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x200000), 0);
}

TEST_F(CodeGuardTest, ExecutableRangesCoverTheirPages) {
  struct Case {
    uint32_t addr;
    uint32_t len;
    uint32_t first;  // 512 = no pages
    uint32_t last;
  } cases[] = {
      {0x10000, 0x10000, 16, 31}, {0x10FFF, 2, 16, 17},         {0x1FF000, 0x2000, 511, 511},
      {0x1FFFFF, 0xFFFFFFFF, 511, 511}, {0x1000, 0, 512, 0}, {0x200000, 0x1000, 512, 0},
  };
  // Pages are 4 KiB: 0x10FFF with length 2 reaches 0x11000 and so touches 16 and 17. Ranges that
  // run past RAM or wrap are clipped to page 511. A first page of 512 is above any p, so those
  // cases expect no dirty page.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " " << c.len);
    code_guard_reset();
    const uint32_t gen = g_dirty_ram_code_gen;
    dirty_ram_mark_executable_range(c.addr, c.len);
    for (uint32_t p = 0; p < kRamPageCount; ++p) {
      EXPECT_EQ(dirty_ram_is_dirty(p << 12), c.first <= p && p <= c.last ? 1 : 0) << p;
    }
    // One step per call however many pages it covers, and none when it covers no page.
    EXPECT_EQ(g_dirty_ram_code_gen, gen + (c.first < kRamPageCount ? 1 : 0));
  }

  // A CD-ROM transfer word by word: one generation per word moved.
  code_guard_reset();
  // Unlike a bus store, each call moves the generation even if the page is already dirty: 16384
  // calls on top of the 1 left by the reset.
  for (uint32_t a = 0x10000; a < 0x20000; a += 4) dirty_ram_mark_executable_range(a, 4);
  EXPECT_EQ(dirty_ram_get_bitmap_word(0), 0xFFFF0000u);
  EXPECT_EQ(g_dirty_ram_code_gen, 1u + 0x10000 / 4);
}

TEST_F(CodeGuardTest, GameStartCleansTheLoadRegionAndSnapshotsRestoreTheBitmap) {
  dirty_ram_mark_executable_range(0, 0x200000);
  // The floor is rounded up to a page: 0x30000 holds one byte below 0x30001 and is cleaned, while
  // 0x31000 keeps its bit.
  g_overlay_region_floor = 0x30001;
  dirty_ram_clear_image_baseline();
  EXPECT_EQ(dirty_ram_is_dirty(0xF000), 1) << "the first 64 KiB keep their bits";
  EXPECT_EQ(dirty_ram_is_dirty(0x10000), 0);
  EXPECT_EQ(dirty_ram_is_dirty(0x30000), 0);
  EXPECT_EQ(dirty_ram_is_dirty(0x31000), 1);

  g_overlay_region_floor = 0x10000;  // not above 64 KiB: nothing
  dirty_ram_mark_executable_range(0x10000, 0x1000);
  dirty_ram_clear_image_baseline();
  EXPECT_EQ(dirty_ram_is_dirty(0x10000), 1);

  g_overlay_region_floor = 0x400000;  // clipped at the end of RAM
  dirty_ram_clear_image_baseline();
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);

  const uint32_t words[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  dirty_ram_set_bitmap_words(words, 17);
  EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 16u);
  // A shorter list replaces just the words it has: word 0 becomes 5 and word 1 keeps its 2.
  dirty_ram_set_bitmap_words(words + 4, 1);
  EXPECT_EQ(dirty_ram_get_bitmap(), 5u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(1), 2u);
}

// ---- Game-text image guard

// Three pages of text at 0x10000, loaded into RAM as the executable was.
class TextGuardTest : public CodeGuardTest {
 protected:
  static constexpr uint32_t kLo = 0x10000;
  static constexpr uint32_t kSize = 0x3000;
  static constexpr uint32_t kHi = kLo + kSize;

  // The base setup resets memory and the guard, so it has to run before the text is placed and
  // registered.
  void SetUp() override {
    CodeGuardTest::SetUp();
    image_.resize(kSize);
    for (uint32_t i = 0; i < kSize; ++i) image_[i] = static_cast<uint8_t>(i * 13 + 1);
    std::memcpy(ram() + kLo, image_.data(), kSize);
    dirty_ram_register_text_image(kLo, image_.data(), kSize);
  }

  // The guard keeps using this buffer as its reference and dirty_ram_text_bless writes into it, so
  // it must not be resized or freed while registered.
  std::vector<uint8_t> image_;
};

TEST_F(TextGuardTest, RegistrationIgnoresUnusableImagesAndClipsAtTheEndOfRam) {
  code_guard_reset();
  uint8_t byte = 0;
  EXPECT_FALSE(dirty_ram_register_text_image(0x10000, &byte, 0));
  EXPECT_FALSE(dirty_ram_register_text_image(0x200000, &byte, 1));
  EXPECT_FALSE(dirty_ram_register_text_image(0x10000, nullptr, 1));
  EXPECT_EQ(dirty_ram_text_image_registered(), 0);
  EXPECT_EQ(dirty_ram_text_dispatch_classify(0x10000), 0);

  std::vector<uint8_t> big(0x3000, 0);
  std::memset(ram() + 0x1FF000, 0, 0x1000);
  EXPECT_TRUE(dirty_ram_register_text_image(0x1FF000, big.data(), 0x3000));
  EXPECT_EQ(dirty_ram_text_image_registered(), 1);
  EXPECT_EQ(dirty_ram_text_dispatch_classify(0x1FFFFC), 1);
  EXPECT_EQ(dirty_ram_text_native_ok(0x1FFFFC), 1);
}

TEST_F(TextGuardTest, StoresThatChangeTheTextMarkItsPageModified) {
  uint32_t same;
  std::memcpy(&same, image_.data() + 0x1004, 4);
  psx_write_word(0x80011004, same);
  psx_write_byte(0x80011004, image_[0x1004]);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 0u);

  // 0x12FFE + 2 = 0x13000, exactly the text's end, so this store still counts and marks page 18.
  psx_write_half(0x80012FFE, 0xFFFF);  // the text's last half
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 1u << 18);
  psx_write_word(0x80012FFE, 0);  // runs past the text: not the guard's business
  psx_write_word(0x8000FFFC, 0);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 1u << 18);
}

TEST_F(TextGuardTest, NativeCodeRunsWhileTheComparedBytesMatch) {
  EXPECT_EQ(dirty_ram_text_native_ok(0x10100), 1);  // clean page: no comparison

  // A change 0x200 bytes on is beyond the 256 compared.
  psx_write_byte(0x80010300, static_cast<uint8_t>(~image_[0x300]));
  // From 0x10100 the comparison reaches 0x101FF; from 0x10280 it reaches 0x1037F and meets the
  // changed byte at 0x10300.
  EXPECT_EQ(dirty_ram_text_native_ok(0x10100), 1);
  EXPECT_EQ(dirty_ram_text_native_ok(0x10280), 0);
  // The failed comparison, not the store, marks the page diverged.
  EXPECT_EQ(dirty_ram_text_page_diverged(0x10000), 1);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
  EXPECT_EQ(dirty_ram_text_native_ok(0x10100), 0) << "a diverged page stays refused";
  EXPECT_EQ(dirty_ram_text_native_blocked(), 2u);

  // Text translation rewrites the text: the new bytes become the reference.
  const uint8_t rewritten = ram()[0x10300];
  dirty_ram_text_bless(0x10300, &rewritten, 1);
  EXPECT_EQ(dirty_ram_text_page_diverged(0x10000), 0);
  EXPECT_EQ(dirty_ram_text_native_ok(0x10280), 1);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(0), 1u << 16) << "the modified bit stays";

  // A dirty page is compared too, and the comparison stops at the text's end.
  dirty_ram_mark_executable_range(0x12000, 0x1000);
  EXPECT_EQ(dirty_ram_text_native_ok(0x12FFC), 1);
}

TEST_F(TextGuardTest, NativeOkOutsideTheTextFollowsTheDirtyBitmap) {
  // No reference exists here, so the dirty bit alone decides. An address past RAM is allowed, and
  // this kind of refusal is not counted as blocked.
  EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1);
  dirty_ram_mark_executable_range(0x20000, 4);
  EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
  EXPECT_EQ(dirty_ram_text_native_ok(0x200000), 1);
  EXPECT_EQ(dirty_ram_text_native_blocked(), 0u);
}

TEST_F(TextGuardTest, FunctionRangesMustLieInTheTextAndMatchIt) {
  const GameCodeRange inside[] = {{0x80010000, 0x100}, {0x80012F00, 0x100}};
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(inside, 2), 1);
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(inside, 0), 0);
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(nullptr, 1), 0);

  struct Case {
    GameCodeRange range;
  } refused[] = {{{0x80010000, 0}}, {{0x8000FF00, 0x200}}, {{0x80012F00, 0x104}}, {{0x80013000, 4}}};
  uint64_t blocked = dirty_ram_text_native_blocked();
  // In turn: empty, starting before the text, ending 4 bytes past it at 0x13004, and starting at
  // its end. Each refusal is counted as blocked, but none marks a page diverged.
  for (const Case& c : refused) {
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(&c.range, 1), 0) << std::hex << c.range.start;
    EXPECT_EQ(dirty_ram_text_native_blocked(), ++blocked);
  }
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);

  // A range spanning two pages with one changed byte.
  ram()[0x11010] ^= 0xFF;
  const GameCodeRange spanning[] = {{0x80010000, 4}, {0x80010FF0, 0x40}};
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(spanning, 2), 0);
  uint64_t mismatches = 0;
  TextMismatchInfo last{};
  dirty_ram_text_exact_mismatch_stats(&mismatches, &last);
  EXPECT_EQ(mismatches, 1u);
  EXPECT_EQ(last.range_lo, 0x10FF0u);
  EXPECT_EQ(last.range_len, 0x40u);
  EXPECT_EQ(last.mismatch_addr, 0x11010u);
  EXPECT_EQ(last.live_byte, static_cast<uint32_t>(ram()[0x11010]));
  EXPECT_EQ(last.ref_byte, static_cast<uint32_t>(image_[0x1010]));
  // Both pages the failing range spans (0x10FF0 to 0x1102F) are marked, though the byte differs
  // only in page 17.
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(0), (1u << 16) | (1u << 17));
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 2u);
  dirty_ram_text_exact_mismatch_stats(nullptr, nullptr);
}

TEST_F(TextGuardTest, DispatchClassification) {
  struct Case {
    uint32_t addr;
    // Expected classes: 0 for outside the text or misaligned, 1 for a clean page, 2 for a matching
    // word on a modified page, 3 for a changed word or a page marked executable.
    int expect;
  } clean[] = {{0x10000, 1}, {0x10002, 0}, {kHi - 4, 1}, {kHi, 0}, {0xFFFC, 0}};
  for (const Case& c : clean) EXPECT_EQ(dirty_ram_text_dispatch_classify(c.addr), c.expect) << std::hex << c.addr;

  psx_write_word(0x80010008, 0xDEADBEEF);                  // changed word, page now modified
  EXPECT_EQ(dirty_ram_text_dispatch_classify(0x10008), 3);
  EXPECT_EQ(dirty_ram_text_dispatch_classify(0x1000C), 2);  // unchanged word on that page
  EXPECT_EQ(dirty_ram_text_dispatch_classify(0x11000), 1);
  dirty_ram_mark_executable_range(0x11000, 1);
  EXPECT_EQ(dirty_ram_text_dispatch_classify(0x11000), 3);
}

TEST_F(TextGuardTest, BlessOnlyTouchesTheOverlapWithTheText) {
  const std::vector<uint8_t> src(0x20, 0xEE);
  // 0xFFF0 + 0x20 = 0x10010, so just the last 16 source bytes land, at image offsets 0 to 0xF;
  // offset 0x10 keeps its pattern.
  dirty_ram_text_bless(0xFFF0, src.data(), 0x20);  // half before the text
  EXPECT_EQ(image_[0x0F], 0xEE);
  EXPECT_EQ(image_[0x10], static_cast<uint8_t>(0x10 * 13 + 1));
  dirty_ram_text_bless(kHi - 0x10, src.data(), 0x20);  // half after it
  EXPECT_EQ(image_[kSize - 1], 0xEE);
  dirty_ram_text_bless(kHi, src.data(), 0x20);
  dirty_ram_text_bless(0xFF00, src.data(), 0x20);
  dirty_ram_text_bless(0x10000, nullptr, 4);
}

// ---- Overlay write watch

TEST_F(CodeGuardTest, OverlayWatchCountsStoresIntoWatchedPages) {
  overlay_watch_set_range(0x1FF000, 0x2000);  // page 511 only
  psx_write_word(0x801FF000, 1);
  psx_write_byte(0x801FFFFF, 1);
  psx_write_word(0x801FE000, 1);
  // Both stores into page 511 count and the one into 0x1FE000 does not. A sum adds the counts of
  // the pages its range touches: 0 + 2 for the two-page range, 0 for an empty one.
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FF000, 1), 2u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FE000, 0x2000), 2u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FE000, 0x1000), 0u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FE000, 0), 0u);

  // Ends the counting but keeps the count, so the sum stays at 2.
  overlay_watch_clear_range(0x1FF000, 0x1000);
  psx_write_word(0x801FF000, 1);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FF000, 1), 2u);
}

}  // namespace
