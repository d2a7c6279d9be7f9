// The cycles of guest/tests/core_guest.S (cg_sum), worked out by hand from
// the timing rules; generated code and the interpreter must both take them.
#pragma once

#include <cstdint>
#include <vector>

// Hand count of one call of cg_sum over 3 RAM words, by the timing rules:
// every instruction pays 1 unless it runs free in a load's shadow; a RAM word
// load pays 2 extra (no load pending) + 5 wait states and opens a shadow of 5
// free instructions on its target, which starts after the instruction that
// follows it and ends at the first user of the target; an instruction-cache
// miss at word w of a line pays 7 - w, refills the line from w on and ends any
// shadow; MFHI/MFLO wait for the ready cycle of the last MULT/DIVU (a one
// cycle wait is absorbed); stores and interrupt checks cost nothing extra.
//
// Cold cache, sum >= 2^20 (multiply latency 14):
//   +00 miss line 0 (w 0) 7, ADDIU 1, ADDU 1                         = 9
//   pass 1: LW 1+2+5, ADDIU 1 (opens the t0 shadow),
//           +10 miss line 1 (w 0) 7 (ends the shadow), ADDIU 1, BNE 1,
//           ADDU 1                                                   = 19 -> 28
//   pass 2: LW 8, ADDIU 1, then ADDIU, BNE, ADDU free in the shadow
//           (ADDU uses t0 and ends it)                               = 9  -> 37
//   pass 3: the same                                                 = 9  -> 46
//   +1C MULT 1 (ready at 47 + 14 = 61)                               -> 47
//   +20 miss line 2 7 -> 54, MFLO 1 -> 55 and waits 6                -> 61
//   +24 DIVU 1 (ready at 62 + 37 = 99), MFLO 1 -> 63 and waits 36    -> 99
//   +2C MFHI 1 (ready)                                               -> 100
//   +30 miss line 3 7, 4 x SW 1                                      -> 111
//   +40 miss line 4 7, JR 1, NOP 1                                   -> 120
//
// Warm cache (every line now valid), sum < 2^11 (multiply latency 7):
//   ADDIU 1, ADDU 1                                                  = 2
//   three passes of LW 8, ADDIU 1, three free                        = 27 -> 29
//   MULT 1 (ready at 30 + 7 = 37), MFLO 1 -> 31 and waits 6          -> 37
//   DIVU 1 (ready at 38 + 37 = 75), MFLO 1 -> 39 and waits 36        -> 75
//   MFHI 1, 4 x SW 1, JR 1, NOP 1                                    -> 82
struct CoreGuestCount {
  const char* what;
  std::vector<uint32_t> words;
  uint64_t cycles;
};
// In this order on one machine: the first starts with an empty cache.
inline const CoreGuestCount kCoreGuestCounts[] = {
    {"cold cache, long multiply", {0x00123456, 0x00234567, 0x00345678}, 120},
    {"warm cache, short multiply", {100, 200, 301}, 82},
};
