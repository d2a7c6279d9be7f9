// The recompiler stand-in: translates a MIPS image (a 512 KiB BIOS image, a
// PS-X EXE or a raw binary) into the C++ units `<stem>_full.cpp` and
// `<stem>_dispatch.cpp` that the machine core runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RcOptions {
  // Exactly one image.
  std::string bios;  // 512 KiB BIOS image: BIOS conventions
  std::string exe;   // PS-X EXE: game conventions
  std::string raw;   // flat binary at `load_address`: game conventions
  uint32_t load_address = 0;
  bool load_address_set = false;

  std::string entries;  // list file: one address per line, optional name after it
  std::string out_dir;
  std::string stem;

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
// or incomplete command line.
bool rc_parse_args(const std::vector<std::string>& args, RcOptions& out, std::string& error);

// Translates and writes both units. On failure nothing is written over an
// earlier output, and `error` names the file and the problem.
bool rc_run(const RcOptions& options, std::string& error);

// The tool's main: prints errors to stderr, returns the exit code.
int rc_main(int argc, char** argv);
