// The movie decoder: data/command port 0x1F801820, status/control 0x1F801824.
#pragma once

#include <cstdint>

// ---- Ports

// 0x1F801820 takes the next output word; 0x1F801824 is the status word.
uint32_t mdec_read(uint32_t address);
// 0x1F801820 feeds the command and parameter stream; 0x1F801824 is control.
void mdec_write(uint32_t address, uint32_t value);

// ---- DMA channels 0 (in) and 1 (out)

// True when the MDEC accepts input words on channel 0.
int mdec_dma_write_ready();
void mdec_dma_write_word(uint32_t word);
// True while decoded output words remain for channel 1.
int mdec_dma_read_ready();
uint32_t mdec_dma_read_word();
// Debug events at the start and end of a DMA block; no emulation effect.
void mdec_debug_dma_in_start(uint32_t address, uint32_t words);
void mdec_debug_dma_in_end(uint32_t address, uint32_t words);
void mdec_debug_dma_out_start(uint32_t address, uint32_t words);
void mdec_debug_dma_out_end(uint32_t address, uint32_t words);

// ---- Start-up
void mdec_init();

// ---- Host queries
// Pictures decoded so far (the frame loop's movie skip watches it change).
int mdec_get_decode_count();
// 1 when a colour picture was decoded within the last n frames.
int mdec_recently_active(uint32_t frames);
