// Program start-up: SDL_main (declared by SDL) runs the whole life of a run
// on the main thread: folders and logging, the command line, the
// configuration, the BIOS and disc images, the devices, the host side, the
// CPU record, the run and its end. Its result is the process exit code.
#pragma once

struct RunValues;

// Step 11: SDL video, controllers, audio, the game window, pacing and the
// presenter. 0 when the host side is up, else the exit code (reported).
int startup_host_side(const RunValues& run, const char* argv0);

// Arms the parity trace ("PSX_PARITY_TRACE", with "PSX_PARITY_TCB",
// "PSX_PARITY_TRIGGER" and "PSX_PARITY_WATCH") and the device-event trace
// ("PSX_PARITY_TRACE" or "PSX_DEVTRACE") as their switches say.
void startup_arm_diagnostics();

// Game-window size for a requested width and the display's usable area
// (usable sizes of 0 or less: unknown). The aspect must be positive.
void startup_window_size(int requested_w, int aspect_num, int aspect_den, int usable_w, int usable_h, int& w,
                         int& h);
