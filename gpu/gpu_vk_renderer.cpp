/*
 * Answers null, 0 or nothing at every entry point except the performance record, so callers see a
 * backend that never starts.
 */
#include "gpu/gpu_vk_renderer.h"

#include <cstring>

const RenderBackend* vk_backend_get() { return nullptr; }
int vk_renderer_init_context(SDL_Window*) { return 0; }
void vk_renderer_shutdown() {}
void vk_renderer_set_present_mode(int) {}
int vk_renderer_present_vram(int, int, int, int, int, int) { return 0; }
int vk_renderer_present_wide(int, int, int, int) { return 0; }
void vk_renderer_present_cpu(const uint32_t*, int, int, int, int) {}
void vk_renderer_present_blank() {}
void vk_renderer_sync_cpu() {}

int vk_perf_json(char* buffer, int size) {
  if (!buffer || size <= 2) return 0;
  // Copies three bytes because the terminator counts; the returned length leaves it out.
  std::memcpy(buffer, "[]", 3);
  return 2;
}
