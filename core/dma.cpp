// DMA controller: registers and transfers.
//
// GPU, SPU and OTC transfers move all their words the moment the guest starts
// them; GPU and SPU then report completion only after a delay proportional to
// the words moved. CD-ROM and MDEC transfers run asynchronously: the clock
// hands the controller elapsed cycles, which become a credit of words, and
// words move while the device has data (or room) for them. Completion clears
// the busy bit and, when DICR enables it, raises interrupt 3 on the first
// flag. Channel priorities in DPCR are stored only: there is no arbitration.
#include <cstdio>
#include <initializer_list>

#include "core/code_guard.h"
#include "core/dma.h"
#include "core/dma_internal.h"
#include "core/snapshot_bytes.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "debug/crash_trace.h"
#include "devices/audio_trace.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "overlay/event_ring.h"
#include "overlay/overlay_capture.h"

using namespace dma_detail;

int32_t g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;

namespace dma_detail {
DmaState s_dma;

// False only once a look at the channels found nothing in flight (no MDEC or
// CD-ROM transfer, no completion waiting); whatever starts one sets it again.
static bool s_maybe_in_flight = true;
}

namespace {

enum Channel { kChMdecIn = 0, kChMdecOut = 1, kChGpu = 2, kChCdrom = 3, kChSpu = 4, kChPio = 5, kChOtc = 6 };
enum SyncMode { kSyncBlock = 0, kSyncSliced = 1, kSyncLinkedList = 2 };

constexpr uint32_t kDpcrReset = 0x07654321u;
constexpr uint32_t kMaxTransferWords = 0x80000;  // 2 MiB of RAM in words
constexpr uint32_t kLinkedListMaxNodes = 262145;
constexpr uint32_t kLinkedListEnd = 0x00FFFFFFu;
constexpr uint32_t kOtcEndMarker = 0x00FFFFFFu;
constexpr uint32_t kSpuCyclesPerWord = 48;
constexpr uint32_t kMdecInCyclesPerWord = 1;
constexpr uint32_t kMdecOutCyclesPerWord = 14;
constexpr uint32_t kCaptureStartLimit = 0x1BFFFF;  // CD loads above are not code
constexpr uint32_t kRamBytes = 0x200000;
constexpr uint32_t kChannelPortsEnd = 0x1F8010EFu;

// Event kinds of the runtime-loaded code's event ring.
constexpr uint32_t kEvStart = 5;
constexpr uint32_t kEvComplete = 6;
constexpr uint32_t kEvDelayedArmed = 8;
constexpr uint32_t kEvWordCount = 9;
constexpr uint32_t kEvCompleteAux = 10;
constexpr uint32_t kAudioTraceSpuDma = 8;

constexpr uint32_t kTraceStart = 'S';
constexpr uint32_t kTraceDicrWrite = 'W';
constexpr uint32_t kTraceComplete = 'C';

constexpr DmaDevices kMachineDevices = {
    gpu_set_gp0_source,   gpu_write_gp0,        gpu_read_gpuread,    gpu_ws_begin_linked_list,
    cdrom_dma_ready,      cdrom_dma_read,       cdrom_dma_sector_word_count,
    mdec_dma_write_ready, mdec_dma_write_word,  mdec_dma_read_ready, mdec_dma_read_word,
    spu_dma_write,        spu_dma_read,
};

DmaDevices s_dev = kMachineDevices;

uint32_t sync_mode(uint32_t chcr) { return (chcr & kChcrSyncMask) >> kChcrSyncShift; }
uint32_t block_size(uint32_t bcr) { return bcr & 0xFFFF; }
uint32_t block_count(uint32_t bcr) { return bcr >> 16; }
// BS with 0 counted as 65,536 and BA with 0 counted as 1.
uint32_t block_size_star(uint32_t bcr) { return block_size(bcr) == 0 ? 0x10000 : block_size(bcr); }
uint32_t block_count_star(uint32_t bcr) { return block_count(bcr) == 0 ? 1 : block_count(bcr); }

bool channel_enabled(int ch) { return (s_dma.dpcr >> (3 + 4 * ch)) & 1; }
bool busy(int ch) { return (s_dma.ch[ch].chcr & kChcrBusy) != 0; }
bool from_ram(int ch) { return (s_dma.ch[ch].chcr & kChcrFromRam) != 0; }

uint32_t next_address(int ch, uint32_t addr) {
  const uint32_t step = (s_dma.ch[ch].chcr & kChcrStepBack) ? 0u - 4u : 4u;
  return (addr + step) & kDmaAddrMask;
}

bool irq_deliverable(int ch) {
  const uint32_t want = kDicrMasterEnable | (1u << (kDicrEnableShift + ch));
  return (s_dma.dicr & want) == want;
}

// The word count of a transfer as its channel and mode define it.
uint32_t transfer_words(int ch) {
  const uint32_t bcr = s_dma.ch[ch].bcr;
  const uint32_t mode = sync_mode(s_dma.ch[ch].chcr);
  switch (ch) {
    case kChMdecIn:
    case kChMdecOut:
    case kChSpu: return mode == kSyncSliced ? block_size_star(bcr) * block_count_star(bcr) : block_size_star(bcr);
    case kChGpu:
      if (from_ram(ch)) {
        if (mode == kSyncSliced) return block_size(bcr) * block_count(bcr);
        if (mode == kSyncLinkedList) return 0;  // counted while the list is walked
        return block_size_star(bcr);
      }
      return mode == kSyncSliced ? block_size(bcr) * block_count(bcr) : 0;
    case kChCdrom:
      if (from_ram(ch)) return 0;
      if (block_size(bcr) == 0) return s_dev.cdrom_dma_sector_word_count();
      if (mode == kSyncSliced) return block_size(bcr) * block_count_star(bcr);
      return block_size(bcr);
    case kChOtc: return block_size_star(bcr);
    default: return 0;
  }
}

void complete_transfer(int ch) {
  const uint32_t dicr_before = dicr_as_read();
  const uint32_t istat_before = i_stat;
  s_dma.ch[ch].chcr &= ~(kChcrBusy | kChcrTrigger);
  if (irq_deliverable(ch)) {
    const bool was_quiet = (s_dma.dicr & (kDicrForce | kDicrFlags)) == 0;
    s_dma.dicr |= 1u << (kDicrFlagShift + ch);
    if (was_quiet) psx_irq_raise(kIrqDma, static_cast<int>((s_dma.dicr & kDicrFlags) >> kDicrFlagShift));
  }
  trace_record(kTraceComplete, ch, 0, 0, 0, 0, dicr_before, istat_before);
  event_ring_record_aux(kEvComplete, static_cast<uint32_t>(ch), 0);
  event_ring_record_aux(kEvCompleteAux, static_cast<uint32_t>(ch), 0);
}

void arm_delayed(int ch, uint32_t words, uint32_t cycles) {
  s_dma.delayed[ch] = DelayedComplete{1, words, cycles};
  s_maybe_in_flight = true;
  event_ring_record_aux(kEvDelayedArmed, static_cast<uint32_t>(ch), cycles);
}

[[noreturn]] void halt_insane_length(int ch, uint32_t words) {
  char msg[160];
  std::snprintf(msg, sizeof msg, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", ch,
                words, s_dma.ch[ch].madr, s_dma.ch[ch].bcr, s_dma.ch[ch].chcr);
  psx_fatal_halt(msg);
}

[[noreturn]] void halt_not_implemented(int ch) {
  char msg[128];
  std::snprintf(msg, sizeof msg, "DMA ch%d: transfer triggered but not implemented (CHCR=0x%08X)", ch,
                s_dma.ch[ch].chcr);
  psx_fatal_halt(msg);
}

// ---- Transfers that move their data at the start ----------------------

void gpu_linked_list() {
  s_dev.gpu_ws_begin_linked_list();
  uint32_t node = s_dma.ch[kChGpu].madr & kDmaAddrMask;
  uint32_t words = 0;
  uint32_t nodes = 0;
  for (;;) {
    if (nodes == kLinkedListMaxNodes) {
      s_dma.ch[kChGpu].madr = node;  // a list without end: stop here
      break;
    }
    const uint32_t header = psx_read_word(node);
    const uint32_t payload = header >> 24;
    for (uint32_t i = 1; i <= payload; ++i) {
      const uint32_t addr = (node + 4 * i) & kDmaAddrMask;
      s_dev.gpu_set_gp0_source(addr);
      s_dev.gpu_write_gp0(psx_read_word(addr));
    }
    words += 1 + payload;
    ++nodes;
    if ((header & 0xFFFFFF) == kLinkedListEnd) {
      s_dma.ch[kChGpu].madr = kLinkedListEnd;
      break;
    }
    node = header & kDmaAddrMask;
  }
  arm_delayed(kChGpu, words, words);
}

void gpu_transfer(uint32_t words) {
  DmaChannelRegs& r = s_dma.ch[kChGpu];
  const uint32_t mode = sync_mode(r.chcr);
  if (from_ram(kChGpu) && mode == kSyncLinkedList) {
    gpu_linked_list();
    return;
  }
  if (!from_ram(kChGpu) && mode != kSyncSliced) {
    complete_transfer(kChGpu);  // nothing to read back outside block mode
    return;
  }
  uint32_t addr = r.madr & kDmaAddrMask;
  if (words == 0) {
    r.madr = addr;
    complete_transfer(kChGpu);
    return;
  }
  if (from_ram(kChGpu)) {
    for (uint32_t i = 0; i < words; ++i) {
      s_dev.gpu_set_gp0_source(addr);
      s_dev.gpu_write_gp0(psx_read_word(addr));
      addr = next_address(kChGpu, addr);
    }
  } else {
    for (uint32_t i = 0; i < words; ++i) {
      psx_write_word(addr, s_dev.gpu_read_gpuread());
      addr = next_address(kChGpu, addr);
    }
  }
  r.madr = addr;
  arm_delayed(kChGpu, words, words);
}

void spu_transfer(uint32_t words) {
  DmaChannelRegs& r = s_dma.ch[kChSpu];
  const uint32_t start = r.madr & kDmaAddrMask;
  uint32_t addr = start;
  if (from_ram(kChSpu)) {
    for (uint32_t i = 0; i < words; ++i) {
      s_dev.spu_dma_write(psx_read_word(addr));
      addr = next_address(kChSpu, addr);
    }
    audio_trace_event(kAudioTraceSpuDma, words, start);
  } else {
    // Sound RAM to main RAM: the words come from the SPU's transfer address.
    for (uint32_t i = 0; i < words; ++i) {
      psx_write_word(addr, s_dev.spu_dma_read());
      addr = next_address(kChSpu, addr);
    }
  }
  r.madr = addr;
  const uint64_t cycles = static_cast<uint64_t>(words) * kSpuCyclesPerWord;
  arm_delayed(kChSpu, words, cycles > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(cycles));
}

void otc_transfer(uint32_t words) {
  // Builds an empty ordering table from the top down: each entry links to the
  // one below it, the last holds the end marker. MADR is left as it was.
  uint32_t addr = s_dma.ch[kChOtc].madr & kDmaAddrMask;
  for (uint32_t i = 0; i < words; ++i) {
    const bool last = i + 1 == words;
    psx_write_word(addr, last ? kOtcEndMarker : ((addr - 4) & 0xFFFFFF));
    addr = (addr - 4) & kDmaAddrMask;
  }
  complete_transfer(kChOtc);
}

// ---- Transfers paced by the clock --------------------------------------

void mdec_start(int ch, uint32_t words) {
  MdecAsync& a = s_dma.mdec_async[ch];
  if (a.active) return;  // restarting a running transfer does nothing
  a = MdecAsync{1, 0, words, words, 0};
  s_maybe_in_flight = true;
  const uint32_t addr = s_dma.ch[ch].madr & kDmaAddrMask;
  if (ch == kChMdecIn) {
    mdec_debug_dma_in_start(addr, words);
  } else {
    mdec_debug_dma_out_start(addr, words);
  }
  a.started = 1;
}

void cdrom_start(uint32_t words) {
  if (from_ram(kChCdrom)) {
    // The drive cannot take data: refused without a flag or an interrupt.
    s_dma.ch[kChCdrom].chcr &= ~(kChcrBusy | kChcrTrigger);
    return;
  }
  CdromAsync& a = s_dma.cdrom_async;
  if (a.active) return;
  a = CdromAsync{1, words, words, 0, s_dma.ch[kChCdrom].madr & kDmaAddrMask};
  s_maybe_in_flight = true;
  cd_history_open(words);
  if (words == 0) {
    cd_history_close(true);
    a.active = 0;
    a.total = a.remaining = a.credit = 0;
    complete_transfer(kChCdrom);
  }
}

void finish_mdec(int ch, uint32_t addr) {
  MdecAsync& a = s_dma.mdec_async[ch];
  if (ch == kChMdecIn) {
    mdec_debug_dma_in_end(addr, a.total);
  } else {
    mdec_debug_dma_out_end(addr, a.total);
  }
  a = MdecAsync{};
  s_dma.delayed[ch] = DelayedComplete{};
  complete_transfer(ch);
}

bool mdec_device_ready(int ch) {
  return ch == kChMdecIn ? s_dev.mdec_dma_write_ready() != 0 : s_dev.mdec_dma_read_ready() != 0;
}

uint32_t mdec_cycles_per_word(int ch) { return ch == kChMdecIn ? kMdecInCyclesPerWord : kMdecOutCyclesPerWord; }

bool mdec_wrong_direction(int ch) { return ch == kChMdecIn ? !from_ram(ch) : from_ram(ch); }

void advance_mdec_channel(int ch, uint32_t cycles) {
  if (!busy(ch) || !channel_enabled(ch)) return;
  MdecAsync& a = s_dma.mdec_async[ch];
  DmaChannelRegs& r = s_dma.ch[ch];
  if (mdec_wrong_direction(ch)) {
    finish_mdec(ch, r.madr & kDmaAddrMask);
    return;
  }
  if (!mdec_device_ready(ch)) return;

  // A transfer waiting for the decoder reports no event, so the step that
  // ends the wait may be long: it is credited at most the cycles the words
  // left still need, as a step that found the decoder ready all along is.
  const uint32_t cost = mdec_cycles_per_word(ch);
  const uint64_t needed = static_cast<uint64_t>(a.remaining) * cost;
  const uint64_t uncovered = needed > a.credit ? needed - a.credit : 0;
  const uint64_t credit = a.credit + (cycles < uncovered ? cycles : uncovered);
  a.credit = credit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(credit);
  if (a.credit < cost) return;
  const uint32_t budget = a.credit / cost;

  uint32_t addr = r.madr & kDmaAddrMask;
  uint32_t moved = 0;
  if (ch == kChMdecIn) {
    while (moved < budget && a.remaining > 0 && s_dev.mdec_dma_write_ready()) {
      s_dev.mdec_dma_write_word(psx_read_word(addr));
      addr = next_address(ch, addr);
      ++moved;
      --a.remaining;
    }
  } else {
    g_dma_cur_ch = ch;
    g_dma_cur_madr = r.madr;
    g_dma_cur_bcr = r.bcr;
    g_dma_initiator_pc = s_dma.initiator_pc[ch];
    while (moved < budget && a.remaining > 0 && s_dev.mdec_dma_read_ready()) {
      psx_write_word(addr, s_dev.mdec_dma_read_word());
      addr = next_address(ch, addr);
      ++moved;
      --a.remaining;
    }
  }
  if (moved > 0) {
    r.madr = addr;
    a.credit -= moved * cost;
  }
  if (a.remaining == 0) finish_mdec(ch, addr);
}

void advance_cdrom(uint32_t cycles) {
  CdromAsync& a = s_dma.cdrom_async;
  DmaChannelRegs& r = s_dma.ch[kChCdrom];
  if (!dma_cdrom_transfer_active() || !s_dev.cdrom_dma_ready()) return;  // no word, no credit

  // While the transfer can move words it reports its next event at most the
  // uncovered words away, so a step never credits more than that; a step that
  // began while the drive had no data (the transfer reports no event then)
  // is held to the same bound.
  const uint32_t uncovered = a.remaining > a.credit ? a.remaining - a.credit : 0;
  a.credit += cycles < uncovered ? cycles : uncovered;
  g_dma_cur_ch = kChCdrom;
  g_dma_cur_madr = r.madr;
  g_dma_cur_bcr = r.bcr;
  g_dma_initiator_pc = s_dma.initiator_pc[kChCdrom];

  uint32_t addr = r.madr & kDmaAddrMask;
  uint32_t moved = 0;
  while (moved < a.credit && a.remaining > 0 && s_dev.cdrom_dma_ready()) {
    const uint32_t word = s_dev.cdrom_dma_read();
    psx_write_word(addr, word);
    cd_history_word(word);
    dirty_ram_mark_executable_range(addr, 4);  // the sector may be code
    addr = next_address(kChCdrom, addr);
    ++moved;
    --a.remaining;
  }
  if (moved > 0) {
    a.credit -= moved;
    r.madr = addr;
  }
  if (a.remaining > 0) return;

  cd_history_close(true);
  const uint64_t bytes = static_cast<uint64_t>(a.total) * 4;
  if (!(r.chcr & kChcrStepBack) && bytes > 0 && a.start <= kCaptureStartLimit) {
    const uint32_t room = kRamBytes - a.start;
    const uint32_t length = bytes < room ? static_cast<uint32_t>(bytes) : room;
    const int32_t lba = cdrom_get_setloc_lba();
    if (lba >= 0) cd_log_append(lba, a.start, length);
    overlay_capture_on_dma(a.start, length, memory_get_ram_ptr() + a.start);
  }
  a.active = 0;
  a.total = a.remaining = a.credit = 0;
  s_dma.delayed[kChCdrom] = DelayedComplete{};
  complete_transfer(kChCdrom);
}

void cancel_async_transfer(int ch) {
  if (ch == kChMdecIn || ch == kChMdecOut) s_dma.mdec_async[ch] = MdecAsync{};
  if (ch == kChCdrom) {
    cd_history_close(false);
    CdromAsync& a = s_dma.cdrom_async;
    a.active = 0;
    a.total = a.remaining = a.credit = 0;  // the start address is kept
  }
  s_dma.delayed[ch] = DelayedComplete{};
}

void try_execute(int ch) {
  DmaChannelRegs& r = s_dma.ch[ch];
  if (!(r.chcr & kChcrBusy) || !channel_enabled(ch)) return;
  r.chcr &= ~kChcrTrigger;

  const uint32_t words = transfer_words(ch);
  trace_record(kTraceStart, ch, words, 0, 0, 0, dicr_as_read(), i_stat);
  event_ring_record_aux(kEvStart, static_cast<uint32_t>(ch), r.madr);
  event_ring_record_aux(kEvWordCount, static_cast<uint32_t>(ch), words);

  if (sync_mode(r.chcr) == kSyncSliced) {
    const uint32_t sliced = block_size_star(r.bcr) * block_count_star(r.bcr);
    if (sliced > kMaxTransferWords) halt_insane_length(ch, sliced);
  }
  if (ch == kChCdrom && !from_ram(ch) && block_size(r.bcr) == 0 && words > kMaxTransferWords) {
    halt_insane_length(ch, words);
  }

  s_dma.initiator_pc[ch] = g_debug_last_store_pc;
  g_dma_initiator_pc = g_debug_last_store_pc;
  g_dma_cur_ch = ch;
  g_dma_cur_madr = r.madr;
  g_dma_cur_bcr = r.bcr;
  ++g_dma_exec_depth;

  switch (ch) {
    case kChMdecIn:
    case kChMdecOut: mdec_start(ch, words); break;
    case kChGpu: gpu_transfer(words); break;
    case kChCdrom: cdrom_start(words); break;
    case kChSpu: spu_transfer(words); break;
    case kChOtc: otc_transfer(words); break;
    default: halt_not_implemented(ch);
  }

  --g_dma_exec_depth;
  g_dma_cur_ch = -1;
}

void write_dicr(uint32_t port, uint32_t value, uint32_t mask) {
  const uint32_t before = dicr_as_read();
  const uint32_t istat_before = i_stat;
  const uint32_t take = mask & kDicrWritable;
  uint32_t dicr = (s_dma.dicr & ~take) | (value & take);
  dicr &= ~(value & mask & kDicrFlags);  // writing 1 acknowledges a flag
  s_dma.dicr = dicr;
  const uint32_t after = dicr_as_read();
  if (!(before & kDicrMasterFlag) && (after & kDicrMasterFlag)) {
    psx_irq_raise(kIrqDma, static_cast<int>((s_dma.dicr & kDicrFlags) >> kDicrFlagShift));
  }
  trace_record(kTraceDicrWrite, -1, 0, port, value, mask, before, istat_before);
}

}  // namespace

