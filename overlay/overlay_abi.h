// The interface between the runtime and a cached overlay library: the host
// table every library receives, the version numbers it is checked against,
// and the names it exports. Libraries are built against this header and
// core/psx_abi.h; the cache folder's hash is the CRC-32 of those headers, so a
// library built against another interface is never even looked at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/psx_abi.h"

inline constexpr uint32_t kOverlayAbiVersion = 12;  // "overlay_abi" must return this
inline constexpr int kOverlayCodegenVersion = 5;    // the "cg5_" of the cache folder
inline constexpr const char* kOverlayArch = "linux-x64";

// The runtime's operations, handed by address to "overlay_init". The slot
// order is the interface: a library indexes it, so a slot never moves.
struct OverlayHostTable {
  void (*dispatch_call)(CPUState* ctx, uint32_t target, uint32_t expect);  // 0
  void (*ci)(CPUState* ctx);                                               // 1
  void (*ci_at)(CPUState* ctx, uint32_t resume_pc);                        // 2
  void (*advance_cycles)(uint32_t n);                                      // 3
  void (*gte_execute)(CPUState* ctx, uint32_t command);                    // 4
  int (*syscall)(CPUState* ctx, uint32_t unused);                          // 5
  void (*unknown_dispatch)(CPUState* ctx, uint32_t target, uint32_t key);  // 6
  void* reserved7;                                                         // 7
  int (*restore_state_escape)();                                           // 8
  int32_t* call_bail;                                                      // 9
  uint64_t* bail_first;                                                    // 10
  uint64_t* bail_resolved;                                                 // 11
  uint32_t (*ws_backdrop_x)(int16_t x, uint16_t raw);                      // 12
  int (*ws_x_margin)();                                                    // 13
  void* ws_sprite_tag;                                                     // 14
  int32_t (*ws_backdrop_value)(int32_t x, int right_edge, int magnitude);  // 15
  void (*bad_entry)(CPUState* ctx, uint32_t owner, uint32_t pc);           // 16
  uint32_t (*load_word)(CPUState* ctx, uint32_t address, uint32_t rt, uint32_t mask);  // 17
  uint32_t (*load_half)(CPUState* ctx, uint32_t address, uint32_t rt, uint32_t mask);  // 18
  uint32_t (*load_byte)(CPUState* ctx, uint32_t address, uint32_t rt, uint32_t mask);  // 19
  uint32_t (*lwc2_read)(CPUState* ctx, uint32_t address);                              // 20
  void (*icache_fetch)(CPUState* ctx, uint32_t pc);                                    // 21
  void (*muldiv_set)(CPUState* ctx, uint32_t cycles);                                  // 22
  void (*muldiv_stall)(CPUState* ctx);                                                 // 23
  uint32_t (*mult_latency_s)(int32_t x);                                               // 24
  uint32_t (*mult_latency_u)(uint32_t x);                                              // 25
  void (*gte_stall)(CPUState* ctx);                                                    // 26
  void (*gte_read)(CPUState* ctx, uint32_t rt);                                        // 27
  int (*slice_block)(CPUState* ctx, uint32_t leader, uint32_t count, int force);       // 28
  uint32_t (*gte_read_data)(CPUState* ctx, uint32_t n);                                // 29
  uint32_t (*gte_read_ctrl)(CPUState* ctx, uint32_t n);                                // 30
  uint32_t (*gte_write_data)(CPUState* ctx, uint32_t n, uint32_t value);               // 31
  void (*gte_write_ctrl)(CPUState* ctx, uint32_t n, uint32_t value);                   // 32
  int (*rfe_mark_escape)();                                                            // 33
};

inline constexpr int kOverlayHostSlots = 34;
static_assert(sizeof(OverlayHostTable) == kOverlayHostSlots * sizeof(void*));
#define OVERLAY_SLOT(member, n) static_assert(offsetof(OverlayHostTable, member) == (n) * sizeof(void*))
OVERLAY_SLOT(dispatch_call, 0);
OVERLAY_SLOT(ci, 1);
OVERLAY_SLOT(ci_at, 2);
OVERLAY_SLOT(advance_cycles, 3);
OVERLAY_SLOT(gte_execute, 4);
OVERLAY_SLOT(syscall, 5);
OVERLAY_SLOT(unknown_dispatch, 6);
OVERLAY_SLOT(reserved7, 7);
OVERLAY_SLOT(restore_state_escape, 8);
OVERLAY_SLOT(call_bail, 9);
OVERLAY_SLOT(bail_first, 10);
OVERLAY_SLOT(bail_resolved, 11);
OVERLAY_SLOT(ws_backdrop_x, 12);
OVERLAY_SLOT(ws_x_margin, 13);
OVERLAY_SLOT(ws_sprite_tag, 14);
OVERLAY_SLOT(ws_backdrop_value, 15);
OVERLAY_SLOT(bad_entry, 16);
OVERLAY_SLOT(load_word, 17);
OVERLAY_SLOT(load_half, 18);
OVERLAY_SLOT(load_byte, 19);
OVERLAY_SLOT(lwc2_read, 20);
OVERLAY_SLOT(icache_fetch, 21);
OVERLAY_SLOT(muldiv_set, 22);
OVERLAY_SLOT(muldiv_stall, 23);
OVERLAY_SLOT(mult_latency_s, 24);
OVERLAY_SLOT(mult_latency_u, 25);
OVERLAY_SLOT(gte_stall, 26);
OVERLAY_SLOT(gte_read, 27);
OVERLAY_SLOT(slice_block, 28);
OVERLAY_SLOT(gte_read_data, 29);
OVERLAY_SLOT(gte_read_ctrl, 30);
OVERLAY_SLOT(gte_write_data, 31);
OVERLAY_SLOT(gte_write_ctrl, 32);
OVERLAY_SLOT(rfe_mark_escape, 33);
#undef OVERLAY_SLOT

// The exports a library provides (C linkage):
//   uint32_t overlay_abi();                       returns kOverlayAbiVersion
//   void overlay_init(const OverlayHostTable*);   once, right after the check
//   void overlay_flush_cycles();                  charges the counted cycles
//   void func_XXXXXXXX(CPUState*);                one per compiled guest entry
using OverlayAbiFn = uint32_t (*)();
using OverlayInitFn = void (*)(const OverlayHostTable*);
using OverlayFlushFn = void (*)();
using OverlayNativeFn = void (*)(CPUState*);
