// The call-focus ring and the saved-register ring: register snapshots keyed
// by sequence number. Nothing in this system appends to either ring.
#pragma once

#include <cstdint>

inline constexpr uint32_t kCallFocusSize = 1048576;
inline constexpr uint32_t kCallFocusFields = 50;
// The fields of a call-focus record, by their reply names in reply order:
// func, ra, pc, frame, sp, v0, v1, a0..a3, t0, t1, s0..s3, stk10, stk14,
// stk18, stk20, stk40, obj, obj10, obj14, obj18, obj30, obj30_0, obj30_1,
// obj34..obj38, obj3c, obj40, obj44, obj45, obj46, obj49, obj4a, obj50,
// obje0, obje3..obje6, obje8, obje9, objea.
struct CallFocusRecord {
  uint64_t seq;
  uint32_t values[kCallFocusFields];
};
inline constexpr int kCallFocusFunc = 0;
inline constexpr int kCallFocusFrame = 3;

inline constexpr uint32_t kSregTraceSize = 262144;
struct SavedRegRecord {
  uint64_t seq;
  uint32_t tcb, func, ra, sp;
  uint32_t s0, s1, s2, s3, s4, s5, s6, s7;
  uint32_t prev_s0, prev_s1, prev_s2, prev_s3;
  uint32_t a0, a1, a2, a3;
  uint32_t stk10, stk14, stk18, stk1c, stk20, stk28, stk40;  // stack words by offset from sp
  uint32_t task_ptr, task_state, task_mode, task_submode;
  uint32_t frame;
  uint8_t reason;
};

// ---- Tests
// Each stores the record as given (its seq too) in the slot of the next
// sequence and counts it; the call-focus ring needs the server start-up.
void debug_call_focus_test_append(const CallFocusRecord& record);
void debug_sreg_trace_test_append(const SavedRegRecord& record);
// Gives both rings back and zeroes their counts, as before the start-up.
void debug_call_focus_reset();