namespace dma_detail {

uint32_t dicr_as_read() {
  const uint32_t d = s_dma.dicr;
  const bool master = (d & kDicrForce) || ((d & kDicrMasterEnable) && (d & kDicrFlags));
  return (d & 0x00FF807Fu) | (d & kDicrFlags) | (master ? kDicrMasterFlag : 0);
}

}  // namespace dma_detail

// ---- Life cycle and ports -------------------------------------------------

void dma_init() {
  s_dma = DmaState{};
  s_maybe_in_flight = true;
  s_dma.dpcr = kDpcrReset;
  diag_reset();
  g_dma_exec_depth = 0;
  g_dma_initiator_pc = 0;
  g_dma_cur_ch = -1;
  g_dma_cur_madr = 0;
  g_dma_cur_bcr = 0;
}

uint32_t dma_read(uint32_t port) {
  if (port == kDmaDpcrPort) return s_dma.dpcr;
  if (port == kDmaDicrPort) return dicr_as_read();
  if (port >= kDmaBase && port <= kChannelPortsEnd) {
    const DmaChannelRegs& r = s_dma.ch[(port - kDmaBase) >> 4];
    switch (port & 0xF) {
      case 0x0: return r.madr;
      case 0x4: return r.bcr;
      case 0x8: return r.chcr;
      case 0xC: return 0;
      default: break;
    }
  }
  ++g_io_openbus_reads;
  return 0;
}

