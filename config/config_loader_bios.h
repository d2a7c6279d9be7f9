// The offline recompiler's BIOS configuration: how to translate the BIOS
// image (its layout, the BIOS call vectors with their function tables, and
// address aliases), plus the same runtime tables as "game.toml". The runtime
// itself never reads it; the recompiler tool does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_loader.h"

namespace VantrelV4 {

// One [[recompiler.bios_vectors]] entry: a BIOS call vector in RAM that
// jumps through a function table indexed by a register.
struct BiosVector {
  uint32_t ram_addr = 0;        // the call vector's RAM address
  uint32_t index_reg = 0;       // register number holding the call's index
  uint32_t table_rom_addr = 0;  // the function table in ROM
  uint32_t table_count = 0;     // entries of that table
  uint32_t table_ram_addr = 0;  // the table's RAM copy; 0 when none
};

// One [[recompiler.bios_aliases]] entry: a RAM address that stands for the
// function with key `target_key`.
struct BiosAlias {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

struct BiosConfig {
  std::filesystem::path config_path;   // absolute
  std::filesystem::path project_root;  // base of every relative path in the file
  std::string name;
  std::string id;
  std::filesystem::path rom;  // the BIOS image
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;  // load_address when not given
  uint32_t text_size = 0;
  std::filesystem::path seeds;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVector> vectors;  // file order, taken as written
  std::vector<BiosAlias> aliases;   // file order, taken as written
  RuntimeConfig runtime;
};

// Reads a BIOS configuration file. Throws std::runtime_error (texts name the
// file, table and key) or the TOML library's key-not-found and type errors.
BiosConfig load_bios_config(const std::filesystem::path& path);

}  // namespace VantrelV4
