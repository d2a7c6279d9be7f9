// Overlay capture: copies of code the game loads from disc, for the external
// compile step.
#pragma once

#include <cstdint>

// Keeps a copy of each distinct CD-ROM DMA block once the game has started.
void overlay_capture_on_dma(uint32_t start, uint32_t bytes, const uint8_t* data);

// ---- Start-up and shutdown
// Folder of "overlay_captures.json".
void overlay_capture_set_out_dir(const char* dir);
void overlay_capture_set_enabled(int on);
void overlay_autocapture_set_enabled(int on);
// Writes "overlay_captures.json".
void overlay_capture_write_json();

// The periodic capture's per-frame step; nothing while capture is off.
void overlay_autocapture_tick();
