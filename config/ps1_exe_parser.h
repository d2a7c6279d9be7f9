// PS-X EXE files: a 2048-byte header and exactly text_size payload bytes.
//
// Every operation reports through `message`: on failure it receives the
// error; on success it is left alone, except that an entry point outside the
// loaded range leaves a warning in it. Nothing throws but allocation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Vantrel {

inline constexpr size_t kPs1ExeHeaderSize = 2048;
inline constexpr size_t kPs1ExeMinFileSize = kPs1ExeHeaderSize + 4;  // one instruction
inline constexpr uint32_t kPs1RamEnd = 0x80200000;                   // end of 2 MiB KSEG0 RAM
inline constexpr uint32_t kPs1MaxTextSize = 0x200000;

// The header as read, words little-endian in the file. After a parse the
// seven address words (initial_pc, initial_gp, text_addr, bss_addr,
// stack_addr, stack_size, saved_sp) that held a KUSEG RAM address
// (0x00000001..0x001FFFFF) hold its KSEG0 form.
struct PS1ExeHeader {
  char magic[8];  // "PS-X EXE", no terminator
  uint32_t text_offset;
  uint32_t data_offset;
  uint32_t initial_pc;
  uint32_t initial_gp;
  uint32_t text_addr;
  uint32_t text_size;
  uint32_t data_addr;
  uint32_t data_size;
  uint32_t bss_addr;
  uint32_t bss_size;
  uint32_t stack_addr;
  uint32_t stack_size;
  uint32_t saved_sp;  // the stack base a game configuration takes
  uint32_t saved_regs[4];
  char marker[1972];  // region marker text
};
static_assert(sizeof(PS1ExeHeader) == kPs1ExeHeaderSize);

struct PS1Executable {
  PS1ExeHeader header;
  std::vector<uint8_t> data;  // the text_size payload bytes

  // Header checks, then payload size and BSS placement.
  bool validate(std::string& message) const;
};

class PS1ExeParser {
 public:
  static std::optional<PS1Executable> parse_file(const std::filesystem::path& path,
                                                 std::string& message);
  static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& bytes,
                                                   std::string& message);
  static bool validate_header(const PS1ExeHeader& header, std::string& message);
};

// Cuts the executable to a text size found by static analysis. True when it
// now ends at `text_size` (a page-rounded reservation above the header's size
// is accepted unchanged).
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& message);

}  // namespace Vantrel
