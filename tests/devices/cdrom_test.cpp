// CD-ROM drive: commands scripted through the ports against images the tests
// write (raw with sync and headers, cooked), with the controller stepped from
// event to event as the clock does and every raise of interrupt 2 recorded
// with its cycle and flag.
#include "devices/cdrom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/dma.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "debug/debug_server.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kP0 = 0x1F801800u, kP1 = 0x1F801801u, kP2 = 0x1F801802u, kP3 = 0x1F801803u;
// The test clears this bit in i_stat after each raise, so a later raise sets it anew and can be
// told apart.
constexpr uint32_t kCdIrq = 1u << 2;
constexpr uint32_t kSectors = 40;
constexpr uint32_t kAudioSector = 7;
// Cycles from a response becoming ready to its raise of the interrupt line. The expected times
// below add it to the delay under test.
constexpr uint64_t kPresent = 5000;
// Cycles per sector at 75 and 150 sectors a second: 33,868,800 / 75 = 451,584, and half of that at
// double speed.
constexpr uint64_t k1x = 451584, k2x = 225792;
// cdrom_cycles_to_irq gives this value when no event is timed, so it must be told apart from a
// real distance.
constexpr uint32_t kNone = 0xFFFFFFFFu;

using Bytes = std::vector<uint8_t>;

// Takes 0 to 99, one decimal digit to each nibble: 39 becomes 0x39.
uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }
// The i >> 8 term keeps the pattern from repeating every 256 bytes, since 7 x 256 is 0 modulo 256.
// Byte 0 is sector x 13 modulo 256, which differs for each sector of these images, so one byte is
// enough to tell which sector was delivered.
uint8_t user_byte(uint32_t sector, uint32_t i) { return static_cast<uint8_t>(sector * 13 + i * 7 + (i >> 8)); }

std::string cooked_image() {
  std::string s;
  for (uint32_t k = 0; k < kSectors; ++k) {
    for (uint32_t i = 0; i < 2048; ++i) s += static_cast<char>(user_byte(k, i));
  }
  return s;
}

// Raw Mode 2 sectors: sync, header with the absolute position, a data
// subheader, the user bytes and a recognisable tail in place of the EDC/ECC.
Bytes raw_sector(uint32_t k) {
  Bytes r(2352, 0);
  // The sync pattern is ten 0xFF bytes between two zeros; bytes 0 and 11 keep the zero from the
  // vector's construction.
  for (int i = 1; i < 11; ++i) r[i] = 0xFF;
  // Disc addresses run 150 sectors (two seconds) ahead of the LBA, so LBA 5 is 155, or 00:02:05 in
  // the header.
  const uint32_t abs = k + 150;
  r[12] = bcd(abs / 4500);
  r[13] = bcd(abs % 4500 / 75);
  r[14] = bcd(abs % 75);
  r[15] = 2;
  // 0x44 sets the real-time and audio bits, 0x08 the data bit. File 1 and channel 2 in the
  // subheader are what the filter test selects.
  const uint8_t submode = k == kAudioSector ? 0x44 : 0x08;  // one real-time audio sector
  const uint8_t sub[4] = {1, 2, submode, 0};
  // Mode 2 stores the subheader twice in a row, at bytes 16 to 19 and 20 to 23.
  for (int i = 0; i < 4; ++i) r[16 + i] = r[20 + i] = sub[i];
  for (uint32_t i = 0; i < 2048; ++i) r[24 + i] = user_byte(k, i);
  for (uint32_t i = 2072; i < 2352; ++i) r[i] = static_cast<uint8_t>(0xA0 + i);
  return r;
}

std::string raw_image() {
  std::string s;
  for (uint32_t k = 0; k < kSectors; ++k) {
    const Bytes r = raw_sector(k);
    s.append(r.begin(), r.end());
  }
  return s;
}

// The defaulted comparison lets a whole list of raises be checked with one EXPECT_EQ.
struct Raise {
  uint64_t at;
  uint8_t flag;
  bool operator==(const Raise&) const = default;
};

class CdromTest : public ::testing::Test {
 protected:
  // The drive, DMA, memory and debug globals outlive a test, so whatever a test may have changed
  // is put back here. The image files already exist at this point because the fixture's members
  // are built before SetUp runs.
  void SetUp() override {
    memory_reset();
    dma_init();
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    cdrom_set_speed(1);
    cdrom_set_game_speed(1);
    cdrom_set_instant_rate(32);
    open(cooked_);
  }
  // Also used in mid-test to start each table case afresh. The clock goes back to 0 and the record
  // is emptied, so cycle figures and raise counts are relative to the latest call.
  void open(const std::string& path) {
    cdrom_init(path.c_str());
    i_stat = 0;
    now_ = 0;
    raises_.clear();
  }
  void no_disc() { open(""); }

