// Memory map and bus: the three memories, the BIOS load and the load and
// store paths. The I/O window's decode is in memory_io.cpp.
//
// Every access first passes the load/store checker (record or replay), then
// the address decides: KSEG2 (cache control only), RAM by one mask, then
// expansion region 1, scratchpad, the I/O window and ROM. RAM stores run the
// store rules (boot-time guards, diagnostic hooks, code-integrity
// bookkeeping) before the bytes land.
//
// Misaligned word and half accesses arrive from game code and the other
// non-BIOS callers. They touch the bytes from the given offset onward; at the
// end of RAM they continue in the next mirror (offset wraps), at the end of
// the scratchpad and ROM the bytes past the array are unmapped (read 0,
// stores dropped). No access ever leaves the host arrays.
#include "core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/code_guard.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory_internal.h"
#include "core/psx_abi.h"
#include "core/psx_cycles_inline.h"
#include "core/psx_icache.h"
#include "debug/card_data_writes.h"
#include "debug/debug_server.h"
#include "debug/parity_trace.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"

MemoryState g_mem;

uint32_t i_stat;
uint32_t i_mask;
uint64_t g_io_openbus_reads;
uint64_t g_io_openbus_writes;
uint64_t g_kseg2_ignored_reads;
uint64_t g_kseg2_ignored_writes;
uint64_t g_guest_store_count;
uint64_t g_mmio_access_count;
uint64_t g_shadow_mmio_hits;
uint64_t g_vblank_ack_count;
D44Record g_d44_ring[kD44RingSize];
uint64_t g_d44_seq;

