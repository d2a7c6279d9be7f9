// CD-ROM and DMA commands: the controller's registers and read state, its
// last sector, the three rings it keeps, load bursts and the fast-loading
// budget, the turbo-loads switch, and the DMA registers with the two rings
// the DMA controller keeps. The handlers only read the devices' state; the
// clear commands and two setters are all that change anything.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/frame_loop.h"
#include "app/run_settings.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "devices/cdrom.h"

namespace {

// Bytes one entry of each ring reply may take, and the room an entry needs
// before it starts: at least the longest entry its format can give with the
// reply's closing members, so a reply is never cut inside an entry (a
// command record with 16 parameters takes some 870 bytes, a trace entry
// some 580).
constexpr size_t kSectorEntryBytes = 760;
constexpr size_t kCommandEntryBytes = 920;
constexpr size_t kTraceEntryBytes = 640;
constexpr size_t kDmaTraceEntryBytes = 512;
// The two word lists alone take up to 418 of these: 16 words of up to 13 characters with the
// brackets make 209 a list. Raising the cap of 16 in handle_dma_cdrom_history means raising this
// too.
constexpr size_t kCdDmaEntryBytes = 1152;
// put_head writes at most 98 characters, even with the longest id and two 20-digit numbers. A
// reply gets this plus one entry limit for each of its count entries, so the room check in the
// loops ends no walk early while entries keep to their limits.
constexpr size_t kReplyHeadBytes = 256;
constexpr int kSectorDumpMax = 2340;
constexpr size_t kDmaStateBytes = 2048;
// Highest fill at which another channel may start. It leaves 2048 - 1855 = 193 bytes, where the
// longest channel entry takes about 134 and the closing brackets two, so a new member has to fit
// that margin.
constexpr size_t kDmaStateChannelLimit = 1855;

// A ring read by sequence: "total" records ever written, "oldest" the first
// one still held.
struct RingWindow {
  uint64_t total;
  uint64_t oldest;
};
// Sequences start at 0 and total is one past the newest. With a ring of 4, a total of 10 gives
// oldest 6 and the records 6 to 9; up to a total of 4 oldest is 0, and the comparison keeps the
// subtraction from wrapping.
RingWindow window_of(uint64_t total, uint32_t size) { return {total, total > size ? total - size : 0}; }
// First sequence of an oldest-first walk over the newest `count` entries held.
uint64_t newest_start(const RingWindow& w, int count) {
  // With total 1000 and count 256 the walk starts at 744; with total 100 it starts at 0, as the
  // comparison comes before the unsigned subtraction. The handlers clamp count to the ring size,
  // and the max holds the start inside the window for a larger count too.
  return std::max<uint64_t>(w.total > static_cast<uint64_t>(count) ? w.total - count : 0, w.oldest);
}


// Leaves the entries array open, so a caller must end with send_tail to make the reply valid JSON.
// oldest is also the number of records already overwritten.
void put_head(TraceText& t, int id, const RingWindow& w) {
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
        static_cast<unsigned long long>(w.total), static_cast<unsigned long long>(w.oldest));
}

// The count goes at the end because filters and stale slots make it known only after the walk.
void send_tail(TraceText& t, int emitted) {
  t.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(t.data());
}

void put_hex(TraceText& t, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) t.put("%02x", bytes[i]);
}

// Case matters: 'S' is a sector and 's' a skipped one. A new kind written to the ring shows as
// "unknown" until it gets a case here.
const char* trace_kind_name(uint8_t kind) {
  switch (kind) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
  }
}

// The letters have their own meaning in each ring: 'C' is "exec" here, "cmd" in the controller
// trace and "complete" in the DMA trace, so the three name functions can't stand in for one
// another.
const char* command_kind_name(uint8_t kind) {
  if (kind == 'C') return "exec";
  if (kind == 'Q') return "queued";
  return "unknown";
}

const char* dma_kind_name(uint32_t kind) {
  if (kind == 'S') return "start";
  if (kind == 'W') return "write";
  if (kind == 'C') return "complete";
  return "unknown";
}

// Sends the one-member {"id","ok":true} reply of the clear commands.
void reply_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

