// The function-entry probe: every generated function calls it first. It
// keeps the ring of recently entered functions, a per-frame profile of entry
// counts and native stack depth, and guards the native stack: guest
// recursion through direct calls between generated functions never passes
// the dispatcher, so only here can it be stopped with a report before the
// process dies of a stack overflow.
//
// Hot path: no allocation, no lock, no system call after the first entry on
// a thread (the stack bounds come from the fiber layer's published record or
// from one pthread query per plain thread).
#include <cstdio>
#include <cstdlib>

#include "core/cpu_state.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "platform/fiber.h"

namespace {

constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
constexpr uint32_t kCeRingSize = 512;
constexpr uintptr_t kNativeGuardMin = 131072;

struct CeFrameRecord {
  uint32_t frame;
  uint32_t entries;
  uint32_t max_kb;
  uint32_t max_func;
};

struct ProbeState {
  uint32_t ce_frame = kNoFrame;
  uint32_t ce_entries;
  uint32_t ce_max_kb;
  uint32_t ce_max_func;
  CeFrameRecord ce[kCeRingSize];
  uint64_t ce_seq;
  int guard_kb = -2;
};
ProbeState s_probe;

constinit thread_local FiberStackBounds t_plain_stack = {0, 0};
constinit thread_local bool t_plain_stack_read = false;

// The running stack's bounds with the lowest position either guard allows,
// worked out again only when the stack changes (a fiber switch).
struct StackLimits {
  uintptr_t high;
  uintptr_t low;
  uintptr_t trip_below;
};
constinit thread_local StackLimits t_limits = {0, 0, 0};

FiberStackBounds current_stack() {
  if (g_fiber_running_stack.high != 0) return g_fiber_running_stack;
  if (!t_plain_stack_read) {
    t_plain_stack = platform_thread_stack_bounds();
    t_plain_stack_read = true;
  }
  return t_plain_stack;
}

int read_guard_kb() {
  const char* value = std::getenv("PSX_STACK_GUARD_KB");
  if (value == nullptr || value[0] == '\0') return -1;
  return std::atoi(value);
}

// Out of line and cold, so the probe's fast path keeps its registers.
__attribute__((noinline)) void compute_limits(FiberStackBounds stack) {
  if (s_probe.guard_kb == -2) s_probe.guard_kb = read_guard_kb();
  uintptr_t trip_below = 0;
  if (s_probe.guard_kb > 0 && static_cast<uintptr_t>(s_probe.guard_kb) * 1024 < stack.high) {
    trip_below = stack.high - static_cast<uintptr_t>(s_probe.guard_kb) * 1024;
  }
  if (stack.low != 0 && stack.low < stack.high) {
    const uintptr_t quarter = (stack.high - stack.low) / 4;
    const uintptr_t native = stack.low + (quarter > kNativeGuardMin ? quarter : kNativeGuardMin);
    if (native > trip_below) trip_below = native;
  }
  t_limits = StackLimits{stack.high, stack.low, trip_below};
}

[[noreturn]] __attribute__((noinline, cold)) void trip(uint32_t key, uint32_t used_kb, const FiberStackBounds& stack,
                                                       uintptr_t position, const char* reason) {
  g_ce_trip_frame = static_cast<uint32_t>(s_frame_count);
  g_ce_trip_kb = used_kb;
  g_ce_trip_base = stack.high;
  g_ce_trip_dealloc = stack.low;
  g_ce_trip_sp = position;
  g_psx_recursion_func = key;
  psx_fatal_halt(reason);
}

}  // namespace

CPUState* debug_cpu_ptr = nullptr;
uint32_t g_psx_recent_fn[kRecentFnSize] = {};
uint32_t g_psx_recent_fn_i = 0;
uint32_t g_psx_recursion_func = 0;
uint32_t g_ce_trip_frame = 0;
uint32_t g_ce_trip_kb = 0;
uint64_t g_ce_trip_base = 0;
uint64_t g_ce_trip_dealloc = 0;
uint64_t g_ce_trip_sp = 0;

// Cold: a position below the cached limit; tells which guard tripped.
__attribute__((noinline, cold)) void check_guards(uint32_t key, uintptr_t position, uint32_t used_kb) {
  const FiberStackBounds stack{t_limits.low, t_limits.high};
  const bool below_base = position < stack.high;
  if (s_probe.guard_kb > 0 && below_base &&
      static_cast<uintptr_t>(s_probe.guard_kb) * 1024 < stack.high - position) {
    trip(key, used_kb, stack, position,
         "PSX_STACK_GUARD_KB early trip \xE2\x80\x94 capture the leak structure (see native_stack run-length cycle + "
         "ce_profile + xprobe)");
  }
  if (stack.low != 0 && stack.low < stack.high && stack.low < position) {
    const uintptr_t quarter = (stack.high - stack.low) / 4;
    const uintptr_t threshold = quarter > kNativeGuardMin ? quarter : kNativeGuardMin;
    if (position - stack.low < threshold) {
      trip(key, used_kb, stack, position,
           "native stack guard tripped \xE2\x80\x94 runaway guest recursion (direct func_X dispatch; "
           "g_psx_dispatch_depth is blind to it \xE2\x80\x94 see recursion_func + recent_fn ring + the dirty_block "
           "cycle)");
    }
  }
}

