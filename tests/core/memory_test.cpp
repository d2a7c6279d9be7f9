/*
 * Drives the guest memory bus through its word, half and byte read and write calls, then checks
 * the returned values, the backing arrays, the global counters and the device calls that came out.
 * The fixture resets the bus, loads a patterned BIOS image and installs fake device ports before a
 * test body runs. A fake port appends a record to a shared log and, for device reads, returns a
 * fixed word, so a test can tell which device was reached, at what address and with which byte
 * lanes. Expected counter values are often absolute, so the tests depend on that reset. Teardown
 * detaches the hooks and pointers that a test may have left behind.
 */
#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_abi.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "tests/core/memory_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- Recording stand-ins for the devices behind the I/O window

struct PortCall {
  // Held as a std::string so that EXPECT_EQ against a literal compares the text and not two
  // pointers.
  std::string dev;
  uint32_t addr;
  uint32_t value;
  // Stays 0 except for dma_masked, the one port that passes a mask.
  uint32_t mask;
  bool is_read;
};

// The four bytes differ, so a narrowed result shows which lane was taken: D4 is lane 0, C3 lane 1,
// B2 lane 2 and A1 lane 3, while the high half is A1B2.
constexpr uint32_t kPortValue = 0xA1B2C3D4;  // what every fake device read returns

// Kept in call order and holding reads as well as writes, so a read made to merge a narrow store
// shows up here too.
std::vector<PortCall> g_calls;
int g_syncs = 0;
// Returned by the game-started port; a test sets it to 1 to switch on the store guards that depend
// on it.
int g_game_started = 0;

uint32_t rec_read(const char* dev, uint32_t a) {
  g_calls.push_back({dev, a, 0, 0, true});
  return kPortValue;
}
void rec_write(const char* dev, uint32_t a, uint32_t v, uint32_t m = 0) { g_calls.push_back({dev, a, v, m, false}); }

// Initialised by position, so the entries must follow the field order of MemoryPorts. Many
// neighbours share a signature, and swapping two of those would still compile and send calls to
// the wrong label. The lambdas capture nothing, which is why their state lives in globals.
const MemoryPorts kFakePorts = {
    [](uint32_t a) { return rec_read("sio", a); },
    [](uint32_t a, uint32_t v) { rec_write("sio", a, v); },
    [](uint32_t c) { rec_write("sio_tick", 0, c); },
    [](uint32_t a) { return rec_read("dma", a); },
    [](uint32_t a, uint32_t v) { rec_write("dma", a, v); },
    [](uint32_t a, uint32_t v, uint32_t m) { rec_write("dma_masked", a, v, m); },
    [](uint32_t a) { return rec_read("timers", a); },
    [](uint32_t a, uint32_t v) { rec_write("timers", a, v); },
    [](uint32_t a) { return rec_read("cdrom", a); },
    [](uint32_t a, uint32_t v) { rec_write("cdrom", a, v); },
    []() { return rec_read("gpuread", 0); },
    []() { return rec_read("gpustat", 0); },
    [](uint32_t a) { rec_write("gp0_source", a, 0); },
    [](uint32_t w) { rec_write("gp0", 0, w); },
    [](uint32_t w) { rec_write("gp1", 0, w); },
    [](uint32_t a) { return rec_read("mdec", a); },
    [](uint32_t a, uint32_t v) { rec_write("mdec", a, v); },
    [](uint32_t a) { return rec_read("spu", a); },
    [](uint32_t a, uint32_t v) { rec_write("spu", a, v); },
    []() { ++g_syncs; },
    []() { return g_game_started; },
    nullptr,
    nullptr,
};

// A 512 KiB pattern image shared by every test of the file.
class MemoryTest : public vtest::PatternBiosSuite {
 protected:
  // The reset comes first because tests compare counters such as g_kseg2_ignored_reads with
  // absolute values. The recorders are cleared last, so whatever happens during setup is not
  // counted against the test.
  void SetUp() override {
    memory_reset();
    code_guard_reset();
    memory_init(bios_path_->c_str());
    memory_set_ports(&kFakePorts);
    g_calls.clear();
    g_syncs = 0;
    g_game_started = 0;
    g_debug_last_store_pc = 0;
    debug_cpu_ptr = nullptr;
    g_ls_mode = 0;
  }
  // Runs even when an ASSERT leaves a test early. That matters for debug_cpu_ptr, which one test
  // points at a CPUState on its own stack, and for the flush hook, which would otherwise fire in
  // later tests.
  void TearDown() override {
    memory_set_ports(nullptr);
    g_overlay_flush_pending_cycles = nullptr;
    g_ls_mode = 0;
    g_debug_last_store_pc = 0;
    debug_cpu_ptr = nullptr;
  }

  static uint8_t* ram() { return memory_get_ram_ptr(); }
  static uint8_t* scratch() { return memory_get_scratchpad_ptr(); }
  // Goes straight to the array, so it moves no counter and triggers no guard or device. The offset
  // counts from the start of RAM and is not masked, so the caller must keep off + 4 within the
  // array. memcpy allows any alignment.
  static uint32_t ram_word(uint32_t off) {
    uint32_t v;
    std::memcpy(&v, ram() + off, 4);
    return v;
  }
  static void set_ram_word(uint32_t off, uint32_t v) { std::memcpy(ram() + off, &v, 4); }

