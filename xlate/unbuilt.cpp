// Placeholders for text-translation units that are not built yet. Each
// answers as "absent" (does nothing, returns 0); the unit that builds the real
// function removes its placeholder from this file.
#include "xlate/text_xlate.h"

// Per-call hook: no tables loaded, nothing to translate.
void text_xlate_on_dispatch(CPUState*, uint32_t) {}

// VRAM patches: none loaded, the upload stays as the guest sent it.
void text_xlate_vram_upload(int, int, int, int) {}
