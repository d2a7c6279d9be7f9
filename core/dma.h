// The DMA controller: seven channels (0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM,
// 4 SPU, 5 PIO, 6 OTC) programmed through 0x1F801080-0x1F8010FF.
#pragma once

#include <cstdint>

inline constexpr uint32_t kDmaBase = 0x1F801080u;
inline constexpr uint32_t kDmaEnd = 0x1F8010FFu;  // last port byte
inline constexpr uint32_t kDmaDpcrPort = 0x1F8010F0u;
inline constexpr uint32_t kDmaDicrPort = 0x1F8010F4u;
inline constexpr int kDmaChannelCount = 7;
inline constexpr uint32_t kDmaSnapshotBytes = 236;

// ---- Published transfer state

// Positive while the controller moves words (the bus then neither records
// accesses for the load/store checker nor attributes stores to the guest).
extern int32_t g_dma_exec_depth;
// Store PC of the guest store that started the transfer in progress.
extern uint32_t g_dma_initiator_pc;
// Channel in progress, -1 when idle; its MADR and BCR at the start.
extern int32_t g_dma_cur_ch;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;

// ---- Life cycle and ports

void dma_init();
uint32_t dma_read(uint32_t port);
void dma_write(uint32_t port, uint32_t value);
// Changes only the bits set in mask (value already shifted into place).
void dma_write_masked(uint32_t port, uint32_t value, uint32_t mask);

// ---- Scheduler

void dma_advance(uint32_t cycles);
// Cycles until the next DMA event; 0xFFFFFFFF when bit 3 of mask is clear or
// nothing is pending.
uint32_t dma_cycles_to_irq(uint32_t mask);
// The same, counting only channels whose completion DICR turns into an interrupt.
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);
// 1 while a CD-ROM transfer to RAM is in progress.
int dma_cdrom_transfer_active();
uint32_t dma_get_dpcr();
// DICR as the guest reads it (bit 31 computed).
uint32_t dma_get_dicr();

// ---- Snapshot section (236 bytes)

uint32_t dma_snapshot_bytes();
void dma_snapshot_write(uint8_t* out);
// Returns 1 when restored; 0 (nothing changed) when length is not 236 or a
// transfer in flight has more words left than it started with.
int dma_snapshot_read(const uint8_t* in, uint32_t length);

// ---- Diagnostics (read by the debug server)

inline constexpr uint32_t kDmaTraceSize = 16384;
inline constexpr uint32_t kCdromDmaHistorySize = 8192;
inline constexpr uint32_t kCdDmaLogSize = 65536;

struct DmaTraceRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;  // 'S' start, 'W' DICR write, 'C' completion
  int32_t channel;
  uint32_t words;
  uint32_t reg_addr;  // 'W' only
  uint32_t value;     // 'W' only
  uint32_t mask;      // 'W' only
  uint32_t madr, bcr, chcr;
  uint32_t dpcr;
  uint32_t dicr_before, dicr_after;
  uint32_t istat_before, istat_after;
  uint32_t func_addr;
  uint32_t store_pc;
};

struct CdromDmaHistoryRecord {
  uint64_t seq;
  uint32_t frame_start, frame_end;
  uint32_t start_addr, final_addr;
  uint32_t requested_words, moved_words;
  uint32_t bcr, chcr, dpcr;
  uint32_t dicr_start, dicr_end;
  uint32_t istat_start, istat_end;
  uint32_t func_addr;
  uint32_t store_pc;
  int32_t lba;
  int32_t sector_size;
  int32_t read_pos_start, read_pos_end;
  uint8_t mode;
  uint8_t sector_avail_start;
  uint8_t sector_avail_end;
  uint8_t completed;  // 1 completed, 0 cancelled
  uint8_t first_count;
  uint8_t last_count;
  uint32_t first_words[16];
  uint32_t last_words[16];
};

struct DmaDebugChannel {
  uint32_t madr, bcr, chcr;
  uint8_t async_pending;
  uint8_t delayed_pending;
  uint32_t async_words_left;
  uint32_t delayed_cycles_left;
};

struct DmaDebugState {
  uint32_t dpcr;
  uint32_t dicr;
  DmaDebugChannel ch[kDmaChannelCount];
};

// Sets *ring (when ring is non-null) and returns the record count.
uint64_t dma_debug_get_trace(const DmaTraceRecord** ring);
void dma_debug_clear_trace();
uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring);
void dma_debug_clear_cdrom_history();
uint32_t cd_dma_log_get_total();
// Record n when it is among the last 65,536 written, else *lba = 0xFFFFFFFF.
void cd_dma_log_get_entry(uint32_t n, uint32_t* lba, uint32_t* start, uint32_t* length);
void dma_debug_get_state(DmaDebugState* out);

// ---- Tests

// The device side of the channels. dma_init keeps the devices installed.
struct DmaDevices {
  void (*gpu_set_gp0_source)(uint32_t address);
  void (*gpu_write_gp0)(uint32_t word);
  uint32_t (*gpu_read_gpuread)();
  void (*gpu_ws_begin_linked_list)();
  int (*cdrom_dma_ready)();
  uint32_t (*cdrom_dma_read)();
  uint32_t (*cdrom_dma_sector_word_count)();
  int (*mdec_dma_write_ready)();
  void (*mdec_dma_write_word)(uint32_t word);
  int (*mdec_dma_read_ready)();
  uint32_t (*mdec_dma_read_word)();
  void (*spu_dma_write)(uint32_t word);
  uint32_t (*spu_dma_read)();
};

// Replaces the machine's devices with `devices` (copied); null restores them.
void dma_set_devices(const DmaDevices* devices);
