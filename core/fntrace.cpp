// Function trace and game-start detection: the one per-call hook point of the
// runtime. Runs on every dispatch, so with nothing armed it allocates nothing
// and costs a few tests.
#include "core/fntrace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/boot_state.h"
#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "debug/debug_server.h"
#include "debug/parity_trace.h"
#include "devices/cdrom.h"
#include "overlay/dirty_ram_interp.h"
#include "xlate/text_xlate.h"
#include "platform/env_switch.h"

// Does the work of each dispatch in a fixed order: observers first, then the game-start check,
// then the freeze test, and last the optional call record. One static state block holds the armed
// targets, the latched environment switch, the game entry and the started flag, and the arming
// functions and the hook share it without locking. Targets reach the armed list through
// fntrace_arm, called directly or from the environment parser, and the hook compares each dispatch
// against that list.
static constexpr uint32_t kPhysMask = 0x1FFFFFFF;
// A dispatch into the first 64 bytes of memory means control went wild.
static constexpr uint32_t kLowVectorMask = 0x1FFFFFC0;
static constexpr uint32_t kArmAll = 0xFFFFFFFF;
static constexpr uint32_t kParityKindDispatch = 0;
static constexpr unsigned kRegA0 = 4;
static constexpr unsigned kRegS3 = 19;

struct FntraceState {
  uint32_t arm_targets[kFntraceMaxArmed];
  int arm_count;
  bool arm_record_all;
  int record_all_env;  // "PSX_FNTRACE_ALL": -1 until read
  uint32_t game_entry_phys;  // 0: no entry known
  bool game_started;
  // Value of g_psx_bail_flattened at the last dispatch that saw it change.
  uint64_t last_bail_flattened;
};

static FntraceState s_fntrace = {{}, 0, false, -1, 0, false, 0};

// 0x400000 records of 36 bytes take 144 MiB of static storage.
FntraceRecord g_fntrace_ring[kFntraceRingSize];
uint64_t g_fntrace_seq = 0;

// Compares full addresses without masking the segment bits: arming 0x80010000 does not match a
// dispatch to 0xA0010000.
static bool is_armed(uint32_t target) {
  for (int i = 0; i < s_fntrace.arm_count; ++i) {
    if (s_fntrace.arm_targets[i] == target) return true;
  }
  return false;
}

// Fires once per fntrace_set_game_range, and not at all while the entry is 0. The start is either
// a dispatch to the entry itself or, with a text image registered, one to an address in the game's
// text that passes the native check.
static void note_game_start(CPUState* ctx, uint32_t target) {
  if (s_fntrace.game_started || s_fntrace.game_entry_phys == 0) return;
  // Compares physical addresses: with entry 0x80010000 stored as 0x00010000, a target of
  // 0xA0010000 matches too.
  const bool at_entry = (target & kPhysMask) == s_fntrace.game_entry_phys;
  const bool in_clean_text = !at_entry && dirty_ram_text_image_registered() != 0 &&
                             psx_game_address_in_text(target) != 0 &&
                             psx_game_text_native_ok(target) != 0;
  if (!at_entry && !in_clean_text) return;
  // Set before the calls below, so fntrace_is_game_started already returns 1 while they run.
  s_fntrace.game_started = true;
  dirty_ram_clear_image_baseline();
  memory_clear_low_boot_scratch();
  cdrom_notify_game_started();
  boot_state_trigger_capture(ctx);
}

void fntrace_record(CPUState* ctx, uint32_t target) {
  text_xlate_on_dispatch(ctx, target);

  if (parity_trace_is_armed() != 0) {
    parity_trace_record(kParityKindDispatch, target, ctx->gpr[kPsxRegRA], ctx->gpr[kPsxRegSP],
                        target, parity_rw_cb, ctx);
  }

  // Compares counts, so several unwinds between two dispatches give one record.
  if (g_psx_bail_flattened != s_fntrace.last_bail_flattened) {
    s_fntrace.last_bail_flattened = g_psx_bail_flattened;
    psx_bail_record(g_debug_current_func_addr, ctx->gpr[kPsxRegSP], target, ctx->gpr[kPsxRegRA]);
  }

  note_game_start(ctx, target);

  // Sampled before the freeze below, so the wild jump that triggers it can still be recorded,
  // while the dispatches after it are not.
  const bool was_frozen = g_insn_log_frozen != 0;
  // The mask ignores the top three bits and the low six: 0x80000038 gives 0 and freezes,
  // 0x80000040 gives 0x40 and does not.
  if ((target & kLowVectorMask) == 0) g_insn_log_frozen = 1;

  // The environment is read on the first dispatch only; a later change has no effect until
  // fntrace_reset.
  if (s_fntrace.record_all_env < 0) s_fntrace.record_all_env = env_switch_on("PSX_FNTRACE_ALL") ? 1 : 0;
  const bool wanted = s_fntrace.record_all_env != 0 || s_fntrace.arm_record_all || is_armed(target);
  if (!wanted || was_frozen) return;

  const uint64_t n = g_fntrace_seq;
  g_fntrace_seq = n + 1;
  FntraceRecord& r = g_fntrace_ring[n & (kFntraceRingSize - 1)];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.target = target;
  r.ra = ctx->gpr[kPsxRegRA];
  r.a0 = ctx->gpr[kRegA0];
  r.a1 = ctx->gpr[kRegA0 + 1];
  r.a2 = ctx->gpr[kRegA0 + 2];
  r.a3 = ctx->gpr[kRegA0 + 3];
  r.s3 = ctx->gpr[kRegS3];
  r.sp = ctx->gpr[kPsxRegSP];
}