  // Returns the bus result without narrowing it, so a byte read that yields 32 set bits stays
  // visible to the caller. A width other than 4 or 2 is treated as a byte.
  static uint32_t read(uint32_t addr, uint32_t width) {
    return width == 4 ? psx_read_word(addr) : width == 2 ? psx_read_half(addr) : psx_read_byte(addr);
  }
  // Passes the full value on even for narrow widths, which lets tests check that the bus itself
  // drops the excess bits. A width other than 4, 2 or 1 stores nothing.
  static void write(uint32_t addr, uint32_t width, uint32_t v) {
    if (width == 4) psx_write_word(addr, v);
    if (width == 2) psx_write_half(addr, v);
    if (width == 1) psx_write_byte(addr, v);
  }
};


// ---- Address map

TEST_F(MemoryTest, WordReadsAtEveryRegionEdge) {
  // Different marks at the first and last word of the 2 MiB array make mirrors recognisable:
  // 0x007FFFFC & 0x1FFFFF is 0x1FFFFC, so it must return 0x22222222.
  set_ram_word(0, 0x11111111);
  set_ram_word(0x1FFFFC, 0x22222222);
  std::memcpy(scratch(), "\x01\x02\x03\x04", 4);
  std::memcpy(scratch() + 0x3FC, "\x05\x06\x07\x08", 4);

  // Probes both sides of the region borders. The top three address bits select a segment, not a
  // different memory: 0x9F8003FC reaches the scratchpad at offset 0x3FC, whose bytes 05 06 07 08
  // read as 0x08070605.
  struct Case {
    uint32_t addr;
    uint32_t expect;
  } cases[] = {
      {0x00000000, 0x11111111}, {0x80000000, 0x11111111}, {0xA0000000, 0x11111111},
      {0x00200000, 0x11111111}, {0x00600000, 0x11111111}, {0x001FFFFC, 0x22222222},
      {0x007FFFFC, 0x22222222}, {0x00800000, 0},          {0x1EFFFFFC, 0},
      {0x1F000000, 0xFFFFFFFF}, {0x1F7FFFFC, 0xFFFFFFFF}, {0x1F800000, 0x04030201},
      {0x9F8003FC, 0x08070605}, {0x1F800400, 0},          {0x1F800FFC, 0},
      {0x1F804000, 0},          {0x1FBFFFFC, 0},          {0x1FC00000, vtest::bios_pattern_word(0)},
      {0xBFC00000, vtest::bios_pattern_word(0)},          {0x9FC7FFFC, vtest::bios_pattern_word(0x7FFFC)},
      {0x1FC80000, 0},          {0xC0000000, 0},          {0xFFFE0134, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(psx_read_word(c.addr), c.expect) << std::hex << c.addr;
  // The two counted reads are 0xC0000000 and 0xFFFE0134. Unmapped holes such as 0x00800000 also
  // read 0 but are not counted.
  EXPECT_EQ(g_kseg2_ignored_reads, 2u);
  EXPECT_EQ(g_io_openbus_reads, 0u);
  EXPECT_EQ(g_syncs, 0) << "no access above touched the I/O window";
}

TEST_F(MemoryTest, ExpansionRegionOneReadsAllOnesAndIgnoresStores) {
  // Narrow reads here return 32 set bits, not 0xFF or 0xFFFF, so callers must not assume a
  // zero-extended result.
  EXPECT_EQ(psx_read_byte(0x1F400000), 0xFFFFFFFFu);
  EXPECT_EQ(psx_read_half(0x1F000002), 0xFFFFFFFFu);
  psx_write_word(0x1F000000, 0);
  psx_write_byte(0x1F400000, 0);
  EXPECT_EQ(psx_read_word(0x1F000000), 0xFFFFFFFFu);
  EXPECT_EQ(g_io_openbus_writes + g_kseg2_ignored_writes + g_io_openbus_reads, 0u);
}

TEST_F(MemoryTest, HalfAndByteAccessesAreLittleEndianAndStoreOnlyTheirBits) {
  psx_write_word(0x80000100, 0x44332211);
  EXPECT_EQ(psx_read_half(0x80000102), 0x4433u);
  EXPECT_EQ(psx_read_byte(0x80000101), 0x22u);
  // Memory holds 11 22 33 44. The half replaces the first two bytes with AA BB and the byte store
  // puts 34 in the last, giving AA BB 33 34, or 0x3433BBAA as a word.
  psx_write_half(0x80000100, 0xFFFFBBAA);
  psx_write_byte(0x80000103, 0x1234);
  EXPECT_EQ(ram_word(0x100), 0x3433BBAAu);
  // Bit 8 of 0x1FF must not spill into the next byte.
  psx_write_byte(0x1F800010, 0x1FF);
  EXPECT_EQ(scratch()[0x10], 0xFF);
  EXPECT_EQ(scratch()[0x11], 0x00);
}

TEST_F(MemoryTest, RomIgnoresStores) {
  psx_write_word(0xBFC00000, 0);
  psx_write_byte(0x1FC00001, 0);
  EXPECT_EQ(psx_read_word(0xBFC00000), vtest::bios_pattern_word(0));
  EXPECT_EQ(g_io_openbus_writes, 0u);
}

// The arrays lie back to back in one record: an access that ran past one
// would show up in its neighbour.
TEST_F(MemoryTest, MisalignedAccessesAtArrayEndsStayInside) {
  // RAM continues in its next mirror.
  ram()[0x1FFFFE] = 0xAA;
  ram()[0x1FFFFF] = 0xBB;
  ram()[0] = 0xCC;
  ram()[1] = 0xDD;
  // The first two bytes come from the end of RAM and the next two from offset 0: AA BB CC DD reads
  // as 0xDDCCBBAA.
  EXPECT_EQ(psx_read_word(0x801FFFFE), 0xDDCCBBAAu);
  // Byte 01 lands on the last RAM byte, and 02 03 04 wrap to offsets 0, 1 and 2.
  psx_write_word(0x801FFFFF, 0x04030201);
  EXPECT_EQ(ram()[0x1FFFFF], 0x01);
  EXPECT_EQ(ram()[0], 0x02);
  EXPECT_EQ(ram()[2], 0x04);
  EXPECT_EQ(scratch()[0], 0x00);

  // Scratchpad: bytes past its end are unmapped.
  scratch()[0x3FF] = 0x5A;
  // Only the lowest byte exists; the missing ones read as 0, so both widths give 0x5A.
  EXPECT_EQ(psx_read_word(0x1F8003FF), 0x5Au);
  EXPECT_EQ(psx_read_half(0x1F8003FF), 0x5Au);
  // Two of the four bytes fit, at 0x3FE and 0x3FF; the other two are dropped.
  psx_write_word(0x1F8003FE, 0xFFFFFFFF);
  EXPECT_EQ(scratch()[0x3FE], 0xFF);
  EXPECT_EQ(psx_read_word(0xBFC00000), vtest::bios_pattern_word(0)) << "ROM start untouched";

  // ROM: the register block after it is not read as ROM.
  psx_write_word(0x1F801000, 0xEEEEEEEE);
  // The two bytes still inside the ROM form the low half and the high half is 0. Had the read run
  // on into the registers, the EE bytes stored above would appear there.
  EXPECT_EQ(psx_read_word(0x1FC7FFFE),
            static_cast<uint32_t>(vtest::bios_pattern_byte(0x7FFFE) | (vtest::bios_pattern_byte(0x7FFFF) << 8)));
}

// ---- KSEG2, cache control and cache isolation

TEST_F(MemoryTest, CacheControlIsWordOnly) {
  psx_write_word(0xFFFE0130, 0x0001E988);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x0001E988u);
  // A half read of the same address is handled as an ignored KSEG2 access: it returns 0 and is
  // counted.
  EXPECT_EQ(psx_read_half(0xFFFE0130), 0u);
  EXPECT_EQ(g_kseg2_ignored_reads, 1u);
  // Two different misses, each counted once: the right address with the wrong width, then the
  // right width at another address. Neither may disturb the stored value.
  psx_write_half(0xFFFE0130, 0);
  psx_write_word(0xFFFE0000, 0);
  EXPECT_EQ(g_kseg2_ignored_writes, 2u);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x0001E988u);
}

