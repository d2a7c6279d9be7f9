// Shared model of the recompiler's units: the image, the functions found in
// it and what the analysis learnt about them. Offsets are byte offsets into
// the image; the image maps them to run addresses, ROM numbering and keys.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/recompiler/rc_mips.h"
#include "tools/recompiler/rc_recompiler.h"

inline constexpr uint32_t kRcBiosSize = 512 * 1024;
inline constexpr uint32_t kRcRomBase = 0xBFC00000;      // ROM numbering of offset 0
inline constexpr uint32_t kRcRomPhys = 0x1FC00000;      // physical ROM, the ROM keys
inline constexpr uint32_t kRcKernelOffset = 0x10000;    // kernel image in the ROM
inline constexpr uint32_t kRcKernelRun = 0x00000500;    // ... copied to RAM here
inline constexpr uint32_t kRcShellOffset = 0x18000;     // shell image in the ROM
inline constexpr uint32_t kRcShellRun = 0x80030000;     // ... copied to RAM here
inline constexpr uint32_t kRcShellEnd = 0x43000;        // end of the shell window (RAM 0x5B000)
inline constexpr uint32_t kRcPhysMask = 0x1FFFFFFF;

struct RcImage {
  bool bios = false;
  std::string path;
  std::vector<uint8_t> bytes;
  uint32_t base = 0;  // game: KSEG0 address of the first byte
};

inline constexpr int64_t kRcNoOffset = -1;
// Offset of a guest address (run address or, for a BIOS, ROM numbering).
int64_t rc_offset_of(const RcImage& im, uint32_t address);
uint32_t rc_run_of(const RcImage& im, uint32_t offset);
uint32_t rc_rom_of(const RcImage& im, uint32_t offset);  // game: the KSEG0 address
uint32_t rc_key_of(const RcImage& im, uint32_t offset);
// End of the region (same address mapping) that holds the offset.
uint32_t rc_region_end(const RcImage& im, uint32_t offset);
uint32_t rc_word_at(const RcImage& im, uint32_t offset);

enum : uint8_t { kRcStart = 1, kRcDelay = 2 };

struct RcFunction {
  uint32_t entry = 0;  // offsets
  uint32_t limit = 0;  // next function or region end: nothing is explored past it
  uint32_t end = 0;    // one past the last word reached
  std::string name;
  std::vector<uint8_t> flags;  // per word in [entry, limit)
  std::set<uint32_t> extra_starts;  // entered from other functions
  std::set<uint32_t> leaders;
  std::set<uint32_t> resume;
  std::map<uint32_t, std::vector<uint32_t>> jump_tables;  // JR offset -> known targets
  // Pure polling loops (rc_analyze.cpp): the offset of each back-edge branch
  // and its count-down register (-1 for none); the branches whose taken path
  // leaves such a loop, and the back-edges whose fall-through does.
  std::map<uint32_t, int> spin_loops;
  std::set<uint32_t> spin_exit_taken, spin_exit_fall;

  bool contains(uint32_t off) const { return off >= entry && off < limit; }
  bool is_start(uint32_t off) const {
    return contains(off) && (flags[(off - entry) / 4] & kRcStart);
  }
};

struct RcProgram {
  RcImage image;
  std::vector<RcFunction> functions;  // sorted by entry
  std::set<uint32_t> probes, patch_slots, restore_escapes;  // offsets
  std::vector<uint32_t> placeholders;                       // offsets
  // BIOS aliases once resolved: dispatch key -> entry offset of the target.
  std::map<uint32_t, uint32_t> aliases;

  // Not strict: what cannot be translated becomes a warning, and the code
  // stops short of it (the generated code leaves through `pc` there, so the
  // runtime meets the word itself).
  bool strict = true;
  std::set<uint32_t> untranslated;  // offsets already reported
  std::vector<std::string> warnings;
};

// Loads the image named by the options' mode; false with a message.
bool rc_load_bios(const std::string& path, RcImage& out, std::string& error);
bool rc_load_exe(const std::string& path, RcImage& out, std::string& error);
bool rc_load_raw(const std::string& path, uint32_t load, RcImage& out, std::string& error);
// Reads the entry list into program.functions (entries only).
bool rc_load_entries(const std::string& path, RcProgram& program, std::string& error);
// Adds the function tables' entries to the entry list (BIOS images).
bool rc_add_vector_entries(RcProgram& program, const std::vector<RcVector>& vectors, std::string& error);
// Resolves the aliases against the analysed functions (BIOS images).
bool rc_resolve_aliases(RcProgram& program, const std::vector<RcAlias>& aliases, std::string& error);
// Finds each function's code, leaders, resume points and jump tables.
bool rc_analyze(RcProgram& program, std::string& error);

std::string rc_emit_full(const RcProgram& program, const std::string& stem);
std::string rc_emit_dispatch(const RcProgram& program, const std::string& stem);
// Instruction count of the game block that starts at a leader.
uint32_t rc_block_count(const RcProgram& program, const RcFunction& f, uint32_t leader);
