// Execution-phase sampler thread and its tables.
#include "debug/phase_sampler.h"

#include <SDL.h>

#include <atomic>
#include <ctime>

#include "core/interrupts.h"
#include "debug/debug_server_internal.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"

namespace {

// The sampler thread is the only writer; the debug commands read on the
// emulation thread, so every value is a relaxed atomic.
template <typename T>
using Relaxed = std::atomic<T>;
// Relaxed order makes each value whole but promises nothing between values: a reader may see a
// slot's new second beside counts of the old one.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The per-second arrays are parallel columns: index i in each belongs to the second stored in
// sec[i]. hot_addr and hot_cnt pair up the same way as an open-addressed hash table in which
// address 0 marks a free slot. Static storage starts it all at zero, which is the empty state.
struct PhaseState {
  Relaxed<uint64_t> sec[kPhaseSeconds];
  Relaxed<uint32_t> total[kPhaseSeconds], interp[kPhaseSeconds], native[kPhaseSeconds], statics[kPhaseSeconds],
      gpu[kPhaseSeconds], exc[kPhaseSeconds];
  Relaxed<uint64_t> samples_all, interp_all, native_total;
  Relaxed<uint32_t> hot_addr[kPhaseHotSize];
  Relaxed<uint64_t> hot_cnt[kPhaseHotSize];
  Relaxed<uint64_t> hot_drops;
  std::atomic<int> started;
};
PhaseState s_phase;

// A separate load and store is enough with a single writer; a second writing thread would lose
// increments.
void bump32(Relaxed<uint32_t>& v) { v.store(v.load(kRelaxed) + 1, kRelaxed); }
void bump64(Relaxed<uint64_t>& v) { v.store(v.load(kRelaxed) + 1, kRelaxed); }

// Finds or claims the table slot of an address by linear probing over at most 16 slots. Single
// entries are not removed, so the first free slot proves the address is not stored further along.
// The caller must not pass 0.
void count_hot(uint32_t addr) {
  // The masked slot depends on address bits 2 to 13, so addresses 0x4000 apart start at the same
  // slot and the probe has to separate them.
  const uint32_t h = (addr >> 2) * 0x9E3779B1u;
  for (uint32_t k = 0; k < 16; ++k) {
    // The mask wraps the probe round the table end and needs a power-of-two size: 4090 + 10 gives
    // slot 4.
    const uint32_t slot = (h + k) & (kPhaseHotSize - 1);
    const uint32_t held = s_phase.hot_addr[slot].load(kRelaxed);
    if (held == addr) {
      bump64(s_phase.hot_cnt[slot]);
      return;
    }
    if (held == 0) {
      s_phase.hot_addr[slot].store(addr, kRelaxed);
      s_phase.hot_cnt[slot].store(1, kRelaxed);
      return;
    }
  }
  // The sample is missing from the table but still counted in native_total.
  bump64(s_phase.hot_drops);
}

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The delay is a minimum, so a second usually holds fewer than 1000 samples; shares must be taken
// against total. The arguments are read one after another while emulation runs on, so they may not
// describe the same instant.
int phase_sampler_main(void*) {
  for (;;) {
    SDL_Delay(1);
    phase_sampler_sample(monotonic_ms(), psx_exec_phase(), psx_get_in_exception(),
                         static_cast<uint32_t>(overlay_loader_native_inprogress()));
  }
}

}  // namespace

void phase_sampler_sample(uint64_t now_ms, int phase, int in_exception, uint32_t native_addr) {
  const uint64_t second = now_ms / 1000u;
  const uint32_t slot = static_cast<uint32_t>(second & (kPhaseSeconds - 1));
  // A slot is cleared by the first sample of its new second: second 130 lands in slot 2 and
  // replaces second 66. A second without samples leaves the older one standing, so readers must
  // check the stored second.
  if (s_phase.sec[slot].load(kRelaxed) != second) {
    s_phase.sec[slot].store(second, kRelaxed);
    for (auto* column : {s_phase.total, s_phase.interp, s_phase.native, s_phase.statics, s_phase.gpu, s_phase.exc}) {
      column[slot].store(0, kRelaxed);
    }
  }
  bump32(s_phase.total[slot]);
  bump64(s_phase.samples_all);
  switch (phase) {
    case 1:
      bump32(s_phase.interp[slot]);
      bump64(s_phase.interp_all);
      break;
    case 2:
      bump32(s_phase.native[slot]);
      bump64(s_phase.native_total);
      if (native_addr != 0) count_hot(native_addr);
      break;
    case 3: bump32(s_phase.statics[slot]); break;
    case 4: bump32(s_phase.gpu[slot]); break;
    // Other phases count in the totals alone, so the phase columns may add up to less than total.
    default: break;
  }
  // Counted beside the phase, not instead of it, so exc overlaps the other columns.
  if (in_exception != 0) bump32(s_phase.exc[slot]);
}

void phase_sampler_start() {
  // The exchange lets one caller through even when several race; a failed thread creation puts 0
  // back so that a later call can try again.
  if (s_phase.started.exchange(1) != 0) return;
  // Runs until the process ends; it holds nothing that needs a stop.
  SDL_Thread* thread = SDL_CreateThread(phase_sampler_main, "psx-phase", nullptr);
  if (thread == nullptr) {
    s_phase.started.store(0);
    return;
  }
  SDL_DetachThread(thread);
}

// Fields are loaded one at a time, so a running sampler can change the slot in between.
PhaseSecond phase_sampler_second(uint32_t slot) {
  slot &= kPhaseSeconds - 1;
  return PhaseSecond{s_phase.sec[slot].load(kRelaxed),    s_phase.total[slot].load(kRelaxed),
                     s_phase.interp[slot].load(kRelaxed), s_phase.native[slot].load(kRelaxed),
                     s_phase.statics[slot].load(kRelaxed), s_phase.gpu[slot].load(kRelaxed),
                     s_phase.exc[slot].load(kRelaxed)};
}
uint64_t phase_sampler_samples_all() { return s_phase.samples_all.load(kRelaxed); }
uint64_t phase_sampler_interp_all() { return s_phase.interp_all.load(kRelaxed); }
uint64_t phase_sampler_native_total() { return s_phase.native_total.load(kRelaxed); }
uint64_t phase_sampler_hot_drops() { return s_phase.hot_drops.load(kRelaxed); }
uint32_t phase_sampler_hot_addr(uint32_t i) { return s_phase.hot_addr[i & (kPhaseHotSize - 1)].load(kRelaxed); }
uint64_t phase_sampler_hot_count(uint32_t i) { return s_phase.hot_cnt[i & (kPhaseHotSize - 1)].load(kRelaxed); }

void phase_sampler_reset() {
  for (uint32_t i = 0; i < kPhaseSeconds; ++i) {
    s_phase.sec[i].store(0, kRelaxed);
    for (auto* column : {s_phase.total, s_phase.interp, s_phase.native, s_phase.statics, s_phase.gpu, s_phase.exc}) {
      column[i].store(0, kRelaxed);
    }
  }
  for (uint32_t i = 0; i < kPhaseHotSize; ++i) {
    s_phase.hot_addr[i].store(0, kRelaxed);
    s_phase.hot_cnt[i].store(0, kRelaxed);
  }
  s_phase.samples_all.store(0, kRelaxed);
  s_phase.interp_all.store(0, kRelaxed);
  s_phase.native_total.store(0, kRelaxed);
  s_phase.hot_drops.store(0, kRelaxed);
}
