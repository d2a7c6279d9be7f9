// Commands over the dirty-RAM dispatcher and its interpreter: the counters
// and the hottest interpreted addresses, the trace rings as slices and
// files, the one-shot captures (dirty break, freezes, ra-load watch) with
// the dispatcher's per-entry hook, the lockstep checkers and the boundary
// probe. Everything runs on the emulation thread.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/dirty_ram_lockstep.h"
#include "overlay/dirty_ram_logs.h"
#include "overlay/dirty_ram_xprobe.h"

namespace {

// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and the
// mirrors of one address compare equal.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
// RAM is 2 MiB. This is an exclusive end, so it is itself a valid upper bound of a range but not a
// valid address.
constexpr uint32_t kRamEnd = 0x200000u;
constexpr uint32_t kKseg0 = 0x80000000u;
constexpr uint32_t kLowRegionEnd = 0x10000u;
// The cap also keeps a page inside kHotSize: the longest miss row takes about 200 bytes, so 256
// rows need some 51,000 of the 65,536 bytes.
constexpr int kPageLimit = 256;

constexpr size_t kStatsSize = 32768;
// The row loop tests this before each row. The 2,049 bytes between it and kStatsSize are what the
// last row and the members after the list have to share.
constexpr size_t kStatsPerPcLimit = 30719;
constexpr size_t kStatsWordsLimit = 32703;
constexpr size_t kHotSize = 65536;

constexpr size_t kBlockSliceSize = 4u << 20;
constexpr size_t kFlowSliceSize = 2u << 20;
constexpr size_t kInsnSliceSize = 16u << 20;
// The three slice limits are tested before an entry is written, so the gap up to the buffer size
// must hold one more entry and the closing text. The gaps are 1,280 bytes for blocks, 256 for flow
// and 768 for instructions. A flow entry takes at most 196 bytes with its comma and the tail at
// most 23, so 256 is enough; adding a field to an entry means checking its gap again.
constexpr size_t kBlockSliceLimit = 4193024;
constexpr size_t kFlowSliceLimit = 2096896;
constexpr size_t kInsnSliceLimit = 16776448;
constexpr int kSliceCountDefault = 256;

// The 32 registers take at most 20 bytes each, 640 in all, which leaves ample room for the members
// before them.
constexpr size_t kSnapshotReplySize = 2048;
constexpr size_t kLockstepSize = 4096;
constexpr size_t kLockstepFuncSize = 8192;
constexpr int kXprobeSize = 56000;

// Indexed by MIPS register number, so the order is fixed: 4 to 7 are a0 to a3, 29 is sp and 31 is
// ra.
constexpr const char* kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                       "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                       "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// The dirty break: the first interpreter entry inside [lo, hi).
struct DirtyBreakState {
  int active;
  uint32_t lo, hi;
  // Counts captures over several armings: setting a new range keeps it, and only
  // debug_dirty_break_reset clears it.
  uint64_t hits;
  // Values held from the last capture. They stay readable after the break has disarmed itself,
  // until a new range is set.
  uint32_t target, ra, a0, a1, a2, a3, sp, frame;
};
DirtyBreakState s_dirty_break;

// A copy of one table row for sorting. The pc is already masked to its physical form, and
// `selected` repeats whichever counter the request sorts by, so the comparison needs no knowledge
// of the sort key.
struct HotPcRow {
  uint32_t pc;
  uint64_t selected;
  uint64_t hits;
  uint64_t insns;
  uint64_t entry_hits;
};

// `misses` holds the table's pristine count, while `selected_hits` holds the count of the
// requested class, or the sum of all four for "all".
struct TextMissRow {
  uint32_t pc;
  uint64_t selected_hits;
  uint64_t misses;
  uint64_t modified;
  uint64_t runtime;
  uint64_t unknown;
};

// Largest selected count first, then entry hits, instructions and hits;
// ties in address order.
bool overlay_interp_hot_row_compare(const HotPcRow& a, const HotPcRow& b) {
  if (a.selected != b.selected) return a.selected > b.selected;
  if (a.entry_hits != b.entry_hits) return a.entry_hits > b.entry_hits;
  if (a.insns != b.insns) return a.insns > b.insns;
  if (a.hits != b.hits) return a.hits > b.hits;
  // The address as the last key gives a fixed order for equal counts, so pages fetched one after
  // another from an unchanged table neither repeat nor lose a row.
  return a.pc < b.pc;
}

bool static_text_miss_row_compare(const TextMissRow& a, const TextMissRow& b) {
  if (a.selected_hits != b.selected_hits) return a.selected_hits > b.selected_hits;
  return a.pc < b.pc;
}

// uint64_t is unsigned long on some platforms, while %llu needs unsigned long long.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Writes up to 16 words as a JSON array member. Reaching the limit ends the list early, but the
// bracket is still written, so the array stays closed.
void put_words(TraceText& text, const char* key, uint32_t (*word)(uint32_t), size_t limit) {
  text.put(",\"%s\":[", key);
  for (uint32_t i = 0; i < 16; ++i) {
    if (text.used() > limit) break;
    text.put("%s\"0x%08X\"", i == 0 ? "" : ",", word(i));
  }
  text.put("]");
}

// offset clipped to total; the number of rows from there within limit.
int page_rows(int total, int* offset, int limit) {
  // Clipping first keeps the result from going negative. With total 300 and limit 256, offset 256
  // gives 44 rows, and offset 500 becomes 300 and gives none. The caller's offset is changed, so
  // the reply reports the clipped one.
  if (*offset > total) *offset = total;
  return std::min(total, *offset + limit) - *offset;
}

int clamp_limit(const char* line) { return std::clamp(json_get_int(line, "limit", kPageLimit), 1, kPageLimit); }

void put_regs(TraceText& text, const uint32_t* regs) {
  text.put("\"regs\":{");
  for (int i = 0; i < 32; ++i) text.put("%s\"%s\":\"0x%08X\"", i == 0 ? "" : ",", kRegNames[i], regs[i]);
  text.put("}");
}

// Whether ring slot `seq` still holds that entry (not overwritten or cleared).
template <typename Entry>
const Entry* ring_entry(const Entry* ring, uint32_t size, uint64_t seq) {
  // Slots are reused in turn, so the stored number tells whether the slot still belongs to `seq`.
  // With size 4, entries 2 and 6 share slot 2, and asking for 2 after 6 was written gives null.
  // Callers must test for that.
  const Entry& e = ring[seq % size];
  return e.seq == seq ? &e : nullptr;
}

// A hex-text range argument pair; absent members keep their defaults.
void range_args(const char* line, const char* lo_key, const char* hi_key, uint32_t* lo, uint32_t* hi) {
  *lo = 0;
  *hi = 0xFFFFFFFFu;
  // The results are ignored on purpose, because an absent member is allowed here. The callers
  // treat hi as exclusive.
  debug_hex_arg(line, lo_key, lo);
  debug_hex_arg(line, hi_key, hi);
}

// Appends formatted text to an open file, with the text buffer's interface.
struct FileText {
  FILE* file;
  // The format attribute counts the hidden object pointer as argument 1, so the format is argument
  // 2 and its values start at 3.
  void put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
  }
};

