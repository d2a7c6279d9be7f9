// Placeholders for start-up state that is not built yet. Each answers as
// "absent"; the unit that builds it removes its placeholder from this file.
#include "core/psx_abi.h"

// Set to 1 by the generated dispatch units' static constructors; 0 while no
// generated code is linked.
int g_psx_cps_mode = 0;

// The audio ring is not built. It never becomes ready (rab_init reports an
// error, so the callback plays silence).
#include <cstring>

#include "app/audio_ring.h"

RabState* const s_drc = nullptr;
bool s_drc_ready = false;
int rab_init(RabState*, const RabConfig*) { return 1; }
void rab_free(RabState*) {}
void sdl_drc_callback(void*, uint8_t* stream, int len) {
  if (stream != nullptr && len > 0) std::memset(stream, 0, static_cast<size_t>(len));
}

// No audio output: the per-frame step has nothing to feed and the statistics
// are those of a closed device.
void sdl_audio_update(int) {}
int psx_audio_out_stats(double* fill_ms, uint64_t* underruns, uint64_t* overflows, double* correction, int* legacy,
                        int* host_rate) {
  if (fill_ms != nullptr) *fill_ms = 0.0;
  if (underruns != nullptr) *underruns = 0;
  if (overflows != nullptr) *overflows = 0;
  if (correction != nullptr) *correction = 0.0;
  if (legacy != nullptr) *legacy = audio_legacy_mode() ? 1 : 0;
  if (host_rate != nullptr) *host_rate = 0;
  return 0;
}