namespace {

constexpr uint32_t kKseg2Base = 0xC0000000;
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr uint32_t kRamTestMask = 0x1F800000;  // RAM and its mirrors: no bit of this set
constexpr uint32_t kExp1Base = 0x1F000000;
constexpr uint32_t kExp1End = 0x1F800000;      // one past
constexpr uint32_t kBiosWords = kBiosRomSize / 4;

// The size a BIOS image must have, as a failed load reports it.
constexpr int kBiosExpectedBytes = static_cast<int>(kBiosRomSize);

// Store PCs whose word stores to RAM 0 are dropped once the game runs: they
// would clobber a low boot scratch word the running game still relies on.
constexpr uint32_t kBootScratchClearPc = 0xBFC10A00;  // clears RAM 0x0-0xF
constexpr uint32_t kRamZeroWriterPcs[] = {0x80012434, 0x800125AC, 0xBFC04E90, 0xBFC04EF0, 0xBFC05164,
                                          0xBFC0D634, 0xBFC3EEB4, 0xBFC405E4, 0xBFC40788, 0xBFC41C50};

// The memory-card event control block that kCardEventRearmPc would re-arm.
constexpr uint32_t kEventStatusReady = 0x00002000;
constexpr uint32_t kEventStatusOccurred = 0x00004000;
constexpr uint32_t kEventClassMemcard = 0xF0000011;
constexpr uint32_t kEventModeNoInterrupt = 0x00002000;
constexpr uint32_t kCardEventSpecs[] = {0x0004, 0x8000, 0x0100, 0x0200, 0x2000};

template <uint32_t W>
constexpr uint32_t width_mask() {
  return W == 4 ? 0xFFFFFFFFu : (W == 2 ? 0xFFFFu : 0xFFu);
}

// Little-endian load of W bytes at `off` in an array of `size` bytes. RAM
// (`wrap`) continues in its next mirror; other arrays read 0 past their end.
template <uint32_t W>
inline uint32_t load_le(const uint8_t* mem, uint32_t size, uint32_t off, bool wrap) {
  uint32_t v = 0;
  if (off + W <= size) {
    for (uint32_t i = 0; i < W; ++i) v |= static_cast<uint32_t>(mem[off + i]) << (8 * i);
    return v;
  }
  for (uint32_t i = 0; i < W; ++i) {
    uint32_t o = off + i;
    if (wrap) {
      o &= size - 1;
    } else if (o >= size) {
      break;
    }
    v |= static_cast<uint32_t>(mem[o]) << (8 * i);
  }
  return v;
}

template <uint32_t W>
inline void store_le(uint8_t* mem, uint32_t size, uint32_t off, uint32_t v, bool wrap) {
  if (off + W <= size) {
    for (uint32_t i = 0; i < W; ++i) mem[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return;
  }
  for (uint32_t i = 0; i < W; ++i) {
    uint32_t o = off + i;
    if (wrap) {
      o &= size - 1;
    } else if (o >= size) {
      break;
    }
    mem[o] = static_cast<uint8_t>(v >> (8 * i));
  }
}

inline uint32_t ram_word(uint32_t off) { return load_le<4>(g_mem.ram, kRamSize, off, true); }

inline bool in_scratchpad(uint32_t phys) { return phys - kScratchpadBase < kScratchpadSize; }
inline bool in_io_window(uint32_t phys) { return phys - kIoBase <= kIoEnd - kIoBase; }
inline bool in_rom(uint32_t phys) { return phys - kBiosRomBase < kBiosRomSize; }
inline bool in_exp1(uint32_t phys) { return phys >= kExp1Base && phys < kExp1End; }

// Steps 2-4 of a read: the access itself, without the load/store checker.
template <uint32_t W>
uint32_t read_raw(uint32_t addr) {
  if (addr >= kKseg2Base) {
    if (W == 4 && addr == kCacheCtrlAddr) return g_mem.cache_ctrl;
    ++g_kseg2_ignored_reads;
    return 0;
  }
  const uint32_t phys = addr & kPhysMask;
  if ((phys & kRamTestMask) == 0) {
    const uint32_t off = phys & kRamMask;
    const uint32_t v = load_le<W>(g_mem.ram, kRamSize, off, true);
    if (W == 4 && g_ram_read_watch_active != 0) debug_server_trace_ram_read_watch(off, v);
    return v;
  }
  if (in_exp1(phys)) return 0xFFFFFFFFu;
  if (in_scratchpad(phys)) return load_le<W>(g_mem.scratchpad, kScratchpadSize, phys - kScratchpadBase, false);
  if (in_io_window(phys)) return memory_io_read(phys, W);
  if (in_rom(phys)) return load_le<W>(g_mem.bios_rom, kBiosRomSize, phys - kBiosRomBase, false);
  return 0;
}

inline bool ls_recordable() {
  return g_mem.ls_op_active == 0 && g_ls_suppress_record == 0 && g_dma_exec_depth <= 0;
}

template <uint32_t W>
uint32_t read_entry(uint32_t addr) {
  if (g_ls_mode == 0) return read_raw<W>(addr);
  if (g_ls_mode == 2) return ls_read_hook(addr, W, 0);
  if (g_ls_mode == 1 && ls_recordable()) {
    g_mem.ls_op_active = 1;
    const uint32_t v = read_raw<W>(addr);
    g_mem.ls_op_active = 0;
    if (!psx_get_in_exception()) ls_read_hook(addr, W, v & width_mask<W>());
    return v;
  }
  return read_raw<W>(addr);
}

void d44_record(uint32_t old_value, uint32_t new_value) {
  D44Record& r = g_d44_ring[g_d44_seq % kD44RingSize];
  r.seq = g_d44_seq;
  r.new_value = new_value;
  r.old_value = old_value;
  r.store_pc = g_debug_last_store_pc;
  r.dma_exec_depth = g_dma_exec_depth;
  r.dma_cur_ch = g_dma_cur_ch;
  r.dma_cur_madr = g_dma_cur_madr;
  r.dma_cur_bcr = g_dma_cur_bcr;
  r.frame = static_cast<uint32_t>(s_frame_count);
  ++g_d44_seq;
}

// The boot-time guards of word stores once the game runs (store rule 1).
bool word_store_guarded(uint32_t off, uint32_t value) {
  const uint32_t pc = g_debug_last_store_pc;
  bool candidate = false;
  if (off < 16 && pc == kBootScratchClearPc) candidate = true;
  if (off == 0) {
    for (uint32_t p : kRamZeroWriterPcs) candidate = candidate || pc == p;
  }
  if (pc == kCardEventRearmPc && value == kEventStatusReady && off >= 4 && off + 12 <= kRamSize) {
    bool spec_ok = false;
    const uint32_t spec = ram_word(off + 4);
    for (uint32_t s : kCardEventSpecs) spec_ok = spec_ok || spec == s;
    candidate = candidate || (spec_ok && ram_word(off) == kEventStatusOccurred &&
                              ram_word(off - 4) == kEventClassMemcard && ram_word(off + 8) == kEventModeNoInterrupt);
  }
  return candidate && g_mem_ports.game_started() != 0;
}

template <uint32_t W>
void ram_store(uint32_t off, uint32_t value) {
  if (W == 4) {
    if (word_store_guarded(off, value)) return;
    if (off == kD44WatchOffset) d44_record(ram_word(off), value);
  }
  const uint32_t old_value = load_le<W>(g_mem.ram, kRamSize, off, true);
  debug_server_trace_write_check(off, old_value, value, W);
  const uint32_t writer =
      (g_dma_exec_depth > 0 && g_dma_initiator_pc != 0) ? g_dma_initiator_pc : g_debug_last_store_pc;
  parity_trace_note_write(off, W, writer);
  card_data_writes_check(off, value, W);
  dirty_ram_note_store(off, value, W);
  store_le<W>(g_mem.ram, kRamSize, off, value, true);
}

// Step 6 of a store: the memory map.
template <uint32_t W>
void store_raw(uint32_t phys, uint32_t value) {
  if ((phys & kRamTestMask) == 0) {
    ram_store<W>(phys & kRamMask, value);
  } else if (in_scratchpad(phys)) {
    const uint32_t off = phys - kScratchpadBase;
    debug_server_trace_write_check(phys, load_le<W>(g_mem.scratchpad, kScratchpadSize, off, false), value, W);
    store_le<W>(g_mem.scratchpad, kScratchpadSize, off, value, false);
  } else if (in_io_window(phys)) {
    memory_io_write(phys, value, W);
  }
  // Expansion region 1, ROM and everything else: dropped, nothing counted.
}

inline bool cache_isolated() { return g_mem.sr_ptr != nullptr && (*g_mem.sr_ptr & kSrIsolateCache) != 0; }

// A store that the isolated cache takes instead of memory. With the cache
// control register selecting the instruction cache's tags, it writes the tag
// of the line its address maps to with the valid bits clear: the console's
// FlushCache stores to every line this way. In the other modes it writes
// cached data, which generated code never reads, so nothing changes.
inline void isolated_store(uint32_t addr) {
  if (addr < kUncachedBase && (g_mem.cache_ctrl & kCacheCtrlTagTest) != 0 &&
      (g_mem.cache_ctrl & kCacheCtrlIcacheOn) != 0) {
    psx_icache_invalidate_line(addr);
  }
}

// Steps 3-6 of a store.
template <uint32_t W>
void store_checked(uint32_t addr, uint32_t value) {
  ++g_guest_store_count;
  if (W == 4) {
    if (addr == kCacheCtrlAddr) {
      g_mem.cache_ctrl = value;
      return;
    }
    if (addr >= kKseg2Base) {
      ++g_kseg2_ignored_writes;
      return;
    }
    if (cache_isolated()) {
      isolated_store(addr);
      return;
    }
  } else {
    // Half and byte stores test isolation first: a KSEG2 store made while the
    // cache is isolated is not counted.
    if (cache_isolated()) {
      isolated_store(addr);
      return;
    }
    if (addr >= kKseg2Base) {
      ++g_kseg2_ignored_writes;
      return;
    }
  }
  store_raw<W>(addr & kPhysMask, value);
}

template <uint32_t W>
void write_entry(uint32_t addr, uint32_t value) {
  value &= width_mask<W>();
  if (g_overlay_flush_pending_cycles != nullptr) g_overlay_flush_pending_cycles();
  if (g_ls_mode == 2) {
    ls_write_hook(addr, W, value);
    return;
  }
  if (g_ls_mode == 1 && ls_recordable()) {
    if (!psx_get_in_exception()) ls_write_hook(addr, W, value);
    g_mem.ls_op_active = 1;
    store_checked<W>(addr, value);
    g_mem.ls_op_active = 0;
    return;
  }
  store_checked<W>(addr, value);
}

[[noreturn]] void bios_load_failed_size(const char* path, size_t bytes) {
  std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", path, bytes, kBiosExpectedBytes);
  std::exit(1);
}

[[noreturn]] void bios_load_failed_open(const char* path) {
  std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", path);
  std::exit(1);
}

}  // namespace

// ---- Life cycle

void memory_init(const char* path) {
  std::memset(g_mem.ram, 0, sizeof(g_mem.ram));
  std::memset(g_mem.scratchpad, 0, sizeof(g_mem.scratchpad));
  if (path == nullptr) bios_load_failed_open("");

  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) bios_load_failed_open(path);
  const size_t got = std::fread(g_mem.bios_rom, 1, kBiosRomSize, f);
  const bool unreadable = got == 0 && std::ferror(f) != 0;  // a folder, for one
  // The image must be exactly 512 KiB: a longer file is some other image,
  // and running its first 512 KiB as the BIOS would only fail later and
  // obscurely.
  uint8_t extra = 0;
  const size_t more = got == kBiosRomSize ? std::fread(&extra, 1, 1, f) : 0;
  std::fclose(f);
  if (unreadable) bios_load_failed_open(path);
  if (got != kBiosRomSize) bios_load_failed_size(path, got);
  if (more != 0) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    bios_load_failed_size(path, ec ? got + more : static_cast<size_t>(size));
  }

  uint32_t sum = 0;
  for (uint32_t i = 0; i < kBiosWords; ++i) sum += load_le<4>(g_mem.bios_rom, kBiosRomSize, i * 4, false);
  g_mem.bios_checksum = sum;
}

