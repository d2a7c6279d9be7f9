// Shared state of the DMA unit (dma.cpp: registers and transfers;
// dma_diag.cpp: the diagnostic rings).
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/dma.h"

namespace dma_detail {

// CHCR bits.
inline constexpr uint32_t kChcrFromRam = 1u << 0;
inline constexpr uint32_t kChcrStepBack = 1u << 1;
inline constexpr uint32_t kChcrSyncShift = 9;
inline constexpr uint32_t kChcrSyncMask = 3u << kChcrSyncShift;
inline constexpr uint32_t kChcrBusy = 1u << 24;
inline constexpr uint32_t kChcrTrigger = 1u << 28;

// DICR bits.
inline constexpr uint32_t kDicrForce = 1u << 15;
inline constexpr uint32_t kDicrEnableShift = 16;
inline constexpr uint32_t kDicrMasterEnable = 1u << 23;
inline constexpr uint32_t kDicrFlagShift = 24;
inline constexpr uint32_t kDicrFlags = 0x7Fu << kDicrFlagShift;
inline constexpr uint32_t kDicrMasterFlag = 1u << 31;
inline constexpr uint32_t kDicrWritable = 0x00FF807Fu;  // bits 0-6, 15, 16-23

inline constexpr uint32_t kDmaAddrMask = 0x1FFFFC;  // word address inside 2 MiB of RAM

struct DmaChannelRegs {
  uint32_t madr;
  uint32_t bcr;
  uint32_t chcr;
};

struct MdecAsync {
  uint8_t active;
  uint8_t started;
  uint32_t total;
  uint32_t remaining;
  uint32_t credit;
};

struct CdromAsync {
  uint8_t active;
  uint32_t total;
  uint32_t remaining;
  uint32_t credit;
  uint32_t start;
};

struct DelayedComplete {
  uint8_t active;
  uint32_t words;
  uint32_t cycles;
};

struct DmaState {
  DmaChannelRegs ch[kDmaChannelCount];
  uint32_t dpcr;
  uint32_t dicr;  // stored form; bit 31 is computed on read
  // internal
  MdecAsync mdec_async[2];
  CdromAsync cdrom_async;
  DelayedComplete delayed[kDmaChannelCount];
  uint32_t initiator_pc[kDmaChannelCount];
};
static_assert(std::is_trivially_copyable_v<DmaState>);

extern DmaState s_dma;

// DICR as the guest reads it.
uint32_t dicr_as_read();

// Diagnostic rings (dma_diag.cpp).
void trace_record(uint32_t kind, int32_t channel, uint32_t words, uint32_t reg_addr, uint32_t value, uint32_t mask,
                  uint32_t dicr_before, uint32_t istat_before);
void cd_history_open(uint32_t words);
void cd_history_word(uint32_t word);
void cd_history_close(bool completed);
void cd_log_append(int32_t lba, uint32_t start, uint32_t length);
void diag_reset();

}  // namespace dma_detail
