// The memory map and bus: 2 MiB main RAM, the 1 KiB scratchpad, the 512 KiB
// BIOS ROM, the registers no device owns (memory control, RAM size, cache
// control, I_STAT and I_MASK) and the decode that hands every other port of
// the I/O window 0x1F801000-0x1F803FFF to its device.
//
// Generated code, the interpreter, DMA and the devices all load and store
// through the six psx_read_* / psx_write_* entry points. Physical address =
// guest address with its top three bits cleared; KUSEG, KSEG0 and KSEG1 are
// not told apart. Guest accesses never fail: unmapped reads give 0 (all ones
// in expansion region 1), unmapped and read-only stores are dropped, and only
// the counters below tell.
#pragma once

#include <cstdint>

// ---- Address map

inline constexpr uint32_t kRamSize = 0x200000;        // 2 MiB, mirrored four times
inline constexpr uint32_t kRamMask = kRamSize - 1;
inline constexpr uint32_t kScratchpadBase = 0x1F800000;
inline constexpr uint32_t kScratchpadSize = 0x400;    // 1 KiB
inline constexpr uint32_t kBiosRomBase = 0x1FC00000;
inline constexpr uint32_t kBiosRomSize = 0x80000;     // 512 KiB
inline constexpr uint32_t kIoBase = 0x1F801000;
inline constexpr uint32_t kIoEnd = 0x1F803FFF;        // last byte of the I/O window
inline constexpr uint32_t kCacheCtrlAddr = 0xFFFE0130;
inline constexpr uint32_t kIStatAddr = 0x1F801070;
inline constexpr uint32_t kIMaskAddr = 0x1F801074;
inline constexpr uint32_t kIrqLineMask = 0x7FF;       // I_STAT / I_MASK bits 0-10

// ---- Registers and counters shared with other units

// I_STAT (set by psx_irq_raise, acknowledged by guest writes) and I_MASK.
extern uint32_t i_stat;
extern uint32_t i_mask;

// Never reset by the bus.
extern uint64_t g_io_openbus_reads;     // unowned ports of the I/O window
extern uint64_t g_io_openbus_writes;
extern uint64_t g_kseg2_ignored_reads;
extern uint64_t g_kseg2_ignored_writes;
extern uint64_t g_guest_store_count;    // every store past the record/replay stage
extern uint64_t g_mmio_access_count;    // every access inside the I/O window
extern uint64_t g_shadow_mmio_hits;
extern uint64_t g_vblank_ack_count;     // guest writes that cleared I_STAT bit 0

// The last port read that repeating would reproduce exactly (memory_io.cpp):
// a byte read of a drive register whose read changes nothing, between two
// device events (no sync). `access` is g_mmio_access_count right after it, so
// it is the last port access while the two agree.
struct MemoryIoRead {
  uint64_t access;
  uint64_t cycle;
  uint32_t address;
  uint32_t value;
};
extern MemoryIoRead g_io_last_read;
// What n more such reads at its cycle + step, + 2 x step, ... would leave, with
// nothing else between them: the access count and the drive's trace records.
// Returns 0, doing nothing, unless the last port access is the noted read and
// every one of the n would still be quiet and seen by nothing per access (no
// shadow watch over the I/O window, no debug record of port reads).
int memory_io_repeat_last_read(uint64_t step, uint64_t n);

// The watch over the RAM word at physical 0x79D44.
struct D44Record {
  uint64_t seq;
  uint32_t new_value;
  uint32_t old_value;
  uint32_t store_pc;
  int32_t dma_exec_depth;
  int32_t dma_cur_ch;
  uint32_t dma_cur_madr;
  uint32_t dma_cur_bcr;
  uint32_t frame;  // low word of s_frame_count
};
inline constexpr uint32_t kD44RingSize = 32;
inline constexpr uint32_t kD44WatchOffset = 0x79D44;
extern D44Record g_d44_ring[kD44RingSize];
extern uint64_t g_d44_seq;

// One I_MASK write.
struct ImaskTraceRecord {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t func_addr;     // g_debug_current_func_addr
  uint32_t store_pc;      // g_debug_last_store_pc
  uint8_t width_bits;     // 8, 16 or 32
  uint8_t set_bit7;
  uint8_t cleared_bit7;
  uint8_t in_exception;
};
inline constexpr int kImaskTraceSize = 4096;

// ---- Life cycle

// Zeroes RAM and the scratchpad and loads the BIOS image. An image that
// cannot be opened or is not exactly 512 KiB ends the program (exit code 1)
// with a message on stderr.
void memory_init(const char* path);
// Registers the COP0 status word (cache isolation drops stores); null until then.
void memory_set_sr_ptr(uint32_t* sr);
// The registered SR word, 0 while none is registered.
uint32_t memory_get_sr();
// Zeroes RAM 0x0-0xF; called once when the game start is detected.
void memory_clear_low_boot_scratch();
// Tests: memories, registers, rings, counters and the SR pointer back to zero.
void memory_reset();

// ---- Switches of the inline paths

