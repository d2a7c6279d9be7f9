// Freeze dumps: a snapshot of the machine's progress counters, the frame
// history tail, native stack walks of the emulation thread and the guest CPU
// with the scratchpad, written when the run stops on a fatal fault or, once
// the heartbeat runs, when it stalls. Rings of units not built yet write
// empty arrays. Start-up does not start the heartbeat.
#include "debug/freeze_heartbeat.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <SDL.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/present.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "core/traps.h"
#include "debug/crash_trace.h"
#include "debug/debug_fn_trace.h"
#include "debug/debug_server.h"
#include "debug/debug_server_internal.h"
#include "debug/freeze_stack.h"
#include "devices/sio.h"
#include "overlay/dirty_ram_interp.h"

namespace {

// Samples the machine's counters, judges whether it still makes progress, and writes the result as
// JSON files. Each heartbeat pass takes a Sample, condenses it into a ring record and compares
// that with an older record; a stall leads to a dump, and the small status file is rewritten
// either way. A fatal stop skips the ring and goes straight from sample to dump. s_freeze holds
// what concerns dumps, s_hb the ring and its arming. last_wedge_kind must be set before
// freeze_dump_write, which reads it from there.
constexpr int kWedgeHardFreeze = 1;
constexpr int kWedgeFatal = 4;
constexpr int kStackSamples = 8;
constexpr unsigned kStackSamplePauseMs = 2;
constexpr size_t kCpuTextSize = 4096;
// The most records asked of each dump section. The "caps" text in freeze_dump_write repeats these
// numbers by hand, so change both together.
constexpr uint32_t kFrameHistoryCap = 3600;
constexpr uint32_t kWtraceAllCap = 262144;
constexpr uint32_t kWtraceCap = 65536;
constexpr uint32_t kThreadCap = 65536;
constexpr uint32_t kRestoreCap = 65536;
constexpr uint32_t kDirtyBlockCap = 262144;
constexpr uint32_t kFnEntryCap = 65536;

struct FreezeState {
  // Taken by compare-and-exchange, because the heartbeat thread and a fatal stop on the emulation
  // thread can ask for a dump at the same time.
  std::atomic<int> dump_in_progress;
  std::atomic<int> fatal_dumped;
  std::atomic<unsigned> dump_counter;  // dumps of one second must not overwrite each other
  int last_wedge_kind;
  // Goes into the dump's file name and, unescaped, into the JSON, so it must contain no slash,
  // quote or backslash. Names beyond 31 characters are cut.
  char backend[32] = "psx-runtime";
};
FreezeState s_freeze;

const char* wedge_kind_name(int kind) {
  // Indexed by the numbers freeze_classify returns and by the kWedge constants; the order here
  // must match them.
  static const char* const kNames[] = {"unknown", "hard_freeze", "reentry_storm", "slow_frames", "fatal", "spin_freeze"};
  return kind >= 0 && kind <= 5 ? kNames[kind] : "unknown";
}

// One reading shared by the ring record and the files. i_stat, i_mask and the dirty RAM counters
// are not part of it: they are read when a record or file is formed and can be slightly newer.
struct Sample {
  int64_t wall;
  uint64_t frame, cyc, total_checks, entries, reentry_blocks;
  uint32_t dispatch_count, cooldown, cur_fn, store_pc;
  int32_t in_exc;
  int sio_pending, sio_countdown, card_active;
  uint16_t sio_stat, sio_ctrl;
  uint32_t mc_max, tx_writes;
  uint16_t t1_count, t1_target;
  uint32_t t1_mode;
  uint64_t t1_irq_fired;
};

Sample take_sample() {
  // The values are fetched one after another without stopping the emulation, so on the heartbeat
  // thread neighbouring fields can belong to slightly different moments.
  Sample s{};
  s.wall = static_cast<int64_t>(std::time(nullptr));
  s.frame = s_frame_count;
  s.cyc = psx_get_cycle_count();
  psx_get_freeze_diag(&s.total_checks, &s.dispatch_count, &s.in_exc, &s.cooldown, &s.entries, &s.reentry_blocks);
  s.cur_fn = g_debug_current_func_addr;
  s.store_pc = g_debug_last_store_pc;
  sio_get_freeze_diag(&s.sio_pending, &s.sio_countdown, &s.sio_stat, &s.sio_ctrl, &s.card_active);
  s.mc_max = sio_get_mc_max_state();
  s.tx_writes = sio_get_tx_writes();
  timers_get_debug(1, &s.t1_count, &s.t1_target, &s.t1_mode, &s.t1_irq_fired);
  return s;
}

constexpr uint32_t kRingSize = 64;
// At 100 ms a pass, this compares states about 1.9 seconds apart. It must stay below kRingSize, or
// the older record would already be overwritten.
constexpr uint32_t kArmPasses = 19;  // passes between the two records compared
constexpr int kPassMs = 100;

struct HeartbeatState {
  HeartbeatRecord ring[kRingSize];
  // The slot written next; count stops at kRingSize, after which this slot also holds the oldest
  // record.
  uint32_t head;
  uint32_t count;
  // Nonzero while the next stall may write a dump.
  std::atomic<int> armed;
  std::atomic<int> started;
  SDL_Thread* thread;
};
HeartbeatState s_hb;

HeartbeatRecord record_of(const Sample& s) {
  HeartbeatRecord r{};
  r.frame = s.frame;
  r.cyc = s.cyc;
  r.exc_re = s.reentry_blocks;
  r.dirty_insns = g_dirty_ram_insns_run;
  r.cur_fn = s.cur_fn;
  r.store_pc = s.store_pc;
  r.i_stat = i_stat;
  r.sio_stat = s.sio_stat;
  r.sio_ctrl = s.sio_ctrl;
  // Reduced to 0 or 1 here, while the files' "in_exception" keeps the full value from the sample.
  r.in_exc = static_cast<uint8_t>(s.in_exc != 0);
  r.mc_max = static_cast<uint8_t>(s.mc_max);
  r.wall = s.wall;
  r.tcp_ms = debug_server_get_tcp_stall_ms();
  r.t1_count = s.t1_count;
  r.t1_irq_fired = s.t1_irq_fired;
  return r;
}

// One record as its compact JSON object; the length written (snprintf's).
int format_record(char* out, size_t size, const HeartbeatRecord& r) {
  return std::snprintf(out, size,
                       "{\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,"
                       "\"cur_fn\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\","
                       "\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,"
                       "\"tcp_ms\":%llu}",
                       static_cast<long long>(r.wall), static_cast<unsigned long long>(r.frame),
                       static_cast<unsigned long long>(r.cyc), static_cast<unsigned long long>(r.exc_re),
                       static_cast<unsigned long long>(r.dirty_insns), r.cur_fn, r.store_pc, r.i_stat, r.sio_stat,
                       r.sio_ctrl, r.in_exc, r.mc_max, r.t1_count, static_cast<unsigned long long>(r.t1_irq_fired),
                       static_cast<unsigned long long>(r.tcp_ms));
}

// The held records, oldest first.
template <typename Fn>
void for_each_record(Fn&& fn) {
  // A ring that is not yet full starts at slot 0. A full one with head 5 is visited from 5 to 63,
  // then 0 to 4.
  const uint32_t first = s_hb.count == kRingSize ? s_hb.head : 0;
  for (uint32_t i = 0; i < s_hb.count; ++i) fn(i, s_hb.ring[(first + i) % kRingSize]);
}

void write_ring(FILE* f) {
  for_each_record([f](uint32_t i, const HeartbeatRecord& r) {
    // The labels and the widest possible numbers together stay under 512 characters, so a record
    // is not cut.
    char line[512];
    format_record(line, sizeof line, r);
    std::fprintf(f, "%s\n    %s", i == 0 ? "" : ",", line);
  });
}

void write_section(FILE* f, const char* key, void (*records)(FILE*, uint32_t), uint32_t limit) {
  // Each section ends in a comma, so another member has to follow it; the CPU and scratchpad text
  // closes the dump for that reason.
  std::fprintf(f, "  \"%s\":[", key);
  records(f, limit);
  std::fputs("],\n", f);
}

void write_frame_history(FILE* f, uint32_t limit) {
  std::fputs("  \"frame_history\":[", f);
  debug_frame_history_json(f, limit);
  std::fputs("],\n", f);
}

}  // namespace