void dma_write(uint32_t port, uint32_t value) { dma_write_masked(port, value, 0xFFFFFFFFu); }

void dma_write_masked(uint32_t port, uint32_t value, uint32_t mask) {
  if (port == kDmaDpcrPort) {
    s_dma.dpcr = (s_dma.dpcr & ~mask) | (value & mask);
    return;
  }
  if (port == kDmaDicrPort) {
    write_dicr(port, value, mask);
    return;
  }
  if (port >= kDmaBase && port <= kChannelPortsEnd) {
    const int ch = static_cast<int>((port - kDmaBase) >> 4);
    DmaChannelRegs& r = s_dma.ch[ch];
    switch (port & 0xF) {
      case 0x0: r.madr = (r.madr & ~mask) | (value & mask); return;
      case 0x4: r.bcr = (r.bcr & ~mask) | (value & mask); return;
      case 0x8:
        r.chcr = (r.chcr & ~mask) | (value & mask);
        if (mask & kChcrBusy) {
          if (r.chcr & kChcrBusy) {
            try_execute(ch);
          } else {
            cancel_async_transfer(ch);
          }
        }
        return;
      case 0xC: return;
      default: break;
    }
  }
  ++g_io_openbus_writes;
}

// ---- Scheduler --------------------------------------------------------

