// The boundary probe.
//
// The nesting depth it reports is the dispatcher's own count of compiled
// calls in progress (g_mixed_depth), which a new frame does not change: calls
// open across a frame boundary still return and lower it.
#include "overlay/dirty_ram_xprobe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_handoff.h"
#include "overlay/dirty_ram_interp.h"

namespace {

// Tracks crossings per frame and stops the run when a limit is exceeded. xprobe_event adds an
// event to the current frame's totals, first pushing the previous frame's totals to the summary
// ring if the frame number changed; forced events and watched targets also go to the detail ring,
// and the trip is tested last. dirty_ram_xprobe_call_note feeds call outcomes through the same
// path. Both rings are indexed by a running sequence number modulo their size, which lets the JSON
// report find the oldest entry still held.
constexpr uint32_t kNoFrame = 0xFFFFFFFF;
// Compared with an event's target, not its site, for the separate a954 count.
constexpr uint32_t kSite954 = 0x8001A954;
constexpr uint32_t kWatched[] = {0x8001A954, 0x80046264, 0x8004630C, 0x8004DFA0, 0x8001C1AC, 0x8001C4C0};
constexpr int kKindOutcome = 6;
constexpr int kOverlayCodeBase = 20;
// Entries before the current frame's first that the report's detail shows.
constexpr uint64_t kDetailLead = 24;
// Indexed by event kind; kKindOutcome is the last entry, "RES".
const char* const kKindNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

// The first_depth fields record the first event seen with a compiled call open and outlive frame
// changes; the other fields restart with each frame.
struct FrameState {
  uint32_t frame;
  uint32_t crossings;
  uint32_t a954;
  uint32_t depth_max;
  uint32_t stk_max_kb;
  uint64_t cyc_start;
  uint32_t first_depth_frame;
  uint64_t first_depth_cycle;
  uint64_t frame_first_detail;  // g_xdet_seq at the frame's first detail entry
};

struct TripState {
  int frame_trip;
  int stk_kb;
  int warmup;
  int tripped;
  int env_done;
};

constexpr FrameState kFrameStart = {kNoFrame, 0, 0, 0, 0, 0, kNoFrame, 0, 0};
FrameState s_xf = kFrameStart;
TripState s_trip = {};

// The cycle span runs from the frame's first event to the moment of the push, normally the first
// event of a later frame, so it includes any frames without events in between. Such frames get no
// row of their own.
void push_summary() {
  XprobeSummary& s = g_xsum[g_xsum_seq % kXprobeSummaries];
  s = {s_xf.frame, s_xf.crossings, s_xf.a954, s_xf.depth_max, s_xf.stk_max_kb, psx_cycle_count - s_xf.cyc_start};
  g_xsum_seq += 1;
}

// An unset or empty variable leaves *out as it was; text that is not a number gives 0, which turns
// a threshold off.
void read_env_int(const char* name, int* out) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] != '\0') *out = static_cast<int>(std::strtol(v, nullptr, 10));
}

// Assumes a stack that grows down from the recorded high mark. Whole KiB are counted, so 1535
// bytes give 1, and a mark not above the current frame gives 0.
uint32_t host_stack_kb() {
  const uintptr_t high = dirty_ram_host_stack_high();
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return high > here ? static_cast<uint32_t>((high - here) / 1024) : 0;
}

uint32_t depth_now() { return g_mixed_depth > 0 ? static_cast<uint32_t>(g_mixed_depth) : 0; }

void put_detail(char* buf, int size, int& len, const XprobeDetail& d, bool first, bool with_irq) {
  // With the interrupt fields on, only the first six kinds are named, so an outcome prints as "?"
  // in the detail list and as "RES" in the watched list.
  const char* op = d.kind < (with_irq ? 6 : 7) ? kKindNames[d.kind] : "?";
  dirty_ram_json_put(buf, size, len,
      "%s\n    {\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
      "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
      first ? "" : ",", d.frame, static_cast<unsigned long long>(d.cycle), op, d.sub_kind, d.site, d.target, d.word,
      d.sp, d.ra, d.depth, d.stk_kb);
  if (with_irq) dirty_ram_json_put(buf, size, len, ",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", d.i_stat, d.i_mask);
  dirty_ram_json_put(buf, size, len, "}");
}