// The switches that send generated code's inline RAM and scratchpad accesses
// to the bus entry points, gathered in one word that those paths test at
// once. Whoever changes one of them calls memory_inline_switches_changed().
inline constexpr uint32_t kMemInlineLoadsSlow = 1u << 0;   // g_psx_load_slow
inline constexpr uint32_t kMemInlineChecker = 1u << 1;     // g_ls_mode
inline constexpr uint32_t kMemInlineReadWatch = 1u << 2;   // g_ram_read_watch_active
inline constexpr uint32_t kMemInlineStoreWatch = 1u << 3;  // g_debug_store_watch
inline constexpr uint32_t kMemInlineFlush = 1u << 4;       // g_overlay_flush_pending_cycles
inline constexpr uint32_t kMemInlineLoadsOff = kMemInlineLoadsSlow | kMemInlineChecker | kMemInlineReadWatch;
inline constexpr uint32_t kMemInlineStoresOff = kMemInlineChecker | kMemInlineStoreWatch | kMemInlineFlush;
extern uint32_t g_mem_inline_off;
void memory_inline_switches_changed();

// ---- Bus entry points (half and byte results are meaningful in their low
// 16 or 8 bits; the half and byte stores keep only those bits of the value)

uint32_t psx_read_word(uint32_t addr);
uint32_t psx_read_half(uint32_t addr);
uint32_t psx_read_byte(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
void psx_write_half(uint32_t addr, uint32_t value);
void psx_write_byte(uint32_t addr, uint32_t value);
// The same reads under a second name.
uint32_t psx_guest_read_word(uint32_t addr);
uint32_t psx_guest_read_half(uint32_t addr);
uint32_t psx_guest_read_byte(uint32_t addr);

// ---- Direct access (bypasses every store rule and the code-integrity
// bookkeeping; writers that must keep it call core/code_guard.h themselves)

uint8_t* memory_get_ram_ptr();
uint8_t* memory_get_scratchpad_ptr();

// ---- Snapshot sections: guest RAM and the scratchpad, byte for byte. The
// readers return 1 when `length` is the section's, else 0 with nothing changed.
uint32_t memory_ram_snapshot_bytes();  // 2 MiB
void memory_ram_snapshot_write(uint8_t* out);
// Also tells the code-integrity tracker that the whole of RAM was rewritten.
int memory_ram_snapshot_read(const uint8_t* in, uint32_t length);
uint32_t memory_scratchpad_snapshot_bytes();  // 1 KiB
void memory_scratchpad_snapshot_write(uint8_t* out);
int memory_scratchpad_snapshot_read(const uint8_t* in, uint32_t length);
// The loaded BIOS image, read-only (the kernel-body check compares with it).
const uint8_t* memory_get_bios_rom_ptr();

// ---- Diagnostics

// Sum of the image's 131,072 little-endian words, modulo 2^32.
uint32_t memory_get_bios_checksum();
uint32_t memory_get_imask_bit7_set_count();
uint32_t memory_get_imask_bit7_clear_count();
// Stores the next slot and the records ever written where the pointers are
// non-null; returns the ring of kImaskTraceSize records.
const ImaskTraceRecord* memory_get_imask_trace(int* idx, int* count);

// ---- Tests

// The neighbours the bus calls: the devices behind the I/O window, the clock's
// port sync and the game-start query.
struct MemoryPorts {
  uint32_t (*sio_read)(uint32_t addr);
  void (*sio_write)(uint32_t addr, uint32_t value);
  void (*sio_tick)(uint32_t cycles);
  uint32_t (*dma_read)(uint32_t addr);
  void (*dma_write)(uint32_t addr, uint32_t value);
  void (*dma_write_masked)(uint32_t addr, uint32_t value, uint32_t mask);
  uint32_t (*timers_read)(uint32_t addr);
  void (*timers_write)(uint32_t addr, uint32_t value);
  uint32_t (*cdrom_read)(uint32_t addr);
  void (*cdrom_write)(uint32_t addr, uint32_t value);
  uint32_t (*gpu_read_gpuread)();
  uint32_t (*gpu_read_gpustat)();
  void (*gpu_set_gp0_source)(uint32_t addr);
  void (*gpu_write_gp0)(uint32_t word);
  void (*gpu_write_gp1)(uint32_t word);
  uint32_t (*mdec_read)(uint32_t addr);
  void (*mdec_write)(uint32_t addr, uint32_t value);
  uint32_t (*spu_read)(uint32_t addr);
  void (*spu_write)(uint32_t addr, uint32_t value);
  void (*devices_mmio_sync)();
  int (*game_started)();
  // After a read of the serial ports or the interrupt registers; may be null.
  void (*devices_mmio_plan)();
  // Whether such a read of a register the devices change only at their
  // events may skip the sync (1) or not (0); may be null (never).
  int (*devices_quiet_until_now)();
};

// Replaces the machine's neighbours with `ports` (copied); null restores them.
void memory_set_ports(const MemoryPorts* ports);
