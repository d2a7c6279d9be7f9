// The game-text image guard: the game's executable text as the reference of
// the code-integrity tracker.
#pragma once

#include <cstdint>

// Reads the PS-X EXE (the local file, or the disc's boot file) and registers
// its text.
void arm_text_image_guard(const char* exe_path, uint32_t load_address, const char* disc_path);
