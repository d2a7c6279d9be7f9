// Images and the address numberings of their code, and the entry list.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/ps1_exe_parser.h"
#include "tools/recompiler/rc_internal.h"

// Turns a BIOS, PS-X EXE or raw file into an RcImage, converts between byte offsets in it and
// guest addresses, and fills program.functions with the known entry points. Offsets are the common
// form: each address read from a list or table goes through rc_offset_of before it is stored. The
// image therefore has to be loaded before rc_load_entries runs, and rc_add_vector_entries then
// merges into the list that rc_load_entries left. Functions that can fail return false and put a
// message in error.
static bool read_whole(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open file";
    return false;
  }
  // Through the stream buffer in blocks: a byte-wise copy costs a 512 KiB
  // image more than its whole translation in the instrumented fuzz build.
  std::ostringstream whole;
  // An empty file only sets the fail state of whole, not of in, so it gives an empty vector here
  // and the callers' size checks refuse it.
  whole << in.rdbuf();
  const std::string bytes = whole.str();
  out.assign(bytes.begin(), bytes.end());
  if (in.bad()) {
    error = path + ": read error";
    return false;
  }
  return true;
}

// Leaves base at 0: for a BIOS the mappings below work from the fixed kRc constants and do not
// look at base.
bool rc_load_bios(const std::string& path, RcImage& out, std::string& error) {
  out = RcImage{};
  out.bios = true;
  out.path = path;
  if (!read_whole(path, out.bytes, error)) return false;
  // rc_offset_of accepts the whole 512 KiB ROM window without looking at bytes.size(), so only
  // this exact size guarantees that its offsets lie in bytes.
  if (out.bytes.size() != kRcBiosSize) {
    error = path + ": a BIOS image must be exactly 524288 bytes (512 KiB), this one has " +
            std::to_string(out.bytes.size());
    return false;
  }
  return true;
}

bool rc_load_exe(const std::string& path, RcImage& out, std::string& error) {
  out = RcImage{};
  out.path = path;
  std::string message;
  auto exe = Vantrel::PS1ExeParser::parse_file(path, message);
  if (!exe) {
    error = path + ": not a usable PS-X EXE: " + message;
    return false;
  }
  // bios stays false, so the payload is mapped in one linear run: offset 0 is the header's text
  // address.
  out.base = exe->header.text_addr;
  out.bytes = std::move(exe->data);
  return true;
}

bool rc_load_raw(const std::string& path, uint32_t load, RcImage& out, std::string& error) {
  out = RcImage{};
  out.path = path;
  out.base = load;
  if (!read_whole(path, out.bytes, error)) return false;
  // With an aligned base, an aligned address always gives an aligned offset, which code indexing
  // words by offset / 4 relies on.
  if (load & 3) {
    error = path + ": load address must be word-aligned";
    return false;
  }
  // The sum is taken in 64 bits because it could wrap: 8 bytes at 0xFFFFFFFC end at 0x100000004,
  // which 32 bits would show as 4. An end of exactly 0x100000000 is allowed.
  if (out.bytes.empty() || uint64_t{load} + out.bytes.size() > 0x100000000ull) {
    error = path + ": the image does not fit the address space at its load address";
    return false;
  }
  return true;
}

// A game address must match the linear range exactly, segment bits included. A BIOS address is
// first reduced to its physical form, so several addresses share one offset: 0xBFC10000,
// 0x00000500 and 0x80000500 all give 0x10000.
int64_t rc_offset_of(const RcImage& im, uint32_t address) {
  if (!im.bios) {
    // The first comparison keeps the subtraction in the second from wrapping for addresses below
    // base.
    if (address < im.base || address - im.base >= im.bytes.size()) return kRcNoOffset;
    return address - im.base;
  }
  const uint32_t phys = address & kRcPhysMask;
  if (phys >= kRcRomPhys && phys < kRcRomPhys + kRcBiosSize) return phys - kRcRomPhys;
  // This is 0x8000 bytes, so the kernel's RAM copy covers 0x500 up to, but not including, 0x8500.
  const uint32_t kernel_size = kRcShellOffset - kRcKernelOffset;
  if (phys >= kRcKernelRun && phys < kRcKernelRun + kernel_size)
    return kRcKernelOffset + (phys - kRcKernelRun);
  const uint32_t shell_phys = kRcShellRun & kRcPhysMask;
  if (phys >= shell_phys && phys < shell_phys + (kRcShellEnd - kRcShellOffset))
    return kRcShellOffset + (phys - shell_phys);
  return kRcNoOffset;
}

// Of the addresses that rc_offset_of accepts for an offset, this picks the one the code runs at:
// 0x18010 in the shell gives 0x80030010. PC-relative targets must be computed from it, not from
// the ROM address. The offset is not range-checked.
uint32_t rc_run_of(const RcImage& im, uint32_t offset) {
  if (!im.bios) return im.base + offset;
  if (offset >= kRcKernelOffset && offset < kRcShellOffset) return kRcKernelRun + (offset - kRcKernelOffset);
  if (offset >= kRcShellOffset && offset < kRcShellEnd) return kRcShellRun + (offset - kRcShellOffset);
  return kRcRomBase + offset;
}

// Ignores the RAM copies: kernel offset 0x10000 gives 0xBFC10000 here but 0x500 from rc_run_of.
uint32_t rc_rom_of(const RcImage& im, uint32_t offset) {
  return im.bios ? kRcRomBase + offset : im.base + offset;
}

