// Views of the guest's event and interrupt machinery: the BIOS kernel's
// event control block table read from guest RAM, a ring of such snapshots
// (nothing adds to it in this system) and the machine core's I_MASK writes.
#pragma once

#include <cstdint>

inline constexpr uint32_t kEvcbRingSize = 4096;
inline constexpr uint32_t kEvcbMaxEntries = 32;

// One guest event control block: its first five words and two words kept 0.
struct EvcbEntry {
  uint32_t klass, status, spec, mode, fhandler;
  uint32_t reserved[2];
};

struct EvcbSnapshot {
  uint64_t seq;
  uint64_t fn_entry_seq;
  uint8_t tag;  // 0 entry, nonzero exit
  uint32_t evcb_base;         // guest word at 0x120
  uint32_t evcb_total_bytes;  // guest word at 0x124
  uint32_t entry_count;
  uint32_t a0, a1, v0;
  uint32_t counter_7514;  // guest word at 0x7514
  uint32_t flag_755A;     // guest byte at 0x755A
  uint32_t flag_75C0;     // guest word at 0x75C0
  uint32_t frame;
  EvcbEntry entries[kEvcbMaxEntries];
};

// ---- Tests
// Stores the snapshot as given (its seq too) in the next slot, counts it and
// counts an entry or exit by its tag; nothing before the start-up.
void debug_evcb_walk_test_append(const EvcbSnapshot& snapshot);
// Gives the walk ring back and zeroes its counts, as before the start-up.
void debug_evcb_reset();
