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

// Beside the table, the runtime state a library's inline fast paths test, so
// that the common cases need no call: the clock charge that stays below the
// clock's limit, the loads and stores that hit RAM or the scratchpad while
// nothing watches them, the instruction-cache hit, the block start while
// precise slicing is off and the check point with nothing pending. Each fast
// path takes a case only where its slot would do nothing more than the path
// does, and hands every other case to the slot, so results, RAM and cycles
// stay those of the slots. The runtime hands "overlay_init" the address of an
// OverlayHostBlock: its table comes first, so a library that reads only the
// table finds it where it always was.
struct OverlayHostFast {
  uint64_t* cycle_count;                    // the clock
  const uint64_t* cycle_limit;              // a charge below it is a plain add
  const int32_t* ls_replay_active;          // nonzero: every charge goes to slot 3
  const int32_t* event_step_conservative;   // likewise
  const int32_t* precise_slice_switch;      // 0: slot 28 answers 0 at once
  const uint32_t* icache_tags;              // kOverlayIcacheTagCount tags; a hit does nothing
  const uint32_t* i_stat;                   // I_STAT and I_MASK
  const uint32_t* i_mask;
  const int32_t* call_unit_depth;           // nonzero: slots 1 and 2 return at once
  const int32_t* checks_plain;              // nonzero: a check with nothing pending has no effect
  const int32_t* load_slow;                 // nonzero: every load goes to its slot
  const int32_t* ls_mode;                   // nonzero: the checker sees every access
  const int32_t* ram_read_watch;            // nonzero: word loads from RAM go to the slot
  const int32_t* store_watch;               // nonzero: stores go to the bus
  uint32_t* const* sr_ptr;                  // the status register (cache isolation)
  const uint8_t* store_noisy;               // per RAM page: stores there go to the bus
  const uint32_t* last_store_pc;            // the bus's own record of the store in progress
  uint64_t* store_count;                    // stores past the checker stage
  uint8_t* ram;                             // kOverlayRamMask + 1 bytes
  uint8_t* scratchpad;                      // kOverlayScratchpadSize bytes
  // The bus's store entry points: a record holding others goes to them.
  void (*write_word)(uint32_t address, uint32_t value);
  void (*write_half)(uint32_t address, uint32_t value);
  void (*write_byte)(uint32_t address, uint32_t value);
};

struct OverlayHostBlock {
  OverlayHostTable table;
  OverlayHostFast fast;
};
static_assert(offsetof(OverlayHostBlock, table) == 0);

// The machine's constants the fast paths use (the runtime checks each
// against its own).
inline constexpr uint32_t kOverlayIcacheTagCount = 1024;
inline constexpr uint32_t kOverlayRamMask = 0x1FFFFF;
inline constexpr uint32_t kOverlayRamTestMask = 0x1F800000;  // RAM and its mirrors: none of these bits
inline constexpr uint32_t kOverlayScratchpadBase = 0x1F800000;
inline constexpr uint32_t kOverlayScratchpadSize = 0x400;
inline constexpr uint32_t kOverlayKseg2Base = 0xC0000000;
inline constexpr uint32_t kOverlayRamPageShift = 12;
inline constexpr uint32_t kOverlayStoreBusLimit = 0x10000;  // stores below it always go to the bus
inline constexpr uint32_t kOverlayWatchedWordOffset = 0x79D44;
inline constexpr uint32_t kOverlayWatchedStorePc = 0xBFC117E4;
inline constexpr uint32_t kOverlaySrIsolateCache = 1u << 16;
inline constexpr uint32_t kOverlayRamLoadWait = 5;
inline constexpr uint32_t kOverlayNoLoadExtraCycles = 2;

// The exports a library provides (C linkage):
//   uint32_t overlay_abi();                       returns kOverlayAbiVersion
//   void overlay_init(const OverlayHostTable*);   once, right after the check;
//                                                 the table of an OverlayHostBlock
//   void overlay_flush_cycles();                  charges the counted cycles
//   void func_XXXXXXXX(CPUState*);                one per compiled guest entry
using OverlayAbiFn = uint32_t (*)();
using OverlayInitFn = void (*)(const OverlayHostTable*);
using OverlayFlushFn = void (*)();
using OverlayNativeFn = void (*)(CPUState*);
