// The recompiler stand-in: translates a MIPS image (a 512 KiB BIOS image, a
// PS-X EXE or a raw binary) into the C++ units `<stem>_full.cpp` and
// `<stem>_dispatch.cpp` that the machine core runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A BIOS call vector: its function table holds `count` words at `table_addr`
// in the image, each the entry point of a function.
struct RcVector {
  uint32_t ram_addr = 0;  // the vector's own address, used to name the entries
  uint32_t table_addr = 0;
  uint32_t count = 0;
};

// A RAM address that dispatches to the function keyed `target_key`.
struct RcAlias {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

struct RcOptions {
  // A BIOS configuration file; what it names fills every choice the command
  // line leaves open (see rc_apply_bios_config).
  std::string bios_config;

  // Exactly one image.
  std::string bios;  // 512 KiB BIOS image: BIOS conventions
  std::string exe;   // PS-X EXE: game conventions
  std::string raw;   // flat binary at `load_address`: game conventions
  uint32_t load_address = 0;
  bool load_address_set = false;

  std::string entries;  // list file: one address per line, optional name after it
  std::string out_dir;
  std::string stem;

  // Strict: code that cannot be translated, a JR whose targets cannot be
  // found, or a table entry that names no code in the image, refuses the run.
  // Otherwise each is reported as a warning and left to the runtime.
  bool strict = true;
  bool strict_set = false;

  // BIOS images only: their table entries join the entry list; aliases add
  // dispatch rows.
  std::vector<RcVector> vectors;
  std::vector<RcAlias> aliases;

  // BIOS image choices; defaults are those of the console's BIOS. Addresses in
  // either numbering (run address or ROM numbering).
  std::vector<uint32_t> probes = {0xBFC148DC, 0xBFC148F0, 0xBFC148F8, 0xBFC14900,
                                  0xBFC14908, 0xBFC14934, 0xBFC14F78, 0xBFC14F80,
                                  0xBFC15174, 0xBFC15178, 0xBFC15548, 0xBFC15E80};
  std::vector<uint32_t> patch_slots = {0x00000CF0};
  std::vector<uint32_t> restore_escapes = {0xBFC022B0, 0x00000E98};
  std::vector<uint32_t> placeholders = {0xBFC02324};
};

// Parses the command line (without argv[0]). False with a message on a bad
// or incomplete command line; with --bios-config the completeness check waits
// for rc_apply_bios_config.
bool rc_parse_args(const std::vector<std::string>& args, RcOptions& out, std::string& error);

// Loads `bios_config` and takes from it the image, entry list, output folder,
// stem and strictness wherever the command line gave none, and its vectors and
// aliases. False with "failed to load --bios-config FILE: ..." on a bad file.
bool rc_apply_bios_config(RcOptions& options, std::string& error);

// Translates and writes both units. On failure nothing is written over an
// earlier output, and `error` names the file and the problem.
bool rc_run(const RcOptions& options, std::string& error);

// The tool's main: prints errors to stderr, returns the exit code.
int rc_main(int argc, char** argv);