int hb_format_cpu_scratchpad(char* buffer, size_t size) {
  const CPUState* cpu = debug_cpu_ptr;
  // Without a CPU the registers and the pc are written as zeros, which keeps the member's shape.
  uint32_t gpr[32] = {};
  if (cpu != nullptr) std::memcpy(gpr, cpu->gpr, sizeof gpr);
  size_t pos = static_cast<size_t>(
      std::snprintf(buffer, size, "  \"cpu\":{\"pc\":\"0x%08X\",\"gpr\":", cpu != nullptr ? cpu->pc : 0u));
  // snprintf returns the length it wanted, not what it stored, so this catches a cut text before
  // pos is used as an offset.
  if (pos >= size) return static_cast<int>(size - 1);
  append_word_array(buffer, size, &pos, gpr, 32);
  const int n = std::snprintf(buffer + pos, size - pos, "},\n  \"scratchpad\":\"");
  // When the text does not fit, pos moves to the last byte, which makes the steps below add
  // nothing but the terminator.
  pos = n > 0 && pos + static_cast<size_t>(n) < size ? pos + static_cast<size_t>(n) : size - 1;
  const uint8_t* pad = memory_get_scratchpad_ptr();
  static constexpr char kDigits[] = "0123456789abcdef";
  // The margin of 4 covers two digits, the closing quote and the terminator. With a size of 100
  // the last pair can start at 95, the quote lands at 97 and the terminator at 98, so a shortened
  // scratchpad is still a closed string.
  for (uint32_t i = 0; pad != nullptr && i < kScratchpadSize && pos + 4 < size; ++i) {
    buffer[pos++] = kDigits[pad[i] >> 4];
    buffer[pos++] = kDigits[pad[i] & 15];
  }
  if (pos + 2 < size) buffer[pos++] = '"';
  buffer[pos] = '\0';
  return static_cast<int>(pos);
}

