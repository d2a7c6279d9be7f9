// The crash report's native stack walk, called by its writer.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends the member "native_stack" (object, closing line with a comma): the
// program image's base and code range and the return addresses found by
// walking the stack upward from the signal's stack pointer or, without a
// signal context, from the caller's frame.
void crash_trace_native_stack(uint64_t* pos, const void* signal_context);

// The mapping that holds `address`: the lowest address its file is mapped
// at (the mapping's own start for memory that no file backs) and the file's
// name, not terminated, in storage of the walk's. False when no mapping
// holds the address.
struct CrashModule {
  uintptr_t base;
  const char* name;
  size_t name_length;
};
bool crash_trace_module_of(uintptr_t address, CrashModule* out);
