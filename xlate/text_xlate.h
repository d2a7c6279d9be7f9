// Text translation: replaces the game's Shift-JIS text in guest RAM and video
// memory with translations read from TOML tables.
#pragma once

#include <cstdint>

struct CPUState;

// The per-call translation hook, called first at every dispatched target.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t target);

// Sets the language ("PSX_LANG" wins) and the folder "translations" below
// `base_dir`, then loads the tables.
void text_xlate_init(const char* base_dir, const char* language);
// Changes the language ("PSX_LANG" still wins); reloads the tables when it differs.
void text_xlate_set_language(const char* language);

// Called after every CPU-to-VRAM upload has reached the renderer: applies
// the VRAM patches that match the rectangle.
void text_xlate_vram_upload(int x, int y, int w, int h);
