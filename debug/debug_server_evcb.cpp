// "evcb_snapshot", the walk ring of snapshots and "imask_trace". Guest
// memory is read through the bus one byte at a time, only inside RAM and
// the kernel's fixed words, so no read touches a device.
#include "debug/debug_server_evcb.h"

#include <algorithm>
#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_ring.h"

namespace {

constexpr uint32_t kEvcbPtrAddr = 0x120;
constexpr uint32_t kEvcbSizeAddr = 0x124;
constexpr uint32_t kCounterAddr = 0x7514;
// Read as a single byte, unlike the four words around it, so its value in a live snapshot stays
// below 0x100.
constexpr uint32_t kFlag755AAddr = 0x755A;
constexpr uint32_t kFlag75C0Addr = 0x75C0;
constexpr uint32_t kEvcbBytes = 28;
// 33 blocks take 924 bytes, so dividing a size of up to 923 gives at most 32; the entries array
// must not be smaller than that.
constexpr uint32_t kAllEntriesBytes = 923;  // above it the table is taken as full
constexpr uint32_t kRamBytes = 0x200000;
constexpr int kWalkDefault = 8;
constexpr int kImaskDefault = 64;

struct EvcbState {
  EvcbSnapshot* ring;  // null until the start-up
  uint64_t seq;
  uint64_t entry_count, exit_count, unwound_count;
  int32_t pending_active;
};
EvcbState s_ev;

// The lowest address gives the lowest byte: 78 56 34 12 reads as 0x12345678. Reading by bytes also
// makes any alignment work.
uint32_t read_word(uint32_t addr) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) value |= (psx_read_byte(addr + i) & 0xFFu) << (8 * i);
  return value;
}

// Sends one bare object without newline or separator, so that the single snapshot and the dump can
// both wrap it.
void send_snapshot(const EvcbSnapshot& s) {
  debug_server_send_fmt("{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"%s\",\"evcb_base\":\"0x%08X\","
                        "\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"v0\":\"0x%08X\","
                        "\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
                        static_cast<unsigned long long>(s.seq), static_cast<unsigned long long>(s.fn_entry_seq),
                        s.tag == 0 ? "entry" : "exit", s.evcb_base, s.evcb_total_bytes, s.entry_count, s.a0, s.a1, s.v0,
                        s.counter_7514, s.flag_755A, s.flag_75C0, s.frame);
  // entry_count is printed as stored, but the list stops at kEvcbMaxEntries, since an appended
  // snapshot carries whatever count it was given.
  const uint32_t count = std::min(s.entry_count, kEvcbMaxEntries);
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) debug_server_send_line(",");
    const EvcbEntry& e = s.entries[i];
    debug_server_send_fmt("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                          "\"fhandler\":\"0x%08X\"}",
                          i, e.klass, e.status, e.spec, e.mode, e.fhandler);
  }
  debug_server_send_line("]}");
}

}  // namespace

// Empties the ring so that no snapshot of an earlier run is left. The counters go to zero even
// without a ring; the append and the dump test for null themselves.
void debug_evcb_start() {
  if (debug_ring_get(&s_ev.ring, kEvcbRingSize) != nullptr) debug_ring_clear(s_ev.ring, kEvcbRingSize * sizeof(EvcbSnapshot));
  s_ev.seq = 0;
  s_ev.entry_count = 0;
  s_ev.exit_count = 0;
  s_ev.unwound_count = 0;
  s_ev.pending_active = 0;
}

// Replacing the whole state also nulls the ring pointer; otherwise a later append would write to
// memory already unmapped.
void debug_evcb_reset() {
  debug_ring_unmap(s_ev.ring, kEvcbRingSize * sizeof(EvcbSnapshot));
  s_ev = EvcbState{};
}

// Without a ring nothing is stored or counted. The snapshot keeps the seq it came with, and its
// tag chooses which of the two counters goes up.
void debug_evcb_walk_test_append(const EvcbSnapshot& snapshot) {
  if (s_ev.ring == nullptr) return;
  s_ev.ring[s_ev.seq++ % kEvcbRingSize] = snapshot;
  ++(snapshot.tag == 0 ? s_ev.entry_count : s_ev.exit_count);
}

