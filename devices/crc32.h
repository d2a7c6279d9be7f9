// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, as PNG and gzip use).
#pragma once

#include <cstdint>

// Raw table step with no inversion at either end. Chaining: start the running
// value at 0xFFFFFFFF and invert the last value; that equals crc32_compute over
// the concatenated pieces. A length of 0 returns `crc` without reading `data`.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length);

// The complete checksum: NOT crc32_update(0xFFFFFFFF, data, length); 0 for no bytes.
uint32_t crc32_compute(const void* data, uint64_t length);