// Puts a bare member with no comma on either side, since its two callers place it between
// different neighbours. The name goes in unescaped, so it must be a plain literal.
void put_last_sector(TraceText& t, const char* member, const CdromLastSectorInfo& info) {
  t.put("\"%s\":{\"lba\":%d,\"size\":%d,\"frame\":%d,\"mode\":\"0x%02X\",\"have_raw\":%u}", member, info.last_lba,
        info.last_size, info.last_frame, info.last_mode, info.have_raw);
}

}  // namespace

// ---- CD-ROM controller

void handle_cdrom_state(int id, const char*) {
  CdromDebugSnapshot s{};
  cdrom_debug_snapshot(&s);
  CdromLastSectorInfo last{};
  cdrom_debug_copy_last_sector(0, 0, nullptr, &last);
  TraceText t(2048);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  // read_hold_cycles and read_hold_events are constant zeros in the text, not snapshot fields, and
  // so have no argument in the list below.
  t.put("{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%u,\"index\":\"0x%02X\",\"stat\":\"0x%02X\","
        "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
        "\"param_count\":%u,\"response_read\":%u,\"response_count\":%u,\"sector_available\":%d,"
        "\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,\"read_paused\":%u,\"read_msf\":[%u,%u,%u],"
        "\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":0,\"read_hold_events\":0,"
        "\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%u,\"filter_file\":%u,"
        "\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],\"setloc_pending\":%u,",
        id, static_cast<unsigned long long>(s.trace_seq), s.has_disc, s.index, s.stat, s.request, s.irq_enable,
        s.irq_flag, s.mode, s.param_count, s.response_read, s.response_count, s.sector_available, s.read_pos,
        s.sector_size, s.reading, s.read_paused, s.read_msf[0], s.read_msf[1], s.read_msf[2], s.read_cmd,
        s.read_delay, static_cast<unsigned long long>(s.int1_pended), static_cast<unsigned long long>(s.int1_lost),
        s.int1_pending_now, s.filter_file, s.filter_channel, s.muted, s.seek_msf[0], s.seek_msf[1], s.seek_msf[2],
        s.setloc_pending);
  t.put("\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},", s.pending_cmd, s.pending_active,
        s.pending_delay, s.pending_phase);
  put_last_sector(t, "last_sector", last);
  t.put(",\"i_stat\":\"0x%08X\"}", i_stat);
  debug_server_send_line(t.data());
}

// The request is clamped before the copy: offset -5 becomes 0, len 5000 becomes 2340 and len 0
// becomes 1. The reply's len is the number of bytes copied, not the number asked for, and the hex
// covers just those bytes.
void handle_cdrom_sector_dump(int id, const char* line) {
  const int offset = std::max(0, json_get_int(line, "offset", 0));
  const int len = std::clamp(json_get_int(line, "len", 128), 1, kSectorDumpMax);
  uint8_t bytes[kSectorDumpMax];
  CdromLastSectorInfo info{};
  const int32_t copied = cdrom_debug_copy_last_sector(offset, len, bytes, &info);
  // Room for the 4680 hex characters of a full dump and 1024 for the members around them, whatever
  // len was asked for.
  TraceText t(kSectorDumpMax * 2 + 1024);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  t.put("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},", id,
        info.current_available, info.read_pos, info.size);
  put_last_sector(t, "last", info);
  t.put(",\"offset\":%d,\"len\":%d,\"hex\":\"", offset, copied);
  put_hex(t, bytes, static_cast<size_t>(copied));
  t.put("\"}");
  debug_server_send_line(t.data());
}

