// What the launcher's drawing layer needs from outside it: its log lines on
// stdout, picture files with premultiplied alpha, and the font faces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace psx_launcher {

enum class LogType { kAlways, kError, kAssert, kWarning, kInfo, kDebug };
// Prints "launcher/rml <type>: <message>" on stdout for everything but info
// and debug; always true (the caller goes on).
bool launcher_log_message(LogType type, const std::string& message);

// Each colour channel becomes value * alpha / 255 (truncated); alpha stays.
void premultiply_alpha(uint8_t* rgba, size_t pixels);
// Decodes a picture file's bytes into premultiplied RGBA; empty when the
// bytes are not a picture.
std::vector<uint8_t> load_premultiplied_image(const std::vector<uint8_t>& bytes, int& width, int& height);

// The font files to try, in order: the bundled faces beside the program, then
// the system's Lato, then DejaVu Sans.
std::vector<std::string> launcher_font_candidates(const std::string& base_dir);

}  // namespace psx_launcher
