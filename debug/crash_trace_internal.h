// Shared between the crash report's writer and its native stack walk.
#pragma once

#include <cstdint>

// Appends `text` (length `size`) to the report buffer at *pos; a piece that
// would pass the buffer's last byte is dropped. Returns 1 when appended.
int crash_trace_append_raw(uint64_t* pos, const char* text, uint64_t size);

// Appends the member "native_stack" (object, closing line with a comma): the
// program image's base and code range and the return addresses found by
// walking the stack upward from the signal's stack pointer or, without a
// signal context, from the caller's frame.
void crash_trace_native_stack(uint64_t* pos, const void* signal_context);
