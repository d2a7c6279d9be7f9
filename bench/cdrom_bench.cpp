// The machine streaming sectors at double speed: the real clock, interrupt
// controller, DMA controller and CD-ROM drive over a cooked image, with a
// stand-in for the guest that charges cycles in small pieces (as generated
// code does), takes each CD-ROM interrupt through the bus, acknowledges it and
// moves the sector to RAM by DMA channel 3. Reported as emulated cycles per
// second (items per second).
//
// Words per transfer: 512 moves each sector by itself; 1024 starts one
// transfer for two sectors, which then waits for the second sector with the
// words of the first already moved.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "devices/cdrom.h"

namespace {

constexpr uint32_t kSectors = 64;       // sectors streamed per iteration
constexpr uint32_t kImageSectors = 256;
constexpr uint32_t kChunkCycles = 24;   // cycles charged per guest piece
constexpr uint32_t kCdIrqBit = 1u << 2;
constexpr uint32_t kIStat = 0x1F801070u;
constexpr uint32_t kCd0 = 0x1F801800u, kCd1 = 0x1F801801u, kCd2 = 0x1F801802u, kCd3 = 0x1F801803u;
constexpr uint32_t kCh3Madr = 0x1F8010B0u, kCh3Bcr = 0x1F8010B4u, kCh3Chcr = 0x1F8010B8u;
constexpr uint32_t kDpcr = 0x1F8010F0u;

std::string image_path() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / ("vantrel_cdrom_bench_" + std::to_string(getpid()) + ".iso");
    std::ofstream out(p, std::ios::binary);
    std::string sector(2048, '\0');
    for (uint32_t s = 0; s < kImageSectors; ++s) {
      for (uint32_t i = 0; i < 2048; ++i) sector[i] = static_cast<char>(s + i);
      out.write(sector.data(), 2048);
    }
    return p.string();
  }();
  return path;
}

struct ImageCleanup {
  ~ImageCleanup() {
    std::error_code ec;
    std::filesystem::remove(image_path(), ec);
  }
} s_cleanup;

// Takes one CD-ROM interrupt the way a handler does; returns its type.
uint32_t take_cd_irq() {
  psx_write_word(kIStat, ~kCdIrqBit);
  psx_write_byte(kCd0, 1);
  const uint32_t type = psx_read_byte(kCd3) & 7;
  psx_write_byte(kCd3, 0x1F);
  psx_write_byte(kCd0, 0);
  while (psx_read_byte(kCd0) & 0x20) psx_read_byte(kCd1);
  return type;
}

void wait_irq() {
  while (!(i_stat & kCdIrqBit)) psx_advance_cycles(kChunkCycles);
}

void command(uint8_t cmd, std::initializer_list<uint8_t> params) {
  psx_write_byte(kCd0, 0);
  for (uint8_t p : params) psx_write_byte(kCd2, p);
  psx_write_byte(kCd1, cmd);
  wait_irq();
  take_cd_irq();
}

// A bare machine with the drive holding the test image.
void reset_machine_with_disc() {
  memory_reset();
  psx_cycles_reset();
  interrupts_reset();
  dma_init();
  cdrom_init(image_path().c_str());
  psx_cycles_resync_after_restore();
}

void BM_StreamDoubleSpeed(benchmark::State& state) {
  const uint32_t words_per_transfer = static_cast<uint32_t>(state.range(0));
  reset_machine_with_disc();
  psx_write_word(kDpcr, dma_get_dpcr() | 0x8000u);
  uint64_t cycles = 0;
  for (auto _ : state) {
    const uint64_t start = psx_get_cycle_count();
    command(0x0E, {0x80});              // Setmode: double speed
    command(0x02, {0x00, 0x02, 0x00});  // Setloc 00:02:00
    command(0x06, {});                  // ReadN
    uint32_t delivered = 0;
    uint32_t address = 0x100000;
    while (delivered < kSectors) {
      wait_irq();
      if (take_cd_irq() != 1) continue;
      ++delivered;
      psx_write_byte(kCd3, 0x80);  // want data
      if (words_per_transfer == 512 || delivered % 2 == 1) {
        psx_write_word(kCh3Madr, address);
        psx_write_word(kCh3Bcr, words_per_transfer);
        psx_write_word(kCh3Chcr, 0x11000000u);
        address = 0x100000 + (address + words_per_transfer * 4) % 0x80000;
      }
    }
    command(0x09, {});  // Pause: first response
    wait_irq();
    take_cd_irq();      // its second response
    cycles += psx_get_cycle_count() - start;
  }
  state.SetItemsProcessed(static_cast<int64_t>(cycles));
  state.counters["sectors"] = benchmark::Counter(static_cast<double>(state.iterations() * kSectors));
}
BENCHMARK(BM_StreamDoubleSpeed)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

// A guest polling the drive while it streams: the status byte and the
// interrupt flags read again and again as generated code reads them (the
// cycle-accounted byte load, which takes its wait states, goes through the
// bus and adds a trace record), a few cycles of loop between two reads.
// Reported as reads per second.
void BM_StatusPoll(benchmark::State& state) {
  constexpr uint32_t kReads = 4096;
  constexpr uint32_t kLoopCycles = 6;
  reset_machine_with_disc();
  command(0x0E, {0x80});              // Setmode: double speed
  command(0x02, {0x00, 0x02, 0x00});  // Setloc 00:02:00
  command(0x06, {});                  // ReadN
  psx_write_byte(kCd0, 1);
  CPUState cpu{};
  cpu.load_quiet = kPsxLoadQuiet;
  cpu.last_load_reg = kPsxNoLoadReg;
  cpu.pending_load_reg = kPsxNoLoadReg;
  uint32_t seen = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kReads; i += 2) {
      seen += psx_cyc_load_byte(&cpu, kCd0, 2, 0);
      seen += psx_cyc_load_byte(&cpu, kCd3, 3, 0);
      psx_advance_cycles(kLoopCycles);
    }
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReads));
}
BENCHMARK(BM_StatusPoll);

}  // namespace