void fntrace_set_game_range(uint32_t entry_pc, uint32_t /*unused*/) {
  s_fntrace.game_entry_phys = entry_pc & kPhysMask;
  s_fntrace.game_started = false;
}

int fntrace_is_game_started() { return s_fntrace.game_started ? 1 : 0; }

void fntrace_arm(uint32_t address) {
  if (address == 0) {
    fntrace_arm_clear();
    return;
  }
  if (address == kArmAll) {
    s_fntrace.arm_record_all = true;
    return;
  }
  if (is_armed(address) || s_fntrace.arm_count >= kFntraceMaxArmed) return;
  s_fntrace.arm_targets[s_fntrace.arm_count++] = address;
}

void fntrace_arm_clear() {
  s_fntrace.arm_count = 0;
  s_fntrace.arm_record_all = false;
}

int fntrace_arm_count() { return s_fntrace.arm_count; }

uint32_t fntrace_arm_get(int index) {
  // 0 is unambiguous as "none", since fntrace_arm treats 0 as a clear and does not store it.
  return index >= 0 && index < s_fntrace.arm_count ? s_fntrace.arm_targets[index] : 0;
}

static bool is_separator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

static bool starts_with_all(const char* p) {
  for (int i = 0; i < 3; ++i) {
    // Clearing bit 5 turns ASCII lower case into upper case. A terminator fails the comparison, so
    // a short string is not read past its end.
    if ((p[i] & ~0x20) != "ALL"[i]) return false;
  }
  return p[3] == '\0' || is_separator(p[3]);
}

// strtoul base 0 as a 32-bit unsigned long reads it: out-of-range magnitudes
// saturate to 0xFFFFFFFF and a minus sign negates modulo 2^32. Returns the end
// of the number, or `p` itself when the token has no digits.
static const char* parse_u32(const char* p, uint32_t* value) {
  const char* digits = p;
  const bool negative = *digits == '-';
  if (*digits == '-' || *digits == '+') ++digits;
  // strtoull would skip blanks and take a sign of its own, so "+-5" or "- 5" would pass without
  // this test.
  if (std::strchr(" \t\n\r\v\f+-", *digits) != nullptr || *digits == '\0') return p;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it, so a stale ERANGE would look like an
  // overflow here.
  errno = 0;
  const unsigned long long magnitude = std::strtoull(digits, &end, 0);
  if (end == digits) return p;
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) {
    *value = 0xFFFFFFFF;
  } else {
    // "-1" has magnitude 1 and becomes 0xFFFFFFFF, which fntrace_arm takes as record-all.
    const uint32_t m = static_cast<uint32_t>(magnitude);
    *value = negative ? 0u - m : m;
  }
  return end;
}

void fntrace_arm_from_env(const char* name) {
  const char* text = name != nullptr ? std::getenv(name) : nullptr;
  if (text == nullptr || text[0] == '\0') return;
  const char* p = text;
  while (*p != '\0') {
    if (is_separator(*p)) {
      ++p;
      continue;
    }
    if (starts_with_all(p)) {
      s_fntrace.arm_record_all = true;
      p += 3;
      continue;
    }
    uint32_t value = 0;
    const char* end = parse_u32(p, &value);
    if (end == p) {
      while (*p != '\0' && !is_separator(*p)) ++p;
      continue;
    }
    // Tokens act in order, so a 0 wipes what came before it: "0x80010000,0,0x80020000" leaves only
    // the last address armed.
    fntrace_arm(value);
    // Scanning resumes right after the digits: "12xyz" arms 12, then skips "xyz" as a token
    // without digits.
    p = end;
  }
}

void fntrace_clear() { g_fntrace_seq = 0; }

uint32_t parity_rw_cb(CPUState* ctx, uint32_t address) { return ctx->read_word(address); }

uint32_t parity_host_frame() { return static_cast<uint32_t>(s_frame_count); }

uint64_t parity_host_cycle() { return psx_get_cycle_count(); }

void fntrace_reset() {
  // The switch goes back to -1, so the next dispatch reads the environment again.
  s_fntrace = {{}, 0, false, -1, 0, false, 0};
  g_fntrace_seq = 0;
}

// Control of a stepping interpreter that this system does not have.
void interp_init() {}
void interp_break_clear_all() {}
void interp_trace_enable(int) {}
int interp_step(CPUState*) { return 0; }
int interp_run(CPUState*, uint32_t) { return 0; }
int interp_hit_breakpoint() { return 0; }
int interp_break_add(uint32_t) { return -1; }
int interp_break_remove(uint32_t) { return 0; }
int interp_trace_count() { return 0; }
uint32_t interp_trace_get(int) { return 0; }
