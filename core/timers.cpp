// Root counters. Each counter turns elapsed CPU cycles into counts through its
// clock source (a remainder keeps the cycles not yet counted), then walks the
// counts in pieces that stop exactly at the target and at the wrap, so every
// event is seen in order even when the clock hands over many cycles at once.
//
// Between interrupts the counters are not walked on every step of the clock:
// while no counter that interrupts is due, the steps only add up, and the sum
// is walked in one go when something looks at the counters (a port access, a
// snapshot, the debugger) or when the next step reaches an interrupt. Walking
// a sum is the same as walking its parts, since every count and remainder is
// linear in the cycles and no interrupt lies inside it.
#include "core/timers.h"

#include "core/interrupts.h"
#include "core/snapshot_bytes.h"

uint64_t g_timer_irq_fired[3] = {0, 0, 0};

namespace {

// Mode register bits.
constexpr uint32_t kModeResetOnTarget = 1u << 3;
constexpr uint32_t kModeIrqOnTarget = 1u << 4;
constexpr uint32_t kModeIrqOnWrap = 1u << 5;
constexpr uint32_t kModeRepeat = 1u << 6;
constexpr uint32_t kModeToggle = 1u << 7;
constexpr uint32_t kModeClockSrc0 = 1u << 8;
constexpr uint32_t kModeClockSrc1 = 1u << 9;
constexpr uint32_t kModeIrqNotAsserted = 1u << 10;  // 0 while the request is asserted
constexpr uint32_t kModeReachedTarget = 1u << 11;
constexpr uint32_t kModeReachedWrap = 1u << 12;
constexpr uint32_t kModeWritable = 0b11'1111'1111;  // bits 0-9
constexpr uint32_t kModeIrqBits = kModeIrqOnTarget | kModeIrqOnWrap;

constexpr uint32_t kCounterRange = 65536;
constexpr uint32_t kDotClockDiv = 5;          // CPU cycles per dot
constexpr uint32_t kScanlineDiv = 2146;       // 564,480 cycles per frame / 263 lines
constexpr uint32_t kSysClockDiv8 = 8;
constexpr uint32_t kLinesPerFrame = 263;
constexpr int kTimerIrqLine0 = 4;
constexpr uint32_t kTimersSnapshotBytes = 52;

constexpr uint32_t kRegCount = 0x0;
constexpr uint32_t kRegMode = 0x4;
constexpr uint32_t kRegTarget = 0x8;

struct TimerChannel {
  uint16_t count;
  uint32_t mode;
  uint16_t target;
  uint32_t toggle;
};

constexpr uint32_t kNoIrq = 0xFFFFFFFFu;
constexpr uint32_t kArmedNoIrq = 1;    // armed, no counter can interrupt
constexpr uint32_t kArmedWithIrq = 2;  // armed, `quiet` counts down to an interrupt

struct TimersState {
  TimerChannel t[kTimerCount];
  // internal
  uint32_t frac[kTimerCount];  // cycles not yet turned into counts
  // Deferred stepping: `lazy` cycles were handed over but not walked yet.
  // While `armed` (non-zero), irq_left[n] is counter n's distance to its
  // interrupt (in cycles, as of lazy = 0; kNoIrq for none) and `quiet` the
  // cycles the counters may still take before the nearest of them is reached.
  uint32_t lazy;
  uint32_t quiet;
  uint32_t armed;
  uint32_t irq_left[kTimerCount];
};

TimersState s_timers;

// CPU cycles per count of counter n under its current mode (1: system clock).
uint32_t divisor(int n) {
  const uint32_t mode = s_timers.t[n].mode;
  switch (n) {
    case 0: return (mode & kModeClockSrc0) ? kDotClockDiv : 1;
    case 1: return (mode & kModeClockSrc0) ? kScanlineDiv : 1;
    default: return (mode & kModeClockSrc1) ? kSysClockDiv8 : 1;
  }
}

uint32_t steps_to_target(const TimerChannel& t) {
  const uint32_t d = (static_cast<uint32_t>(t.target) - t.count) & 0xFFFF;
  return d == 0 ? kCounterRange : d;
}

uint32_t steps_to_wrap(const TimerChannel& t) { return kCounterRange - t.count; }

void fire(int n) {
  TimerChannel& t = s_timers.t[n];
  ++g_timer_irq_fired[n];
  if (t.mode & kModeToggle) {
    t.toggle ^= 1;
    if (t.toggle) {
      t.mode &= ~kModeIrqNotAsserted;
      psx_irq_raise(kTimerIrqLine0 + n, n);
    } else {
      t.mode |= kModeIrqNotAsserted;
    }
  } else {
    t.mode &= ~kModeIrqNotAsserted;
    psx_irq_raise(kTimerIrqLine0 + n, n);
    t.mode |= kModeIrqNotAsserted;
  }
  if (!(t.mode & kModeRepeat)) t.mode &= ~kModeIrqBits;  // one-shot
}

void count_steps(int n, uint64_t steps) {
  TimerChannel& t = s_timers.t[n];
  // The common case between device events: no target or wrap is reached.
  if (steps < steps_to_target(t) && steps < steps_to_wrap(t)) {
    t.count = static_cast<uint16_t>(t.count + steps);
    return;
  }
  while (steps > 0) {
    const uint32_t to_target = steps_to_target(t);
    const uint32_t to_wrap = steps_to_wrap(t);
    uint32_t step = to_target < to_wrap ? to_target : to_wrap;
    if (steps < step) step = static_cast<uint32_t>(steps);
    const uint32_t sum = static_cast<uint32_t>(t.count) + step;
    t.count = static_cast<uint16_t>(sum);
    steps -= step;

    if (step == to_target) {
      t.mode |= kModeReachedTarget;
      if (t.mode & kModeIrqOnTarget) fire(n);
      if (t.mode & kModeResetOnTarget) t.count = 0;
    }
    if (sum >= kCounterRange) {
      t.mode |= kModeReachedWrap;
      if (t.mode & kModeIrqOnWrap) fire(n);
    }

    // A counter that resets on a non-zero target without interrupting on it
    // only repeats the same period: skip the whole periods at once.
    if (t.count == 0 && t.target != 0 && (t.mode & kModeResetOnTarget) && !(t.mode & kModeIrqOnTarget)) {
      if (steps >= t.target) t.mode |= kModeReachedTarget;
      steps %= t.target;
    }
  }
}

void advance_counter(int n, uint32_t cycles) {
  const uint32_t div = divisor(n);
  uint64_t steps = cycles;
  if (div != 1) {
    const uint64_t total = static_cast<uint64_t>(s_timers.frac[n]) + cycles;
    steps = total / div;
    s_timers.frac[n] = static_cast<uint32_t>(total % div);
  }
  count_steps(n, steps);
}

// Cycles until counter n raises its interrupt, kNoIrq when it cannot.
uint32_t irq_distance(int n) {
  const TimerChannel& t = s_timers.t[n];
  if (!(t.mode & kModeIrqBits)) return kNoIrq;
  uint32_t steps;
  if (t.mode & kModeIrqOnTarget) {
    steps = steps_to_target(t);
    if ((t.mode & kModeIrqOnWrap) && steps_to_wrap(t) < steps) steps = steps_to_wrap(t);
  } else {
    steps = steps_to_wrap(t);
  }
  const uint64_t need = static_cast<uint64_t>(steps) * divisor(n);
  const uint64_t have = s_timers.frac[n];
  return need > have ? static_cast<uint32_t>(need - have) : 0;
}

// Walks the deferred cycles; the interrupt distances shrink by as much.
void settle() {
  const uint32_t k = s_timers.lazy;
  if (k == 0) return;
  s_timers.lazy = 0;
  for (int n = 0; n < kTimerCount; ++n) {
    advance_counter(n, k);
    if (s_timers.irq_left[n] != kNoIrq) s_timers.irq_left[n] -= k;
  }
}

void arm() {
  uint32_t quiet = kNoIrq;
  for (int n = 0; n < kTimerCount; ++n) {
    s_timers.irq_left[n] = irq_distance(n);
    if (s_timers.irq_left[n] < quiet) quiet = s_timers.irq_left[n];
  }
  s_timers.quiet = quiet;
  s_timers.armed = quiet != kNoIrq ? kArmedWithIrq : kArmedNoIrq;
}

// After a change other than stepping: the next step walks and re-arms.
void disarm() {
  s_timers.armed = 0;
  s_timers.quiet = 0;
}

// Decodes a port address into counter and register; false outside the block.
bool decode(uint32_t addr, int* n, uint32_t* reg) {
  if (addr < kTimersBase || addr > kTimersEnd) return false;
  *n = static_cast<int>((addr - kTimersBase) >> 4);
  *reg = addr & 0xF;
  return true;
}

}  // namespace

