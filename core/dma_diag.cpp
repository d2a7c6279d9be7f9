// DMA diagnostics: the register/transfer trace, the CD-DMA history and the log
// of completed CD-ROM loads. Written on the main thread only, read by the
// debug server; none of it affects the emulation.
#include <cstring>

#include "core/dma.h"
#include "core/dma_internal.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "debug/debug_server.h"
#include "devices/cdrom.h"

using namespace dma_detail;

namespace {

// Keeps three rings in one static state block. Trace records are written whole in a single call,
// as are load log entries, while a history record is built up in a side entry: opened, fed word by
// word, then copied into its ring on close. The getters return running totals and, for the trace
// and the history, a pointer to the live ring rather than a copy. The record with sequence number
// n sits in slot n modulo the ring size, and a reader finds its place from the total alone.
constexpr uint32_t kHistoryWords = 16;

struct CdDmaLogRecord {
  int32_t lba;
  uint32_t start;
  uint32_t length;
};

// The 64-bit counters are both the number of records written since the last clear and the sequence
// number of the next one. They keep counting past the ring size, and only the slot index wraps.
struct DmaDiagState {
  DmaTraceRecord trace[kDmaTraceSize];
  uint64_t trace_seq;
  CdromDmaHistoryRecord history[kCdromDmaHistorySize];
  uint64_t history_seq;
  // Record under construction. Its contents count only while history_active is 1; readers see it
  // after cd_history_close has copied it into the ring.
  CdromDmaHistoryRecord active_entry;
  int32_t history_active;
  uint32_t last_ring_pos;  // next slot of the sliding window of last words
  CdDmaLogRecord cd_log[kCdDmaLogSize];
  // Head and total start at 0 and advance together, so head equals total modulo kCdDmaLogSize.
  // cd_dma_log_get_entry relies on that when it finds a slot from n alone.
  uint32_t cd_log_head;
  uint32_t cd_log_total;
};

DmaDiagState s_diag;

uint32_t frame_low() { return static_cast<uint32_t>(s_frame_count); }

}  // namespace

namespace dma_detail {

// Call this after the register write or transfer has taken effect: the "after" values and the
// channel registers are read here from live state. The "before" values can no longer be read by
// then, so the caller samples them and passes them in.
void trace_record(uint32_t kind, int32_t channel, uint32_t words, uint32_t reg_addr, uint32_t value, uint32_t mask,
                  uint32_t dicr_before, uint32_t istat_before) {
  DmaTraceRecord& r = s_diag.trace[s_diag.trace_seq % kDmaTraceSize];
  r = DmaTraceRecord{};
  r.seq = s_diag.trace_seq++;
  r.frame = frame_low();
  r.kind = kind;
  r.channel = channel;
  r.words = words;
  r.reg_addr = reg_addr;
  r.value = value;
  r.mask = mask;
  // A channel number outside the range is accepted, and such a record keeps zeros in madr, bcr and
  // chcr.
  if (channel >= 0 && channel < kDmaChannelCount) {
    r.madr = s_dma.ch[channel].madr;
    r.bcr = s_dma.ch[channel].bcr;
    r.chcr = s_dma.ch[channel].chcr;
  }
  r.dpcr = s_dma.dpcr;
  r.dicr_before = dicr_before;
  r.dicr_after = dicr_as_read();
  r.istat_before = istat_before;
  r.istat_after = i_stat;
  r.func_addr = g_debug_current_func_addr;
  r.store_pc = g_debug_last_store_pc;
}

// Samples live state, so cdrom_async.start and the channel 3 registers must be set before the
// call. An entry still open is overwritten and does not reach the history.
void cd_history_open(uint32_t words) {
  CdromDebugSnapshot cd{};
  cdrom_debug_snapshot(&cd);
  CdromDmaHistoryRecord& e = s_diag.active_entry;
  e = CdromDmaHistoryRecord{};
  e.frame_start = frame_low();
  e.start_addr = s_dma.cdrom_async.start;
  e.requested_words = words;
  e.bcr = s_dma.ch[3].bcr;
  e.chcr = s_dma.ch[3].chcr;
  e.dpcr = s_dma.dpcr;
  e.dicr_start = dicr_as_read();
  e.istat_start = i_stat;
  e.func_addr = g_debug_current_func_addr;
  e.store_pc = g_debug_last_store_pc;
  e.lba = cd.lba;
  e.sector_size = cd.sector_size;
  e.read_pos_start = cd.read_pos;
  e.mode = cd.mode;
  e.sector_avail_start = cd.bytes_available > 0 ? 1 : 0;
  s_diag.last_ring_pos = 0;
  s_diag.history_active = 1;
}

// Keeps the first 16 and the latest 16 words of a transfer. After 20 words, first_words holds
// words 0-15, while words 16-19 have replaced slots 0-3 of last_words and last_ring_pos is 4.
void cd_history_word(uint32_t word) {
  if (!s_diag.history_active) return;
  CdromDmaHistoryRecord& e = s_diag.active_entry;
  if (e.first_count < kHistoryWords) e.first_words[e.first_count++] = word;
  e.last_words[s_diag.last_ring_pos] = word;
  s_diag.last_ring_pos = (s_diag.last_ring_pos + 1) % kHistoryWords;
  if (e.last_count < kHistoryWords) ++e.last_count;
  ++e.moved_words;
}

void cd_history_close(bool completed) {
  if (!s_diag.history_active) return;
  CdromDebugSnapshot cd{};
  cdrom_debug_snapshot(&cd);
  CdromDmaHistoryRecord& e = s_diag.active_entry;
  e.frame_end = frame_low();
  e.final_addr = s_dma.ch[3].madr & 0x1FFFFC;
  e.dicr_end = dicr_as_read();
  e.istat_end = i_stat;
  e.read_pos_end = cd.read_pos;
  e.sector_avail_end = cd.bytes_available > 0 ? 1 : 0;
  e.completed = completed ? 1 : 0;
  // Put the sliding window of last words in the order they arrived.
  if (e.last_count == kHistoryWords && s_diag.last_ring_pos != 0) {
    // With 20 words moved, last_ring_pos is 4 and slot 4 holds the oldest word kept, word 4, so
    // the copy yields words 4-19. The separate buffer is needed because rotating in place would
    // overwrite slots not yet read.
    uint32_t ordered[kHistoryWords];
    for (uint32_t i = 0; i < kHistoryWords; ++i) {
      ordered[i] = e.last_words[(s_diag.last_ring_pos + i) % kHistoryWords];
    }
    std::memcpy(e.last_words, ordered, sizeof ordered);
  }
  e.seq = s_diag.history_seq;
  s_diag.history[s_diag.history_seq % kCdromDmaHistorySize] = e;
  ++s_diag.history_seq;
  s_diag.history_active = 0;
}

void cd_log_append(int32_t lba, uint32_t start, uint32_t length) {
  s_diag.cd_log[s_diag.cd_log_head] = CdDmaLogRecord{lba, start, length};
  s_diag.cd_log_head = (s_diag.cd_log_head + 1) % kCdDmaLogSize;
  ++s_diag.cd_log_total;
}

void diag_reset() {
  // Every record written advances its ring's count, so a ring whose count is
  // 0 is still all zero; not clearing it again spares start-up from faulting
  // in pages nothing has used.
  if (s_diag.trace_seq != 0) std::memset(s_diag.trace, 0, sizeof s_diag.trace);
  s_diag.trace_seq = 0;
  if (s_diag.history_seq != 0) std::memset(s_diag.history, 0, sizeof s_diag.history);
  s_diag.history_seq = 0;
  // Cleared whatever the count is, because an entry opened but not closed has not advanced
  // history_seq.
  s_diag.active_entry = CdromDmaHistoryRecord{};
  s_diag.history_active = 0;
  s_diag.last_ring_pos = 0;
  if (s_diag.cd_log_total != 0) std::memset(s_diag.cd_log, 0, sizeof s_diag.cd_log);
  s_diag.cd_log_head = 0;
  s_diag.cd_log_total = 0;
}

}  // namespace dma_detail

