// Placeholders for launcher units that are not built yet. Each answers as
// "absent"; the unit that builds the real function removes its placeholder
// from this file.
#include "launcher/launcher.h"

// The launcher is not built: it reports itself unavailable and start-up boots
// the game without it.
int psx_launcher::run(SDL_Window*, void*, VantrelV4::UserSettings&, const GameInfo&, const std::string&) {
  return kLaunchResultUnavailable;
}
