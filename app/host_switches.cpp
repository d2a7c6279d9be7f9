// Host switches read once at first use.
#include <cstdlib>

#include "app/audio_ring.h"
#include "app/host_input.h"
#include "platform/env_switch.h"

// Evaluated on the first call only, so later environment changes are not seen.
bool audio_legacy_mode() {
  static const bool on = env_switch_on("VANTREL_AUDIO_LEGACY");
  return on;
}

bool dev_any_input_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("PSX_DEV_INPUT");
    // Unset means on, and so does an empty value: its terminator falls to the default case.
    if (v == nullptr) return true;
    switch (v[0]) {
      case '0':
      case 'n':
      case 'N':
      case 'f':
      case 'F':
        return false;
      default:
        return true;
    }
  }();
  return on;
}