// The clock steps the controller and asks for its next event at every device
// service; most of the time no MDEC transfer is in flight and no completion
// waits, and the per-channel loops below have nothing to look at.
static bool mdec_in_flight() {
  return (s_dma.mdec_async[kChMdecIn].active | s_dma.mdec_async[kChMdecOut].active) != 0;
}

static bool completion_waiting() {
  uint32_t any = 0;
  for (const DelayedComplete& d : s_dma.delayed) any |= d.active;
  return any != 0;
}

// Nothing in flight: no MDEC or CD-ROM transfer and no completion waiting.
static inline __attribute__((always_inline)) bool all_idle() {
  if (!s_maybe_in_flight) return true;
  if (mdec_in_flight() || s_dma.cdrom_async.active || completion_waiting()) return false;
  s_maybe_in_flight = false;
  return true;
}

void dma_advance(uint32_t cycles) {
  if (all_idle()) {
    g_dma_cur_ch = -1;
    return;
  }
  ++g_dma_exec_depth;
  if (mdec_in_flight()) {
    for (int ch : {kChMdecIn, kChMdecOut}) {
      if (s_dma.mdec_async[ch].active) advance_mdec_channel(ch, cycles);
    }
  }
  advance_cdrom(cycles);
  // After the CD-ROM channel, which may have just scheduled its completion.
  if (!completion_waiting()) {
    --g_dma_exec_depth;
    g_dma_cur_ch = -1;
    return;
  }
  for (int ch = 0; ch < kDmaChannelCount; ++ch) {
    DelayedComplete& d = s_dma.delayed[ch];
    if (!d.active) continue;
    if (d.cycles <= cycles) {
      d = DelayedComplete{};
      complete_transfer(ch);
    } else {
      d.cycles -= cycles;
    }
  }
  --g_dma_exec_depth;
  g_dma_cur_ch = -1;
}