// With 20000 entries written to a ring of 16384, the oldest still held is number 3616.
uint64_t oldest_kept(uint64_t seq, uint64_t ring) { return seq > ring ? seq - ring : 0; }

}  // namespace

bool dirty_ram_xprobe_watched(uint32_t target) {
  for (uint32_t w : kWatched) {
    if (w == target) return true;
  }
  return false;
}

XprobeSummary g_xsum[kXprobeSummaries];
uint64_t g_xsum_seq = 0;
XprobeDetail g_xdet[kXprobeDetails];
uint64_t g_xdet_seq = 0;

void xprobe_event(uint32_t site, int kind, int sub_kind, uint32_t target, uint32_t word, uint32_t sp, uint32_t ra,
                  int force) {
  const uint32_t f = static_cast<uint32_t>(s_frame_count);
  if (f == s_xf.frame) {
    s_xf.crossings += 1;
    if (target == kSite954) s_xf.a954 += 1;
  } else {
    // Before the first event there are no totals to push.
    if (s_xf.frame != kNoFrame) push_summary();
    s_xf.frame = f;
    s_xf.cyc_start = psx_cycle_count;
    s_xf.depth_max = 0;
    s_xf.stk_max_kb = 0;
    s_xf.crossings = 1;
    s_xf.a954 = target == kSite954 ? 1 : 0;
    // Taken before this event's own detail entry is written, so that entry counts as part of the
    // frame.
    s_xf.frame_first_detail = g_xdet_seq;
  }
  if (depth_now() > s_xf.depth_max) s_xf.depth_max = depth_now();
  if (depth_now() > 0 && s_xf.first_depth_frame == kNoFrame) {
    s_xf.first_depth_frame = f;
    s_xf.first_depth_cycle = psx_cycle_count;
  }
  const uint32_t kb = host_stack_kb();
  if (kb > s_xf.stk_max_kb) s_xf.stk_max_kb = kb;
  if (force != 0 || dirty_ram_xprobe_watched(target)) {
    XprobeDetail& d = g_xdet[g_xdet_seq % kXprobeDetails];
    const uint32_t depth = depth_now();
    // The depth field has 16 bits, so larger depths are stored as 0xFFFF instead of wrapping.
    d = {f, psx_cycle_count, site, target, word, sp, ra, kb, i_stat, i_mask,
         static_cast<uint16_t>(depth > 0xFFFF ? 0xFFFF : depth), static_cast<uint8_t>(kind),
         static_cast<uint8_t>(sub_kind)};
    g_xdet_seq += 1;
  }
  // The environment is read at the first event, not at startup. Variables that are set replace
  // thresholds armed before then; unset ones leave them in place.
  if (s_trip.env_done == 0) {
    s_trip.env_done = 1;
    read_env_int("PSX_XPROBE_FRAME_TRIP", &s_trip.frame_trip);
    read_env_int("PSX_XPROBE_STK_KB", &s_trip.stk_kb);
    read_env_int("PSX_XPROBE_WARMUP", &s_trip.warmup);
  }
  // Recording is already done here, so the rings also fill during warmup and after a trip. The
  // 64-bit comparison keeps large frame numbers from turning negative against the signed warmup.
  if (s_trip.tripped != 0 || static_cast<int64_t>(f) < s_trip.warmup) return;
  // The current event is already counted, so a threshold of 100 trips on the frame's 101st
  // crossing. The stack test uses this event's depth, not the frame's maximum.
  const bool over_crossings = s_trip.frame_trip > 0 && s_xf.crossings > static_cast<uint32_t>(s_trip.frame_trip);
  const bool over_stack = s_trip.stk_kb > 0 && kb > static_cast<uint32_t>(s_trip.stk_kb);
  if (over_crossings || over_stack) {
    s_trip.tripped = 1;
    psx_fatal_halt(
        "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold — see "
        "xprobe rings)");
  }
}

void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t site, int code) {
  if (!dirty_ram_xprobe_watched(target)) return;
  // A nonzero low byte of code records v0, otherwise a0. The sub-kind keeps only 8 bits: code
  // 0x101 gives 277, stored as 21.
  const uint32_t word = (code & 0xFF) != 0 ? ctx->gpr[2] : ctx->gpr[4];
  xprobe_event(site, kKindOutcome, kOverlayCodeBase + code, target, word, ctx->gpr[kPsxRegSP], ctx->gpr[kPsxRegRA],
               1);
}

