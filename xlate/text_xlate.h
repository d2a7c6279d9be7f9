// Text translation: replaces the game's Shift-JIS text in guest RAM and video
// memory with translations read from TOML tables.
#pragma once

#include <cstdint>

struct CPUState;

// The per-call translation hook, called first at every dispatched target.
// A known string in a0-a3 is replaced by a translated copy written below the
// guest stack: the first argument's copy 2,304 bytes below sp, each further
// one of the same call 520 bytes lower (at most 512 bytes of text and its
// terminator each). Limit: the copies are not reserved stack, so a callee
// whose frames reach that deep before it has read its text overwrites them.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t target);

// Sets the language ("PSX_LANG" wins) and the folder "translations" below
// `base_dir`, then loads the tables.
void text_xlate_init(const char* base_dir, const char* language);
// Changes the language ("PSX_LANG" still wins); reloads the tables when it differs.
void text_xlate_set_language(const char* language);

// Called after every CPU-to-VRAM upload has reached the renderer: applies
// the VRAM patches that match the rectangle.
void text_xlate_vram_upload(int x, int y, int w, int h);

// The answer to a debug "xlate" request: "stats" (also for a null request),
// "reload", "vpatch", "glyph", "todo", or any other word for every capture.
// Writes at most `size` bytes, always closed by a NUL when size > 0; returns
// the length the full text would have (more than size - 1 when it was cut).
int text_xlate_debug_json(const char* request, char* out, int size);