static __attribute__((noinline)) uint32_t cycles_to_event(bool deliverable_only) {
  uint32_t best = 0xFFFFFFFFu;
  auto consider = [&](int ch, uint32_t cycles) {
    if (deliverable_only && !irq_deliverable(ch)) return;
    if (cycles < best) best = cycles;
  };
  for (int ch : {kChMdecIn, kChMdecOut}) {
    const MdecAsync& a = s_dma.mdec_async[ch];
    if (!a.active || !busy(ch) || !channel_enabled(ch)) continue;
    if (mdec_wrong_direction(ch)) {
      consider(ch, 0);  // ends at the next step
      continue;
    }
    // A transfer that waits for the decoder (input while a picture is still
    // unread, output before a decode) has no event of its own: only a port
    // access or the other MDEC channel changes that, and both wake the clock.
    // Counted in cycles, not words: a word count wakes the clock early and,
    // once the credit covers the words left but not the cost of one, at
    // every cycle until the next word moves.
    if (a.remaining > 0 && mdec_device_ready(ch)) {
      const uint64_t needed = static_cast<uint64_t>(a.remaining) * mdec_cycles_per_word(ch);
      const uint64_t left = needed > a.credit ? needed - a.credit : 0;
      consider(ch, left > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(left));
    }
  }
  // A CD-ROM transfer that waits for the drive has no event of its own: the
  // data arrive at a drive event or a port write, and either wakes the clock.
  const CdromAsync& cd = s_dma.cdrom_async;
  if (cd.active && cd.remaining > 0 && dma_cdrom_transfer_active() && s_dev.cdrom_dma_ready()) {
    consider(kChCdrom, cd.remaining > cd.credit ? cd.remaining - cd.credit : 0);
  }
  for (int ch = 0; ch < kDmaChannelCount; ++ch) {
    if (s_dma.delayed[ch].active) consider(ch, s_dma.delayed[ch].cycles);
  }
  return best;
}