// Works for both TraceText and FileText, so replies and dump files share one layout. `sp_last`
// only moves sp behind t0 to t2; the slice command passes false and the file dump true.
template <typename Text>
void put_block_entry(Text& text, const DirtyBlockLogEntry& e, bool sp_last) {
  text.put("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
           "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",",
           ull(e.seq), e.target, e.ra, e.a0, e.a1, e.a2, e.a3);
  if (sp_last) {
    text.put("\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"sp\":\"0x%08X\",", e.t0, e.t1, e.t2, e.sp);
  } else {
    text.put("\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",", e.sp, e.t0, e.t1, e.t2);
  }
  text.put("\"frame\":%u}", e.frame);
}

// `with_task` adds the four task members. The slice command asks for them and the file dump leaves
// them out, so the two outputs do not have the same set of members.
template <typename Text>
void put_insn_entry(Text& text, const DirtyInsnLogEntry& e, bool with_task) {
  text.put("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
           "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
           "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
           "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",",
           ull(e.seq), e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1, e.a0,
           e.a1, e.a2, e.a3, e.t0, e.t1, e.t2);
  if (with_task) {
    text.put("\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",",
             e.current_tcb, e.task_ptr, e.task_mode, e.task_submode);
  }
  text.put("\"frame\":%u,\"transferred\":%u}", e.frame, e.transferred);
}

// Writes the kept entries of a ring, oldest first, as a JSON array file
// inside the diagnostics folder.
template <typename Entry, typename Put>
void dump_ring_file(int id, const char* line, const char* default_name, const Entry* ring, uint32_t size,
                    uint64_t total, Put put_entry) {
  char path[kDebugPathMax + 1];
  // A non-null result is the error text for the reply; on null the path has been built and can be
  // opened.
  if (const char* error = debug_out_path(line, default_name, path)) {
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}\n", id, error);
  }
  DebugOutFile out;
  if (!debug_out_open(path, &out)) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}\n", id);
  const uint64_t available = std::min<uint64_t>(total, size);
  FileText text{out.file};
  std::fputs("[", out.file);
  int written = 0;
  // The counter holds the number of the next entry, so the kept ones end at total - 1. With total
  // 10 and size 4 this visits 6, 7, 8 and 9.
  for (uint64_t seq = total - available; seq < total; ++seq) {
    const Entry* e = ring_entry(ring, size, seq);
    if (e == nullptr) continue;
    // The separator depends on the entries written, not on the sequence number, so a skipped slot
    // leaves no stray comma.
    std::fputs(written == 0 ? "" : ",\n", out.file);
    put_entry(text, *e);
    ++written;
  }
  std::fputs("]\n", out.file);
  // Success is reported only after the commit, so a failure in this last step still reaches the
  // client as an error.
  if (!debug_out_commit(&out)) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}\n", id);
  char escaped[kJsonEscapeSize];
  // A path may contain backslashes or quotes, which would break the JSON string if they were
  // copied as they are.
  json_escape_string(escaped, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, escaped, written);
}

}  // namespace