void handle_evcb_snapshot(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  if (cpu == nullptr) return debug_server_reply_error(id, "no cpu ptr");
  EvcbSnapshot s{};
  // All ones marks a snapshot taken on request, which has no place in the ring.
  s.seq = ~0ull;
  s.fn_entry_seq = ~0ull;
  s.evcb_base = read_word(kEvcbPtrAddr);
  s.evcb_total_bytes = read_word(kEvcbSizeAddr);
  s.counter_7514 = read_word(kCounterAddr);
  s.flag_755A = psx_read_byte(kFlag755AAddr) & 0xFFu;
  s.flag_75C0 = read_word(kFlag75C0Addr);
  s.a0 = cpu->gpr[4];
  s.a1 = cpu->gpr[5];
  s.v0 = cpu->gpr[2];
  s.frame = static_cast<uint32_t>(s_frame_count);
  // 280 bytes give 10 entries and so do 300, as a partial block at the end is dropped; 1000 gives
  // kEvcbMaxEntries.
  s.entry_count = s.evcb_total_bytes > kAllEntriesBytes ? kEvcbMaxEntries : s.evcb_total_bytes / kEvcbBytes;
  if (s.evcb_total_bytes >= kEvcbBytes) {
    // Drops the segment bits, so 0x8000E028 and 0xA000E028 both become 0xE028. The mask works only
    // while kRamBytes is a power of two.
    const uint32_t base = s.evcb_base & (kRamBytes - 1);
    // entry_count isn't lowered when the walk is cut at the end of RAM, so the blocks beyond it
    // still appear in the reply, with the zeros s was created with.
    for (uint32_t i = 0; i < s.entry_count; ++i) {
      const uint32_t at = base + kEvcbBytes * i;
      // A table running past the end of RAM is cut at its last whole block.
      if (at + kEvcbBytes > kRamBytes) break;
      EvcbEntry& e = s.entries[i];
      e.klass = read_word(at);
      e.status = read_word(at + 4);
      e.spec = read_word(at + 8);
      e.mode = read_word(at + 12);
      e.fhandler = read_word(at + 16);
    }
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
  send_snapshot(s);
  debug_server_send_line("}\n");
}

void handle_evcb_walk_stats(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,"
                        "\"unwound_count\":%llu,\"pending_active\":%d,\"ring_cap\":%u,\"max_entries\":%u}\n",
                        id, static_cast<unsigned long long>(s_ev.seq), static_cast<unsigned long long>(s_ev.entry_count),
                        static_cast<unsigned long long>(s_ev.exit_count),
                        static_cast<unsigned long long>(s_ev.unwound_count), s_ev.pending_active, kEvcbRingSize,
                        kEvcbMaxEntries);
}

void handle_evcb_walk_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", kWalkDefault), 1, static_cast<int>(kEvcbRingSize));
  if (s_ev.ring == nullptr) return debug_server_reply_error(id, "evcb ring not allocated");
  const uint64_t total = s_ev.seq;
  // shown is at most total, so total - shown below can't wrap: 3 snapshots and a count of 8 give
  // 3.
  const uint64_t shown = std::min<uint64_t>({total, kEvcbRingSize, static_cast<uint64_t>(count)});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%llu,"
                        "\"snapshots\":[",
                        id, static_cast<unsigned long long>(total), static_cast<unsigned long long>(s_ev.entry_count),
                        static_cast<unsigned long long>(s_ev.exit_count), static_cast<unsigned long long>(shown));
  bool first = true;
  for (uint64_t seq = total - shown; seq < total; ++seq) {
    const EvcbSnapshot* s = trace_ring_held(s_ev.ring, kEvcbRingSize, seq);
    // A skipped snapshot isn't taken off shown, so the list can be shorter than shown says. The
    // comma goes by a flag for the same reason.
    if (s == nullptr) continue;
    if (!first) debug_server_send_line(",");
    send_snapshot(*s);
    first = false;
  }
  debug_server_send_line("]}\n");
}

void handle_imask_trace(int id, const char* line) {
  int next = 0;
  int total = 0;
  const ImaskTraceRecord* ring = memory_get_imask_trace(&next, &total);
  const int count = std::max(1, json_get_int(line, "count", kImaskDefault));
  const bool only_b7c = json_get_int(line, "only_b7c", 0) != 0;
  // A negative total counts as 0, and n can't exceed the ring size, which the index below relies
  // on. The only_b7c filter comes later, so the reply's count includes the records it leaves out.
  const int n = std::min({count, std::max(total, 0), kImaskTraceSize});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%d,\"count\":%d,\"entries\":[",
                        id, memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), total, n);
  bool first = true;
  for (int i = 0; i < n; ++i) {
    // next is the slot after the newest record. With next 2 and n 5 the walk begins three slots
    // before the ring's end and finishes at slot 1; adding the size keeps the left side of % from
    // going negative.
    const ImaskTraceRecord& r = ring[(next - n + i + kImaskTraceSize) % kImaskTraceSize];
    if (only_b7c && r.cleared_bit7 == 0) continue;
    if (!first) debug_server_send_line(",");
    debug_server_send_fmt("{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%u,\"b7s\":%u,"
                          "\"b7c\":%u,\"exc\":%u}",
                          r.old_mask, r.new_mask, r.func_addr, r.store_pc, r.width_bits, r.set_bit7, r.cleared_bit7,
                          r.in_exception);
    first = false;
  }
  debug_server_send_line("]}\n");
}