// Only the kernel is keyed by its RAM address. The shell keeps a physical ROM key although it runs
// from RAM: offset 0x18000 has key 0x1FC18000 and run address 0x80030000.
uint32_t rc_key_of(const RcImage& im, uint32_t offset) {
  if (!im.bios) return im.base + offset;
  if (offset >= kRcKernelOffset && offset < kRcShellOffset) return kRcKernelRun + (offset - kRcKernelOffset);
  return kRcRomPhys + offset;
}

// Run addresses jump at these borders: offset 0x17FFC runs at 0x84FC, but the next word, 0x18000,
// runs at 0x80030000. Code must not be followed in a straight line across one.
uint32_t rc_region_end(const RcImage& im, uint32_t offset) {
  const uint32_t size = static_cast<uint32_t>(im.bytes.size());
  if (!im.bios) return size;
  if (offset < kRcKernelOffset) return kRcKernelOffset;
  if (offset < kRcShellOffset) return kRcShellOffset;
  if (offset < kRcShellEnd) return kRcShellEnd;
  return size;
}

// Assembles the word little-endian whatever the host's byte order, so bytes 78 56 34 12 give
// 0x12345678. Reading past the end gives 0, which a caller cannot tell from a stored zero.
uint32_t rc_word_at(const RcImage& im, uint32_t offset) {
  if (uint64_t{offset} + 4 > im.bytes.size()) return 0;
  const uint8_t* p = im.bytes.data() + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

static bool parse_hex(const std::string& text, uint32_t& out) {
  std::string t = text;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  // At most eight digits means the value fits 32 bits, also where unsigned long is wider.
  if (t.empty() || t.size() > 8) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(t.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// The program's functions, one per entry offset, in address order.
static void set_functions(RcProgram& program, const std::map<uint32_t, std::string>& entries) {
  // The rebuilt functions carry only entry and name, so this has to happen before the analysis
  // fills in the rest.
  program.functions.clear();
  for (const auto& [off, name] : entries) {
    RcFunction f;
    f.entry = off;
    f.name = name;
    program.functions.push_back(std::move(f));
  }
}

// Each line holds a hex address and an optional name; further words are ignored. The first bad
// line ends the load and leaves program.functions as it was.
bool rc_load_entries(const std::string& path, RcProgram& program, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot open entry list";
    return false;
  }
  std::map<uint32_t, std::string> entries;
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const size_t hash = line.find('#');
    // Cutting the comment first leaves a comment-only line without words, so it is skipped like a
    // blank one.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string addr_text, name;
    if (!(words >> addr_text)) continue;
    words >> name;
    uint32_t addr = 0;
    const std::string where = path + ":" + std::to_string(line_no) + ": ";
    if (!parse_hex(addr_text, addr)) {
      error = where + "not a hex address: '" + addr_text + "'";
      return false;
    }
    if (addr & 3) {
      error = where + "entry point " + addr_text + " is not word-aligned";
      return false;
    }
    const int64_t off = rc_offset_of(program.image, addr);
    if (off == kRcNoOffset) {
      error = where + "entry point " + addr_text + " lies outside the image " + program.image.path;
      return false;
    }
    // Two addresses can map to one offset, as 0xBFC10000 and 0x500 do in a BIOS; emplace then
    // keeps the name from the earlier line.
    entries.emplace(static_cast<uint32_t>(off), name);
  }
  if (entries.empty()) {
    error = path + ": the entry list names no function";
    return false;
  }
  set_functions(program, entries);
  return true;
}

static std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

bool rc_add_vector_entries(RcProgram& program, const std::vector<RcVector>& vectors, std::string& error) {
  const RcImage& im = program.image;
  std::map<uint32_t, std::string> entries;
  // The existing entries go in first, so that the emplace calls below cannot rename them.
  for (const RcFunction& f : program.functions) entries.emplace(f.entry, f.name);
  for (const RcVector& v : vectors) {
    if (v.count == 0) continue;  // the table is built at run time: nothing to read
    const std::string which = im.path + ": the function table of the vector at " + hex8(v.ram_addr);
    // The bound that follows is computed in 64 bits: a count of 0x40000000 times 4 would be 0 in
    // 32 bits and pass.
    const int64_t table = rc_offset_of(im, v.table_addr);
    // The count comes from outside: bound it by the image before reading.
    if (table == kRcNoOffset || (v.table_addr & 3) ||
        static_cast<uint64_t>(table) + 4ull * v.count > im.bytes.size()) {
      error = which + " (" + std::to_string(v.count) + " words at " + hex8(v.table_addr) +
              ") does not lie in the image";
      return false;
    }
    for (uint32_t i = 0; i < v.count; ++i) {
      // The table was bounded above, so a 0 here is a word of the table and not rc_word_at's
      // answer for a read past the end.
      const uint32_t word = rc_word_at(im, static_cast<uint32_t>(table) + 4 * i);
      if (word == 0) continue;  // an empty slot
      const int64_t off = rc_offset_of(im, word);
      if (off == kRcNoOffset || (word & 3)) {
        const std::string problem = which + ", entry " + std::to_string(i) + ": " + hex8(word) +
                                    " is not a function address in the image";
        if (program.strict) {
          error = problem;
          return false;
        }
        program.warnings.push_back(problem + "; left out");
        continue;
      }
      char name[48];
      // Slot 5 of a vector at 0xA0 becomes vector_A0_05. A function found in several slots keeps
      // the name of the first.
      std::snprintf(name, sizeof name, "vector_%X_%02X", v.ram_addr, i);
      entries.emplace(static_cast<uint32_t>(off), name);  // a seed keeps its own name
    }
  }
  set_functions(program, entries);
  return true;
}