void memory_set_sr_ptr(uint32_t* sr) { g_mem.sr_ptr = sr; }

// The load switches start unlatched: every load out of line.
uint32_t g_mem_inline_off = kMemInlineLoadsSlow;

void memory_inline_switches_changed() {
  uint32_t off = 0;
  if (g_psx_load_slow != 0) off |= kMemInlineLoadsSlow;
  if (g_ls_mode != 0) off |= kMemInlineChecker;
  if (g_ram_read_watch_active != 0) off |= kMemInlineReadWatch;
  if (g_debug_store_watch != 0) off |= kMemInlineStoreWatch;
  if (g_overlay_flush_pending_cycles != nullptr) off |= kMemInlineFlush;
  g_mem_inline_off = off;
}

uint32_t memory_get_sr() { return g_mem.sr_ptr != nullptr ? *g_mem.sr_ptr : 0; }

void memory_clear_low_boot_scratch() { std::memset(g_mem.ram, 0, 16); }

void memory_reset() {
  std::memset(&g_mem, 0, sizeof(g_mem));
  i_stat = 0;
  i_mask = 0;
  g_io_openbus_reads = 0;
  g_io_openbus_writes = 0;
  g_kseg2_ignored_reads = 0;
  g_kseg2_ignored_writes = 0;
  g_guest_store_count = 0;
  g_mmio_access_count = 0;
  g_shadow_mmio_hits = 0;
  g_vblank_ack_count = 0;
  std::memset(g_d44_ring, 0, sizeof(g_d44_ring));
  g_d44_seq = 0;
}

