// The crash report's native stack walk, called by its writer.
#pragma once

#include <cstdint>

// Appends the member "native_stack" (object, closing line with a comma): the
// program image's base and code range and the return addresses found by
// walking the stack upward from the signal's stack pointer or, without a
// signal context, from the caller's frame.
void crash_trace_native_stack(uint64_t* pos, const void* signal_context);
