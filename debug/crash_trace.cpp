// The fatal stop, the process-level handlers and the unknown-dispatch ring.
//
// The fatal stop is a one-way latch: the first caller writes the report and
// leaves through exit(); anything that reaches it again (a fault inside the
// report writer, a second fatal path, an exit hook) leaves at once, so a
// broken machine can never loop through the writer.
#include "debug/crash_trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/freeze_heartbeat.h"

const char* g_psx_fatal_reason = nullptr;

namespace {

struct UniqueSlot {
  uint32_t phys;  // 0 = empty
  uint64_t hits;
};

// Room for the report writer and the freeze dump when the thread's own stack
// is the one that overflowed.
constexpr size_t kAltStackSize = 256 * 1024;

struct CrashTraceState {
  int halted;
  char signal_reason[64];
  char console_line[1024];
  uint64_t unknown_seq;
  uint32_t unknown_unique_count;
  UnknownDispatchRecord unknown_ring[kUnknownRingSize];
  UniqueSlot unknown_unique[kUnknownUniqueSlots];
};
CrashTraceState s_trace;
alignas(16) char s_alt_stack[kAltStackSize];

// The console line of a fatal stop: the reason's first line (multi-line
// reports are in the crash report), cut at a character boundary when long.
void print_fatal_line(const char* reason) {
  constexpr size_t kReasonMax = 800;
  size_t n = 0;
  while (reason[n] != '\0' && static_cast<unsigned char>(reason[n]) >= 0x20 && n < kReasonMax) ++n;
  if (n == kReasonMax) {
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  }
  const int len = crash_trace_report_written()
                      ? std::snprintf(s_trace.console_line, sizeof s_trace.console_line,
                                      "vantrel: fatal: %.*s (report: %s)\n", static_cast<int>(n), reason,
                                      kCrashReportFile)
                      : std::snprintf(s_trace.console_line, sizeof s_trace.console_line,
                                      "vantrel: fatal: %.*s (no report: %s could not be written)\n",
                                      static_cast<int>(n), reason, kCrashReportFile);
  if (len <= 0) return;
  const size_t size = static_cast<size_t>(len) < sizeof s_trace.console_line ? static_cast<size_t>(len)
                                                                              : sizeof s_trace.console_line - 1;
  // Nothing to do about a console that cannot be written.
  if (write(STDERR_FILENO, s_trace.console_line, size) < 0) return;
}

}  // namespace

[[noreturn]] void psx_fatal_halt(const char* reason) {
  if (s_trace.halted != 0) std::_Exit(1);
  s_trace.halted = 1;
  g_psx_fatal_reason = reason != nullptr ? reason : "(fatal)";
  psx_crash_trace_dump(g_psx_fatal_reason, nullptr);
  freeze_heartbeat_fatal_dump(g_psx_fatal_reason);
  print_fatal_line(g_psx_fatal_reason);
  std::exit(1);
}

// ---- Process-level handlers

void psx_crash_trace_install_handlers() {
  // A handler on the faulting stack cannot run once that stack is used up.
  stack_t alt{};
  alt.ss_sp = s_alt_stack;
  alt.ss_size = sizeof s_alt_stack;
  const bool on_alt_stack = sigaltstack(&alt, nullptr) == 0;
  struct sigaction action {};
  action.sa_sigaction = psx_signal_handler;
  action.sa_flags = SA_SIGINFO | (on_alt_stack ? SA_ONSTACK : 0);
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  std::atexit(psx_atexit_handler);
}

void psx_atexit_handler() { psx_crash_trace_dump("atexit", nullptr); }

void psx_signal_handler(int sig, siginfo_t* info, void* context) {
  std::snprintf(s_trace.signal_reason, sizeof s_trace.signal_reason, "signal_%d", sig);
  const CrashFault fault{sig, info, context};
  psx_crash_trace_dump(s_trace.signal_reason, &fault);
  if (g_psx_fatal_reason == nullptr) g_psx_fatal_reason = s_trace.signal_reason;
  freeze_heartbeat_fatal_dump(s_trace.signal_reason);
  // The raised signal stays blocked until this handler returns and then takes
  // its default course (a fault that returns here faults again the same way).
  signal(sig, SIG_DFL);
  raise(sig);
}

// ---- Unknown-dispatch ring

namespace {

// Open addressing from the word index; a full table counts nothing more.
void count_unknown(uint32_t phys) {
  uint32_t slot = (phys >> 2) & (kUnknownUniqueSlots - 1);
  for (uint32_t probes = 0; probes < kUnknownUniqueSlots; ++probes) {
    UniqueSlot& u = s_trace.unknown_unique[slot];
    if (u.phys == phys) {
      u.hits += 1;
      return;
    }
    if (u.phys == 0) {
      u = UniqueSlot{phys, 1};
      s_trace.unknown_unique_count += 1;
      return;
    }
    slot = (slot + 1) & (kUnknownUniqueSlots - 1);
  }
}

}  // namespace

void psx_unknown_dispatch_record(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  const uint64_t n = s_trace.unknown_seq++;
  s_trace.unknown_ring[n & (kUnknownRingSize - 1)] =
      UnknownDispatchRecord{n, target, phys, ra, a0, a1, static_cast<uint32_t>(s_frame_count)};
  count_unknown(phys);
}

uint32_t crash_trace_unknown_slot(uint32_t slot, uint64_t* hits) {
  const UniqueSlot& u = s_trace.unknown_unique[slot & (kUnknownUniqueSlots - 1)];
  if (hits != nullptr) *hits = u.hits;
  return u.phys;
}

void crash_trace_unknown_slot_take(uint32_t slot) { s_trace.unknown_unique[slot & (kUnknownUniqueSlots - 1)].hits = 0; }

void crash_trace_unknown_rebuild() {
  for (UniqueSlot& u : s_trace.unknown_unique) u = UniqueSlot{};
  s_trace.unknown_unique_count = 0;
  const uint64_t total = s_trace.unknown_seq;
  const uint64_t n = total < kUnknownRingSize ? total : kUnknownRingSize;
  for (uint64_t seq = total - n; seq < total; ++seq) count_unknown(s_trace.unknown_ring[seq & (kUnknownRingSize - 1)].phys);
}

UnknownDispatchRecord* crash_trace_unknown_get(UnknownDispatchRecord* out, uint64_t seq) {
  *out = s_trace.unknown_ring[seq & (kUnknownRingSize - 1)];
  return out;
}

uint64_t crash_trace_unknown_seq_get() { return s_trace.unknown_seq; }

uint32_t crash_trace_unknown_unique_count() { return s_trace.unknown_unique_count; }

uint64_t crash_trace_unknown_hits(uint32_t phys) {
  if (phys == 0) return 0;
  uint32_t slot = (phys >> 2) & (kUnknownUniqueSlots - 1);
  for (uint32_t probes = 0; probes < kUnknownUniqueSlots; ++probes) {
    const UniqueSlot& u = s_trace.unknown_unique[slot];
    if (u.phys == phys) return u.hits;
    if (u.phys == 0) return 0;
    slot = (slot + 1) & (kUnknownUniqueSlots - 1);
  }
  return 0;
}

uint64_t crash_trace_dispatch_seq_get() { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint16_t) { return 0; }

void crash_trace_reset() {
  const int halted = s_trace.halted;
  // The record holds the 2 MiB ring: cleared in place, not through a temporary.
  std::memset(&s_trace, 0, sizeof s_trace);
  s_trace.halted = halted;
  psx_crash_trace_set_exit_origin("unknown");
}