// ---- Statistics

void handle_dirty_ram_stats(int id, const char*) {
  TraceText text(kStatsSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
           "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
           id, ull(g_dirty_ram_blocks_run), ull(g_dirty_ram_insns_run), ull(g_dirty_ram_aborts),
           ull(g_dirty_ram_guard_yields), ull(g_dirty_ram_native_handoffs), dirty_ram_get_bitmap());
  bool first = true;
  // Rows come in table order, not sorted by use. When the text passes the limit the remaining rows
  // are left out, and the reply has no member that says so.
  for (uint32_t i = 0; i < kDirtyPcRows && text.used() <= kStatsPerPcLimit; ++i) {
    const DirtyPcRow& row = g_dirty_ram_pc_table[i];
    // A pc of 0 marks an empty row, so the table is scanned to its end rather than stopped at the
    // first gap.
    if (row.pc == 0 || row.hits == 0) continue;
    text.put("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu}", first ? "" : ",",
             row.pc & kPhysMask, ull(row.hits), ull(row.insns), ull(row.entries));
    first = false;
  }
  text.put("]");
  put_words(text, "dirty_bitmap_words", dirty_ram_get_bitmap_word, kStatsWordsLimit);
  uint64_t mismatches = 0;
  TextMismatchInfo last{};
  dirty_ram_text_exact_mismatch_stats(&mismatches, &last);
  text.put(",\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
           "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
           "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u",
           ull(dirty_ram_text_native_blocked()), dirty_ram_text_diverged_pages(), ull(mismatches), last.range_lo,
           last.range_len, last.mismatch_addr, last.live_byte, last.ref_byte);
  put_words(text, "text_modified_bitmap_words", dirty_ram_text_modified_bitmap_word, kStatsSize);
  put_words(text, "text_diverged_bitmap_words", dirty_ram_text_diverged_bitmap_word, kStatsSize);
  text.put("}");
  debug_server_send_line(text.data());
}

