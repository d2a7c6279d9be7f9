// Save-state slots: requests from the frame loop and the debug server are
// recorded and carried out by the poll at an interrupt check point.
#pragma once

#include <cstdint>

struct CPUState;

// Performs the pending save and load requests; a save (and a load asked for
// with it) waits while a guest call runs nested. `resume_pc` is where the
// interrupted generated code continues; the interrupt check only polls with a
// dispatchable, word-aligned address, so a state is never saved that could
// not be resumed. A save captures the machine here and leaves the file to a
// writer thread, which reports the outcome; a load first waits for its slot's
// writes and does not return (the run loop resumes it).
void savestate_poll(CPUState* ctx, uint32_t resume_pc);

// Arms the slots: files in `dir`, tagged with the BIOS checksum and the
// game's entry PC. Without it save states stay unconfigured; a folder too long
// for every slot's path to fit is refused with a message and leaves them so.
void savestate_configure(const char* dir, uint32_t bios_checksum, uint32_t entry_pc);

// ---- Requests (slot 0 to 11); 1 when queued for the next poll, else 0 with
// the reason on stderr when save states are not configured.
int savestate_request_save(int slot);
int savestate_request_load(int slot);

// Waits until every queued save is on disk (or has failed and said so) and
// stops the writer thread. The run's end calls it; a later save starts the
// writer again.
void savestate_drain();