void timers_init() {
  s_timers = {};
  for (uint64_t& f : g_timer_irq_fired) f = 0;
}

uint32_t timers_read(uint32_t addr) {
  int n = 0;
  uint32_t reg = 0;
  if (!decode(addr, &n, &reg)) return 0;
  settle();
  TimerChannel& t = s_timers.t[n];
  switch (reg) {
    case kRegCount: return t.count;
    case kRegMode: {
      const uint32_t v = t.mode;
      t.mode &= ~(kModeReachedTarget | kModeReachedWrap);  // reading acknowledges
      return v;
    }
    case kRegTarget: return t.target;
    default: return 0;
  }
}

void timers_write(uint32_t addr, uint32_t value) {
  int n = 0;
  uint32_t reg = 0;
  if (!decode(addr, &n, &reg)) return;
  settle();
  disarm();
  TimerChannel& t = s_timers.t[n];
  switch (reg) {
    case kRegCount: t.count = static_cast<uint16_t>(value); break;
    case kRegMode:
      t.mode = (value & kModeWritable) | kModeIrqNotAsserted;
      t.count = 0;
      t.toggle = 0;
      s_timers.frac[n] = 0;
      break;
    case kRegTarget: t.target = static_cast<uint16_t>(value); break;
    default: break;
  }
}