uint32_t dma_cycles_to_irq(uint32_t mask) {
  if (!(mask & (1u << kIrqDma)) || all_idle()) return 0xFFFFFFFFu;
  return cycles_to_event(false);
}

uint32_t dma_cycles_to_deliverable_irq(uint32_t mask) {
  if (!(mask & (1u << kIrqDma)) || all_idle()) return 0xFFFFFFFFu;
  return cycles_to_event(true);
}

int dma_cdrom_transfer_active() {
  const uint32_t chcr = s_dma.ch[kChCdrom].chcr;
  return s_dma.cdrom_async.active && (chcr & kChcrBusy) && !(chcr & kChcrFromRam) && channel_enabled(kChCdrom) ? 1
                                                                                                              : 0;
}

uint32_t dma_get_dpcr() { return s_dma.dpcr; }

uint32_t dma_get_dicr() { return dicr_as_read(); }

// ---- Snapshot ---------------------------------------------------------


namespace {

// Counts a section may hold only when this controller could have held them:
// no transfer of more words than RAM holds or with more words left than it
// started with; no credit beyond what the words left can use (a step never
// credits more, so a credit above it is not one the clock gave); nothing
// left over in a transfer or a completion that has ended; a completion
// delay only where a transfer arms one, and no longer than its words cost.
bool snapshot_counts_valid(const DmaState& st) {
  if ((st.dicr & ~(kDicrWritable | kDicrFlags)) != 0) return false;
  for (int ch : {kChMdecIn, kChMdecOut}) {
    const MdecAsync& a = st.mdec_async[ch];
    if (a.total > kMaxTransferWords || a.remaining > a.total ||
        a.credit > static_cast<uint64_t>(a.remaining) * mdec_cycles_per_word(ch)) {
      return false;
    }
    if (!a.active && (a.total | a.remaining | a.credit) != 0) return false;
  }
  const CdromAsync& cd = st.cdrom_async;
  if (cd.total > kMaxTransferWords || cd.remaining > cd.total || cd.credit > cd.remaining) return false;
  if (!cd.active && (cd.total | cd.remaining | cd.credit) != 0) return false;
  for (int ch = 0; ch < kDmaChannelCount; ++ch) {
    const DelayedComplete& d = st.delayed[ch];
    if (!d.active) {
      if ((d.words | d.cycles) != 0) return false;
      continue;
    }
    const uint64_t per_word = ch == kChGpu ? 1 : ch == kChSpu ? kSpuCyclesPerWord : 0;
    if (per_word == 0 || d.cycles > static_cast<uint64_t>(d.words) * per_word) return false;
  }
  return true;
}

}  // namespace