// Leaves the rings and frame totals as they are, so a new trip can be armed in the middle of a
// run.
void dirty_ram_xprobe_arm(int frame_trip, int stk_kb, int warmup) {
  s_trip.tripped = 0;
  s_trip.frame_trip = frame_trip;
  s_trip.stk_kb = stk_kb;
  s_trip.warmup = warmup;
}

int dirty_ram_xprobe_json(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  // Pushes the running totals so the report includes the current frame. They keep accumulating
  // afterwards, so one frame number can fill several rows.
  if (s_xf.frame != kNoFrame) push_summary();
  int len = 0;
  dirty_ram_json_put(buffer, size, len,
      "{\n  \"tripped\":%d,\n  \"trip_frame\":%u,\n  \"mixed_depth_now\":%d,\n  \"first_depth_frame\":%u,\n"
      "  \"first_depth_cycle\":%llu,\n  \"frame_trip\":%d,\n  \"stk_kb_trip\":%d,\n  \"warmup\":%d,\n",
      s_trip.tripped, s_xf.frame, g_mixed_depth, s_xf.first_depth_frame,
      static_cast<unsigned long long>(s_xf.first_depth_cycle), s_trip.frame_trip, s_trip.stk_kb, s_trip.warmup);

  dirty_ram_json_put(buffer, size, len, "  \"watched\":[");
  bool first = true;
  for (uint64_t seq = oldest_kept(g_xdet_seq, kXprobeDetails); seq < g_xdet_seq; ++seq) {
    // Stops while there is still room for a whole row, so a small buffer loses the newest entries.
    if (size - len < 240) break;
    const XprobeDetail& d = g_xdet[seq % kXprobeDetails];
    // Forced entries for other targets are left to the detail list below.
    if (d.kind != kKindOutcome && !dirty_ram_xprobe_watched(d.target)) continue;
    put_detail(buffer, size, len, d, first, false);
    first = false;
  }
  dirty_ram_json_put(buffer, size, len, "],\n  \"summary\":[");
  first = true;
  for (uint64_t seq = oldest_kept(g_xsum_seq, kXprobeSummaries); seq < g_xsum_seq; ++seq) {
    if (size - len < 160) break;
    const XprobeSummary& s = g_xsum[seq % kXprobeSummaries];
    dirty_ram_json_put(buffer, size, len,
                       "%s\n    {\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%u,\"stk\":%u,\"cyc\":%llu}",
        first ? "" : ",", s.frame, s.crossings, s.a954, s.depth_max, s.stk_max_kb,
        static_cast<unsigned long long>(s.cycles));
    first = false;
  }
  dirty_ram_json_put(buffer, size, len, "],\n  \"detail\":[");
  // From a little before the current frame's first entry, or the last few
  // when the frame has none.
  uint64_t from = s_xf.frame_first_detail < g_xdet_seq ? s_xf.frame_first_detail : g_xdet_seq;
  // A frame whose first entry is number 1000 is listed from 976; the next line moves the start up
  // if the ring has already overwritten that entry.
  from = from > kDetailLead ? from - kDetailLead : 0;
  if (from < oldest_kept(g_xdet_seq, kXprobeDetails)) from = oldest_kept(g_xdet_seq, kXprobeDetails);
  first = true;
  for (uint64_t seq = from; seq < g_xdet_seq; ++seq) {
    if (size - len < 240) break;
    put_detail(buffer, size, len, g_xdet[seq % kXprobeDetails], first, true);
    first = false;
  }
  dirty_ram_json_put(buffer, size, len, "]\n}");
  return len;
}

void dirty_ram_xprobe_reset() {
  // Frame 0 is a real frame number, so the state goes back to kNoFrame rather than to all zeros.
  s_xf = kFrameStart;
  // Also clears env_done, which makes the next event read the environment again.
  s_trip = {};
  std::memset(g_xsum, 0, sizeof g_xsum);
  std::memset(g_xdet, 0, sizeof g_xdet);
  g_xsum_seq = 0;
  g_xdet_seq = 0;
}
