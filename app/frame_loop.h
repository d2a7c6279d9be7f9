// The host frame loop, run at every emulated vertical blank.
#pragma once

void sdl_vblank_present();
// The native stack-depth profile as compact JSON; returns its length (0 or
// less when nothing was written).
int stack_profile_json(char* buffer, int size);
