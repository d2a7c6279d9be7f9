// The providers of native overlay code.
#pragma once

#include <cstdint>

// Resolves the backend again; the sljit provider when that is the result,
// else the external-compile provider.
void code_provider_init(const char* backend, int toolchain_available);

struct CPUState;

// One function compiled from a window of guest code; the body is released
// with overlay_sljit_free_serialized.
struct CodeFragmentResult {
  void (*function)(CPUState*);
  uint32_t region_start;
  uint32_t region_length;
  uint8_t* serialized;
  uint32_t body_length;
};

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
// The provider in force (the external-compile one until code_provider_init).
const CodeProvider* code_provider_active();
// The sljit provider when the compile tier is available, else null.
const CodeProvider* code_provider_sljit();
// Tests: back to the external-compile provider.
void code_provider_reset();