TEST_F(MemoryTest, IsolatedCacheDropsStoresButCountsThem) {
  // Bit 16 of the status register isolates the cache. The bus keeps the pointer, so changing sr
  // later in the test takes effect without registering it again.
  uint32_t sr = 1u << 16;
  memory_set_sr_ptr(&sr);
  EXPECT_EQ(memory_get_sr(), sr);
  set_ram_word(0x40, 0x12345678);
  psx_write_word(0x80000040, 0);
  psx_write_byte(0x80000040, 0);
  psx_write_word(0x1F801070, 0);  // not even I_STAT is acknowledged
  EXPECT_EQ(ram_word(0x40), 0x12345678u);
  // The two RAM stores and the I/O store all count, although none of them took effect.
  EXPECT_EQ(g_guest_store_count, 3u);
  EXPECT_EQ(g_syncs, 0);

  // Cache control stays writable during isolation, even though RAM and I/O stores are dropped.
  psx_write_word(0xFFFE0130, 0x804);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x804u);
  // The word form tests KSEG2 first, the narrow forms isolation first.
  psx_write_word(0xC0000000, 0);
  // Isolation drops this store before the KSEG2 counter is reached, so the total stays at 1 from
  // the word store above.
  psx_write_half(0xC0000000, 0);
  EXPECT_EQ(g_kseg2_ignored_writes, 1u);

  sr = 0;
  psx_write_word(0x80000040, 0);
  EXPECT_EQ(ram_word(0x40), 0u);
  // sr is a local variable, so the bus must let go of it before the test returns. With no pointer
  // set, the status reads as 0.
  memory_set_sr_ptr(nullptr);
  EXPECT_EQ(memory_get_sr(), 0u);
}

// ---- I/O window

