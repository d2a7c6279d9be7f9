// Placeholders for debug units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "debug/debug_server.h"

// Debug server: nothing registered yet.

// Set-up of the debug command families at server start: nothing to arm,
// allocate or reset until each family is built.
#include "debug/debug_server_internal.h"


// Cycle watch: never armed until its commands are built.
bool g_cyc_watch_armed = false;
void debug_cyc_watch_capture(uint32_t) {}

// Debug commands whose family is not built: each answers exactly as a name
// the table does not hold.
#include "debug/debug_server_commands.h"

#define UNBUILT_COMMAND(name) \
  void handle_##name(int id, const char*) { debug_server_reply_unknown(id); }
UNBUILT_COMMAND(irq_state)
UNBUILT_COMMAND(vblank_rate)
UNBUILT_COMMAND(cycles_to_next_event)
UNBUILT_COMMAND(timers_state)
UNBUILT_COMMAND(cdrom_state)
UNBUILT_COMMAND(cdrom_sector_dump)
UNBUILT_COMMAND(cdrom_sector_history)
UNBUILT_COMMAND(cdrom_sector_history_clear)
UNBUILT_COMMAND(cdrom_command_history)
UNBUILT_COMMAND(cdrom_command_history_clear)
UNBUILT_COMMAND(cdrom_trace_dump)
UNBUILT_COMMAND(cdrom_trace_clear)
UNBUILT_COMMAND(dma_state)
UNBUILT_COMMAND(dma_trace_dump)
UNBUILT_COMMAND(dma_trace_clear)
UNBUILT_COMMAND(dma_cdrom_history)
UNBUILT_COMMAND(spu_status)
UNBUILT_COMMAND(spu_voices)
UNBUILT_COMMAND(spu_ram)
UNBUILT_COMMAND(spu_events)
UNBUILT_COMMAND(spu_events_reset)
UNBUILT_COMMAND(audio_stats)
UNBUILT_COMMAND(audio_wav)
UNBUILT_COMMAND(audio_events)
UNBUILT_COMMAND(d44_ring)
UNBUILT_COMMAND(irqctx_ring)
UNBUILT_COMMAND(cyc_watch)
UNBUILT_COMMAND(cyc_watch_dump)
UNBUILT_COMMAND(cyc_watch_clear)
UNBUILT_COMMAND(mdec_state)
UNBUILT_COMMAND(mdec_trace)
UNBUILT_COMMAND(fmv_state)
UNBUILT_COMMAND(mdec_trace_clear)
UNBUILT_COMMAND(cdrom_instant_rate)
UNBUILT_COMMAND(cd_overwrite)
UNBUILT_COMMAND(cdrom_bursts)
UNBUILT_COMMAND(turbo_loads)
#undef UNBUILT_COMMAND
