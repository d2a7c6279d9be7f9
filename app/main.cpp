// vantrel: runs the recompiled BIOS and game on the emulated machine. The
// start-up itself is SDL_main (app/startup.cpp), called here as SDL's own
// start-up would call it.
#define SDL_MAIN_HANDLED
#include <SDL.h>

int main(int argc, char** argv) {
  SDL_SetMainReady();
  return SDL_main(argc, argv);
}