TEST_F(MemoryTest, IoReadDecodeForEveryWidth) {
  constexpr uint32_t kOpen = 0xFFFFFFFF;  // marks an open-bus case
  // The loop below compares dev_addr only with kOpen, so this value merely has to differ from it.
  constexpr uint32_t kNone = 0xFFFFFFFE;  // marks a silent 0 (expansion region 2)
  // Narrow reads differ by device. DMA and MDEC are read as a whole word and shifted: 0x1F8010F5
  // reads 0x1F8010F4 and takes bits 8-15, C3. Serial bytes take the low byte whatever the lane,
  // D4. Serial, timer and SPU halves and CD-ROM bytes return the port's value unnarrowed.
  struct Case {
    uint32_t addr;
    uint32_t width;
    const char* dev;    // null: open bus or expansion region 2
    uint32_t dev_addr;  // or kOpen / kNone
    uint32_t expect;
  } cases[] = {
      {0x1F801040, 4, "sio", 0x1F801040, kPortValue},
      {0x1F801044, 2, "sio", 0x1F801044, kPortValue},  // unshifted
      {0x1F801045, 1, "sio", 0x1F801044, 0xD4},        // low byte of the word
      {0x1F801054, 2, "sio", 0x1F801054, kPortValue},
      {0x1F801054, 1, nullptr, kOpen, 0},
      {0x1F801061, 4, nullptr, kOpen, 0},
      {0x1F801064, 2, nullptr, kOpen, 0},
      {0x1F801071, 4, nullptr, kOpen, 0},
      {0x1F801073, 2, nullptr, kOpen, 0},
      {0x1F801078, 4, nullptr, kOpen, 0},
      {0x1F801080, 4, "dma", 0x1F801080, kPortValue},
      {0x1F801086, 2, "dma", 0x1F801084, 0xA1B2},  // high half of channel 0's BCR
      {0x1F8010F5, 1, "dma", 0x1F8010F4, 0xC3},
      {0x1F801100, 4, "timers", 0x1F801100, kPortValue},
      {0x1F801102, 2, "timers", 0x1F801102, kPortValue},
      {0x1F801100, 1, nullptr, kOpen, 0},
      {0x1F801130, 4, nullptr, kOpen, 0},
      {0x1F801800, 4, "cdrom", 0x1F801800, kPortValue},
      {0x1F801803, 1, "cdrom", 0x1F801803, kPortValue},
      {0x1F801800, 2, nullptr, kOpen, 0},
      {0x1F801810, 4, "gpuread", 0, kPortValue},
      {0x1F801814, 4, "gpustat", 0, kPortValue},
      {0x1F801810, 2, nullptr, kOpen, 0},
      {0x1F801814, 1, nullptr, kOpen, 0},
      {0x1F801818, 4, nullptr, kOpen, 0},
      {0x1F801824, 4, "mdec", 0x1F801824, kPortValue},
      {0x1F801822, 2, "mdec", 0x1F801820, 0xA1B2},
      {0x1F801827, 1, "mdec", 0x1F801824, 0xA1},
      {0x1F801822, 4, nullptr, kOpen, 0},
      {0x1F801828, 4, nullptr, kOpen, 0},
      {0x1F801C00, 2, "spu", 0x1F801C00, kPortValue},
      {0x1F801FFC, 4, "spu", 0x1F801FFC, kPortValue},
      {0x1F801C00, 1, nullptr, kOpen, 0},
      {0x1F802000, 4, nullptr, kNone, 0},
      {0x1F802FFF, 1, nullptr, kNone, 0},
      {0x1F802000, 2, nullptr, kOpen, 0},
      {0x1F803000, 4, nullptr, kOpen, 0},
      {0x1F803FFF, 1, nullptr, kOpen, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " width " << c.width);
    g_calls.clear();
    // The counters keep running across the cases, so each case checks the difference and not the
    // total.
    const uint64_t open_before = g_io_openbus_reads;
    const uint64_t mmio_before = g_mmio_access_count;
    const int syncs_before = g_syncs;
    EXPECT_EQ(read(c.addr, c.width), c.expect);
    // One sync per read is expected even for open bus and expansion region 2, where no device is
    // called.
    EXPECT_EQ(g_syncs, syncs_before + 1);
    EXPECT_EQ(g_mmio_access_count, mmio_before + 1);
    EXPECT_EQ(g_io_openbus_reads - open_before, c.dev_addr == kOpen ? 1u : 0u);
    if (c.dev != nullptr) {
      // An ASSERT, because the lines below index g_calls[0]. A failure ends the whole test, so
      // later cases do not run.
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_EQ(g_calls[0].dev, c.dev);
      EXPECT_EQ(g_calls[0].addr, c.dev_addr);
    } else {
      EXPECT_TRUE(g_calls.empty());
    }
  }
}