  // Steps the controller up to `cycles` further, event to event, and records
  // each raise of its interrupt line.
  void run(uint64_t cycles) {
    // Moves the clock in steps that end on an event, so a raise is recorded with the exact cycle
    // it happened on. Only the drive is advanced: DMA stands still unless a test calls dma_advance
    // itself.
    const uint64_t end = now_ + cycles;
    while (now_ < end) {
      uint64_t step = cdrom_cycles_to_irq(0xFFFFFFFFu);
      // A distance of 0 would leave now_ where it is and the loop would not end.
      if (step == 0) step = 1;
      // Also covers kNone: with nothing timed, the clock jumps straight to the end of the run.
      if (step > end - now_) step = end - now_;
      now_ += step;
      cdrom_advance(static_cast<uint32_t>(step));
      if (i_stat & kCdIrq) {
        // This clears the system's interrupt bit only. The drive's own flag stays set until ack(),
        // which is what the tests of pending interrupts depend on.
        i_stat &= ~kCdIrq;
        // Reading the flag goes through the index register and leaves it at 0, so a test that
        // selected another index must select it again after a raise.
        raises_.push_back({now_, flag()});
      }
    }
  }
  // Runs until the next raise and returns it (none within `limit`: at 0).
  Raise next(uint64_t limit = 100000000) {
    // An event need not raise the line, so this goes on from event to event until the record
    // grows. The limit is tested between events and does not cut a step short: with a limit of
    // 1000 and the next event 5000 cycles away, the raise at 5000 is still returned.
    const size_t seen = raises_.size();
    const uint64_t end = now_ + limit;
    while (raises_.size() == seen && now_ < end) {
      const uint32_t d = cdrom_cycles_to_irq(0xFFFFFFFFu);
      // With nothing timed no raise can come, so the wait ends at once with the clock unmoved. The
      // {0, 0} result then fails a test's check on the flag.
      if (d == kNone) break;
      run(d == 0 ? 1 : d);
    }
    return raises_.size() > seen ? raises_[seen] : Raise{0, 0};
  }
  void cmd(uint8_t c, std::initializer_list<uint8_t> params = {}) {
    // Port 1 takes commands and port 2 parameters at index 0. The parameters have to be in their
    // FIFO before the command byte, which consumes them.
    cdrom_write(kP0, 0);
    for (uint8_t p : params) cdrom_write(kP2, p);
    cdrom_write(kP1, c);
  }
  uint8_t flag() {
    // The interrupt flag is read at index 1, in the low three bits of port 3. Index 0 is restored
    // because the other helpers and many direct port writes expect it.
    cdrom_write(kP0, 1);
    const uint8_t f = cdrom_read(kP3) & 7;
    cdrom_write(kP0, 0);
    return f;
  }
  void ack() {
    // Writing ones to the flag register at index 1 clears them. This lets a held sector, a queued
    // command or a second response go ahead.
    cdrom_write(kP0, 1);
    cdrom_write(kP3, 0x1F);
    cdrom_write(kP0, 0);
  }
  Bytes response() {
    Bytes out;
    while (cdrom_read(kP0) & 0x20) out.push_back(static_cast<uint8_t>(cdrom_read(kP1)));
    return out;
  }
  // A command whose first response is taken and acknowledged; returns it.
  Bytes exchange(uint8_t c, std::initializer_list<uint8_t> params = {}) {
    // Commands with a second response still have it outstanding on return; the caller collects it
    // with next(). The clock has moved by the time the first response took.
    cmd(c, params);
    next();
    Bytes r = response();
    ack();
    return r;
  }
  Bytes fifo_bytes() {
    cdrom_write(kP0, 0);
    // Bit 7 of the request register asks for the sector's data; status bit 0x40 then stays set for
    // as long as bytes remain, so the loop takes exactly what the FIFO holds.
    cdrom_write(kP3, 0x80);
    Bytes out;
    while (cdrom_read(kP0) & 0x40) out.push_back(static_cast<uint8_t>(cdrom_read(kP2)));
    return out;
  }
  // Setloc to `lba`, Setmode and ReadN; returns the cycle of the ReadN.
  uint64_t start_read(uint32_t lba, uint8_t mode) {
    exchange(0x0E, {mode});
    const uint32_t abs = lba + 150;
    exchange(0x02, {bcd(abs / 4500), bcd(abs % 4500 / 75), bcd(abs % 75)});
    // Taken before ReadN is written, so times measured from it include the wait for ReadN's own
    // response inside exchange().
    const uint64_t t = now_;
    exchange(0x06);
    return t;
  }

  // Must be declared before the two paths: members are initialised in declaration order, and both
  // files are written into this directory.
  vtest::TempDir dir_;
  const std::string cooked_ = dir_.write_file("cooked.iso", cooked_image()).string();
  const std::string raw_ = dir_.write_file("raw.bin", raw_image()).string();
  uint64_t now_ = 0;
  std::vector<Raise> raises_;
};