// Works in two passes over the table: the first adds up the window and counts the matching rows,
// the second copies those rows into an array of that size. Sorting and paging then work on the
// copy. Both passes must apply the same filters, or the count no longer fits the rows copied.
void handle_overlay_interp_hot(int id, const char* line) {
  const int min_entries = std::max(json_get_int(line, "min_entries", 1), 1);
  int offset = std::max(json_get_int(line, "offset", 0), 0);
  const int limit = clamp_limit(line);
  uint32_t lo = 0;
  uint32_t hi = kRamEnd;
  debug_hex_arg(line, "phys_lo", &lo);
  debug_hex_arg(line, "phys_hi", &hi);
  // Masked before the check, so mirrored addresses are accepted as well: 0x80010000 to 0x80200000
  // becomes 0x00010000 to 0x00200000.
  lo &= kPhysMask;
  hi &= kPhysMask;
  if (lo >= hi || hi > kRamEnd) {
    return debug_server_reply_error(id, "invalid physical range (phys_hi is exclusive and must be <= 0x00200000)");
  }
  char sort[16] = "insns";
  json_get_str(line, "sort", sort);
  // Maps the name to 0, 1 or 2 for choosing the counter below; any other text gives -1 and is
  // refused.
  const int key = std::strcmp(sort, "insns") == 0 ? 0 : std::strcmp(sort, "entries") == 0 ? 1 : std::strcmp(sort, "hits") == 0 ? 2 : -1;
  if (key < 0) return debug_server_reply_error(id, "invalid sort (expected insns, entries, or hits)");

  uint64_t window_pcs = 0, external_pcs = 0, window_hits = 0, window_insns = 0, external_entries = 0;
  int total = 0;
  for (uint32_t i = 0; i < kDirtyPcRows; ++i) {
    const DirtyPcRow& row = g_dirty_ram_pc_table[i];
    if (row.pc == 0 || row.hits == 0) continue;
    const uint32_t phys = row.pc & kPhysMask;
    if (phys < lo || phys >= hi) continue;
    // Between 0x10000 and the overlay floor a row counts only if its page has been written. Rows
    // below 0x10000 or from the floor upwards pass without that test.
    if (phys >= kLowRegionEnd && phys < g_overlay_region_floor && !dirty_ram_page_written(phys)) continue;
    // The window sums are taken before `min_entries` is applied, so `window_pcs` can be larger
    // than `total`. A row with hits but no entries counts here and is never listed, since
    // `min_entries` is at least 1.
    window_pcs += 1;
    window_hits += row.hits;
    window_insns += row.insns;
    if (row.entries > 0) {
      external_pcs += 1;
      external_entries += row.entries;
    }
    if (row.entries >= static_cast<uint64_t>(min_entries)) ++total;
  }
  // The nothrow form turns a failed allocation into the "oom" reply instead of an exception. The
  // size is at least one element, even when nothing matched.
  std::unique_ptr<HotPcRow[]> rows(new (std::nothrow) HotPcRow[std::max(total, 1)]);
  TraceText text(kHotSize);
  if (!rows || !text.ok()) return debug_server_reply_error(id, "oom");
  int n = 0;
  // Stopping at `total` keeps the writes inside the array sized by the first pass.
  for (uint32_t i = 0; i < kDirtyPcRows && n < total; ++i) {
    const DirtyPcRow& row = g_dirty_ram_pc_table[i];
    if (row.pc == 0 || row.hits == 0 || row.entries < static_cast<uint64_t>(min_entries)) continue;
    const uint32_t phys = row.pc & kPhysMask;
    if (phys < lo || phys >= hi) continue;
    if (phys >= kLowRegionEnd && phys < g_overlay_region_floor && !dirty_ram_page_written(phys)) continue;
    const uint64_t selected = key == 0 ? row.insns : key == 1 ? row.entries : row.hits;
    rows[n++] = {phys, selected, row.hits, row.insns, row.entries};
  }
  if (n > 1) std::sort(rows.get(), rows.get() + n, overlay_interp_hot_row_compare);
  const int returned = page_rows(n, &offset, limit);
  // `sort` can be printed without escaping because only the three known words get this far.
  text.put("{\"id\":%d,\"ok\":true,\"sort\":\"%s\",\"min_entries\":%d,\"phys_lo\":\"0x%08X\",\"phys_hi\":\"0x%08X\","
           "\"total\":%d,\"window_pcs\":%llu,\"external_pcs\":%llu,\"window_hits\":%llu,\"window_insns\":%llu,"
           "\"external_entries\":%llu,\"offset\":%d,\"returned\":%d,\"entries\":[",
           id, sort, min_entries, lo, hi, n, ull(window_pcs), ull(external_pcs), ull(window_hits),
           ull(window_insns), ull(external_entries), offset, returned);
  for (int i = 0; i < returned; ++i) {
    const HotPcRow& r = rows[offset + i];
    // Rows hold physical addresses, and the cached KSEG0 form is rebuilt here: 0x00012340 is shown
    // as 0x80012340 under "pc" and unchanged under "phys".
    text.put("%s{\"pc\":\"0x%08X\",\"phys\":\"0x%08X\",\"selected\":%llu,\"hits\":%llu,\"insns\":%llu,"
             "\"entry_hits\":%llu}",
             i == 0 ? "" : ",", r.pc | kKseg0, r.pc, ull(r.selected), ull(r.hits), ull(r.insns), ull(r.entry_hits));
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_static_text_misses(int id, const char* line) {
  const uint64_t min_hits = static_cast<uint64_t>(std::max(json_get_int(line, "min_hits", 1), 1));
  int offset = std::max(json_get_int(line, "offset", 0), 0);
  const int limit = clamp_limit(line);
  char cls[16] = "pristine";
  json_get_str(line, "class", cls);
  // The first four names must stay in the order of `counts` and `sums`, because the index found
  // here picks the counter. Index 4, "all", has no counter of its own and means their sum.
  static constexpr const char* kClasses[] = {"pristine", "modified", "runtime", "unknown", "all"};
  int which = -1;
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(cls, kClasses[i]) == 0) which = i;
  }
  if (which < 0) return debug_server_reply_error(id, "invalid class (expected pristine, modified, runtime, unknown, or all)");
  // Used for both the count and the copy below, so the two passes cannot disagree about what a
  // row's selected count is.
  const auto selected_of = [which](const StaticTextMissRow& r) {
    const uint64_t counts[4] = {r.pristine, r.modified, r.runtime, r.unknown};
    return which == 4 ? counts[0] + counts[1] + counts[2] + counts[3] : counts[which];
  };
  uint64_t observed = 0, sums[4] = {};
  int total = 0;
  for (uint32_t i = 0; i < kStaticTextMissRows; ++i) {
    const StaticTextMissRow& r = g_static_text_miss_table[i];
    if (r.pc == 0) continue;
    // Observed rows and class sums cover every used row, whatever `min_hits` and the class are.
    // Only `total` follows the request.
    observed += 1;
    sums[0] += r.pristine;
    sums[1] += r.modified;
    sums[2] += r.runtime;
    sums[3] += r.unknown;
    if (selected_of(r) >= min_hits) ++total;
  }
  std::unique_ptr<TextMissRow[]> rows(new (std::nothrow) TextMissRow[std::max(total, 1)]);
  TraceText text(kHotSize);
  if (!rows || !text.ok()) return debug_server_reply_error(id, "oom");
  int n = 0;
  for (uint32_t i = 0; i < kStaticTextMissRows && n < total; ++i) {
    const StaticTextMissRow& r = g_static_text_miss_table[i];
    if (r.pc == 0 || selected_of(r) < min_hits) continue;
    // Filled by position, so the values must follow the field order of TextMissRow; the pristine
    // count lands in `misses`.
    rows[n++] = {r.pc, selected_of(r), r.pristine, r.modified, r.runtime, r.unknown};
  }
  if (n > 1) std::sort(rows.get(), rows.get() + n, static_text_miss_row_compare);
  const int returned = page_rows(n, &offset, limit);
  // The class name needs no escaping, since it has matched one of the known words.
  // "static_observations" is the pristine sum.
  text.put("{\"id\":%d,\"ok\":true,\"class\":\"%s\",\"total\":%d,\"observed_total\":%llu,\"static_observations\":%llu,"
           "\"modified_observations\":%llu,\"runtime_observations\":%llu,\"unknown_observations\":%llu,"
           "\"dropped\":%llu,\"offset\":%d,\"returned\":%d,\"entries\":[",
           id, cls, n, ull(observed), ull(sums[0]), ull(sums[1]), ull(sums[2]), ull(sums[3]),
           ull(g_static_text_miss_dropped), offset, returned);
  for (int i = 0; i < returned; ++i) {
    const TextMissRow& r = rows[offset + i];
    text.put("%s{\"pc\":\"0x%08X\",\"phys\":\"0x%08X\",\"selected_hits\":%llu,\"misses\":%llu,\"modified\":%llu,"
             "\"runtime\":%llu,\"unknown\":%llu}",
             i == 0 ? "" : ",", (r.pc & kPhysMask) | kKseg0, r.pc, ull(r.selected_hits), ull(r.misses),
             ull(r.modified), ull(r.runtime), ull(r.unknown));
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_dirty_ram_unsupported(int id, const char*) {
  char reason[kJsonEscapeSize];
  // The reason is free text inside a JSON string, so it is escaped first.
  json_escape_string(reason, g_dirty_ram_last_unsupported_reason);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\","
                        "\"entry_ra\":\"0x%08X\",\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\","
                        "\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}\n",
                        id, ull(g_dirty_ram_aborts), ull(g_dirty_ram_unsupported_midblock),
                        g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
                        g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_insns,
                        g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn, reason);
}

void handle_kernel_bless(int id, const char*) {
  KernelBlessStats s{};
  psx_kernel_bless_stats(&s);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
                        "\"verifies\":%llu,\"invalidations\":%llu}",
                        id, ull(s.entries), ull(s.clean), ull(s.mismatch), ull(s.native_hits), ull(s.verifies),
                        ull(s.invalidations));
}

