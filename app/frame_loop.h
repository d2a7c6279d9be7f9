// The host frame loop, run at every emulated vertical blank.
#pragma once

void sdl_vblank_present();
