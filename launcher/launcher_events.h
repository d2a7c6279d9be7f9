// The launcher's 42 named events: what each does to the model. The screens
// fire them by name with integer arguments, as a click would.
#pragma once

#include <string>
#include <vector>

#include "launcher/launcher_media.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_rebind.h"

namespace psx_launcher {

// Everything a handler may touch during one launcher run.
struct LauncherSession {
  LauncherModel model;
  std::vector<DeviceOption> devices;
  std::vector<GameInfo::Language> languages;
  DiscReference disc;
  KeyCaptureState capture;
  FileDialogs dialogs;
  // Names of the variables the handlers changed, in order. The screens redraw
  // everything every frame; this is kept for tests.
  std::vector<std::string> dirty;
};

using EventHandler = void (*)(LauncherSession& s, const std::vector<int>& args);
struct LauncherEvent {
  const char* name;
  EventHandler handler;
};
inline constexpr int kLauncherEventCount = 42;
const LauncherEvent* launcher_events();  // kLauncherEventCount entries, in binding order

// Runs the named event; false when no event has that name.
bool launcher_fire(LauncherSession& s, const std::string& name, const std::vector<int>& args = {});

}  // namespace psx_launcher
