// The end of a run: the exit trace, the optional halt for inspection, the
// end-of-run lines and the teardown.
#pragma once

#include <cstdint>
#include <string>

struct CPUState;

// The exit trace "psx_cps_exit_trace.json": final registers, the last 128
// function-trace records and 40 stack words read through the bus.
std::string run_end_exit_trace_text(const CPUState& cpu);
// Writes it in the working folder; a file that cannot be made is skipped.
void run_end_write_exit_trace(const CPUState& cpu);

// The headless run's last line: the cycles it emulated, as console seconds,
// and the frames (vertical blanks) it presented.
std::string run_end_emulated_line(uint64_t cycles, uint64_t frames);

// Everything after the run loop returned; the result is SDL_main's (0). With
// "PSX_EXIT_HALT" on it ends the process with exit code 1 instead.
int run_end(CPUState* cpu);