// ---- Bus entry points

uint32_t psx_read_word(uint32_t addr) { return read_entry<4>(addr); }
uint32_t psx_read_half(uint32_t addr) { return read_entry<2>(addr); }
uint32_t psx_read_byte(uint32_t addr) { return read_entry<1>(addr); }
void psx_write_word(uint32_t addr, uint32_t value) { write_entry<4>(addr, value); }
void psx_write_half(uint32_t addr, uint32_t value) { write_entry<2>(addr, value); }
void psx_write_byte(uint32_t addr, uint32_t value) { write_entry<1>(addr, value); }
uint32_t psx_guest_read_word(uint32_t addr) { return read_entry<4>(addr); }
uint32_t psx_guest_read_half(uint32_t addr) { return read_entry<2>(addr); }
uint32_t psx_guest_read_byte(uint32_t addr) { return read_entry<1>(addr); }

// ---- Direct access and diagnostics

uint8_t* memory_get_ram_ptr() { return g_mem.ram; }
uint8_t* memory_get_scratchpad_ptr() { return g_mem.scratchpad; }
const uint8_t* memory_get_bios_rom_ptr() { return g_mem.bios_rom; }
uint32_t memory_get_bios_checksum() { return g_mem.bios_checksum; }
uint32_t memory_get_imask_bit7_set_count() { return g_mem.imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count() { return g_mem.imask_bit7_clear_count; }

const ImaskTraceRecord* memory_get_imask_trace(int* idx, int* count) {
  if (idx != nullptr) *idx = g_mem.imask_trace_idx;
  if (count != nullptr) *count = g_mem.imask_trace_count;
  return g_mem.imask_trace;
}
