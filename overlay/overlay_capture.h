// Overlay capture: copies of code the game loads from disc, for the external
// compile step.
#pragma once

#include <cstdint>
#include <string>

struct DirtyPcRow;
struct ExecPcRow;

// Keeps a copy of each distinct CD-ROM DMA block once the game has started.
void overlay_capture_on_dma(uint32_t start, uint32_t bytes, const uint8_t* data);
// Blocks kept.
int overlay_capture_count();
// CRC-32 of a zeroed buffer of `size` bytes with every kept block that starts
// inside [start, start + size) copied in at its offset; 0 when unavailable.
uint32_t overlay_capture_get_region_crc(uint32_t start, uint32_t size);

// ---- Start-up and shutdown
// Folder of "overlay_captures.json".
void overlay_capture_set_out_dir(const char* dir);
void overlay_capture_set_enabled(int on);
void overlay_autocapture_set_enabled(int on);
// Writes "overlay_captures.json" (nothing before the game has started),
// after waiting for a periodic write still running; shutdown calls it, so no
// writer outlives the run.
void overlay_capture_write_json();
// The capture file of a snapshot: `words` bitmap words of 32 pages each, the
// two address tables and 2 MiB of RAM. Written to a temporary name and
// renamed; 1 written, 0 when it could not be.
int write_json_snapshot(const std::string& path, uint32_t words, const uint32_t* bitmap, const DirtyPcRow* dispatch,
                        const ExecPcRow* executed, const uint8_t* ram);

// The periodic capture's per-frame step; nothing while capture is off.
void overlay_autocapture_tick();
// The main-thread part of one capture: RAM, both tables and the bitmap copied
// into the job's reused buffers. 0 while a write runs or memory is short.
int overlay_autocapture_snapshot();
void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_dispatch_growth);
uint64_t overlay_autocapture_last_insns_delta();
void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile);
// 64-bit FNV-1a of a file, 0 when it cannot be read.
uint64_t overlay_capture_file_signature(const std::string& path);
// Tests: everything off and empty (a running writer is waited for).
void overlay_capture_reset();
// Tests: `gate` runs on the periodic writer's thread before it writes
// (null: none; reset clears it).
void overlay_autocapture_set_write_gate(void (*gate)());
