// The Vulkan presenter: a stub in this system. It has no renderer table, so a
// request for it falls back to software, and its presentation entry points
// do nothing.
#pragma once

#include <cstdint>

struct SDL_Window;
struct RenderBackend;

// Null: there is no Vulkan table.
const RenderBackend* vk_backend_get();
// 0: not available, so start-up falls back to software.
int vk_renderer_init_context(SDL_Window* window);
void vk_renderer_shutdown();
void vk_renderer_set_present_mode(int vsync);
// 0: nothing presented.
int vk_renderer_present_vram(int x, int y, int w, int h, int filter, int letterbox);
int vk_renderer_present_wide(int x, int y, int h, int filter);
void vk_renderer_present_cpu(const uint32_t* pixels, int w, int h, int filter, int mode);
void vk_renderer_present_blank();
void vk_renderer_sync_cpu();
// Performance record as JSON: "[]" (2) when size is above 2, else 0 and
// nothing written.
int vk_perf_json(char* buffer, int size);