// Walks from the newest record to the oldest, so the entries come in falling sequence. Records
// that fail the lba filter don't use up count: the search goes on through the window until enough
// have matched.
void handle_cdrom_sector_history(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 64), 1, static_cast<int>(kCdromSectorHistorySize));
  char lba_text[32];
  const bool by_lba = json_get_str(line, "lba", lba_text) != nullptr;
  // The filter is read as hexadecimal, with or without 0x, while the reply prints lba in decimal:
  // a request for "1F" matches records shown as 31. Text with no hex digits gives 0 and so selects
  // lba 0.
  const int32_t lba = by_lba ? static_cast<int32_t>(std::strtoul(lba_text, nullptr, 16)) : 0;
  const CdromSectorRecord* ring = nullptr;
  const RingWindow w = window_of(cdrom_debug_get_sector_history(&ring), kCdromSectorHistorySize);
  const size_t size = static_cast<size_t>(count) * kSectorEntryBytes + kReplyHeadBytes;
  TraceText t(size);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  put_head(t, id, w);
  int emitted = 0;
  // total has no record yet, so the loop steps down before it reads. Room is checked before an
  // entry begins, because one started with too little would be cut short and break the JSON.
  for (uint64_t seq = w.total; seq > w.oldest && emitted < count && size - t.used() > kSectorEntryBytes;) {
    --seq;
    const CdromSectorRecord& r = ring[seq % kCdromSectorHistorySize];
    // A slot whose own seq differs from the one looked for holds some other record, so it is
    // passed over rather than reported under a wrong number.
    if (r.seq != seq || (by_lba && r.lba != lba)) continue;
    t.put("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
          "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
          "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
          "\"bytes_len\":%u,\"hex\":\"",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), r.lba, r.size, r.frame, r.mode,
          r.have_raw, r.raw_mode, r.xa_file, r.xa_channel, r.xa_submode, r.xa_coding, r.data_delivered,
          r.xa_audio_delivered, r.skip_reason, r.bytes_len);
    // bytes_len is printed as recorded, but the hex stops at the size of the record's array, which
    // keeps the read inside it.
    put_hex(t, r.bytes, std::min<size_t>(r.bytes_len, sizeof r.bytes));
    t.put("\"}");
    ++emitted;
  }
  send_tail(t, emitted);
}

void handle_cdrom_sector_history_clear(int id, const char*) {
  cdrom_debug_clear_sector_history();
  reply_ok(id);
}

// Like the sector history, newest first and searching until count records match, here by frame
// range. A bound missing from the request is passed on as -1.
void handle_cdrom_command_history(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 128), 1, static_cast<int>(kCdromCommandHistorySize));
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const CdromCommandRecord* ring = nullptr;
  const RingWindow w = window_of(cdrom_debug_get_command_history(&ring), kCdromCommandHistorySize);
  const size_t size = static_cast<size_t>(count) * kCommandEntryBytes + kReplyHeadBytes;
  TraceText t(size);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  put_head(t, id, w);
  int emitted = 0;
  for (uint64_t seq = w.total; seq > w.oldest && emitted < count && size - t.used() > kCommandEntryBytes;) {
    --seq;
    const CdromCommandRecord& r = ring[seq % kCdromCommandHistorySize];
    if (r.seq != seq || !debug_frame_in_bounds(r.frame, frame_lo, frame_hi)) continue;
    t.put("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,\"params\":[",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), r.frame, command_kind_name(r.kind), r.cmd,
          r.param_count);
    // Keeps the read inside params when the recorded param_count exceeds it; the reply still shows
    // the recorded number. sizeof equals the number of parameters only while each takes one byte.
    const int params = std::min<int>(r.param_count, static_cast<int>(sizeof r.params));
    for (int i = 0; i < params; ++i) t.put("%s\"0x%02X\"", i == 0 ? "" : ",", r.params[i]);
    t.put("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
          "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"setloc_pending\":%u,\"read_msf\":[%u,%u,%u],"
          "\"read_cmd\":\"0x%02X\",\"reading\":%u,\"read_paused\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,"
          "\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
          r.stat, r.request, r.irq_enable, r.irq_flag, r.mode, r.seek_min, r.seek_sec, r.seek_sect, r.setloc_pending,
          r.read_min, r.read_sec, r.read_sect, r.read_cmd, r.reading, r.read_paused, r.pending_cmd, r.pending_active,
          r.queued_cmd, r.queued, r.func, r.pc, r.i_stat);
    ++emitted;
  }
  send_tail(t, emitted);
}

void handle_cdrom_command_history_clear(int id, const char*) {
  cdrom_debug_clear_command_history();
  reply_ok(id);
}

