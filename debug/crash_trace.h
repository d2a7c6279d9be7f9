// The fatal stop, the crash report "psx_last_run_report.json" and the
// unknown-dispatch ring.
#pragma once

#include <signal.h>

#include <cstdint>

// ---- Fatal stop

// Reason of the fatal stop in progress; null until the first fatal stop or
// signal. Read by the freeze dump.
extern const char* g_psx_fatal_reason;

// The one way out of a fault the run cannot survive. The first call writes
// the crash report with `reason` (null: "(fatal)") and the fatal freeze dump,
// prints one line with the reason and the report's name on stderr and exits
// with code 1; any later call exits with code 1 at once.
[[noreturn]] void psx_fatal_halt(const char* reason);

// ---- Crash report

// Name of the report, written in the working folder.
inline constexpr const char* kCrashReportFile = "psx_last_run_report.json";
// The report buffer: a report never grows past this size minus one.
inline constexpr uint64_t kCrashReportSize = 8388608;

// What a signal handler was handed: the signal, its siginfo_t and the
// interrupted ucontext_t.
struct CrashFault {
  int signal;
  const siginfo_t* info;
  const void* context;
};

// Writes the report with `reason` (null: "(unknown)"). `fault` is null but
// from a signal handler; with it the report holds the member "fault"
// (signal, code, pc, access, fault address, the module holding the pc and
// the pc's offset in it) and the native stack walk starts at the interrupted
// stack pointer instead of the writer's own frame.
void psx_crash_trace_dump(const char* reason, const CrashFault* fault);
// Whether the last report could be written.
bool crash_trace_report_written();
// How the run ended ("sdl_window_close", "tcp_quit"; "unknown" until set).
// Keeps the pointer, so the text must live for the whole run; null is ignored.
void psx_crash_trace_set_exit_origin(const char* origin);
// Formats into the report buffer at *pos. Returns 1 and advances *pos when
// the whole text fits; otherwise returns 0 and leaves *pos where it was.
int append_fmt(uint64_t* pos, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Process-level handlers (start-up does not install them)

// Installs psx_signal_handler for SIGSEGV and SIGABRT, running on an
// alternate signal stack of the calling thread (so that a stack overflow
// there is still reported), and registers psx_atexit_handler.
void psx_crash_trace_install_handlers();
// Writes the report with reason "atexit".
void psx_atexit_handler();
// Writes the report with reason "signal_<n>" and the fatal freeze dump, then
// lets the signal take its default course.
void psx_signal_handler(int sig, siginfo_t* info, void* context);

// ---- Unknown-dispatch ring

struct UnknownDispatchRecord {
  uint64_t seq;
  uint32_t addr;   // the target as dispatched
  uint32_t phys;   // its physical form
  uint32_t ra;
  uint32_t a0;
  uint32_t a1;
  uint32_t frame;  // low 32 bits of s_frame_count
};

inline constexpr uint32_t kUnknownRingSize = 65536;
inline constexpr uint32_t kUnknownUniqueSlots = 1024;

// Appends a target that no code served and counts its physical address.
void psx_unknown_dispatch_record(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// Copies the ring entry at (seq & 0xFFFF) into `out` and returns `out`; the
// entry may already hold a later record.
UnknownDispatchRecord* crash_trace_unknown_get(UnknownDispatchRecord* out, uint64_t seq);
// Unknown dispatches recorded so far.
uint64_t crash_trace_unknown_seq_get();
// Distinct physical targets counted (at most 1,024).
uint32_t crash_trace_unknown_unique_count();
// Hits counted for one physical target; 0 when it is not in the table.
uint64_t crash_trace_unknown_hits(uint32_t phys);
// Slot `slot` (below 1,024) of the count table: its physical target (0 empty)
// and hits.
uint32_t crash_trace_unknown_slot(uint32_t slot, uint64_t* hits);
// Sets a slot's hits to 0, keeping its target.
void crash_trace_unknown_slot_take(uint32_t slot);
// Empties the count table and counts the last min(total, 65,536) records
// of the ring into it again.
void crash_trace_unknown_rebuild();

// The dispatch-tail ring is not recorded in this system: both answer 0.
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint16_t index);

// Tests: the ring, the count table and the exit origin back to their start.
// The fatal latch stays set once taken.
void crash_trace_reset();