namespace {

// A hard freeze gets one walk of the stopped thread; a thread that still
// moves (storm, slow frames, spin) gets samples spread over 16 ms. The fatal
// stop runs on the emulation thread itself and gets none.
void write_main_stack(FILE* f, int kind) {
  // Both stack members are written for each kind, as empty arrays where no walk is made, so
  // readers find the same keys in each dump.
  const bool walkable = freeze_stack_walkable();
  std::fputs("  \"main_stack\":", f);
  if (walkable && kind == kWedgeHardFreeze) {
    freeze_dump_main_stack_json(f);
  } else {
    std::fputs("[]", f);
  }
  std::fputs(",\n  \"main_stack_samples\":[", f);
  if (walkable && (kind == 2 || kind == 3 || kind == 5)) {
    for (int i = 0; i < kStackSamples; ++i) {
      std::fputs(i == 0 ? "\n    " : ",\n    ", f);
      freeze_dump_main_stack_json(f);
      SDL_Delay(kStackSamplePauseMs);
    }
  }
  std::fputs("],\n", f);
}

// Formats into a fixed buffer, remembering when something did not fit.
struct TextBuffer {
  char* data;
  size_t size;
  size_t pos = 0;
  bool overflow = false;

  [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
    // After the first miss all later appends are dropped too, so the text cannot continue behind a
    // gap.
    if (overflow) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(data + pos, size - pos, format, args);
    va_end(args);
    // The terminator needs a byte as well: with 4 bytes left, 3 characters fit and 4 overflow. pos
    // is not advanced, so it still marks the end of the last complete append.
    if (n < 0 || static_cast<size_t>(n) >= size - pos) {
      overflow = true;
      return;
    }
    pos += static_cast<size_t>(n);
  }
};

// The ring can take up to 64 records of under 512 bytes, about 32 KiB; the members, the fatal text
// and the CPU state share the rest.
constexpr size_t kStatusTextSize = 64 * 1024;
constexpr size_t kMembersTextSize = 4096;  // the dump's members, about 1.3 KiB
constexpr size_t kCpuMinRoom = 64;
constexpr char kStatusFile[] = "psx_freeze_heartbeat.json";

// Member lines "  \"name\":value,\n" in the forms the files use. A signed
// value keeps the sign of the `int` it was read as; a text is written as it
// is, unescaped.
struct MemberWriter {
  // Overflow is recorded in this buffer, so members can be written in a row and checked once at
  // the end.
  TextBuffer& t;
  void u64(const char* name, uint64_t v) { t.add("  \"%s\":%llu,\n", name, static_cast<unsigned long long>(v)); }
  void i64(const char* name, int64_t v) { t.add("  \"%s\":%lld,\n", name, static_cast<long long>(v)); }
  void hex32(const char* name, uint32_t v) { t.add("  \"%s\":\"0x%08X\",\n", name, v); }
  void hex16(const char* name, uint32_t v) { t.add("  \"%s\":\"0x%04X\",\n", name, v); }
  void text(const char* name, const char* v) { t.add("  \"%s\":\"%s\",\n", name, v); }
};

enum class FreezeFile { kStatus, kDump };

// The leading members of the status file and of the dump, each written once
// in the order both files list them; the status file has more of the
// machine's counters, the dump the presenter's and the stall's kind.
void put_members(TextBuffer& t, const Sample& s, FreezeFile file) {
  const bool status = file == FreezeFile::kStatus;
  MemberWriter w{t};
  w.text("backend", s_freeze.backend);
  w.i64("wall_clock_epoch", s.wall);
  w.u64("frame_count", s.frame);
  w.u64("psx_cycle_count", s.cyc);
  w.hex32("current_func", s.cur_fn);
  w.hex32("last_store_pc", s.store_pc);
  w.u64("total_checks", s.total_checks);
  w.u64("dispatch_count", s.dispatch_count);
  w.i64("in_exception", s.in_exc);
  if (status) w.i64("post_exception_cooldown", static_cast<int>(s.cooldown));
  w.u64("exception_entries", s.entries);
  w.u64("exception_reentry_blocks", s.reentry_blocks);
  if (status) {
    w.i64("sio_irq_pending", s.sio_pending);
    w.i64("sio_irq_countdown", s.sio_countdown);
  }
  w.hex16("sio_stat", s.sio_stat);
  w.hex16("sio_ctrl", s.sio_ctrl);
  w.i64("sio_card_active", s.card_active);
  w.hex32("i_stat", i_stat);
  w.hex32("i_mask", i_mask);
  w.i64("mc_max_state", static_cast<int>(s.mc_max));
  w.i64("tx_writes", static_cast<int>(s.tx_writes));
  w.u64("dirty_ram_blocks", g_dirty_ram_blocks_run);
  w.u64("dirty_ram_insns", g_dirty_ram_insns_run);
  w.u64("dirty_pump_max_gap_insns", g_dirty_pump_max_gap_insns);
  w.u64("dirty_pump_count", g_dirty_pump_count);
  if (status) {
    w.u64("t1_count", s.t1_count);
    w.u64("t1_target", s.t1_target);
    w.hex16("t1_mode", s.t1_mode);
    // A mode of 0x0150 gives clock source 1 from bits 8 and 9, and 1 for the interrupt on target
    // from bit 4.
    w.u64("t1_clock_src", (s.t1_mode >> 8) & 3u);
    w.u64("t1_irq_on_target", (s.t1_mode >> 4) & 1u);
    w.u64("t1_irq_fired", s.t1_irq_fired);
    uint32_t top_ra = 0, top_pc = 0, top_sp = 0, top_guest_sp = 0, unique = 0;
    uint64_t top_hits = 0;
    psx_bail_ledger_top(&top_ra, &top_pc, &top_sp, &top_guest_sp, &top_hits, &unique);
    w.hex32("bail_top_site_ra", top_ra);
    w.hex32("bail_top_wild_pc", top_pc);
    w.hex32("bail_top_site_sp", top_sp);
    w.hex32("bail_top_guest_sp", top_guest_sp);
    w.u64("bail_top_count", top_hits);
    w.u64("bail_unique_keys", unique);
    w.hex32("bail_first_site_ra", g_bail_first_site_ra);
    w.hex32("bail_first_wild_pc", g_bail_first_wild_pc);
    w.u64("bail_first_frame", g_bail_first_frame);
    w.u64("bail_first_in_exc", g_bail_first_in_exc);
    w.u64("ra_tw_latched", g_ra_tw_latched);
    w.hex32("ra_tw_site", g_ra_tw_site);
    w.hex32("ra_tw_pc", g_ra_tw_pc);
    w.hex32("ra_tw_prev_ra", g_ra_tw_prev_ra);
    w.u64("ra_tw_frame", g_ra_tw_frame);
    w.u64("ra_tw_in_exc", g_ra_tw_in_exc);
    w.hex32("ra_tw_sp", g_ra_tw_sp);
    w.u64("vblank_raise_count", g_vblank_raise_count);
    w.u64("vblank_deliver_count", g_vblank_deliver_count);
    w.u64("vblank_ack_count", g_vblank_ack_count);
    w.u64("irq_deliver_count", g_irq_deliver_count);
  }
  w.u64("tcp_send_stall_ms", debug_server_get_tcp_stall_ms());
  w.u64("tcp_clients_dropped", debug_server_get_tcp_drops());
  w.u64("bail_first", g_psx_bail_first);
  w.u64("bail_resolved", g_psx_bail_resolved);
  w.u64("bail_flattened", g_psx_bail_flattened);
  w.u64("bail_anomaly", g_psx_bail_anomaly);
  if (!status) {
    const int kind = s_freeze.last_wedge_kind;
    w.u64("present_slow_count", g_present_slow_count);
    w.i64("present_vsync_disabled", g_present_vsync_disabled);
    w.i64("wedge_kind", kind);
    w.text("wedge_kind_name", wedge_kind_name(kind));
  }
}

void format_status(TextBuffer& t, const Sample& s) {
  t.add("{\n");
  put_members(t, s, FreezeFile::kStatus);
  // Read once into a local, so the null test and the escaping use the same pointer even if the
  // emulation thread sets it in between.
  const char* reason = g_psx_fatal_reason;
  if (reason != nullptr) {
    static char escaped[kJsonEscapeSize];  // the heartbeat thread's alone
    json_escape_string(escaped, reason);
    t.add("  \"fatal\":\"%s\",\n", escaped);
  } else {
    t.add("  \"fatal\":null,\n");
  }
  t.add("  \"ring\":[");
  for_each_record([&t](uint32_t i, const HeartbeatRecord& r) {
    char line[512];
    format_record(line, sizeof line, r);
    t.add("%s\n    %s", i == 0 ? "" : ",", line);
  });
  t.add("]");
  // The closing brace and line break need 3 bytes of what is left.
  if (!t.overflow && t.size - t.pos >= kCpuMinRoom) {
    t.add(",\n");
    // The formatter returns at most its size less one, so at least 4 bytes remain: three for the
    // closing text and one for its terminator.
    if (!t.overflow) t.pos += static_cast<size_t>(hb_format_cpu_scratchpad(t.data + t.pos, t.size - t.pos - 3));
  }
  t.add("\n}\n");
}

// Rewritten whole on every pass, so a reader never sees half a file.
void freeze_status_write(const Sample& s) {
  // Static, which keeps 64 KiB off the thread's stack but allows one caller at a time.
  static char text[kStatusTextSize];
  TextBuffer t{text, sizeof text};
  format_status(t, s);
  // A text that did not fit is not written at all; the file of an earlier pass stays in place.
  if (t.overflow) return;
  // sizeof already counts the terminator, so 4 more bytes hold ".tmp".
  char temp[sizeof kStatusFile + 4];
  std::snprintf(temp, sizeof temp, "%s.tmp", kStatusFile);
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  // write may accept only part of the text, so the loop goes on from where it stopped.
  while (done < t.pos) {
    const ssize_t n = write(fd, text + done, t.pos - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the final name is not given to contents that have yet
  // to reach the disk.
  const bool ok = done == t.pos && fdatasync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when writing
  // failed.
  if (close(fd) == 0 && ok) {
    std::rename(temp, kStatusFile);
  } else {
    unlink(temp);
  }
}

void freeze_dump_write(const Sample& s) {
  int expected = 0;
  // A request that arrives during another dump is dropped, not queued.
  if (!s_freeze.dump_in_progress.compare_exchange_strong(expected, 1)) return;
  char name[160];
  // Backend "psx-runtime", second 100 and the first dump give
  // psx_freeze_dump_psx-runtime_100_0.json.
  std::snprintf(name, sizeof name, "psx_freeze_dump_%s_%lld_%u.json", s_freeze.backend, static_cast<long long>(s.wall),
                s_freeze.dump_counter.fetch_add(1));
  char temp[176];
  std::snprintf(temp, sizeof temp, "%s.tmp", name);
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    // A failed fdopen leaves the descriptor with this function; once it succeeds, fclose releases
    // both. The flag must also be cleared on this way out, or later dumps would be refused.
    if (fd >= 0) close(fd);
    s_freeze.dump_in_progress = 0;
    return;
  }
  const int kind = s_freeze.last_wedge_kind;
  char members[kMembersTextSize];
  TextBuffer t{members, sizeof members};
  t.add("{\n");
  put_members(t, s, FreezeFile::kDump);
  // Writes up to pos, which ends after a complete member, so the sections below can follow
  // directly.
  std::fwrite(members, 1, t.pos, f);
  std::fputs(
      "  \"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,\"thread\":65536,"
      "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n",
      f);
  std::fputs("  \"heartbeat_ring\":[", f);
  write_ring(f);
  std::fputs("],\n", f);
  write_section(f, "wtrace_all", debug_wtrace_all_json, kWtraceAllCap);
  write_section(f, "wtrace", debug_wtrace_json, kWtraceCap);
  write_frame_history(f, kFrameHistoryCap);
  std::fputs("  \"sio_pc_trace\":[],\n", f);
  write_section(f, "thread_trace", debug_thread_trace_json, kThreadCap);
  write_section(f, "restore_trace", debug_restore_trace_json, kRestoreCap);
  write_section(f, "fn_entry", debug_fn_entry_json, kFnEntryCap);
  write_section(f, "dirty_block", debug_dirty_block_json, kDirtyBlockCap);
  write_main_stack(f, kind);
  char cpu_text[kCpuTextSize];
  hb_format_cpu_scratchpad(cpu_text, sizeof cpu_text);
  std::fputs(cpu_text, f);
  std::fputs("\n}\n", f);
  // Flushing first brings out errors of buffered writes while the temporary file can still be
  // discarded instead of renamed.
  const bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
  if (std::fclose(f) == 0 && ok) {
    std::rename(temp, name);
  } else {
    unlink(temp);
  }
  s_freeze.dump_in_progress = 0;
}

}  // namespace

void freeze_heartbeat_fatal_dump(const char*) {
  int expected = 0;
  // The first fatal stop wins; later calls return here until freeze_heartbeat_reset clears the
  // flag.
  if (!s_freeze.fatal_dumped.compare_exchange_strong(expected, 1)) return;
  const Sample sample = take_sample();
  s_freeze.last_wedge_kind = kWedgeFatal;
  freeze_dump_write(sample);
}

int freeze_classify(const HeartbeatRecord& now, const HeartbeatRecord& then) {
  // A counter that went backwards counts as frozen too. Past this line d is at least 1, so the
  // division below cannot be by zero.
  if (now.frame <= then.frame) return 1;  // hard_freeze
  const uint64_t d = now.frame - then.frame;
  // The first test keeps the unsigned difference from wrapping if the counter has dropped. Over 10
  // frames, 200010 more blocks give 20001 per frame and count as a storm; 200000 more give 20000
  // and do not.
  if (now.exc_re >= then.exc_re && (now.exc_re - then.exc_re) / d > 20000) return 2;  // reentry_storm
  const bool same = now.cur_fn == then.cur_fn && now.store_pc == then.store_pc && now.dirty_insns == then.dirty_insns;
  // Unchanged function, store and instruction count only matter from 10 frames on: below that both
  // returns give slow_frames, above it they separate spin_freeze from healthy.
  if (same) return d < 10 ? 3 : 5;  // slow_frames, spin_freeze
  return d <= 9 ? 3 : 0;
}

void freeze_heartbeat_pass() {
  const Sample sample = take_sample();
  s_hb.ring[s_hb.head] = record_of(sample);
  // Saved before head moves on, since both the current and the older record are found from it.
  const uint32_t now_index = s_hb.head;
  s_hb.head = (s_hb.head + 1) % kRingSize;
  if (s_hb.count < kRingSize) ++s_hb.count;
  // The 20th record is the first with a partner 19 passes back, so the earlier passes just arm the
  // dump and write the status.
  if (s_hb.count <= kArmPasses) {
    s_hb.armed = 1;
    freeze_status_write(sample);
    return;
  }
  const HeartbeatRecord& now = s_hb.ring[now_index];
  // Adding the ring size first keeps the unsigned subtraction from wrapping: index 3 gives (3 + 64
  // - 19) % 64 = 48.
  const HeartbeatRecord& then = s_hb.ring[(now_index + kRingSize - kArmPasses) % kRingSize];
  const int kind = freeze_classify(now, then);
  if (kind == 0) {
    s_hb.armed = 1;
  } else if (s_hb.armed.exchange(0) != 0) {  // one dump per stall; a healthy pass arms the next
    s_freeze.last_wedge_kind = kind;
    freeze_dump_write(sample);
  }
  freeze_status_write(sample);
}

namespace {

int heartbeat_thread(void*) {
  for (;;) {
    freeze_heartbeat_pass();
    SDL_Delay(kPassMs);
  }
}

}  // namespace

void freeze_heartbeat_start(const char* backend) {
  if (s_hb.started.load() != 0) return;
  // A null or empty name keeps the current one.
  if (backend != nullptr && backend[0] != '\0') std::snprintf(s_freeze.backend, sizeof s_freeze.backend, "%s", backend);
  // The calling thread becomes the target of the stack walks, so this must be called on the
  // emulation thread. It is set before the heartbeat exists, so no pass can walk without it.
  freeze_stack_set_target(pthread_self());
  s_hb.thread = SDL_CreateThread(heartbeat_thread, "psx-heartbeat", nullptr);
  // If the thread cannot be created, started stays 0 and a later call can try again.
  if (s_hb.thread != nullptr) {
    SDL_DetachThread(s_hb.thread);
    s_hb.started = 1;
  }
}

// Leaves a running thread and its started flag alone, and keeps dump_counter so that new dump
// names do not repeat earlier ones. Old ring records stay in memory but are unreachable with a
// count of 0.
void freeze_heartbeat_reset() {
  s_hb.head = 0;
  s_hb.count = 0;
  s_hb.armed = 0;
  s_freeze.fatal_dumped = 0;
  std::snprintf(s_freeze.backend, sizeof s_freeze.backend, "psx-runtime");
  s_freeze.dump_in_progress = 0;
  s_freeze.last_wedge_kind = 0;
}

// A nonzero value makes freeze_dump_write return at once, as if another dump were running; 0 lets
// dumps through again.
void freeze_heartbeat_hold_dump_for_tests(int held) { s_freeze.dump_in_progress = held; }
