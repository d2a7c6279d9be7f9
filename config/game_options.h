// Game options kept between runs: values a game holds only in RAM (a
// difficulty, a volume), named by "game_options.toml" and persisted in a
// per-game ".options" text file in the memory-card folder.
//
// The store is armed once at start-up (which reads the file) and written by
// an exit handler. A stored value that was never handed back to the game is
// written out again as stored, so a run in which nothing asked for it cannot
// replace it with whatever RAM held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VantrelV4 {

// One [[option]] of "game_options.toml".
struct GameOption {
  std::string name;  // also its key in the ".options" file
  uint32_t addr = 0;
  int32_t size = 1;  // bytes: 1 or 2
  uint32_t init_store_pc = 0;
  bool has_range = false;  // "max" was given
  int64_t min = 0;
  int64_t max = 0;
};

// The options in file order; empty when the path is empty or the file is
// missing. Throws std::runtime_error (or the TOML library's errors).
std::vector<GameOption> load_game_options(const std::filesystem::path& path);

}  // namespace VantrelV4

inline constexpr int kGameOptionsMaxSlots = 32;

// The ".options" file for a game id inside the memory-card folder: "<id>.options",
// "game.options" for an empty id. Separators, control characters and the
// names "." and ".." are replaced so the file never lands outside the folder.
std::filesystem::path game_options_file_path(const std::filesystem::path& memcard_dir,
                                             const std::string& game_id);

// Arms the first min(count, 32) slots and reads the ".options" file. `mins`
// and `maxs` may be null (no bounds). The result carries nothing for callers.
int game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                           const char* const* names, const int32_t* mins, const int32_t* maxs,
                           int count);
// The value to use for a store to `addr`: the persisted one when there is one.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);
// Writes the ".options" file from guest memory (process exit handler).
void game_options_save_now();
// The store as one JSON object; returns its full length (may exceed `size`).
int game_options_debug_json(char* buf, size_t size);
// Tests: back to the unarmed store.
void game_options_reset();
