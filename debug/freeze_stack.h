// Native stack walks of the emulation thread for freeze dumps, taken from the
// heartbeat thread while the emulation thread stands still.
#pragma once

#include <pthread.h>

#include <cstdio>

// Makes `thread` the one whose stack freeze dumps walk, and installs the
// sampling signal's handler (once).
void freeze_stack_set_target(pthread_t thread);
// Tests: no thread to walk.
void freeze_stack_clear_target();
// True when this thread can walk the target's stack: there is a target and
// it is another thread.
bool freeze_stack_walkable();
// Writes one walk of the target thread as a JSON array of compact frame
// objects ("depth", "addr", and "symbol", "displacement", "module", "rva"
// where known). Empty when called on the target thread itself, without a
// target, or when the thread does not answer.
void freeze_dump_main_stack_json(FILE* f);