TEST_F(CdromTest, ResponseReachesTheInterruptLineAfterThePresentationDelay) {
  cmd(0x01);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), kPresent);
  // The argument is a mask of interrupts of interest; without the CD bit the pending response is
  // no event.
  EXPECT_EQ(cdrom_cycles_to_irq(~kCdIrq), kNone);
  // One cycle short of the delay nothing may be raised, and the single cycle after it must raise,
  // which pins the delay exactly.
  run(kPresent - 1);
  EXPECT_TRUE(raises_.empty());
  run(1);
  EXPECT_EQ(raises_, (std::vector<Raise>{{kPresent, 3}}));
  EXPECT_EQ(response(), (Bytes{0x02}));
  EXPECT_EQ(cdrom_read(kP1), 0u);              // empty FIFO reads 0
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), kNone);  // raised: waits for the acknowledge
  run(100000);
  EXPECT_EQ(raises_.size(), 1u);

  // A flag the enable register masks is never raised and is no event.
  ack();
  // Port 2 at index 1 is the enable register. The following cmd() goes back to index 0 by itself,
  // and the flag is still set to 3 although the line stays quiet.
  cdrom_write(kP0, 1);
  cdrom_write(kP2, 0x00);
  cmd(0x01);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), kNone);
  run(100000);
  EXPECT_EQ(raises_.size(), 1u);
  EXPECT_EQ(flag(), 3);
}

