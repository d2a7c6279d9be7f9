// Flat face of the disc image reader for callers outside the class (the
// CD-ROM controller): an opaque handle, int results 1 for success, 0 for failure.
#pragma once

#include <cstdint>

struct IsoHandle;

// A reader open on `path`, or null when it cannot be opened.
IsoHandle* iso_open(const char* path);
int iso_read_sector(IsoHandle* handle, uint32_t lba, uint8_t* buffer);  // 2048 bytes
// 0 without reading when `length` is below 2352.
int iso_read_raw_sector(IsoHandle* handle, uint32_t lba, uint8_t* buffer, uint32_t length);
int iso_sector_count(IsoHandle* handle);
int iso_track_count(IsoHandle* handle);  // 1 for a null handle
int iso_track_start_lba(IsoHandle* handle, int32_t track_number);
int iso_track_is_audio(IsoHandle* handle, int32_t track_number);
void iso_close(IsoHandle* handle);