uint32_t dma_snapshot_bytes() { return kDmaSnapshotBytes; }

void dma_snapshot_write(uint8_t* out) {
  SnapshotWriter w{out};
  for (const DmaChannelRegs& r : s_dma.ch) {
    w.u32(r.madr);
    w.u32(r.bcr);
    w.u32(r.chcr);
  }
  w.u32(s_dma.dpcr);
  w.u32(s_dma.dicr);
  for (const MdecAsync& a : s_dma.mdec_async) {
    w.u8(a.active);
    w.u8(a.started);
    w.u8(0);
    w.u8(0);
    w.u32(a.total);
    w.u32(a.remaining);
    w.u32(a.credit);
    w.u32(0);
  }
  const CdromAsync& cd = s_dma.cdrom_async;
  w.u8(cd.active);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u32(cd.total);
  w.u32(cd.remaining);
  w.u32(cd.credit);
  w.u32(cd.start);
  for (const DelayedComplete& d : s_dma.delayed) {
    w.u8(d.active);
    w.u8(0);
    w.u8(0);
    w.u8(0);
    w.u32(d.words);
    w.u32(d.cycles);
  }
}

int dma_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kDmaSnapshotBytes) return 0;
  DmaState st = s_dma;  // diagnostics-only fields (initiator PCs) are kept
  SnapshotReader r{in};
  for (DmaChannelRegs& c : st.ch) {
    c.madr = r.u32();
    c.bcr = r.u32();
    c.chcr = r.u32();
  }
  st.dpcr = r.u32();
  st.dicr = r.u32();
  for (MdecAsync& a : st.mdec_async) {
    a.active = r.u8() != 0;
    a.started = r.u8() != 0;
    r.skip(2);
    a.total = r.u32();
    a.remaining = r.u32();
    a.credit = r.u32();
    r.skip(4);
  }
  st.cdrom_async.active = r.u8() != 0;
  r.skip(3);
  st.cdrom_async.total = r.u32();
  st.cdrom_async.remaining = r.u32();
  st.cdrom_async.credit = r.u32();
  st.cdrom_async.start = r.u32() & kDmaAddrMask;
  for (DelayedComplete& d : st.delayed) {
    d.active = r.u8() != 0;
    r.skip(3);
    d.words = r.u32();
    d.cycles = r.u32();
  }
  if (!snapshot_counts_valid(st)) return 0;
  s_dma = st;
  s_maybe_in_flight = true;
  return 1;
}

// ---- Tests ------------------------------------------------------------

void dma_set_devices(const DmaDevices* devices) { s_dev = devices != nullptr ? *devices : kMachineDevices; }