TEST_F(MemoryTest, IoWriteDecodeForEveryWidth) {
  // In this table the marker sits in dev_mask, not in dev_addr as in the read table.
  constexpr uint32_t kOpen = 0xFFFFFFFF;
  // Three ways of handling narrow stores appear here. DMA gets a shifted value plus a mask: 0xBEEF
  // at 0x1F801086 becomes 0xBEEF0000 with mask 0xFFFF0000. Timer bytes and narrow MDEC stores are
  // merged into a word read first: 0x99 in lane 1 of 0xA1B2C3D4 gives 0xA1B299D4. Serial bytes go
  // to the word address unshifted and cut to 8 bits, so 0x17F arrives as 0x7F.
  struct Case {
    uint32_t addr;
    uint32_t width;
    uint32_t value;
    const char* dev;  // the device write expected; null: none
    uint32_t dev_addr;
    uint32_t dev_value;
    uint32_t dev_mask;  // dma_masked only; kOpen marks open bus
  } cases[] = {
      {0x1F801040, 4, 0x12345678, "sio", 0x1F801040, 0x12345678, 0},
      {0x1F80104A, 2, 0xABCD, "sio", 0x1F80104A, 0xABCD, 0},
      {0x1F801045, 1, 0x17F, "sio", 0x1F801044, 0x7F, 0},  // unshifted
      {0x1F80105E, 2, 0x0088, "sio", 0x1F80105E, 0x0088, 0},
      {0x1F801080, 4, 0x00123456, "dma", 0x1F801080, 0x00123456, 0},
      {0x1F801086, 2, 0xBEEF, "dma_masked", 0x1F801084, 0xBEEF0000, 0xFFFF0000},
      {0x1F8010F6, 1, 0x5A, "dma_masked", 0x1F8010F4, 0x005A0000, 0x00FF0000},  // DICR bits 16-23
      {0x1F801104, 4, 0x1234, "timers", 0x1F801104, 0x1234, 0},
      {0x1F801106, 2, 0x4321, "timers", 0x1F801106, 0x4321, 0},
      {0x1F801105, 1, 0x99, "timers", 0x1F801104, 0xA1B299D4, 0},  // merged into the read
      {0x1F801801, 1, 0x55, "cdrom", 0x1F801801, 0x55, 0},
      {0x1F801800, 4, 0x66, "cdrom", 0x1F801800, 0x66, 0},
      {0x1F801800, 2, 0x66, nullptr, 0, 0, kOpen},
      {0x1F801814, 4, 0x03000000, "gp1", 0, 0x03000000, 0},
      {0x1F801810, 2, 0x1, nullptr, 0, 0, kOpen},
      {0x1F801814, 1, 0x1, nullptr, 0, 0, kOpen},
      {0x1F801820, 4, 0x30000000, "mdec", 0x1F801820, 0x30000000, 0},
      {0x1F801822, 2, 0x1111, "mdec", 0x1F801820, 0x1111C3D4, 0},
      {0x1F801824, 1, 0x80, "mdec", 0x1F801824, 0xA1B2C380, 0},
      {0x1F801826, 4, 0x1, nullptr, 0, 0, kOpen},
      {0x1F801C02, 2, 0x7777, "spu", 0x1F801C02, 0x7777, 0},
      {0x1F801C02, 1, 0x77, nullptr, 0, 0, kOpen},
      {0x1F801064, 4, 0x1, nullptr, 0, 0, kOpen},
      {0x1F801061, 4, 0x1, nullptr, 0, 0, kOpen},
      {0x1F801130, 2, 0x1, nullptr, 0, 0, kOpen},
      {0x1F802041, 1, 0x1, nullptr, 0, 0, 0},  // expansion region 2: silently ignored
      {0x1F803000, 4, 0x1, nullptr, 0, 0, kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " width " << c.width);
    g_calls.clear();
    const uint64_t open_before = g_io_openbus_writes;
    const uint64_t mmio_before = g_mmio_access_count;
    write(c.addr, c.width, c.value);
    EXPECT_EQ(g_mmio_access_count, mmio_before + 1);
    EXPECT_EQ(g_io_openbus_writes - open_before, c.dev_mask == kOpen ? 1u : 0u);
    std::vector<PortCall> writes;
    for (const PortCall& call : g_calls) {
      // A merging store logs a device read before its write, so reads are filtered out before the
      // number of writes is checked.
      if (!call.is_read) writes.push_back(call);
    }
    if (c.dev == nullptr) {
      // Checks the unfiltered log: a store that reaches no device must not cause a merge read
      // either.
      EXPECT_TRUE(g_calls.empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    const PortCall& last = writes.back();
    EXPECT_EQ(last.dev, c.dev);
    EXPECT_EQ(last.addr, c.dev_addr);
    EXPECT_EQ(last.value, c.dev_value);
    if (std::string(c.dev) == "dma_masked") {
      EXPECT_EQ(last.mask, c.dev_mask);
    }
  }
}

TEST_F(MemoryTest, Gp0WordsCarryTheirSourceAddress) {
  psx_write_word(0x1F801810, 0xE1000000);
  // One store makes two port calls, and the source address has to arrive before the word it
  // belongs to.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].dev, "gp0_source");
  EXPECT_EQ(g_calls[0].addr, 0x1F801810u);
  EXPECT_EQ(g_calls[1].dev, "gp0");
  EXPECT_EQ(g_calls[1].value, 0xE1000000u);

  // The BIOS's command-list sender: the source is the RAM word (a0 - 4).
  CPUState cpu{};
  // Register 4 is a0. 0x80012348 - 4 is 0x80012344, which is reported as the physical address
  // 0x12344.
  cpu.gpr[4] = 0x80012348;
  g_debug_last_store_pc = 0xBFC38B1C;
  g_calls.clear();
  psx_write_word(0x1F801810, 0);
  EXPECT_EQ(g_calls[0].addr, 0x1F801810u) << "no CPU registered with the debug server";
  // Only now are both conditions met, the listed store PC and a CPU to read a0 from. With the PC
  // alone, the port address was reported as the source.
  debug_cpu_ptr = &cpu;
  g_calls.clear();
  psx_write_word(0x1F801810, 0);
  EXPECT_EQ(g_calls[0].addr, 0x12344u);
}

TEST_F(MemoryTest, BusRegistersAnswerEveryLane) {
  // Lane 0 is the lowest byte, so offset 2 of 0x11223344 gives byte 0x22 and half 0x1122. Offset 3
  // gives the same half because bit 0 of the address is ignored.
  psx_write_word(0x1F801008, 0x11223344);
  EXPECT_EQ(psx_read_byte(0x1F80100A), 0x22u);
  EXPECT_EQ(psx_read_half(0x1F80100A), 0x1122u);
  EXPECT_EQ(psx_read_half(0x1F80100B), 0x1122u) << "a misaligned half picks its lane";
  psx_write_byte(0x1F801009, 0xAA);
  psx_write_half(0x1F80100A, 0xBEEF);
  // Byte AA went to lane 1 and BEEF to the upper half; only the original 44 in lane 0 is left.
  EXPECT_EQ(psx_read_word(0x1F801008), 0xBEEFAA44u);
  psx_write_byte(0x1F80103F, 0x77);
  EXPECT_EQ(psx_read_word(0x1F80103C), 0x77000000u);
  // A misaligned word read falls back to the aligned register here, unlike 0x1F801061, where the
  // decode tables expect open bus.
  EXPECT_EQ(psx_read_word(0x1F80103F), 0x77000000u);

  psx_write_word(0x1F801060, 0x00000B88);
  EXPECT_EQ(psx_read_word(0x1F801060), 0xB88u);
  psx_write_byte(0x1F801063, 0x12);
  // Byte 3 is the top lane, so 0x12 shows up as 0x1200 in the upper half while the lower half
  // keeps 0x0B88.
  EXPECT_EQ(psx_read_half(0x1F801062), 0x1200u);
  EXPECT_EQ(psx_read_word(0x1F801060), 0x12000B88u);
  EXPECT_EQ(g_io_openbus_reads + g_io_openbus_writes, 0u);
}

TEST_F(MemoryTest, IStatAcknowledgeClearsOnlyZeroBitsOfTheWrittenLane) {
  // The written value is ANDed into its own lane, and lanes outside the access count as ones. For
  // example 0xFE at 0x1F801071 clears bit 0 of that byte, which is bit 8 of the register: 0x7FF
  // becomes 0x6FF.
  struct Case {
    uint32_t addr;
    uint32_t width;
    uint32_t value;
    uint32_t expect;
  } cases[] = {
      {0x1F801070, 4, 0xFFFFFFFE, 0x7FE},
      {0x1F801070, 1, 0xFB, 0x7FB},
      {0x1F801072, 2, 0x0000, 0x7FF},  // bits 16-31 hold nothing
      {0x1F801071, 1, 0xFE, 0x6FF},
      {0x1F801070, 2, 0xFFFF, 0x7FF},
      {0x1F801070, 2, 0x0000, 0x000},
      {0x1F801073, 1, 0x00, 0x7FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " width " << c.width);
    // Starts each case with the eleven low bits set, so any bit cleared by mistake is visible.
    i_stat = 0x7FF;
    write(c.addr, c.width, c.value);
    EXPECT_EQ(i_stat, c.expect);
  }
}

TEST_F(MemoryTest, IStatReadsTickTheSerialPortAndVblankAcksAreCounted) {
  i_stat = 0x085;
  EXPECT_EQ(psx_read_word(0x1F801070), 0x85u);
  EXPECT_EQ(psx_read_byte(0x1F801071), 0x00u);
  // Both reads tick the serial port, the byte read of the upper lane included, and they pass 0
  // cycles.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].dev, "sio_tick");
  EXPECT_EQ(g_calls[0].value, 0u);

  psx_write_word(0x1F801070, ~1u);
  psx_write_word(0x1F801070, ~1u);  // already clear: not counted again
  // Sets bit 0 again so that the byte-wide acknowledge has something to clear. Only a 1 to 0
  // change of that bit counts, hence two in total, and 0x85 ends as 0x84.
  psx_irq_raise(0, 0);
  psx_write_byte(0x1F801070, 0xFE);
  EXPECT_EQ(g_vblank_ack_count, 2u);
  EXPECT_EQ(i_stat, 0x84u);
}

TEST_F(MemoryTest, IMaskKeepsElevenBitsAndTracesEveryWrite) {
  psx_write_word(0x1F801074, 0xFFFFFFFF);
  EXPECT_EQ(i_mask, 0x7FFu);
  // Clears bits 0-7 only, leaving 0x700. The half store that follows hits bits 16-31, which are
  // not kept, so the mask does not change.
  psx_write_byte(0x1F801074, 0x00);
  EXPECT_EQ(i_mask, 0x700u);
  psx_write_half(0x1F801076, 0xFFFF);
  EXPECT_EQ(i_mask, 0x700u);
  psx_write_byte(0x1F801075, 0x00);
  EXPECT_EQ(psx_read_half(0x1F801074), 0u);
  EXPECT_EQ(psx_read_byte(0x1F801077), 0u);
  psx_write_word(0x1F801075, 0x1);  // a word only at the register's address
  EXPECT_EQ(g_io_openbus_writes, 1u);

  int idx = -1;
  int count = -1;
  const ImaskTraceRecord* ring = memory_get_imask_trace(&idx, &count);
  // Four writes are traced, including the half store that changed nothing. The misaligned word
  // went to open bus and left no record.
  ASSERT_EQ(count, 4);
  EXPECT_EQ(idx, 4);
  EXPECT_EQ(ring[0].old_mask, 0u);
  EXPECT_EQ(ring[0].new_mask, 0x7FFu);
  EXPECT_EQ(ring[0].width_bits, 32);
  // The bit 7 flags mark a change, not the current level: 0 to 0x7FF sets it, 0x7FF to 0x700
  // clears it, and the unchanged third write has neither flag.
  EXPECT_EQ(ring[0].set_bit7, 1);
  EXPECT_EQ(ring[1].width_bits, 8);
  EXPECT_EQ(ring[1].cleared_bit7, 1);
  EXPECT_EQ(ring[2].width_bits, 16);
  EXPECT_EQ(ring[2].set_bit7 | ring[2].cleared_bit7, 0);
  EXPECT_EQ(memory_get_imask_bit7_set_count(), 1u);
  EXPECT_EQ(memory_get_imask_bit7_clear_count(), 1u);

  // One full lap of the ring brings the index back to 4 while the count keeps growing, so the
  // count can exceed the number of records held.
  for (int i = 0; i < kImaskTraceSize; ++i) psx_write_word(0x1F801074, 0);
  memory_get_imask_trace(&idx, &count);
  EXPECT_EQ(idx, 4) << "the ring wraps";
  EXPECT_EQ(count, 4 + kImaskTraceSize);
}

TEST_F(MemoryTest, IrqRaiseSetsTheLineBit) {
  psx_irq_raise(2, 0);
  psx_irq_raise(10, 7);
  psx_irq_raise(33, 0);  // line & 31
  EXPECT_EQ(i_stat, (1u << 2) | (1u << 10) | (1u << 1));
}

// ---- RAM store rules

TEST_F(MemoryTest, BootScratchGuardsDropListedStoresOnceTheGameRuns) {
  // A store is dropped only if its PC, address and width all match. The false rows change one of
  // these at a time, such as PC 0x80012438 instead of 0x80012434, or a half instead of a word.
  struct Case {
    uint32_t pc;
    uint32_t addr;
    uint32_t width;
    bool dropped;
  } cases[] = {
      {0xBFC10A00, 0x80000008, 4, true},  {0xBFC10A00, 0x8000000C, 4, true},
      {0xBFC10A00, 0x80000010, 4, false}, {0xBFC10A00, 0x80000008, 2, false},
      {0x80012434, 0x80000000, 4, true},  {0xBFC41C50, 0xA0000000, 4, true},
      {0x80012434, 0x80000004, 4, false}, {0x80012438, 0x80000000, 4, false},
      {0xBFC04E90, 0x80000000, 1, false},
  };
  for (int started = 0; started <= 1; ++started) {
    g_game_started = started;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.pc << " " << c.addr << " started " << started);
      // The fill differs from the stored 0, so a surviving 0x5A proves that the store was dropped.
      // 32 bytes cover the offsets in the table.
      std::memset(ram(), 0x5A, 32);
      g_debug_last_store_pc = c.pc;
      write(c.addr, c.width, 0);
      // Before the game has started every row must go through, so the dropped column applies only
      // in the second pass.
      EXPECT_EQ(ram()[c.addr & 0x1F] == 0x5A, started && c.dropped);
    }
  }
}

