// The sound processor: 16-bit registers at 0x1F801C00-0x1F801DFF and 512 KiB
// of sound RAM.
#pragma once

#include <cstdint>

// ---- Ports

// 16-bit register value for 0x1F801C00-0x1F801DFF, 0 for any other address.
uint32_t spu_read(uint32_t address);
// Writes a 16-bit register; other addresses are ignored.
void spu_write(uint32_t address, uint32_t value);

// ---- DMA channel 4

// One word into sound RAM at the transfer address (advancing by 4, wrapping
// at 512 KiB).
void spu_dma_write(uint32_t word);
// One word out of sound RAM at the transfer address (advancing by 4, wrapping
// at 512 KiB), for SPU-to-RAM transfers.
uint32_t spu_dma_read();

// ---- CD audio input

// Empties the CD-audio ring (the drive stopped, paused, sought or changed mode).
void spu_cd_audio_reset();

// ---- Start-up
void spu_init();