// Unlike the sector and command histories, this picks the newest count sequences first and applies
// the frame range inside them, printing oldest first. With total 1000 and count 256 only 744 to
// 999 are looked at, so finding older frames needs a larger count.
void handle_cdrom_trace_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 256), 1, static_cast<int>(kCdromTraceSize));
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const CdromTraceEntry* ring = nullptr;
  const RingWindow w = window_of(cdrom_debug_get_trace(&ring), kCdromTraceSize);
  const size_t size = static_cast<size_t>(count) * kTraceEntryBytes + kReplyHeadBytes;
  TraceText t(size);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  put_head(t, id, w);
  int emitted = 0;
  const uint64_t first = newest_start(w, count);
  for (uint64_t seq = first; seq < w.total && size - t.used() > kTraceEntryBytes; ++seq) {
    const CdromTraceEntry& e = ring[seq % kCdromTraceSize];
    if (e.seq != seq || !debug_frame_in_bounds(e.frame, frame_lo, frame_hi)) continue;
    t.put("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":\"0x%02X\",\"stat\":\"0x%02X\","
          "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
          "\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,"
          "\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,"
          "\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(e.seq), trace_kind_name(e.kind), e.addr, e.val,
          e.width, e.func, e.pc, e.frame, e.i_stat, e.index_reg, e.stat_reg, e.request_reg, e.irq_enable, e.irq_flag,
          e.mode_reg, e.param_count, e.response_read, e.response_count, e.sector_available, e.sector_read_pos,
          e.sector_size, e.pending_cmd, e.pending_active, e.pending_delay, e.reading, e.read_cmd, e.read_delay);
    ++emitted;
  }
  send_tail(t, emitted);
}

void handle_cdrom_trace_clear(int id, const char*) {
  cdrom_debug_clear_trace();
  reply_ok(id);
}

// A missing n defaults to 0 and sets nothing, which makes the command a plain query. The rate in
// the reply is fetched after the set, so it is the value in force.
void handle_cdrom_instant_rate(int id, const char* line) {
  const int n = json_get_int(line, "n", 0);
  if (n > 0) cdrom_set_instant_rate(n);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id, cdrom_get_instant_rate());
}

// Gives details of the first and the last overwrite only; those in between show just in the count.
void handle_cd_overwrite(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u},"
      "\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}\n",
      id, g_cdrom_irq_overwrites, g_cdrom_overwrite_first_prev, g_cdrom_overwrite_first_new,
      g_cdrom_overwrite_first_frame, g_cdrom_overwrite_last_prev, g_cdrom_overwrite_last_new,
      g_cdrom_overwrite_last_frame);
}

void handle_cdrom_bursts(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 32), 1, static_cast<int>(kCdromBurstRing));
  CdromBurst bursts[kCdromBurstRing];
  uint32_t total = 0;
  uint32_t ring_size = 0;
  const int n = cdrom_get_bursts(bursts, count, &total, &ring_size);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id, total,
                        cdrom_get_instant_rate());
  for (int i = 0; i < n; ++i) {
    const CdromBurst& b = bursts[i];
    // frames counts both ends: a burst from frame 100 to 109 took 10, and one that starts and ends
    // in frame 100 took 1. ms is the plain difference of the two times.
    debug_server_send_fmt(
        "%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,\"divisor\":%u}",
        i == 0 ? "" : ",", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
        static_cast<unsigned long long>(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
  }
  debug_server_send_line("]}\n");
}

void handle_turbo_loads(int id, const char* line) {
  const int n = json_get_int(line, "n", -1);
  // Only an exact 0 or 1 changes the switch. A missing n becomes -1 and, like 2, leaves it as it
  // is, so the command serves as a query too.
  if (n == 0 || n == 1) g_turbo_loads_enabled = n;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,"
                        "\"turbo_frames\":%llu}\n",
                        id, g_turbo_loads_enabled, cdrom_load_in_progress(), fntrace_is_game_started(),
                        static_cast<unsigned long long>(g_turbo_loads_frames));
}

// ---- DMA controller

