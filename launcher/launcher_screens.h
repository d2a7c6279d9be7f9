// The launcher's three screens drawn with Dear ImGui each frame: dashboard,
// settings and controls. Every control fires a named launcher event.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_events.h"

struct ImFont;

namespace psx_launcher {

struct ScreenFonts {
  ImFont* body = nullptr;   // null: ImGui's own
  ImFont* title = nullptr;  // null: the body font
};

// Draws one frame's widgets into the current ImGui frame.
void screens_draw(LauncherSession& s, const ScreenFonts& fonts);

// ---- Tests only
// Where a control was drawn in the last frame, in window pixels; the id is
// the event the control fires ("launch", "toggle_aa"), a chip's id
// ("kb-cross") or a drop-down entry ("dd-p1-2").
struct ControlRect {
  std::string id;
  float x, y, w, h;
};
const std::vector<ControlRect>& screens_control_rects();
// Called once after every drawn frame, the picture on screen; empty: none.
void screens_set_frame_hook(std::function<void()> hook);
void screens_frame_done();

}  // namespace psx_launcher
