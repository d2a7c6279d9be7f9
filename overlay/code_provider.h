// The providers of native overlay code.
#pragma once

#include <cstdint>

void code_provider_init(const char* backend, int toolchain_available);

// One function compiled from a window of guest code.
struct CodeFragmentResult;

// A source of native overlay code ("sljit", "gcc"): a constant table.
struct CodeProvider {
  const char* name;
  int (*available)();
  int (*request)();  // 1 when a compile of the current capture started
  int (*busy)();
  void (*poll_main)();  // per-frame collection of finished work; may be null
  uint32_t (*compile_fragment)(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t base,
                               CodeFragmentResult* result);
};
// The provider in force, or null.
const CodeProvider* code_provider_active();
