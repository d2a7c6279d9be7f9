// Placeholders for start-up state that is not built yet. Each answers as
// "absent"; the unit that builds it removes its placeholder from this file.
#include "core/psx_abi.h"

// Set to 1 by the generated dispatch units' static constructors; 0 while no
// generated code is linked.
int g_psx_cps_mode = 0;

// Host input, audio ring and frame loop are not built. No
// device is chosen (every player stays "none"), no input file is read, the
// ring never becomes ready (rab_init reports an error, so the callback plays
// silence), and the frame loop does nothing.
#include <cstring>

#include "app/audio_ring.h"
#include "app/frame_loop.h"
#include "app/host_input.h"

PlayerSlot g_players[2];
void set_player_device(PlayerInput&, const std::string&, int) {}
void load_input_config(const char*) {}
void refresh_player_devices() {}

RabState* const s_drc = nullptr;
bool s_drc_ready = false;
int rab_init(RabState*, const RabConfig*) { return 1; }
void rab_free(RabState*) {}
void sdl_drc_callback(void*, uint8_t* stream, int len) {
  if (stream != nullptr && len > 0) std::memset(stream, 0, static_cast<size_t>(len));
}

void sdl_vblank_present() {}
int stack_profile_json(char*, int) { return 0; }

