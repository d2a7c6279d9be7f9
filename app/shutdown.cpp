#include "app/shutdown.h"

#include <SDL.h>

#include "app/audio_ring.h"
#include "app/host_input.h"
#include "app/run_settings.h"
#include "core/savestate.h"
#include "debug/debug_server.h"
#include "devices/memcard.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_compile_worker.h"

void shutdown_runtime() {
  overlay_compile_worker_stop();
  memcard_flush_all();
  savestate_drain();
  overlay_capture_write_json();
  if (sdl_audio_device != 0) {
    SDL_ClearQueuedAudio(sdl_audio_device);
    SDL_CloseAudioDevice(sdl_audio_device);
    sdl_audio_device = 0;
  }
  // The callback has stopped with the device, so the ring can go.
  s_drc_ready = false;
  rab_free(s_drc);
  for (PlayerSlot& p : g_players) {
    if (p.controller != nullptr) {
      SDL_GameControllerClose(p.controller);
      p.controller = nullptr;
      p.instance_id = -1;
    }
  }
  debug_server_shutdown();
}
