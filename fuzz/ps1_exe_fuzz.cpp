// PS-X EXE parser: the same bytes from memory and from a file, then the cut
// to a text size found by analysis.
#include <cstdint>
#include <string>
#include <vector>

#include "config/ps1_exe_parser.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  std::string message;
  auto exe = Vantrel::PS1ExeParser::parse_buffer(bytes, message);
  std::string file_message;
  Vantrel::PS1ExeParser::parse_file(vfuzz::write_temp("game.exe", data, size), file_message);
  if (!exe) return 0;
  exe->validate(message);
  // The header's own size, half of it and one page-rounded reservation above.
  const uint32_t text = exe->header.text_size;
  for (const uint32_t bound : {text, (text / 2) & ~3u, (text + 0xFFFu) & ~0xFFFu}) {
    Vantrel::PS1Executable copy = *exe;
    Vantrel::apply_static_analysis_bound(copy, bound, message);
  }
  return 0;
}