// ---- Trace rings

void handle_dirty_block_log(int id, const char* line) {
  uint32_t lo = 0, hi = 0;
  range_args(line, "target_lo", "target_hi", &lo, &hi);
  // Asking for more than the ring can hold is pointless, so the count is capped at its size, and 0
  // or a negative count becomes 1.
  const int count = std::clamp(json_get_int(line, "count", kSliceCountDefault), 1, static_cast<int>(kDirtyBlockLogSize));
  const uint64_t total = g_dirty_ram_block_log_seq;
  const uint64_t available = std::min<uint64_t>(total, kDirtyBlockLogSize);
  TraceText text(kBlockSliceSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
           "\"entries\":[",
           id, ull(total), ull(available), lo, hi);
  int emitted = 0;
  // Walks from the newest entry backwards, the reverse of the file dump. `count` limits the
  // entries that match, not those looked at, so a narrow range may search the whole ring. The walk
  // also ends when the text passes its limit.
  for (uint64_t k = 0; k < available && emitted < count && text.used() <= kBlockSliceLimit; ++k) {
    // k stays below `available`, which is at most `total`, so the subtraction cannot wrap; k = 0
    // is the newest entry.
    const DirtyBlockLogEntry* e = ring_entry(g_dirty_ram_block_log, kDirtyBlockLogSize, total - 1 - k);
    if (e == nullptr || e->target < lo || e->target >= hi) continue;
    text.put("%s", emitted == 0 ? "" : ",");
    put_block_entry(text, *e, false);
    ++emitted;
  }
  // The number is known only after the walk, so it follows the list. It may be below the requested
  // count when few entries match or the text limit was reached.
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

void handle_dirty_flow_log(int id, const char* line) {
  uint32_t lo = 0, hi = 0;
  range_args(line, "target_lo", "target_hi", &lo, &hi);
  const int count = std::clamp(json_get_int(line, "count", kSliceCountDefault), 1, static_cast<int>(kDirtyFlowLogSize));
  const uint64_t total = g_dirty_ram_flow_log_seq;
  const uint64_t available = std::min<uint64_t>(total, kDirtyFlowLogSize);
  TraceText text(kFlowSliceSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
           "\"entries\":[",
           id, ull(total), ull(available), lo, hi);
  int emitted = 0;
  for (uint64_t k = 0; k < available && emitted < count && text.used() <= kFlowSliceLimit; ++k) {
    const DirtyFlowLogEntry* e = ring_entry(g_dirty_ram_flow_log, kDirtyFlowLogSize, total - 1 - k);
    // The range is compared with the target of the transfer, not with the pc it came from,
    // although both are printed.
    if (e == nullptr || e->target < lo || e->target >= hi) continue;
    text.put("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
             "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
             emitted == 0 ? "" : ",", ull(e->seq), e->pc, e->target, e->ra, e->a0, e->a1, e->a2, e->a3, e->sp,
             e->frame);
    ++emitted;
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

void handle_dirty_insn_log(int id, const char* line) {
  uint32_t lo = 0, hi = 0;
  range_args(line, "pc_lo", "pc_hi", &lo, &hi);
  const int changed_only = json_get_int(line, "changed_only", 0);
  const int count = std::clamp(json_get_int(line, "count", kSliceCountDefault), 1, static_cast<int>(kDirtyInsnLogSize));
  const uint64_t total = g_dirty_ram_insn_log_seq;
  const uint64_t available = std::min<uint64_t>(total, kDirtyInsnLogSize);
  TraceText text(kInsnSliceSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
           "\"changed_only\":%d,\"entries\":[",
           id, ull(total), ull(available), lo, hi, changed_only);
  int emitted = 0;
  for (uint64_t k = 0; k < available && emitted < count && text.used() <= kInsnSliceLimit; ++k) {
    const DirtyInsnLogEntry* e = ring_entry(g_dirty_ram_insn_log, kDirtyInsnLogSize, total - 1 - k);
    if (e == nullptr || e->pc < lo || e->pc >= hi) continue;
    // With `changed_only` set, only instructions that left s0 with another value are kept. The
    // test comes before the counting, so skipped instructions do not use up `count`.
    if (changed_only != 0 && e->before_s0 == e->after_s0) continue;
    text.put("%s", emitted == 0 ? "" : ",");
    put_insn_entry(text, *e, true);
    ++emitted;
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

void handle_dirty_block_dump_file(int id, const char* line) {
  // The file holds the whole ring, oldest first, and takes no range or count from the request.
  dump_ring_file(id, line, "dirty_block_log.json", g_dirty_ram_block_log, kDirtyBlockLogSize,
                 g_dirty_ram_block_log_seq,
                 [](FileText& text, const DirtyBlockLogEntry& e) { put_block_entry(text, e, true); });
}

void handle_dirty_insn_dump_file(int id, const char* line) {
  dump_ring_file(id, line, "dirty_insn_log.json", g_dirty_ram_insn_log, kDirtyInsnLogSize, g_dirty_ram_insn_log_seq,
                 [](FileText& text, const DirtyInsnLogEntry& e) { put_insn_entry(text, e, false); });
}

void debug_dirty_block_json(FILE* file, uint32_t limit) {
  const uint64_t total = g_dirty_ram_block_log_seq;
  // The smallest of the three wins, so `total - count` cannot wrap and no entry is visited twice.
  // With limit 10 and 3 entries logged, the loop runs over 0, 1 and 2.
  const uint64_t count = std::min<uint64_t>({limit, total, kDirtyBlockLogSize});
  bool first = true;
  for (uint64_t seq = total - count; seq < total; ++seq) {
    const DirtyBlockLogEntry* e = ring_entry(g_dirty_ram_block_log, kDirtyBlockLogSize, seq);
    // A slot with another number is skipped, and `first` changes only after a write, so the list
    // never starts with a comma.
    if (e == nullptr) continue;
    std::fprintf(file,
                 "%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                 first ? "" : ",", ull(e->seq), e->target, e->ra, e->a0, e->a1, e->a2, e->a3, e->t0, e->t1, e->sp,
                 e->frame);
    first = false;
  }
}

// ---- Dirty break, gate, freezes and the ra-load watch

int debug_server_dirty_break_maybe_pause(uint32_t address, CPUState* ctx) {
  // This comes before the break test, so an armed cycle watch sees addresses outside the break
  // range too, and also while the break is off.
  if (g_cyc_watch_armed) debug_cyc_watch_capture(address);
  if (s_dirty_break.active == 0 || address < s_dirty_break.lo || address >= s_dirty_break.hi) return 0;
  s_dirty_break.hits += 1;
  // Disarming here makes the break fire once. Later entries into the range leave the captured
  // values alone until it is armed again.
  s_dirty_break.active = 0;
  s_dirty_break.target = address;
  // The context may be null. The address and frame are still captured then, and the register
  // values are stored as 0.
  const uint32_t* r = ctx != nullptr ? ctx->gpr : nullptr;
  s_dirty_break.ra = r != nullptr ? r[31] : 0;
  s_dirty_break.a0 = r != nullptr ? r[4] : 0;
  s_dirty_break.a1 = r != nullptr ? r[5] : 0;
  s_dirty_break.a2 = r != nullptr ? r[6] : 0;
  s_dirty_break.a3 = r != nullptr ? r[7] : 0;
  s_dirty_break.sp = r != nullptr ? r[29] : 0;
  s_dirty_break.frame = static_cast<uint32_t>(s_frame_count);
  return 1;
}

void debug_dirty_break_reset() { s_dirty_break = DirtyBreakState{}; }

void handle_dirty_break_range(int id, const char* line) {
  uint32_t lo = 0, hi = 0;
  if (!debug_hex_arg(line, "lo", &lo)) return debug_server_reply_error(id, "missing lo");
  if (!debug_hex_arg(line, "hi", &hi)) return debug_server_reply_error(id, "missing hi");
  if (lo >= hi) return debug_server_reply_error(id, "invalid range");
  // A new range wipes the previous capture but carries the hit count over, so a client can tell a
  // new hit by the count going up.
  const uint64_t hits = s_dirty_break.hits;
  s_dirty_break = DirtyBreakState{};
  s_dirty_break.hits = hits;
  s_dirty_break.lo = lo;
  s_dirty_break.hi = hi;
  s_dirty_break.active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_dirty_break_clear(int id, const char*) {
  // Only the arming ends here; the range, the count and the captured values stay available to
  // handle_dirty_break_state.
  s_dirty_break.active = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_dirty_break_state(int id, const char*) {
  const DirtyBreakState& b = s_dirty_break;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,"
                        "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                        "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
                        id, b.active != 0 ? "true" : "false", b.lo, b.hi, ull(b.hits), b.target, b.ra, b.a0, b.a1,
                        b.a2, b.a3, b.sp, b.frame);
}

void handle_dirty_insn_gate(int id, const char* line) {
  // Each end is optional and keeps its value when absent, so a request without arguments just
  // reports the gate.
  debug_hex_arg(line, "lo", &g_insn_gate_lo);
  debug_hex_arg(line, "hi", &g_insn_gate_hi);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}\n", id, g_insn_gate_lo,
                        g_insn_gate_hi);
}

void handle_insn_freeze(int id, const char* line) {
  uint32_t addr = 0;
  // An absent address keeps the earlier one, so the same address can be armed again with another
  // `nth`. The stored address is physical, as 0x80012340 becomes 0x00012340.
  if (debug_hex_arg(line, "addr", &addr)) g_insn_freeze_addr = addr & kPhysMask;
  g_insn_freeze_nth = static_cast<uint32_t>(json_get_int(line, "nth", 1));
  // Counting starts over and the log is released, so `nth` is measured from this command and not
  // from an earlier run.
  g_insn_freeze_count = 0;
  g_insn_log_frozen = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}\n", id, g_insn_freeze_addr,
                        g_insn_freeze_nth);
}

void handle_insn_freeze_status(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
                        "\"insn_log_seq\":%llu}\n",
                        id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, g_insn_log_frozen,
                        ull(g_dirty_ram_insn_log_seq));
}

void handle_insn_freeze_target(int id, const char* line) {
  debug_hex_arg(line, "target", &g_insn_freeze_on_target);
  g_insn_log_frozen = 0;
  // Marks the old snapshot as stale, so that a client polling handle_insn_freeze_snapshot can tell
  // when a new one has arrived.
  g_freeze_snap_valid = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}\n", id, g_insn_freeze_on_target);
}

