// The renderer interface: the backend in use and its resolution and filter.
#pragma once

// 0 software, 1 OpenGL, 2 Vulkan; an unavailable backend falls back to software.
void gr_set_backend(int backend);
// Internal resolution factor 1..4.
void gr_set_scale(int scale);
// The factor in force.
int gr_scale();
// 0 nearest, 1 bilinear.
void gr_set_texture_filter(int filter);