int debug_server_log_call_entry(uint32_t key) {
  g_psx_recent_fn[g_psx_recent_fn_i & (kRecentFnSize - 1)] = key;
  ++g_psx_recent_fn_i;

  const auto position = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Only the base is compared on the hot path: a new stack always has a new
  // base (a fiber's own mapping or the thread's).
  uintptr_t base = g_fiber_running_stack.high;
  if (base == 0) base = t_plain_stack_read ? t_plain_stack.high : 0;
  if (base != t_limits.high || base == 0) {
    compute_limits(current_stack());
    base = t_limits.high;
  }

  const auto frame = static_cast<uint32_t>(s_frame_count);
  if (frame == s_probe.ce_frame) {
    ++s_probe.ce_entries;
  } else {
    if (s_probe.ce_frame != kNoFrame) {
      s_probe.ce[s_probe.ce_seq & (kCeRingSize - 1)] =
          CeFrameRecord{s_probe.ce_frame, s_probe.ce_entries, s_probe.ce_max_kb, s_probe.ce_max_func};
      ++s_probe.ce_seq;
    }
    s_probe.ce_frame = frame;
    s_probe.ce_max_kb = 0;
    s_probe.ce_max_func = 0;
    s_probe.ce_entries = 1;
  }

  const auto used_kb = position < base ? static_cast<uint32_t>((base - position) >> 10) : 0u;
  if (used_kb > s_probe.ce_max_kb) {
    s_probe.ce_max_kb = used_kb;
    s_probe.ce_max_func = key;
  }
  if (position < t_limits.trip_below) check_guards(key, position, used_kb);
  return 0;
}

int ce_profile_json(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const bool counting = s_probe.ce_frame != kNoFrame;
  if (counting) {
    s_probe.ce[s_probe.ce_seq & (kCeRingSize - 1)] =
        CeFrameRecord{s_probe.ce_frame, s_probe.ce_entries, s_probe.ce_max_kb, s_probe.ce_max_func};
  }
  const auto limit = static_cast<size_t>(size);
  size_t pos = 0;
  const auto put = [&](int n) {
    if (n > 0) pos = pos + static_cast<size_t>(n) < limit ? pos + static_cast<size_t>(n) : limit - 1;
  };
  put(std::snprintf(buffer, limit,
                    "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                    "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[",
                    s_probe.ce_frame, s_probe.ce_entries, s_probe.ce_max_kb, g_ce_trip_frame, g_ce_trip_kb,
                    static_cast<unsigned long long>(g_ce_trip_base), static_cast<unsigned long long>(g_ce_trip_dealloc),
                    static_cast<unsigned long long>(g_ce_trip_sp)));
  const uint64_t n = s_probe.ce_seq + (counting ? 1 : 0);
  const uint64_t shown = n < kCeRingSize ? n : kCeRingSize;
  for (uint64_t i = 0; i < shown && pos + 96 < limit; ++i) {
    const CeFrameRecord& r = s_probe.ce[(n - shown + i) & (kCeRingSize - 1)];
    put(std::snprintf(buffer + pos, limit - pos, "%s{\"f\":%u,\"e\":%u,\"mkb\":%u,\"mf\":\"0x%08X\"}", i == 0 ? "" : ",",
                      r.frame, r.entries, r.max_kb, r.max_func));
  }
  if (pos + 3 <= limit) put(std::snprintf(buffer + pos, limit - pos, "]}"));
  return static_cast<int>(pos);
}

void debug_probe_reset() {
  s_probe = ProbeState{};
  t_limits = StackLimits{0, 0, 0};
  g_psx_recent_fn_i = 0;
  g_psx_recursion_func = 0;
  g_ce_trip_frame = g_ce_trip_kb = 0;
  g_ce_trip_base = g_ce_trip_dealloc = g_ce_trip_sp = 0;
}

uint64_t debug_probe_ce_seq() { return s_probe.ce_seq; }

void debug_server_set_cpu(CPUState* cpu) { debug_cpu_ptr = cpu; }
uint32_t debug_guest_ra() { return debug_cpu_ptr != nullptr ? debug_cpu_ptr->gpr[31] : 0; }
uint32_t debug_guest_sp() { return debug_cpu_ptr != nullptr ? debug_cpu_ptr->gpr[29] : 0; }

const char* thread_kind_name(uint32_t kind) {
  switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
  }
}