void handle_insn_freeze_snapshot(int id, const char*) {
  TraceText text(kSnapshotReplySize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  // The registers are printed even when `valid` is 0, so a client has to look at that member
  // before using them.
  text.put("{\"id\":%d,\"ok\":true,\"valid\":%u,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
           "\"target\":\"0x%08X\",",
           id, g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb, g_insn_freeze_on_target);
  put_regs(text, g_freeze_snap_gpr);
  text.put("}\n");
  debug_server_send_line(text.data());
}

void handle_ra_load_watch(int id, const char* line) {
  // Only a request with a value sets the watch and drops the old snapshot. Without one the command
  // is a plain query, so polling does not disturb a capture.
  if (debug_hex_arg(line, "value", &g_ra_load_watch)) g_ra_load_snap_valid = 0;
  TraceText text(kSnapshotReplySize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%u,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
           "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",",
           id, g_ra_load_watch, g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_before_ra,
           g_ra_load_snap_srcaddr);
  put_regs(text, g_ra_load_snap_gpr);
  text.put("}\n");
  debug_server_send_line(text.data());
}

// ---- Lockstep and the boundary probe

namespace {

// Shared body of both lockstep commands, which differ only in the functions, member name and
// buffer size they pass. Settings are applied before the state is rendered, so the reply is
// produced with them in force.
void lockstep_reply(int id, const char* line, const char* member, void (*set_record_only)(int),
                    void (*set_window)(int, int), int (*render)(char*, int), size_t size) {
  const int lo = json_get_int(line, "lo", -1);
  const int hi = json_get_int(line, "hi", -1);
  const int record_only = json_get_int(line, "record_only", -1);
  if (record_only >= 0) set_record_only(record_only);
  // Both ends are needed; a request with just one of them leaves the window as it is.
  if (lo >= 0 && hi >= 0) set_window(lo, hi);
  std::unique_ptr<char[]> json(new (std::nothrow) char[size]);
  if (!json) return debug_server_reply_error(id, "oom");
  // Makes the buffer a terminated string before the callback fills it, because it is printed with
  // %s afterwards.
  json[0] = '\0';
  render(json.get(), static_cast<int>(size));
  // The rendered text is inserted without quotes, since it is JSON of its own and not a string
  // value.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, member, json.get());
}

}  // namespace

void handle_lockstep(int id, const char* line) {
  lockstep_reply(id, line, "lockstep", ls_set_record_only, ls_set_window, ls_get_diverge_json, kLockstepSize);
}

void handle_lockstep_func(int id, const char* line) {
  lockstep_reply(id, line, "lockstep_func", ls_func_set_record_only, ls_func_set_window, ls_get_func_json,
                 kLockstepFuncSize);
}

void handle_xprobe_arm(int id, const char* line) {
  const int frame_trip = json_get_int(line, "frame_trip", 0);
  const int stk_kb = json_get_int(line, "stk_kb", 0);
  const int warmup = json_get_int(line, "warmup", 0);
  // Absent arguments are passed on as 0, not left at earlier values, so each arming states its
  // whole setup. The reply repeats the arguments sent, not the state of the probe.
  dirty_ram_xprobe_arm(frame_trip, stk_kb, warmup);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip,
                        stk_kb, warmup);
}

void handle_xprobe(int id, const char*) {
  // Static to keep 56,000 bytes off the stack. The buffer is shared between calls, which works
  // because the commands run one at a time on the emulation thread.
  static char s_xprobe_text[kXprobeSize];
  s_xprobe_text[0] = '\0';
  dirty_ram_xprobe_json(s_xprobe_text, kXprobeSize);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, s_xprobe_text);
}