void timers_advance(uint32_t cycles) {
  if (cycles == 0) return;
  if (cycles < s_timers.quiet) {
    s_timers.lazy += cycles;
    s_timers.quiet -= cycles;
    return;
  }
  settle();
  for (int n = 0; n < kTimerCount; ++n) advance_counter(n, cycles);
  arm();
}

void timers_tick(int cycles) {
  settle();
  disarm();
  if (s_timers.t[1].mode & kModeClockSrc0) count_steps(1, kLinesPerFrame);
  if (cycles > 0) timers_advance(static_cast<uint32_t>(cycles));
}

uint32_t timers_cycles_to_irq(uint32_t mask) {
  constexpr uint32_t kAllLines = ((1u << kTimerCount) - 1) << kTimerIrqLine0;
  // `quiet` is the nearest of the distances, less the cycles added up since.
  if (s_timers.armed == kArmedNoIrq) return kNoIrq;
  if (s_timers.armed == kArmedWithIrq && (mask & kAllLines) == kAllLines) return s_timers.quiet;
  uint32_t best = kNoIrq;
  for (int n = 0; n < kTimerCount; ++n) {
    if (!(mask & (1u << (kTimerIrqLine0 + n)))) continue;
    uint32_t cycles;
    if (s_timers.armed) {
      cycles = s_timers.irq_left[n];
      if (cycles != kNoIrq) cycles -= s_timers.lazy;
    } else {
      cycles = irq_distance(n);
    }
    if (cycles < best) best = cycles;
  }
  return best;
}

void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t fracs[3]) {
  settle();
  for (int n = 0; n < kTimerCount; ++n) {
    counts[n] = s_timers.t[n].count;
    modes[n] = s_timers.t[n].mode;
    targets[n] = s_timers.t[n].target;
    toggles[n] = s_timers.t[n].toggle;
    fracs[n] = s_timers.frac[n];
  }
}

void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fracs[3]) {
  s_timers.lazy = 0;
  disarm();
  for (int n = 0; n < kTimerCount; ++n) {
    s_timers.t[n].count = counts[n];
    s_timers.t[n].mode = modes[n];
    s_timers.t[n].target = targets[n];
    s_timers.t[n].toggle = toggles[n] & 1;
    s_timers.frac[n] = fracs[n];
  }
}

uint32_t timers_snapshot_bytes() { return kTimersSnapshotBytes; }

// The 16-bit parts are padded to a word so every part starts word-aligned.
void timers_snapshot_write(uint8_t* out) {
  uint16_t counts[kTimerCount], targets[kTimerCount];
  uint32_t modes[kTimerCount], toggles[kTimerCount], fracs[kTimerCount];
  timers_get_snapshot(counts, modes, targets, toggles, fracs);
  SnapshotWriter w{out};
  for (uint16_t v : counts) w.u16(v);
  w.zeros(2);
  for (uint32_t v : modes) w.u32(v);
  for (uint16_t v : targets) w.u16(v);
  w.zeros(2);
  for (uint32_t v : toggles) w.u32(v);
  for (uint32_t v : fracs) w.u32(v);
}

int timers_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kTimersSnapshotBytes) return 0;
  uint16_t counts[kTimerCount], targets[kTimerCount];
  uint32_t modes[kTimerCount], toggles[kTimerCount], fracs[kTimerCount];
  SnapshotReader r{in};
  for (uint16_t& v : counts) v = r.u16();
  r.skip(2);
  for (uint32_t& v : modes) v = r.u32();
  for (uint16_t& v : targets) v = r.u16();
  r.skip(2);
  for (uint32_t& v : toggles) v = r.u32();
  for (uint32_t& v : fracs) v = r.u32();
  timers_set_snapshot(counts, modes, targets, toggles, fracs);
  return 1;
}

void timers_get_debug(int n, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* fired) {
  if (n < 0 || n >= kTimerCount) return;
  settle();
  if (count != nullptr) *count = s_timers.t[n].count;
  if (target != nullptr) *target = s_timers.t[n].target;
  if (mode != nullptr) *mode = s_timers.t[n].mode;
  if (fired != nullptr) *fired = g_timer_irq_fired[n];
}