TEST_F(MemoryTest, FiredCardEventKeepsItsStatus) {
  g_game_started = 1;
  g_debug_last_store_pc = 0xBFC117E4;
  // Lays out four words around the status at off: one at off - 4, then the specifier at off + 4
  // and another word at off + 8. Each call rebuilds them, because an accepted store overwrites the
  // status.
  auto arm = [](uint32_t off, uint32_t spec) {
    set_ram_word(off - 4, 0xF0000011);
    set_ram_word(off, 0x00004000);
    set_ram_word(off + 4, spec);
    set_ram_word(off + 8, 0x00002000);
  };
  arm(0x1000, 0x0100);
  // Storing 0x2000 over a status of 0x4000 is the case that must be dropped.
  psx_write_word(0x80001000, 0x2000);
  EXPECT_EQ(ram_word(0x1000), 0x4000u);

  arm(0x1000, 0x0001);  // not a memory-card specifier
  psx_write_word(0x80001000, 0x2000);
  EXPECT_EQ(ram_word(0x1000), 0x2000u);

  arm(0x1000, 0x8000);
  psx_write_word(0x80001000, 0x1000);  // another value
  EXPECT_EQ(ram_word(0x1000), 0x1000u);

  // Blocks that would reach outside RAM are not examined.
  set_ram_word(0x1FFFF8, 0x4000);
  // The block's last word would be at 0x1FFFF8 + 8 = 0x200000, just past RAM, so the store is
  // carried out as usual.
  psx_write_word(0x801FFFF8, 0x2000);
  EXPECT_EQ(ram_word(0x1FFFF8), 0x2000u);
  // At offset 0 it is the word at off - 4 that would fall outside, below the start of RAM.
  set_ram_word(0, 0x4000);
  psx_write_word(0x80000000, 0x2000);
  EXPECT_EQ(ram_word(0), 0x2000u);
}

