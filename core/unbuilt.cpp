// Placeholders for core units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.

// Save-state slots: not built, so no request is ever pending.
#include "core/savestate.h"

void savestate_poll(CPUState*, uint32_t) {}

// Boot capture: snapshots are not built, nothing is captured.
#include "core/boot_state.h"

void boot_state_trigger_capture(CPUState*) {}

// Save-state slots are not built: configuring them keeps nothing.
void savestate_configure(const char*, uint32_t, uint32_t) {}

// Save-state requests: slots are never configured, so every request says so.
#include <cstdio>

int savestate_request_save(int) {
  std::fputs("savestate: not configured\n", stderr);
  return 0;
}
int savestate_request_load(int) {
  std::fputs("savestate: not configured\n", stderr);
  return 0;
}
