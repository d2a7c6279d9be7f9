// A PNG writer without a compression library: 8-bit RGB in stored deflate
// blocks, enough for diagnostic pictures that other tools open.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes one chunk: length, type, data, CRC-32 of type and data.
void png_chunk(FILE* file, const char type[4], const uint8_t* data, uint32_t length);
// Writes the whole PNG of `pixels` (rows of width x 3 bytes, R G B, top row
// first). 1 on success; 0 when a work buffer cannot be allocated (the file
// then holds the signature and IHDR only) or the file reports a write error.
int png_write_rgb(FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height);