TEST_F(MemoryTest, WatchedWordStoresAreRecorded) {
  set_ram_word(0x79D44, 7);
  g_debug_last_store_pc = 0x80012345;
  psx_write_word(0x80079D44, 9);
  // This store still changes RAM, turning 9 into 1, but adds no record, so the sequence number
  // stays at 1.
  psx_write_half(0x80079D44, 1);  // words only
  ASSERT_EQ(g_d44_seq, 1u);
  // The old value has to be taken before the store lands, otherwise it would read 9.
  EXPECT_EQ(g_d44_ring[0].old_value, 7u);
  EXPECT_EQ(g_d44_ring[0].new_value, 9u);
  EXPECT_EQ(g_d44_ring[0].store_pc, 0x80012345u);
  EXPECT_EQ(ram_word(0x79D44), 1u);
}

// ---- Load/store checker and the overlay flush

TEST_F(MemoryTest, ReplayModeTouchesNothing) {
  set_ram_word(0x200, 0x12345678);
  g_ls_mode = 2;
  psx_write_word(0x80000200, 0);
  EXPECT_EQ(psx_read_word(0x1F801070), 0u) << "the recorded value (none here)";
  g_ls_mode = 0;
  // Read directly from the array, which shows that the store never reached RAM. The store counter
  // and the device sync stay untouched as well.
  EXPECT_EQ(ram_word(0x200), 0x12345678u);
  EXPECT_EQ(g_guest_store_count, 0u);
  EXPECT_EQ(g_syncs, 0);
}

