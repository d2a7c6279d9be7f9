// The lockstep checker.
//
// Both checkers share one access trace. The block checker records from one
// block leader to the next and replays the block at the second leader; the
// function checker records a whole generated game function, from its first
// leader to its return, and replays it when the dispatcher or the
// interpreter sees the call end. A replay runs on a copy of the registers:
// the bus performs nothing in replay mode and answers reads from the trace,
// and the cycle clock and the instruction cache stand still.
#include "overlay/dirty_ram_lockstep.h"

#include <cstdio>
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"

namespace {

// Drops the top three address bits, so 0x80012340 and 0xA0012340 both compare as 0x00012340.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
// A recording that needs more accesses than this is not replayed, because its tail is missing.
constexpr uint32_t kTraceSize = 65536;
// A report keeps the first accesses of the recording, not those around the divergence.
constexpr uint32_t kDivTrace = 48;
// Bounds a replay whose path never comes to the next leader.
constexpr uint32_t kBlockReplayCap = 512;
constexpr uint32_t kFuncReplayCap = 250000;
// Game code lives in RAM above the kernel's first 64 KiB.
constexpr uint32_t kCheckedLo = 0x10000;
// Inclusive: the last byte of 2 MiB.
constexpr uint32_t kCheckedHi = 0x1FFFFF;

enum LsMode : int32_t { kModeOff = 0, kModeRecord = 1, kModeReplay = 2 };

// The bus's inline paths step aside while a mode is on.
void set_ls_mode(LsMode mode) {
  // The flag is stored before the memory code is told, and every later change of mode in this file
  // comes through here, so the two stay in step.
  g_ls_mode = mode;
  memory_inline_switches_changed();
}
// What a bus hook found during a replay.
enum HookKind : uint32_t { kHookNone = 0, kHookReadAddr = 1, kHookWriteAddr = 2, kHookWriteVal = 3 };

// One recorded bus access. Matching uses the direction, the address and, for writes, the value;
// the size is only reported.
struct LsAccess {
  uint8_t is_write;
  uint8_t size;
  uint32_t address;
  uint32_t value;
};

// The first divergence of one checker. Once found is set the record is not overwritten, and that
// checker opens no new recording until the reset.
struct Divergence {
  int found;
  uint32_t kind;
  uint32_t frame;
  uint32_t at;  // block leader or function entry
  uint32_t pc;
  uint32_t address;
  uint32_t expected;  // the interpreter's
  uint32_t actual;    // generated code's
  uint32_t reg;
  LsAccess trace[kDivTrace];
  uint32_t trace_n;
  uint32_t idx;  // replay position
};

// There is one trace for both checkers, so only one recording can be open at a time. The function
// checker has precedence at leaders while a call is open, and a call is not taken up while a block
// is being recorded.
struct LsState {
  // Shared trace and the hooks' findings.
  LsAccess trace[kTraceSize];
  uint32_t trace_n;
  uint32_t trace_idx;
  // Set once an access did not fit; the trace is then incomplete and must not be replayed.
  int overflow;
  // Set when a replay asks for an access after the last recorded one.
  int replay_done;
  int mismatch;
  uint32_t m_kind, m_addr, m_pc, m_exp, m_act;
  // Address of the instruction being replayed. It is set before each step so that a bus hook can
  // tell which instruction made the access.
  uint32_t cur_pc;

  // Block checker.
  int frame_lo, frame_hi;
  int record_only;
  CPUState r0;
  uint32_t block;
  // Nonzero while r0, block and the trace together describe an open block recording.
  int prev_valid;
  Divergence div;
  uint64_t blocks_checked;

