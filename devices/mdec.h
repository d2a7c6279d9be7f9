// The movie decoder: data/command port 0x1F801820, status/control 0x1F801824.
//
// Commands and their parameters arrive as words from the CPU or DMA channel
// 0; a decode runs at once when its last parameter arrives (the decoder has
// no timing) and its pixels wait in an output buffer for the CPU or DMA
// channel 1.
#pragma once

#include <cstdint>

// ---- Ports

// 0x1F801820 takes the next output word; 0x1F801824 is the status word.
uint32_t mdec_read(uint32_t address);
// 0x1F801820 feeds the command and parameter stream; 0x1F801824 is control.
void mdec_write(uint32_t address, uint32_t value);

// ---- DMA channels 0 (in) and 1 (out)

// True when the MDEC accepts input words on channel 0 (no undelivered output).
int mdec_dma_write_ready();
void mdec_dma_write_word(uint32_t word);
// True while decoded output words remain for channel 1.
int mdec_dma_read_ready();
// The next output word (0, counted as an underflow, when none is left).
uint32_t mdec_dma_read_word();
// Debug events at the start and end of a DMA block; no emulation effect
// (the input end also sums the words delivered).
void mdec_debug_dma_in_start(uint32_t address, uint32_t words);
void mdec_debug_dma_in_end(uint32_t address, uint32_t words);
void mdec_debug_dma_out_start(uint32_t address, uint32_t words);
void mdec_debug_dma_out_end(uint32_t address, uint32_t words);

// ---- Start-up
void mdec_init();

// ---- Queries of the frame loop and the widescreen policy

// Decode commands executed since program start.
int mdec_get_decode_count();
// 1 when a colour decode ran within the last n frames.
int mdec_recently_active(uint32_t n);

// ---- Debug view

inline constexpr uint32_t kMdecTraceSize = 4096;

enum MdecEventKind : uint32_t {
  kMdecEvReset = 1,
  kMdecEvCtrlWrite = 2,
  kMdecEvCmdBegin = 3,
  kMdecEvCmdDone = 4,
  kMdecEvDecodeDone = 5,
  kMdecEvDmaInStart = 6,
  kMdecEvDmaInEnd = 7,
  kMdecEvDmaOutStart = 8,
  kMdecEvDmaOutEnd = 9,
  kMdecEvOutputDrained = 10,
  kMdecEvReadUnderflow = 11,
};

struct MdecEvent {
  uint64_t seq;
  uint32_t frame;  // low word of s_frame_count
  uint32_t kind;   // MdecEventKind
  uint32_t value;
  // The decoder as it was after the event.
  uint32_t command, received, expected;
  uint32_t output_size, output_pos;
  uint32_t macroblocks, blocks, stop_reason;
  uint32_t read_underflows;
};
static_assert(sizeof(MdecEvent) == 56);

struct MdecDebugState {
  uint32_t command, expected, received;
  uint32_t output_size, output_pos;
  uint32_t depth, is_signed, bit15;
  uint32_t busy, input_full;
  uint32_t dma_in_enable, dma_out_enable;
  uint32_t last_status;
  uint32_t macroblocks, blocks;
  // 1 input used up on a macroblock boundary; 3..7 input ended inside a
  // macroblock after 1..5 of its blocks.
  uint32_t stop_reason;
  uint32_t input_pos, input_end;  // halfwords
  uint32_t dma_in_words, dma_out_words, read_underflows;
};

void mdec_debug_get_state(MdecDebugState* out);  // nothing for null
uint64_t mdec_debug_get_event_total();
// Copies the events numbered lo (inclusive) to hi (exclusive) still in the
// ring, oldest first, at most max of them; returns the count copied.
uint32_t mdec_debug_copy_events(uint64_t lo, uint64_t hi, MdecEvent* out, uint32_t max);
void mdec_debug_clear();
