// The Vulkan presenter: a stub in this system.
#pragma once

struct SDL_Window;

// 0 in this system.
int vk_renderer_init_context(SDL_Window* window);
// Nothing in this system.
void vk_renderer_set_present_mode(int vsync);