TEST_F(CdromTest, FirstResponsesOfTheCommandTable) {
  const struct {
    const char* name;
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint8_t flag;
    Bytes reply;
  } cases[] = {
      {"Getstat", 0x01, {}, 3, {0x02}},
      {"Test version", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
      {"Test other", 0x19, {0x04}, 3, {0x02}},
      {"Getparam", 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}},
      {"GetTN", 0x13, {}, 3, {0x02, 0x01, 0x01}},
      {"GetTD end of disc", 0x14, {0x00}, 3, {0x02, 0x00, 0x02}},  // 40 + 150 sectors: 00:02
      {"GetTD track 1", 0x14, {0x01}, 3, {0x02, 0x00, 0x02}},
      {"GetlocP before any read", 0x11, {}, 3, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x74}},
      {"Setloc with two parameters", 0x02, {0x00, 0x02}, 3, {0x02}},
      {"Play", 0x03, {}, 3, {0x82}},
      {"unknown 0x00", 0x00, {}, 5, {0x03}},
      {"unknown 0x1C", 0x1C, {}, 5, {0x03}},
      {"MotorOn while on", 0x07, {}, 5, {0x03, 0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh drive: the raise of the case before is left unacknowledged, and r.at
    // is compared with a clock that starts at 0.
    open(cooked_);
    cdrom_write(kP0, 0);
    for (uint8_t p : c.params) cdrom_write(kP2, p);
    cdrom_write(kP1, c.cmd);
    EXPECT_EQ(cdrom_read(kP0) & 0x08, 0x08u);  // parameters consumed
    const Raise r = next();
    EXPECT_EQ(r.at, kPresent);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(response(), c.reply);
  }
}

TEST_F(CdromTest, SecondResponsesCountOnlyOnceTheFirstIsAcknowledged) {
  const struct {
    const char* name;
    uint8_t cmd;
    uint64_t delay;
    uint8_t flag;
    Bytes reply;
  } cases[] = {
      {"GetID", 0x1A, 33868, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
      {"Init", 0x0A, 1136000, 2, {0x02}},
      {"Stop", 0x08, 30000, 2, {0x00}},
      {"ReadTOC", 0x1E, 30000000, 2, {0x02}},
      {"Pause while idle", 0x09, 5000, 2, {0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(cooked_);
    cmd(c.cmd);
    EXPECT_EQ(next().flag, 3);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), kNone);  // nothing to time until the acknowledge
    // Long enough to expose an early countdown for the shorter delays. ReadTOC's 30,000,000 cycles
    // would not run out here, so for that case the measurement from the acknowledge is the proof.
    run(5000000);  // unacknowledged: the second response does not count down
    EXPECT_EQ(raises_.size(), 1u);
    response();
    ack();
    const uint64_t acked = now_;
    const Raise r = next();
    // Both waits follow one another: GetID comes 33,868 + 5,000 = 38,868 cycles after the
    // acknowledge.
    EXPECT_EQ(r.at - acked, c.delay + kPresent);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(response(), c.reply);
  }
}

TEST_F(CdromTest, QueuedCommandRunsOnTheAcknowledgeAndANewerOneReplacesIt) {
  cmd(0x01);
  next();
  cmd(0x19, {0x20});
  // Status bit 0x80 shows a command waiting. It cannot run while the Getstat interrupt is
  // unacknowledged, and the response FIFO still holds Getstat's reply.
  EXPECT_EQ(cdrom_read(kP0) & 0x80, 0x80u);
  cmd(0x13);  // replaces the queued Test
  EXPECT_EQ(response(), (Bytes{0x02}));
  run(50000);
  EXPECT_EQ(raises_.size(), 1u);
  const uint64_t acked = now_;
  ack();
  EXPECT_EQ(cdrom_read(kP0) & 0x80, 0u);
  const Raise r = next();
  // The delay counts from the acknowledge and not from the write of the command, 50,000 cycles
  // earlier.
  EXPECT_EQ(r.at - acked, kPresent);
  EXPECT_EQ(response(), (Bytes{0x02, 0x01, 0x01}));
}

TEST_F(CdromTest, DataFifoHoldsEachSectorSizeFromRawAndCookedImages) {
  const Bytes raw5 = raw_sector(5);
  const struct {
    const char* name;
    bool raw;
    uint8_t mode;
    Bytes expected;
  } cases[] = {
      {"raw, data only", true, 0x00, Bytes(raw5.begin() + 24, raw5.begin() + 2072)},
      {"raw, whole sector", true, 0x20, Bytes(raw5.begin() + 12, raw5.end())},
      {"cooked, data only", false, 0x00, Bytes(raw5.begin() + 24, raw5.begin() + 2072)},
      {"cooked, whole sector", false, 0x20, [&] {
         // A cooked image has no header, so one is built: 00:02:05 in BCD, mode 2, then eight zero
         // subheader bytes. With the 2048 user bytes that makes 2060, without the tail a raw
         // sector carries.
         Bytes b{0x00, 0x02, 0x05, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
         b.insert(b.end(), raw5.begin() + 24, raw5.begin() + 2072);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.raw ? raw_ : cooked_);
    const uint64_t t = start_read(5, c.mode);
    const Raise r = next();
    EXPECT_EQ(r.flag, 1);
    // The first sector takes two sector periods: 2 x 451,584 + 5,000 = 908,168 cycles after ReadN
    // was written.
    EXPECT_EQ(r.at - t, 2 * k1x + kPresent);
    EXPECT_EQ(response(), (Bytes{0x22}));
    // DMA moves words, so sizes round up: 2048 bytes are 512 words, 2340 are 585 and 2060 are 515.
    EXPECT_EQ(cdrom_dma_sector_word_count(), (c.expected.size() + 3) / 4);
    EXPECT_EQ(fifo_bytes(), c.expected);
    EXPECT_EQ(cdrom_dma_ready(), 0);
  }
}

TEST_F(CdromTest, FilteredAudioSectorIsNotData) {
  // 0x80 is double speed, and 0x08 adds the XA filter. XA-ADPCM playback (0x40) is off in both
  // modes.
  for (const uint8_t mode : {uint8_t{0x88}, uint8_t{0x80}}) {
    SCOPED_TRACE(mode);
    open(raw_);
    start_read(kAudioSector - 1, mode);
    Raise r = next();
    ack();
    const uint64_t before = r.at;
    r = next();
    EXPECT_EQ(r.flag, 1);
    // With the filter bit the audio sector is dropped and the next INT1 is the sector after it.
    EXPECT_EQ(r.at - before, mode == 0x88 ? 2 * k2x : k2x);
    // The first byte names the sector: 8 x 13 = 104 with the filter, 7 x 13 = 91 without.
    EXPECT_EQ(fifo_bytes()[0], user_byte(mode == 0x88 ? kAudioSector + 1 : kAudioSector, 0));
    const CdromTraceEntry* ring = nullptr;
    const uint64_t n = cdrom_debug_get_trace(&ring);
    bool skipped = false;
    // The trace returns a running count, which may exceed the ring, hence the second bound.
    for (uint64_t i = 0; i < n && i < kCdromTraceSize; ++i) skipped |= ring[i].kind == 's';
    EXPECT_EQ(skipped, mode == 0x88);
  }
  // Without the filter bit (and with no XA playback) the audio sector is data.

  const CdromSectorRecord* sectors = nullptr;
  const uint64_t count = cdrom_debug_get_sector_history(&sectors);
  ASSERT_GE(count, 2u);
  // Reading began one sector before the audio sector, so the audio sector is the second record, at
  // index 1.
  EXPECT_EQ(sectors[1].lba, static_cast<int32_t>(kAudioSector));
  EXPECT_EQ(sectors[1].data_delivered, 1u);
  EXPECT_EQ(sectors[1].xa_audio_delivered, 0u);
  EXPECT_EQ(sectors[1].xa_submode, 0x44u);
}

// With XA-ADPCM on and the filter on the sector's file and channel, the audio
// sector is played: the history marks it played and not data, and its
// neighbours data and not played.
TEST_F(CdromTest, PlayedAudioSectorIsMarkedInTheHistory) {
  open(raw_);
  cdrom_debug_clear_sector_history();
  // File 1, channel 2: the subheader values raw_sector() writes.
  exchange(0x0D, {0x01, 0x02});
  start_read(kAudioSector - 1, 0xC8);
  // Two interrupts for three sectors: 6 and 8 are delivered as data, while 7 goes to the audio
  // side without an INT1.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(next().flag, 1);
    ack();
  }
  const CdromSectorRecord* sectors = nullptr;
  ASSERT_GE(cdrom_debug_get_sector_history(&sectors), 3u);
  const struct {
    uint32_t lba;
    uint8_t data, played;
  } want[] = {{kAudioSector - 1, 1, 0}, {kAudioSector, 0, 1}, {kAudioSector + 1, 1, 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sectors[i].lba, static_cast<int32_t>(want[i].lba));
    EXPECT_EQ(sectors[i].data_delivered, want[i].data);
    EXPECT_EQ(sectors[i].xa_audio_delivered, want[i].played);
  }
}

TEST_F(CdromTest, GetlocReportsTheLastSectorAndBadParametersChangeNothing) {
  open(raw_);
  start_read(5, 0x80);
  next();
  ack();
  exchange(0x09);
  // GetlocL returns the header and subheader of the last sector read: 00:02:05, mode 2, then file
  // 1, channel 2, submode 0x08 and 0.
  EXPECT_EQ(exchange(0x10), (Bytes{0x00, 0x02, 0x05, 0x02, 0x01, 0x02, 0x08, 0x00}));
  // GetlocP gives track 1, index 1, the position in the track (00:00:05) and then the absolute one
  // (00:02:05).
  EXPECT_EQ(exchange(0x11), (Bytes{0x01, 0x01, 0x00, 0x00, 0x05, 0x00, 0x02, 0x05}));

  open(cooked_);
  exchange(0x02, {0x00, 0x02});  // Setloc wants three
  EXPECT_EQ(cdrom_get_setloc_lba(), -1);
  exchange(0x0E, {0x80});
  exchange(0x0E);  // Setmode without its parameter
  exchange(0x0D, {0x01});  // Setfilter wants two
  // The mode is still 0x80 and the filter's file and channel are still 0, so neither short command
  // was applied in part.
  EXPECT_EQ(exchange(0x0F), (Bytes{0x02, 0x80, 0x00, 0x00, 0x00}));
}

TEST_F(CdromTest, StreamAtDoubleSpeedAndDmaToRam) {
  // Bit 15 of DPCR enables channel 3, the CD-ROM's; without it the transfers below would not
  // start.
  dma_write(kDmaDpcrPort, dma_get_dpcr() | 0x8000u);
  const uint64_t fires = cdrom_get_dataready_fires();
  const uint64_t t = start_read(0, 0x80);
  Raise r = next();
  EXPECT_EQ(r.at - t, 2 * k2x + kPresent);
  for (uint32_t k = 0; k < 3; ++k) {
    ack();
    cdrom_write(kP3, 0x80);
    dma_write(0x1F8010B0u, 0x10000 + 0x800 * k);
    dma_write(0x1F8010B4u, 0);  // BS 0: the sector's words
    dma_write(0x1F8010B8u, 0x11000000u);
    // One word a cycle: 2048 bytes are 512 words, so the channel is still busy after 511 cycles
    // and done on the next.
    dma_advance(511);
    EXPECT_NE(dma_read(0x1F8010B8u) & (1u << 24), 0u);
    dma_advance(1);
    EXPECT_EQ(dma_read(0x1F8010B8u) & (1u << 24), 0u);
    for (uint32_t i : {0u, 1u, 2047u}) EXPECT_EQ(memory_get_ram_ptr()[0x10000 + 0x800 * k + i], user_byte(k, i));
    const uint64_t before = r.at;
    r = next();
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.at - before, k2x);
  }
  // One interrupt before the loop and one from each of its three passes.
  EXPECT_EQ(cdrom_get_dataready_fires() - fires, 4u);
}

TEST_F(CdromTest, SectorsDueWhileAnInterruptIsPendingAreHeld) {
  CdromDebugSnapshot d0{};
  cdrom_debug_snapshot(&d0);
  start_read(0, 0x80);
  EXPECT_EQ(next().flag, 1);  // sector 0, not acknowledged
  run(k2x);                   // sector 1 is held
  run(k2x);                   // sector 2 replaces it
  // Setmode, Setloc, ReadN and sector 0; the two held sectors added none.
  EXPECT_EQ(raises_.size(), 4u);
  CdromDebugSnapshot d{};
  cdrom_debug_snapshot(&d);
  // Both sectors were held, and the one that was overwritten counts as lost, leaving one pending.
  EXPECT_EQ(d.int1_pended - d0.int1_pended, 2u);
  EXPECT_EQ(d.int1_lost - d0.int1_lost, 1u);
  EXPECT_EQ(d.int1_pending_now, 1u);
  response();
  const uint64_t acked = now_;
  ack();
  const Raise r = next(1000);
  EXPECT_EQ(r.at - acked, kPresent);
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(fifo_bytes()[0], user_byte(2, 0));
}

TEST_F(CdromTest, DuringACdromDmaASectorReplacesTheFifoWithoutAnInterrupt) {
  dma_write(kDmaDpcrPort, dma_get_dpcr() | 0x8000u);
  CdromDebugSnapshot d0{};
  cdrom_debug_snapshot(&d0);
  start_read(0, 0x80);
  EXPECT_EQ(next().flag, 1);  // not acknowledged
  cdrom_write(kP3, 0x80);
  dma_write(0x1F8010B0u, 0x10000);
  dma_write(0x1F8010B4u, 0);
  dma_write(0x1F8010B8u, 0x11000000u);
  ASSERT_EQ(dma_cdrom_transfer_active(), 1);
  // The DMA is not advanced here, so the transfer is still active when sector 1 falls due.
  run(k2x);
  CdromDebugSnapshot d{};
  cdrom_debug_snapshot(&d);
  EXPECT_EQ(d.int1_pended, d0.int1_pended);
  EXPECT_EQ(d.int1_pending_now, 0u);
  EXPECT_EQ(d.lba, 1);
  // The low byte of the first word is 13, from sector 1, which shows that sector 0's data was
  // replaced.
  EXPECT_EQ(cdrom_dma_read() & 0xFF, user_byte(1, 0));
}

TEST_F(CdromTest, PauseTimingAndResumeAtTheLastSector) {
  // Pause during a read at LBA 4500 at single speed.
  start_read(4500, 0x00);
  cmd(0x09);
  EXPECT_EQ(next().flag, 3);
  EXPECT_EQ(response(), (Bytes{0x02}));
  const uint64_t acked = now_;
  ack();
  Raise r = next();
  EXPECT_EQ(r.at - acked, 2334360u + kPresent);
  EXPECT_EQ(r.flag, 2);

  // Read two sectors, pause, read again without Setloc: the last one comes again.
  open(cooked_);
  start_read(3, 0x80);
  next();
  ack();
  next();
  ack();
  exchange(0x09);
  next();
  ack();
  exchange(0x06);
  // The first interrupt after the resumed ReadN is sector 4 again, whose first byte is 4 x 13 =
  // 52.
  next();
  EXPECT_EQ(fifo_bytes()[0], user_byte(4, 0));
}

TEST_F(CdromTest, SeekTimeDependsOnTheDistanceAndTheDiscSpeed) {
  const struct {
    const char* name;
    int divisor;
    uint32_t target;
    uint64_t delay;
  } cases[] = {
      {"16 sectors: near", 1, 16, 2048},
      {"17 sectors: far", 1, 17, 1806336},
      {"far at divisor 4", 4, 17, 451584},
      {"near at divisor 4", 4, 16, 512},
      {"far in instant mode", 0, 17, 17640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(cooked_);
    cdrom_set_speed(c.divisor);
    // The distances named in the cases count from here. The limits are checked on both sides: 16
    // sectors still take the near delay, 17 the far one.
    exchange(0x02, {0x00, 0x02, 0x00});  // LBA 0
    const uint32_t abs = c.target + 150;
    exchange(0x02, {bcd(abs / 4500), bcd(abs % 4500 / 75), bcd(abs % 75)});
    // 0x42 is motor on plus seeking; the second response drops the seeking bit.
    EXPECT_EQ(exchange(0x15), (Bytes{0x42}));
    const uint64_t acked = now_;
    const Raise r = next();
    EXPECT_EQ(r.at - acked, c.delay + kPresent);
    EXPECT_EQ(response(), (Bytes{0x02}));
    // SetUp does not run between cases, so the next one would otherwise open its image at this
    // divisor.
    cdrom_set_speed(1);
  }
}

TEST_F(CdromTest, SpeedScalingAndTheInstantBudget) {
  // MotorOn after Stop: its second response is scaled.
  const struct {
    int divisor;
    int budget;
    // Divisor 4 gives 30,000 / 4 = 7,500. Divisor 0 is instant mode, which takes 564,480 / budget:
    // 17,640 at 32. At 2000 that would be 282, below the floor of 500.
    uint64_t delay;
  } motor[] = {{1, 32, 30000}, {4, 32, 7500}, {0, 32, 17640}, {0, 2000, 500}};
  for (const auto& c : motor) {
    SCOPED_TRACE(c.divisor * 10000 + c.budget);
    open(cooked_);
    cdrom_set_instant_rate(c.budget);
    exchange(0x08);
    next();
    response();
    ack();
    // Set after Stop has finished, so that MotorOn alone is timed at the new speed.
    cdrom_set_speed(c.divisor);
    // The first response still shows the motor off (0x00); the second shows it on (0x02).
    EXPECT_EQ(exchange(0x07), (Bytes{0x00}));
    const uint64_t acked = now_;
    EXPECT_EQ(next().at - acked, c.delay + kPresent);
    EXPECT_EQ(response(), (Bytes{0x02}));
    cdrom_set_speed(1);
  }
  cdrom_set_instant_rate(0);
  // The budget is clamped to 1 through 4096, which keeps it from being a zero divisor.
  EXPECT_EQ(cdrom_get_instant_rate(), 1);
  cdrom_set_instant_rate(5000);
  EXPECT_EQ(cdrom_get_instant_rate(), 4096);
  cdrom_set_instant_rate(32);

  // Instant mode: every sector, the first too, 564,480 / 32 cycles apart.
  open(cooked_);
  cdrom_set_game_speed(0);
  cdrom_notify_game_started();
  const uint64_t t = start_read(0, 0x80);
  Raise r = next();
  EXPECT_EQ(r.at - t, 17640u + kPresent);
  ack();
  const uint64_t before = r.at;
  r = next();
  EXPECT_EQ(r.at - before, 17640u);
  cdrom_set_speed(1);
}

TEST_F(CdromTest, LoadingLastsThirtyFramesAfterTheLastDataSector) {
  // The total carries over from earlier tests in the same process, so the checks compare against
  // this starting value.
  const uint32_t bursts = cdrom_get_burst_total();
  s_frame_count = 100;
  start_read(0, 0x80);
  EXPECT_EQ(cdrom_load_in_progress(), 1);
  next();
  ack();
  s_frame_count = 101;
  next();
  ack();
  // Pause closes the burst, which then shows in the total with the frames of its first and last
  // sector. Loading itself goes on: the last sector came in frame 101, so 131 is still inside the
  // thirty frames and 132 is not.
  exchange(0x09);
  next();
  ack();
  EXPECT_EQ(cdrom_get_burst_total(), bursts + 1);
  CdromBurst b[1];
  uint32_t total = 0;
  ASSERT_EQ(cdrom_get_bursts(b, 1, &total, nullptr), 1);
  EXPECT_EQ(total, bursts + 1);
  EXPECT_EQ(b[0].sectors, 2u);
  EXPECT_EQ(b[0].start_frame, 100u);
  EXPECT_EQ(b[0].end_frame, 101u);
  s_frame_count = 131;
  EXPECT_EQ(cdrom_load_in_progress(), 1);
  s_frame_count = 132;
  EXPECT_EQ(cdrom_load_in_progress(), 0);
}

TEST_F(CdromTest, WithoutADiscCommandsAnswerAsTheDriveDoes) {
  no_disc();
  const struct {
    const char* name;
    uint8_t cmd;
    uint8_t flag;
    Bytes reply;
  } cases[] = {
      {"Getstat", 0x01, 3, {0x10}},       {"ReadN", 0x06, 5, {0x11}},       {"ReadS", 0x1B, 5, {0x11}},
      {"Play", 0x03, 5, {0x11}},          {"SeekL", 0x15, 5, {0x15}},       {"GetTD", 0x14, 5, {0x11, 0x80}},
      {"GetTN", 0x13, 3, {0x10, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    no_disc();
    cmd(c.cmd);
    EXPECT_EQ(next().flag, c.flag);
    EXPECT_EQ(response(), c.reply);
  }
  no_disc();
  // GetID's first response is an ordinary one; the missing disc is reported by the second, as an
  // INT5.
  exchange(0x1A);
  const Raise r = next();
  EXPECT_EQ(r.flag, 5);
  EXPECT_EQ(response(), (Bytes{0x18, 0x80}));
}

TEST_F(CdromTest, ASectorTheImageLacksIsAFailedRead) {
  const uint64_t errors = cdrom_get_read_errors();
  start_read(kSectors - 1, 0x80);
  EXPECT_EQ(next().flag, 1);  // the last sector of the image
  ack();
  const Raise r = next();  // the one after it does not exist
  EXPECT_EQ(r.flag, 5);
  EXPECT_EQ(response(), (Bytes{0x07, 0x04}));
  EXPECT_EQ(cdrom_get_read_errors(), errors + 1);
  EXPECT_EQ(cdrom_dma_ready(), 0);
  ack();
  EXPECT_EQ(exchange(0x01), (Bytes{0x02}));  // the stream stopped
  run(10 * k1x);
  // Three from start_read, then the last sector and the failed one, then Getstat. Ten more sector
  // periods add nothing.
  EXPECT_EQ(raises_.size(), 3u + 2u + 1u);

  // Falling due while an interrupt is unacknowledged: held, answered on the acknowledge.
  open(cooked_);
  start_read(kSectors - 1, 0x80);
  next();
  run(k2x);
  // The error is counted when the sector falls due, before its INT5 can be raised.
  EXPECT_EQ(cdrom_get_read_errors(), errors + 2);
  response();
  const uint64_t acked = now_;
  ack();
  const Raise held = next(10000);
  EXPECT_EQ(held.at - acked, kPresent);
  EXPECT_EQ(held.flag, 5);
  EXPECT_EQ(response(), (Bytes{0x07, 0x04}));
}

TEST_F(CdromTest, SnapshotRoundTripsAndRefusesOutOfRangeValues) {
  start_read(2, 0x80);
  next();
  ack();
  // Stops part way into a sector period, so the snapshot has to carry a partly run countdown.
  run(1000);
  std::vector<uint8_t> saved(cdrom_snapshot_bytes());
  ASSERT_EQ(saved.size(), 4895u);
  cdrom_snapshot_write(saved.data());

  open(cooked_);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), 4895), 1);
  std::vector<uint8_t> again(4895);
  cdrom_snapshot_write(again.data());
  EXPECT_EQ(again, saved);
  const Raise r = next();  // the stream goes on where it was
  EXPECT_EQ(r.flag, 1);
  // The clock restarted at 0 with open(), so what remains of the period is 225,792 - 1,000 =
  // 224,792 cycles.
  EXPECT_EQ(r.at, k2x - 1000);
  EXPECT_EQ(fifo_bytes()[0], user_byte(3, 0));

  const struct {
    const char* name;
    size_t offset;
    uint8_t value;
  } bad[] = {
      {"index register", 0, 4},         {"parameter count", 37, 17},  {"response read past count", 57, 17},
      {"read position past size", 2405 + 1, 0x10}, {"sector size", 2413, 7}, {"last sector size", 4761 + 1, 0x10},
      {"read sector", 4801, 75},        {"instant budget", 4845, 0},  {"queued parameter count", 4885, 17},
      {"held interrupt kind", 4893, 3},
  };
  std::vector<uint8_t> current(4895);
  cdrom_snapshot_write(current.data());
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy of a valid snapshot, so the refusal can be due to that one
    // field alone.
    std::vector<uint8_t> section = saved;
    section[c.offset] = c.value;
    // The budget is four bytes wide, and it is zero only when the other three are cleared too.
    if (c.offset == 4845) section[4846] = section[4847] = section[4848] = 0;
    EXPECT_EQ(cdrom_snapshot_read(section.data(), 4895), 0);
    std::vector<uint8_t> after(4895);
    cdrom_snapshot_write(after.data());
    // A refused snapshot must leave the drive exactly as it was, with no field already loaded.
    EXPECT_EQ(after, current);
  }
  EXPECT_EQ(cdrom_snapshot_read(saved.data(), 4894), 0);
}

// Each port access adds one record holding the drive's state at the access,
// field by field as the debug server shows it, in slot seq modulo the ring
// size; the ring starts on a cache line, which its one-line writes need.
TEST_F(CdromTest, TraceRecordsHoldTheDriveStateAndWrapTheRing) {
  start_read(2, 0x80);
  cmd(0x01);             // GetStat, taken while the stream runs
  cdrom_write(kP2, 0x11);  // one parameter in the FIFO
  cdrom_write(kP0, 1);
  g_debug_current_func_addr = 0x80101960u;
  g_debug_last_store_pc = 0x801019A4u;
  i_stat = 0x0000000Du;
  // Wider than 32 bits on purpose: the record keeps the low half, 0x23456789.
  s_frame_count = 0x123456789ull;
  // Taken after the last write and before the traced read, so its fields are the state the record
  // must hold and its trace_seq is the number that read will get.
  CdromDebugSnapshot d{};
  cdrom_debug_snapshot(&d);
  ASSERT_NE(d.reading, 0);
  const uint32_t v = cdrom_read(kP3);

  const CdromTraceEntry* ring = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&ring);
  ASSERT_EQ(n, d.trace_seq + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ring) % 64, 0u);
  const CdromTraceEntry& e = ring[(n - 1) % kCdromTraceSize];
  EXPECT_EQ(e.seq, n - 1);
  EXPECT_EQ(e.addr, kP3);
  EXPECT_EQ(e.val, v);
  EXPECT_EQ(e.func, 0x80101960u);
  EXPECT_EQ(e.pc, 0x801019A4u);
  EXPECT_EQ(e.frame, 0x23456789u);
  EXPECT_EQ(e.i_stat, 0x0000000Du);
  EXPECT_EQ(e.kind, 'R');
  EXPECT_EQ(e.width, 1u);
  EXPECT_EQ(e.index_reg, 1u);
  EXPECT_EQ(e.stat_reg, d.stat);
  EXPECT_EQ(e.irq_enable, d.irq_enable);
  EXPECT_EQ(e.irq_flag, d.irq_flag);
  EXPECT_EQ(e.param_count, 1u);
  EXPECT_EQ(e.response_read, d.response_read);
  EXPECT_EQ(e.response_count, d.response_count);
  EXPECT_EQ(e.sector_available, static_cast<uint8_t>(d.sector_available));
  EXPECT_EQ(e.request_reg, d.request);
  EXPECT_EQ(e.mode_reg, 0x80u);
  EXPECT_EQ(e.pending_cmd, d.pending_cmd);
  EXPECT_EQ(e.pending_active, static_cast<uint8_t>(d.pending_active));
  EXPECT_EQ(e.reading, static_cast<uint8_t>(d.reading));
  EXPECT_EQ(e.read_cmd, d.read_cmd);
  EXPECT_EQ(e.sector_read_pos, d.read_pos);
  EXPECT_EQ(e.sector_size, d.sector_size);
  EXPECT_EQ(e.pending_delay, d.pending_delay);
  EXPECT_EQ(e.read_delay, d.read_delay);

  // Once around the ring and a few more: each slot holds the newest record of
  // its residue.
  for (uint32_t i = 0; i < kCdromTraceSize + 3; ++i) cdrom_read(kP0);
  const uint64_t m = cdrom_debug_get_trace(&ring);
  ASSERT_EQ(m, n + kCdromTraceSize + 3);
  for (uint64_t seq = m - 4; seq < m; ++seq) {
    EXPECT_EQ(ring[seq % kCdromTraceSize].seq, seq);
    EXPECT_EQ(ring[seq % kCdromTraceSize].addr, kP0);
  }
  // The slot that will be written next holds the oldest record still in the ring, one whole ring
  // behind.
  EXPECT_EQ(ring[m % kCdromTraceSize].seq, m - kCdromTraceSize);
}

}  // namespace