uint64_t dma_debug_get_trace(const DmaTraceRecord** ring) {
  if (ring != nullptr) *ring = s_diag.trace;
  return s_diag.trace_seq;
}

// Contents and count are cleared together, which keeps the rule diag_reset depends on: a count of
// 0 means a blank ring.
void dma_debug_clear_trace() {
  std::memset(s_diag.trace, 0, sizeof s_diag.trace);
  s_diag.trace_seq = 0;
}

uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring) {
  if (ring != nullptr) *ring = s_diag.history;
  return s_diag.history_seq;
}

// Also drops an open entry; later words and the close are ignored until the next cd_history_open,
// which resets last_ring_pos itself.
void dma_debug_clear_cdrom_history() {
  std::memset(s_diag.history, 0, sizeof s_diag.history);
  s_diag.active_entry = CdromDmaHistoryRecord{};
  s_diag.history_seq = 0;
  s_diag.history_active = 0;
}

uint32_t cd_dma_log_get_total() { return s_diag.cd_log_total; }

void cd_dma_log_get_entry(uint32_t n, uint32_t* lba, uint32_t* start, uint32_t* length) {
  const uint32_t total = s_diag.cd_log_total;
  // Entries from total - kCdDmaLogSize to total - 1 are still held. The first test keeps the
  // subtraction from wrapping. On a miss only lba is written, so callers must check it for
  // 0xFFFFFFFF before using start or length.
  if (n >= total || total - n > kCdDmaLogSize) {
    if (lba != nullptr) *lba = 0xFFFFFFFFu;
    return;
  }
  const CdDmaLogRecord& r = s_diag.cd_log[n % kCdDmaLogSize];
  if (lba != nullptr) *lba = static_cast<uint32_t>(r.lba);
  if (start != nullptr) *start = r.start;
  if (length != nullptr) *length = r.length;
}

void dma_debug_get_state(DmaDebugState* out) {
  if (out == nullptr) return;
  *out = DmaDebugState{};
  out->dpcr = s_dma.dpcr;
  out->dicr = dicr_as_read();
  for (int ch = 0; ch < kDmaChannelCount; ++ch) {
    DmaDebugChannel& c = out->ch[ch];
    c.madr = s_dma.ch[ch].madr;
    c.bcr = s_dma.ch[ch].bcr;
    c.chcr = s_dma.ch[ch].chcr;
    // mdec_async has two elements, so the channel test must come before the index.
    if (ch < 2 && s_dma.mdec_async[ch].active) {
      c.async_pending = 1;
      c.async_words_left = s_dma.mdec_async[ch].remaining;
    }
    if (ch == 3 && s_dma.cdrom_async.active) {
      c.async_pending = 1;
      c.async_words_left = s_dma.cdrom_async.remaining;
    }
    if (s_dma.delayed[ch].active) {
      c.delayed_pending = 1;
      c.delayed_cycles_left = s_dma.delayed[ch].cycles;
    }
  }
}