  // Function checker.
  int f_frame_lo, f_frame_hi;
  int f_record_only;
  // A call is open from ls_func_enter to ls_func_exit, but recording starts only at its first
  // leader, which sets f_recording.
  int f_active;
  int f_recording;
  int f_saw_irq;
  // The address exactly as the dispatcher gave it, compared with the one given at the exit.
  // f_entry is the first leader seen, where the replay starts.
  uint32_t f_dispatch_entry;
  uint32_t f_entry;
  uint32_t f_frame;
  CPUState f_r0;
  Divergence fdiv;
  uint64_t segments_checked;
  uint64_t skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
  // Figures of the latest function replay, overwritten by the next one.
  uint32_t trace_ops, replay_ops, steps;
};

// Static storage starts zeroed, and an upper frame of 0 means off, so both checkers are off until
// a window is set.
LsState s_ls;

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// The interpreter fetches from RAM only; a replay that reaches other code
// (the BIOS ROM) cannot go on.
bool in_ram(uint32_t pc) { return (pc & kPhysMask) < kRamSize; }

// Both ends are inclusive. Widening to 64 bits keeps a frame count of 0x80000000 at 2147483648
// instead of turning it negative, so it stays above any int limit.
bool in_window(uint32_t f, int lo, int hi) {
  return static_cast<int64_t>(f) >= lo && static_cast<int64_t>(f) <= hi;
}

// Old entries stay in the array; the counts alone decide what is valid.
void reset_trace() {
  s_ls.trace_n = 0;
  s_ls.trace_idx = 0;
  s_ls.overflow = 0;
  s_ls.replay_done = 0;
}

void clear_mismatch() {
  s_ls.mismatch = 0;
  s_ls.m_kind = kHookNone;
  s_ls.m_addr = s_ls.m_pc = s_ls.m_exp = s_ls.m_act = 0;
}

// Keeps the first finding only, since later ones in the same replay may just follow from it.
void note_mismatch(uint32_t kind, uint32_t address, uint32_t expected, uint32_t actual) {
  if (s_ls.mismatch != 0) return;
  s_ls.mismatch = 1;
  s_ls.m_kind = kind;
  s_ls.m_addr = address;
  s_ls.m_exp = expected;
  s_ls.m_act = actual;
  s_ls.m_pc = s_ls.cur_pc;
}

void record(uint8_t is_write, uint32_t address, uint32_t size, uint32_t value) {
  if (s_ls.trace_n >= kTraceSize) {
    s_ls.overflow = 1;
    return;
  }
  s_ls.trace[s_ls.trace_n++] = {is_write, static_cast<uint8_t>(size), address, value};
}

// With 200 recorded accesses and the replay at 120, the report shows entries 0 to 47 and the index
// 120.
void keep_trace(Divergence& d) {
  d.trace_n = s_ls.trace_n < kDivTrace ? s_ls.trace_n : kDivTrace;
  std::memcpy(d.trace, s_ls.trace, d.trace_n * sizeof(LsAccess));
  d.idx = s_ls.trace_idx;
}

// Everything a replay changes outside its register copy, kept and put back.
struct ReplayScope {
  // The saved values are read in the initializer list, before the constructor body switches
  // anything and before the first replayed instruction can change them.
  int32_t seen;
  uint32_t pc, insn;
  const char* reason;
  uint32_t store_pc;
  ReplayScope()
      : seen(g_unsupported_seen), pc(g_unsupported_pc), insn(g_unsupported_insn), reason(g_unsupported_reason),
        store_pc(g_debug_last_store_pc) {
    psx_cycles_set_replay(1);
    set_ls_mode(kModeReplay);
  }
  // The mode ends as off, not as it was before, so callers must have closed their recording first.
  // Running as a destructor, this also covers each early break out of the replay loops.
  ~ReplayScope() {
    set_ls_mode(kModeOff);
    psx_cycles_set_replay(0);
    g_unsupported_seen = seen;
    g_unsupported_pc = pc;
    g_unsupported_insn = insn;
    g_unsupported_reason = reason;
    g_debug_last_store_pc = store_pc;
    exec_forget_sequence();
  }
};

// Block kinds: hook kinds 1, 2, 3 are "read-addr", "write-addr", "write-val".
constexpr uint32_t kBlockKindOfHook[] = {7, 5, 6, 4};

// Interprets the recorded block from its saved registers until the next leader. Only bus accesses
// are compared here; the registers at the end are not. The caller has already turned recording
// off.
void replay_block(uint32_t f, uint32_t next_leader) {
  CPUState cpu = s_ls.r0;
  uint32_t pc = s_ls.block | 0x80000000u;
  s_ls.trace_idx = 0;
  s_ls.replay_done = 0;
  clear_mismatch();
  {
    ReplayScope scope;
    for (uint32_t n = 0; n < kBlockReplayCap && in_ram(pc); ++n) {
      s_ls.cur_pc = pc;
      uint32_t next = 0;
      const int r = exec_one(&cpu, pc, &next);
      // Tested after the step, while cur_pc still names the instruction that caused the stop.
      if (r != 0 || s_ls.mismatch != 0 || s_ls.replay_done != 0) break;
      pc = next;
      // The leader test follows the step, so a block that branches back to itself, where
      // next_leader equals block, is run once instead of stopping before its first instruction.
      if (((pc ^ next_leader) & kPhysMask) == 0) break;
    }
  }
  s_ls.blocks_checked += 1;
  // A replay that stops without a mismatch, for example at the end of the trace, counts as checked
  // and reports nothing.
  if (s_ls.mismatch == 0 || s_ls.div.found != 0) return;
  Divergence& d = s_ls.div;
  d.found = 1;
  d.kind = s_ls.m_kind <= kHookWriteVal ? kBlockKindOfHook[s_ls.m_kind] : 7;
  d.frame = f;
  d.at = s_ls.block;
  d.pc = s_ls.m_pc;
  d.address = s_ls.m_addr;
  d.expected = s_ls.m_exp;
  d.actual = s_ls.m_act;
  d.reg = 0;
  keep_trace(d);
}

// Function kinds.
enum FuncKind : uint32_t {
  // The values index kFuncKindNames, so the two must keep the same order.
  kFnNone = 0, kFnGpr = 1, kFnHi = 2, kFnLo = 3, kFnPc = 4, kFnWriteVal = 5, kFnReadAddr = 6, kFnWriteAddr = 7,
  kFnExhausted = 8, kFnLeftover = 9, kFnPathCap = 10, kFnUnsupported = 11,
};

void func_divergence(uint32_t kind, uint32_t pc, uint32_t address, uint32_t expected, uint32_t actual,
                     uint32_t reg) {
  // Frame and entry come from the call being checked; the caller gives the rest.
  Divergence& d = s_ls.fdiv;
  if (d.found != 0) return;
  d.found = 1;
  d.kind = kind;
  d.frame = s_ls.f_frame;
  d.at = s_ls.f_entry;
  d.pc = pc;
  d.address = address;
  d.expected = expected;
  d.actual = actual;
  d.reg = reg;
  keep_trace(d);
}

void replay_function(const CPUState* live) {
  CPUState cpu = s_ls.f_r0;
  // The live registers are those at the end of the call, so their pc is where the replay has to
  // arrive.
  const uint32_t end = live->pc;
  s_ls.trace_idx = 0;
  s_ls.replay_done = 0;
  clear_mismatch();
  uint32_t pc = s_ls.f_entry;
  uint32_t steps = 0;
  bool success = false;
  bool path_cap = false;
  bool unsupported_word = false;
  uint32_t bad_word = 0;
  {
    ReplayScope scope;
    for (;;) {
      // Reaching the end address is not enough: a loop or a recursive call can pass it while
      // recorded accesses are still waiting. At least one step is needed because a call may also
      // end at its own entry address.
      if (steps > 0 && end != 0 && ((pc ^ end) & kPhysMask) == 0 && s_ls.trace_idx == s_ls.trace_n) {
        success = true;
        break;
      }
      if (steps >= kFuncReplayCap) {
        path_cap = true;
        break;
      }
      if (s_ls.mismatch != 0 || s_ls.replay_done != 0) break;
      // Cleared before each step so that a set flag belongs to this instruction; the scope puts
      // the outer value back.
      g_unsupported_seen = 0;
      s_ls.cur_pc = pc;
      if (!in_ram(pc)) {
        unsupported_word = true;  // the interpreter runs RAM only (a call into ROM)
        break;
      }
      uint32_t next = 0;
      const int r = exec_one(&cpu, pc, &next);
      if (g_unsupported_seen != 0) {
        unsupported_word = true;
        bad_word = g_unsupported_insn;
        break;
      }
      // A nonzero result means the next address is taken from the register copy, so the replay
      // goes on there, where the block replay would stop.
      pc = r != 0 ? cpu.pc : next;
      ++steps;
    }
  }
  s_ls.segments_checked += 1;
  s_ls.trace_ops = s_ls.trace_n;
  s_ls.replay_ops = s_ls.trace_idx;
  s_ls.steps = steps;
  if (s_ls.fdiv.found != 0) return;
  // The order of these tests matters. A wrong value in the last recorded write still uses up the
  // trace, so the loop can end with success set; testing the mismatch before success keeps that
  // finding.
  if (unsupported_word) {
    func_divergence(kFnUnsupported, s_ls.cur_pc, 0, 0, bad_word, 0);
  } else if (path_cap) {
    func_divergence(kFnPathCap, pc, 0, end, pc, 0);
  } else if (s_ls.mismatch != 0) {
    const uint32_t kind = s_ls.m_kind == kHookReadAddr    ? kFnReadAddr
                          : s_ls.m_kind == kHookWriteAddr ? kFnWriteAddr
                          : s_ls.m_kind == kHookWriteVal  ? kFnWriteVal
                                                          : kFnExhausted;
    func_divergence(kind, s_ls.m_pc, s_ls.m_addr, s_ls.m_exp, s_ls.m_act, 0);
  } else if (!success) {
    // Here the two values are counts: accesses recorded and accesses used by the replay.
    func_divergence(kFnExhausted, s_ls.cur_pc, 0, s_ls.trace_n, s_ls.trace_idx, 0);
  } else if (s_ls.trace_idx != s_ls.trace_n) {
    func_divergence(kFnLeftover, pc, 0, s_ls.trace_n, s_ls.trace_idx, 0);
  } else if (pc != live->pc) {
    // The loop compared physical addresses only, so this catches a return to 0x00012340 where
    // 0x80012340 was reached.
    func_divergence(kFnPc, pc, 0, pc, live->pc, 0);
  } else {
    // Registers are compared only when path and accesses agreed, and the lowest differing one is
    // reported.
    for (uint32_t r = 0; r < 32; ++r) {
      if (cpu.gpr[r] != live->gpr[r]) {
        func_divergence(kFnGpr, pc, 0, cpu.gpr[r], live->gpr[r], r);
        return;
      }
    }
    if (cpu.hi != live->hi) {
      func_divergence(kFnHi, pc, 0, cpu.hi, live->hi, 0);
    } else if (cpu.lo != live->lo) {
      func_divergence(kFnLo, pc, 0, cpu.lo, live->lo, 0);
    }
  }
}

// ---- JSON

void put_trace(char* buf, int size, int& len, const Divergence& d) {
  dirty_ram_json_put(buf, size, len, "\"trace\":[");
  for (uint32_t i = 0; i < d.trace_n; ++i) {
    // An entry for a word access takes at most 23 characters with its comma, so stopping below 48
    // free bytes leaves room for the closing brackets.
    if (size - len < 48) break;
    const LsAccess& a = d.trace[i];
    dirty_ram_json_put(buf, size, len, "%s\"%c%u:%08X=%08X\"", i == 0 ? "" : ",", a.is_write != 0 ? 'W' : 'R',
                       a.size, a.address, a.value);
  }
  dirty_ram_json_put(buf, size, len, "]}");
}

// Indexed by the block kinds, including the numbers in kBlockKindOfHook.
const char* const kBlockKindNames[] = {"none",      "reg",       "hi",         "lo", "write-val", "read-addr",
                                       "write-addr", "trace-exhausted", "compiled-extra-ops", "path-cap"};
const char* const kFuncKindNames[] = {"none",     "gpr",        "hi",        "lo",
                                      "pc",       "write-val",  "read-addr", "write-addr",
                                      "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};

template <size_t N>
const char* kind_name(const char* const (&names)[N], uint32_t kind) {
  // The array length comes from the template argument, so a kind past the end reads as "none"
  // instead of running off the table.
  return kind < N ? names[kind] : "none";
}

}  // namespace

int32_t g_ls_mode = kModeOff;
int32_t g_ls_replay_active = 0;
int32_t g_ls_suppress_record = 0;

int ls_suppress_begin() { return ++g_ls_suppress_record; }

// Begin and end calls nest by count, and a surplus end leaves the count at zero.
int ls_suppress_end() {
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
  return g_ls_suppress_record;
}

// The result is what the reader receives. Any mode other than record is handled as replay, so the
// bus must not call the hooks while the mode is off.
uint32_t ls_read_hook(uint32_t address, uint32_t size, uint32_t value) {
  if (g_ls_mode == kModeRecord) {
    record(0, address, size, value);
    return value;
  }
  // The zero is only a filler: the flag ends the replay after this instruction.
  if (s_ls.trace_idx >= s_ls.trace_n) {
    s_ls.replay_done = 1;
    return 0;
  }
  const LsAccess& e = s_ls.trace[s_ls.trace_idx];
  if (e.is_write == 0 && e.address == address) {
    s_ls.trace_idx += 1;
    return e.value;
  }
  // The index stays on the entry that did not match, so the report points at it.
  note_mismatch(kHookReadAddr, address, e.address, address);
  return 0;
}

void ls_write_hook(uint32_t address, uint32_t size, uint32_t value) {
  if (g_ls_mode == kModeRecord) {
    record(1, address, size, value);
    return;
  }
  if (s_ls.trace_idx >= s_ls.trace_n) {
    s_ls.replay_done = 1;
    return;
  }
  const LsAccess& e = s_ls.trace[s_ls.trace_idx];
  if (e.is_write != 0 && e.address == address) {
    if (e.value != value) note_mismatch(kHookWriteVal, address, e.value, value);
    // Moves on even after a wrong value, so for such a write at entry 5 the index becomes 6.
    s_ls.trace_idx += 1;
    return;
  }
  note_mismatch(kHookWriteAddr, address, e.address, address);
}

void ls_set_window(int lo, int hi) {
  s_ls.frame_lo = lo;
  s_ls.frame_hi = hi;
}
void ls_set_record_only(int on) { s_ls.record_only = on != 0 ? 1 : 0; }
void ls_func_set_window(int lo, int hi) {
  s_ls.f_frame_lo = lo;
  s_ls.f_frame_hi = hi;
}
void ls_func_set_record_only(int on) { s_ls.f_record_only = on != 0 ? 1 : 0; }

// An exception handler's accesses may be mixed into the trace, so the exit skips a call marked
// here.
void ls_note_exception_entry() {
  if (s_ls.f_active != 0) s_ls.f_saw_irq = 1;
}

// Each leader closes the previous block and opens the next. With a function call open, it only
// starts that call's recording, and ctx must then not be null.
CPUState* ls_at_leader(uint32_t leader, CPUState* ctx) {
  const uint32_t f = frame_now();
  if (s_ls.f_active == 0) {
    if (s_ls.frame_hi == 0 || s_ls.div.found != 0 || ctx == nullptr || g_ls_mode == kModeReplay) return ctx;
    if (in_window(f, s_ls.frame_lo, s_ls.frame_hi)) {
      if (s_ls.prev_valid != 0 && g_ls_mode == kModeRecord) {
        // Recording ends before the trace is read; the replay sets its own mode.
        set_ls_mode(kModeOff);
        if (s_ls.overflow == 0) {
          if (s_ls.record_only != 0) {
            s_ls.blocks_checked += 1;
          } else {
            replay_block(f, leader);
          }
        }
        if (s_ls.div.found != 0) {
          s_ls.prev_valid = 0;
          return ctx;
        }
      }
      s_ls.prev_valid = 0;
      const uint32_t phys = leader & kPhysMask;
      if (phys < kCheckedLo || phys > kCheckedHi) return ctx;
      // The registers are copied before the block runs its first instruction, and the mode is
      // switched on last, when trace and snapshot belong together.
      s_ls.r0 = *ctx;
      reset_trace();
      clear_mismatch();
      s_ls.block = leader;
      s_ls.prev_valid = 1;
      set_ls_mode(kModeRecord);
    } else if (g_ls_mode == kModeRecord) {
      // Outside the window an open recording is dropped without a replay.
      set_ls_mode(kModeOff);
      s_ls.prev_valid = 0;
    }
    return ctx;
  }
  // Later leaders of the same call find f_recording set and leave the snapshot alone.
  if (s_ls.f_recording == 0 && s_ls.fdiv.found == 0 && g_ls_mode == kModeOff) {
    s_ls.f_r0 = *ctx;
    reset_trace();
    s_ls.f_entry = leader | 0x80000000u;
    clear_mismatch();
    s_ls.f_recording = 1;
    set_ls_mode(kModeRecord);
  }
  return ctx;
}

void ls_func_enter(uint32_t address, CPUState* ctx) {
  if (s_ls.f_frame_hi == 0 || s_ls.fdiv.found != 0 || ctx == nullptr) return;
  const uint32_t f = frame_now();
  // An open block recording counts as a conflict too, so with both windows active calls may be
  // skipped here.
  if (g_ls_replay_active != 0 || g_ls_mode != kModeOff || s_ls.f_active != 0) {
    s_ls.skipped_conflict += 1;
  } else if (psx_get_in_exception() != 0) {
    s_ls.skipped_irq += 1;
  } else if (!in_window(f, s_ls.f_frame_lo, s_ls.f_frame_hi)) {
    s_ls.skipped_disabled += 1;
  } else {
    const uint32_t phys = address & kPhysMask;
    if (phys < kCheckedLo || phys > kCheckedHi) return;
    s_ls.f_active = 1;
    s_ls.f_dispatch_entry = address;
    s_ls.f_frame = f;
    s_ls.f_saw_irq = 0;
    s_ls.f_recording = 0;
  }
}

void ls_func_exit(uint32_t address, CPUState* ctx, int ran) {
  if (s_ls.f_active == 0) return;
  // Done before any decision, so that every way out leaves recording off.
  set_ls_mode(kModeOff);
  s_ls.f_active = 0;
  // An exit for another address also ends the open check. After entering 0x80020000, an exit for
  // 0x80030000 counts one conflict, and the later exit for 0x80020000 finds nothing open.
  if (address != s_ls.f_dispatch_entry) {
    s_ls.skipped_conflict += 1;
  } else if (s_ls.f_recording == 0 || ran == 0 || ctx == nullptr) {
    s_ls.skipped_unhandled += 1;
  } else if (s_ls.f_saw_irq != 0) {
    s_ls.skipped_irq += 1;
  } else if (s_ls.overflow != 0) {
    s_ls.skipped_overflow += 1;
  } else if (s_ls.f_record_only != 0) {
    s_ls.segments_checked += 1;
  } else {
    replay_function(ctx);
  }
  s_ls.f_recording = 0;
}

int ls_get_diverge_json(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  int len = 0;
  const Divergence& d = s_ls.div;
  // The text ends in a comma; put_trace adds the last member and closes the object.
  dirty_ram_json_put(buffer, size, len,
      "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
      "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%u,\"blocks_checked\":%llu,"
      "\"window\":[%d,%d],\"div_idx\":%u,",
      d.found, kind_name(kBlockKindNames, d.kind), d.frame, d.at, d.pc, d.address, d.expected, d.actual, d.reg,
      static_cast<unsigned long long>(s_ls.blocks_checked), s_ls.frame_lo, s_ls.frame_hi, d.idx);
  put_trace(buffer, size, len, d);
  return len;
}

int ls_get_func_json(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  int len = 0;
  const Divergence& d = s_ls.fdiv;
  dirty_ram_json_put(buffer, size, len,
      "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
      "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%u,\"segments_checked\":%llu,"
      "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
      "\"skipped_disabled\":%llu,\"window\":[%d,%d],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
      "\"div_idx\":%u,",
      d.found, kind_name(kFuncKindNames, d.kind), d.frame, d.at, d.pc, d.address, d.expected, d.actual, d.reg,
      static_cast<unsigned long long>(s_ls.segments_checked), static_cast<unsigned long long>(s_ls.skipped_irq),
      static_cast<unsigned long long>(s_ls.skipped_overflow), static_cast<unsigned long long>(s_ls.skipped_unhandled),
      static_cast<unsigned long long>(s_ls.skipped_conflict), static_cast<unsigned long long>(s_ls.skipped_disabled),
      s_ls.f_frame_lo, s_ls.f_frame_hi, s_ls.trace_ops, s_ls.replay_ops, s_ls.steps, d.idx);
  put_trace(buffer, size, len, d);
  return len;
}

void dirty_ram_lockstep_reset() {
  std::memset(&s_ls, 0, sizeof s_ls);
  // Needed after the clearing, because the mode flag lies outside s_ls and the memory code has to
  // be told.
  set_ls_mode(kModeOff);
  g_ls_replay_active = 0;
  g_ls_suppress_record = 0;
}
