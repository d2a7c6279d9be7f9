/*
 * Prints filtered log lines, decodes pictures into premultiplied pixels and lists font paths. No
 * state is kept between calls; the picture loader hands its own copy of the pixels to the in-place
 * alpha pass.
 */
#include "launcher/launcher_assets.h"

#include <stb/stb_image.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace psx_launcher {

bool launcher_log_message(LogType type, const std::string& message) {
  if (type == LogType::kInfo || type == LogType::kDebug) return true;
  // This word also stands for kAlways, which has no word of its own.
  const char* word = "warning";
  if (type == LogType::kError) word = "error";
  if (type == LogType::kAssert) word = "assert";
  std::printf("launcher/rml %s: %s\n", word, message.c_str());
  std::fflush(stdout);
  return true;
}

void premultiply_alpha(uint8_t* rgba, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* p = rgba + 4 * i;
    const unsigned a = p[3];
    // The product is computed as unsigned: 200 with alpha 128 gives 25600 / 255 = 100.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * a / 255);
  }
}

std::vector<uint8_t> load_premultiplied_image(const std::vector<uint8_t>& bytes, int& width, int& height) {
  int w = 0;
  int h = 0;
  int channels = 0;
  // The last argument asks for four channels whatever the file holds, so the sizes below don't use
  // `channels`.
  stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (data == nullptr) return {};
  std::vector<uint8_t> out(data, data + static_cast<size_t>(w) * h * 4);
  stbi_image_free(data);
  premultiply_alpha(out.data(), static_cast<size_t>(w) * h);
  // Set only on success; a failed decode leaves the caller's values untouched.
  width = w;
  height = h;
  return out;
}

std::vector<std::string> launcher_font_candidates(const std::string& base_dir) {
  std::error_code ec;
  const std::filesystem::path base = base_dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(base_dir);
  return {(base / "fonts/LatoLatin-Regular.ttf").generic_string(),
          (base / "fonts/LatoLatin-Bold.ttf").generic_string(),
          (base / "LatoLatin-Regular.ttf").generic_string(),
          "/usr/share/fonts/truetype/lato/Lato-Regular.ttf",
          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
}

}  // namespace psx_launcher