// A global because the hook is a lambda without captures.
int g_flushes = 0;

TEST_F(MemoryTest, PendingOverlayFlushRunsBeforeEveryStore) {
  g_flushes = 0;
  g_overlay_flush_pending_cycles = [] { ++g_flushes; };
  psx_write_word(0x80000000, 1);
  // The ROM ignores this store, yet the flush still runs first. The read that follows adds no
  // flush, so the total is 2.
  psx_write_byte(0xBFC00000, 1);
  EXPECT_EQ(psx_read_word(0x80000000), 1u);
  EXPECT_EQ(g_flushes, 2);
  EXPECT_NE(g_overlay_flush_pending_cycles, nullptr) << "the bus does not clear it";
}

// ---- BIOS load

TEST_F(MemoryTest, BiosLoadFillsRomAndChecksum) {
  // The checksum is the sum of the image's 32-bit words, wrapping modulo 2^32.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kBiosRomSize; i += 4) sum += vtest::bios_pattern_word(i);
  EXPECT_EQ(memory_get_bios_checksum(), sum);
  EXPECT_EQ(memory_get_bios_rom_ptr()[0x12345], vtest::bios_pattern_byte(0x12345));

  psx_write_word(0x80000000, 1);
  psx_write_word(0x1F800000, 1);
  // Loading a second time must also wipe the two words just stored, so memory_init serves as a
  // full restart of both arrays.
  memory_init(bios_path_->c_str());
  EXPECT_EQ(psx_read_word(0x80000000), 0u) << "RAM is cleared";
  EXPECT_EQ(psx_read_word(0x1F800000), 0u) << "the scratchpad is cleared";

  // The low scratch area must be clearable with no device ports installed.
  memory_set_ports(nullptr);
  psx_write_word(0x80000004, 1);
  memory_clear_low_boot_scratch();
  EXPECT_EQ(ram_word(4), 0u);
}

using MemoryDeathTest = MemoryTest;

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(MemoryDeathTest, BiosImagesOfTheWrongSizeAreRefused) {
  const std::string missing = (dir_->path() / "nope.bin").string();
  EXPECT_EXIT(memory_init(missing.c_str()), ::testing::ExitedWithCode(1),
              "FATAL: cannot open BIOS file: .*nope\\.bin\n");
  // A directory is refused with the same message as a missing file.
  EXPECT_EXIT(memory_init(dir_->path().c_str()), ::testing::ExitedWithCode(1), "FATAL: cannot open BIOS file: ");

  // One byte short here and one byte over further down: the size must match exactly, and a longer
  // file is not simply cut off.
  const std::string shorter = dir_->write_file("short.bin", vtest::bios_pattern_image(524287)).string();
  EXPECT_EXIT(memory_init(shorter.c_str()), ::testing::ExitedWithCode(1),
              "FATAL: BIOS file .*short\\.bin is 524287 bytes \\(expected 524288\\)\n");
  const std::string empty = dir_->write_file("empty.bin", "").string();
  EXPECT_EXIT(memory_init(empty.c_str()), ::testing::ExitedWithCode(1), "is 0 bytes \\(expected 524288\\)");

  const std::string longer = dir_->write_file("long.bin", vtest::bios_pattern_image(524289)).string();
  EXPECT_EXIT(memory_init(longer.c_str()), ::testing::ExitedWithCode(1),
              "FATAL: BIOS file .*long\\.bin is 524289 bytes \\(expected 524288\\)\n");
}

}  // namespace