void handle_dma_state(int id, const char*) {
  DmaDebugState s{};
  dma_debug_get_state(&s);
  TraceText t(kDmaStateBytes);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  t.put("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, s.dpcr, s.dicr);
  for (int ch = 0; ch < kDmaChannelCount && t.used() <= kDmaStateChannelLimit; ++ch) {
    const DmaDebugChannel& c = s.ch[ch];
    // active comes from the controller's pending flags, not from chcr: either an async or a
    // delayed transfer makes it 1. remaining_words belongs to the first kind and cycles_accum to
    // the second, where it counts the cycles left despite its name.
    t.put("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%d,"
          "\"remaining_words\":%u,\"cycles_accum\":%u}",
          ch == 0 ? "" : ",", ch, c.madr, c.bcr, c.chcr, (c.async_pending != 0 || c.delayed_pending != 0) ? 1 : 0,
          c.async_words_left, c.delayed_cycles_left);
  }
  t.put("]}");
  debug_server_send_line(t.data());
}

// The same forward walk as handle_cdrom_trace_dump, without a frame range. emitted falls below
// count when the ring holds fewer records or a slot fails the seq check.
void handle_dma_trace_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 256), 1, static_cast<int>(kDmaTraceSize));
  const DmaTraceRecord* ring = nullptr;
  const RingWindow w = window_of(dma_debug_get_trace(&ring), kDmaTraceSize);
  const size_t size = static_cast<size_t>(count) * kDmaTraceEntryBytes + kReplyHeadBytes;
  TraceText t(size);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  put_head(t, id, w);
  int emitted = 0;
  const uint64_t first = newest_start(w, count);
  for (uint64_t seq = first; seq < w.total && size - t.used() > kDmaTraceEntryBytes; ++seq) {
    const DmaTraceRecord& r = ring[seq % kDmaTraceSize];
    if (r.seq != seq) continue;
    t.put("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\","
          "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
          "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\"}",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), r.frame, dma_kind_name(r.kind), r.channel,
          r.words, r.madr, r.bcr, r.chcr, r.dpcr, r.dicr_before, r.dicr_after, r.istat_before, r.istat_after,
          r.func_addr, r.store_pc);
    ++emitted;
  }
  send_tail(t, emitted);
}

void handle_dma_trace_clear(int id, const char*) {
  dma_debug_clear_trace();
  reply_ok(id);
}

// Oldest first in both of its modes. By default the search starts at the oldest record held and
// stops after count matches; with newest set it is confined to the last count sequences. With
// records 0 to 29 held, count 10 and all frames accepted, the first gives 0 to 9 and the second 20
// to 29.
void handle_dma_cdrom_history(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 256), 1, static_cast<int>(kCdromDmaHistorySize));
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const CdromDmaHistoryRecord* ring = nullptr;
  const RingWindow w = window_of(dma_debug_get_cdrom_history(&ring), kCdromDmaHistorySize);
  const size_t size = static_cast<size_t>(count) * kCdDmaEntryBytes + kReplyHeadBytes;
  TraceText t(size);
  if (!t.ok()) return debug_server_reply_error(id, "oom");
  put_head(t, id, w);
  int emitted = 0;
  const uint64_t first =
      newest ? newest_start(w, count) : w.oldest;
  // emitted has to be tested here, unlike in the trace dumps, because a walk from the oldest
  // record can pass far more than count sequences.
  for (uint64_t seq = first; seq < w.total && emitted < count && size - t.used() > kCdDmaEntryBytes; ++seq) {
    const CdromDmaHistoryRecord& r = ring[seq % kCdromDmaHistorySize];
    // The frame range is matched against frame_start alone, so a transfer that begins before the
    // range and runs on into it isn't found by its end.
    if (r.seq != seq || !debug_frame_in_bounds(r.frame_start, frame_lo, frame_hi)) continue;
    t.put("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
          "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
          "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,"
          "\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\",\"sector_available_start\":%u,"
          "\"sector_available_end\":%u,\"completed\":%u,\"first_words\":",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), r.frame_start, r.frame_end, r.start_addr,
          r.final_addr, r.requested_words, r.moved_words, r.bcr, r.chcr, r.dpcr, r.dicr_start, r.dicr_end,
          r.istat_start, r.istat_end, r.func_addr, r.store_pc, r.lba, r.sector_size, r.read_pos_start, r.read_pos_end,
          r.mode, r.sector_avail_start, r.sector_avail_end, r.completed);
    // Writes a whole JSON array, [] for an n of 0, so the key put before it has a value even when
    // the record kept no words.
    auto words = [&t](const uint32_t* w32, uint32_t n) {
      t.put("[");
      for (uint32_t i = 0; i < n; ++i) t.put("%s\"0x%08X\"", i == 0 ? "" : ",", w32[i]);
      t.put("]");
    };
    words(r.first_words, std::min<uint32_t>(r.first_count, 16));
    t.put(",\"last_words\":");
    words(r.last_words, std::min<uint32_t>(r.last_count, 16));
    t.put("}");
    ++emitted;
  }
  send_tail(t, emitted);
}
