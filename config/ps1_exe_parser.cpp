// PS-X EXE header parser. The checks make sure the program described by the
// header fits the console's 2 MiB of KSEG0 RAM before anyone copies it there.
#include "config/ps1_exe_parser.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace Vantrel {

// Turns the bytes of a PS-X EXE into a PS1Executable, or returns no value with the reason in
// `message`. parse_file reads the file and passes it to parse_buffer, which decodes the header,
// checks it, compares the total size, copies the payload and runs the full validate.
// apply_static_analysis_bound works on an executable that is already parsed and may shorten its
// text. Throughout, data.size() has to equal header.text_size.
static constexpr uint32_t kKseg0Base = 0x80000000;
static constexpr uint32_t kKseg0Last = 0x9FFFFFFF;
static constexpr uint32_t kKusegRamFirst = 0x00000001;
static constexpr uint32_t kKusegRamLast = 0x001FFFFF;
static constexpr uint32_t kPageSize = 0x1000;

// Assembled byte by byte, so neither the host's byte order nor the alignment of `p` matters. The
// casts come before the shifts because a byte promoted to int could overflow when shifted by 24.
static uint32_t read_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// 0x00010000 becomes 0x80010000. Zero stays zero, and anything from 0x00200000 up is returned
// unchanged for the later checks to judge.
static uint32_t normalise_address(uint32_t v) {
  // A RAM address written in its KUSEG form is the same RAM in KSEG0.
  return (v >= kKusegRamFirst && v <= kKusegRamLast) ? (v | kKseg0Base) : v;
}

static PS1ExeHeader decode_header(const uint8_t* raw) {
  PS1ExeHeader h{};
  std::memcpy(h.magic, raw, sizeof h.magic);
  // The order of this array is the file layout: 17 consecutive words from offset 0x008, which puts
  // initial_pc at 0x010, text_addr at 0x018 and the marker at 0x04C. Moving an entry shifts what
  // every later field receives.
  uint32_t* words[] = {&h.text_offset, &h.data_offset, &h.initial_pc, &h.initial_gp,
                       &h.text_addr,   &h.text_size,   &h.data_addr,  &h.data_size,
                       &h.bss_addr,    &h.bss_size,    &h.stack_addr, &h.stack_size,
                       &h.saved_sp,    &h.saved_regs[0], &h.saved_regs[1],
                       &h.saved_regs[2], &h.saved_regs[3]};
  size_t off = 0x008;
  for (uint32_t* w : words) {
    *w = read_le32(raw + off);
    off += 4;
  }
  std::memcpy(h.marker, raw + off, sizeof h.marker);
  for (uint32_t* w : {&h.initial_pc, &h.initial_gp, &h.text_addr, &h.bss_addr, &h.stack_addr,
                      &h.stack_size, &h.saved_sp}) {
    *w = normalise_address(*w);
  }
  return h;
}

static bool in_kseg0(uint32_t v) { return v >= kKseg0Base && v <= kKseg0Last; }

bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& message) {
  if (std::memcmp(h.magic, "PS-X EXE", 8) != 0) {
    // The magic field need not contain a terminator, so the length is bounded by the field itself.
    const size_t len = strnlen(h.magic, sizeof h.magic);
    message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'",
                          std::string(h.magic, len));
    return false;
  }
  if (!in_kseg0(h.text_addr)) {
    message = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)",
                          h.text_addr);
    return false;
  }
  // Code is fetched in whole words: a text or entry that is not word-aligned
  // cannot be an instruction stream, and the translator indexes its words
  // from them.
  if (h.text_addr % 4 != 0) {
    message = fmt::format("Invalid load address 0x{:08X}. Must be a multiple of 4 (word-aligned)", h.text_addr);
    return false;
  }
  if (h.text_size == 0) {
    message = "Invalid file size: 0 bytes";
    return false;
  }
  if (h.text_size > kPs1MaxTextSize) {
    message = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", h.text_size);
    return false;
  }
  // Cannot wrap: the checks above limit the address to 0x9FFFFFFF and the size to 2 MiB. The end
  // is exclusive, so text at 0x80010000 with 0x1F0000 bytes ends exactly at 0x80200000 and passes.
  const uint32_t end = h.text_addr + h.text_size;
  if (end > kPs1RamEnd) {
    message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)",
                          h.text_addr, end);
    return false;
  }
  if (!in_kseg0(h.initial_pc)) {
    message = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", h.initial_pc);
    return false;
  }
  if (h.initial_pc % 4 != 0) {
    message = fmt::format("Invalid entry point 0x{:08X}. Must be a multiple of 4 (word-aligned)", h.initial_pc);
    return false;
  }
  // Only a warning: `message` is filled but the result is still true, so callers must judge
  // success by the return value and not by an empty message.
  if (h.initial_pc < h.text_addr || h.initial_pc >= end) {
    // Games that load their real code as overlays may start outside the text.
    message = fmt::format(
        "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). This may "
        "indicate overlay-based loading.",
        h.initial_pc, h.text_addr, end);
  }
  return true;
}

// Adds the checks that need more than the header alone: the payload length and the position of the
// BSS.
bool PS1Executable::validate(std::string& message) const {
  if (!PS1ExeParser::validate_header(header, message)) return false;
  if (data.size() != header.text_size) {
    message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}",
                          header.text_size, data.size());
    return false;
  }
  // An empty BSS must skip the test, because a zero-length interval at an address inside the code
  // would satisfy both comparisons.
  if (header.bss_size != 0) {
    // A true interval test: a BSS wholly below the code does not overlap it.
    const uint64_t code_lo = header.text_addr;
    const uint64_t code_hi = code_lo + header.text_size;
    // Held in 64 bits so that a large bss_size cannot wrap the end below the code. With code at
    // [0x80010000, 0x80020000), a BSS starting at 0x80020000 passes and one of 0x2000 bytes at
    // 0x8001F000 fails.
    const uint64_t bss_lo = header.bss_addr;
    const uint64_t bss_hi = bss_lo + header.bss_size;
    if (bss_lo < code_hi && bss_hi > code_lo) {
      message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps code [0x{:08X}, 0x{:08X})",
                            header.bss_addr, static_cast<uint32_t>(bss_hi), header.text_addr,
                            static_cast<uint32_t>(code_hi));
      return false;
    }
  }
  return true;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& bytes,
                                                        std::string& message) {
  // Must come before decode_header, which reads from the raw pointer without knowing the length.
  if (bytes.size() < kPs1ExeMinFileSize) {
    message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", bytes.size());
    return std::nullopt;
  }
  PS1Executable exe;
  exe.header = decode_header(bytes.data());
  if (!validate_header(exe.header, message)) return std::nullopt;
  // The match is exact, so padding after the text is refused as well as a short file: a text_size
  // of 2048 requires 4096 bytes.
  const uint64_t expected = kPs1ExeHeaderSize + static_cast<uint64_t>(exe.header.text_size);
  if (bytes.size() != expected) {
    message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                          expected, exe.header.text_size, bytes.size());
    return std::nullopt;
  }
  // The header is dropped, so data[0] is the byte that belongs at text_addr.
  exe.data.assign(bytes.begin() + kPs1ExeHeaderSize, bytes.end());
  if (!exe.validate(message)) return std::nullopt;
  return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path,
                                                      std::string& message) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // On some platforms opening a directory as a stream succeeds, so it is tested separately.
  if (!in || std::filesystem::is_directory(path, ec)) {
    message = fmt::format("Failed to open file: {}", path.string());
    return std::nullopt;
  }
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    message = "Failed to read file";
    return std::nullopt;
  }
  if (size < kPs1ExeMinFileSize) {
    message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
    return std::nullopt;
  }
  // Anything larger than a header and the whole of RAM is refused by the
  // size checks anyway; do not read gigabytes to find that out.
  if (size > kPs1ExeHeaderSize + kPs1MaxTextSize + 1) {
    std::vector<uint8_t> head(kPs1ExeHeaderSize + 4);
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) {
      message = "Failed to read file";
      return std::nullopt;
    }
    PS1ExeHeader h = decode_header(head.data());
    // Checking the header first lets a large file of another kind be reported for its magic rather
    // than for its size.
    if (!validate_header(h, message)) return std::nullopt;
    message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                          kPs1ExeHeaderSize + static_cast<uint64_t>(h.text_size), h.text_size, size);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // A file that became shorter after its size was taken fails here, since read demands the full
  // count.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    message = "Failed to read file";
    return std::nullopt;
  }
  return parse_buffer(bytes, message);
}

// Accepts `t` when it equals the text size, equals that size rounded up to a page, or is a smaller
// multiple of a page. Only the last case changes `exe`; on failure it is left as it was.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t t, std::string& message) {
  PS1ExeHeader& h = exe.header;
  if (t == 0) {
    message = "game.text_size must be nonzero";
    return false;
  }
  if (t % 4 != 0) {
    message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", t);
    return false;
  }
  if (static_cast<uint64_t>(h.text_addr) + t > kPs1RamEnd) {
    message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", t);
    return false;
  }
  // Bytes reserved beyond the real text do not count as covering the entry point. An executable
  // that was parsed with the overlay warning is therefore refused here.
  const uint64_t covered = static_cast<uint64_t>(h.text_addr) + std::min(t, h.text_size);
  if (h.initial_pc < h.text_addr || h.initial_pc >= covered) {
    message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", t, h.initial_pc);
    return false;
  }
  if (t > h.text_size) {
    // For a text of 0x1234 bytes this gives 0x2000: that value is accepted and 0x3000 is not.
    // Acceptance leaves text_size at 0x1234, and no padding is added to the data.
    const uint64_t rounded = (static_cast<uint64_t>(h.text_size) + kPageSize - 1) / kPageSize * kPageSize;
    if (t == rounded) return true;  // the canonical page-rounded reservation
    message = fmt::format(
        "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded "
        "reservation",
        t, h.text_size);
    return false;
  }
  // Comes before the page test, because the full text size need not be a multiple of 4 KiB.
  if (t == h.text_size) return true;
  if (t % kPageSize != 0) {
    message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", t);
    return false;
  }
  // Checked before anything is modified; with the sizes equal, the resize below can only shorten
  // the data.
  if (exe.data.size() != h.text_size) {
    message = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                          exe.data.size(), h.text_size);
    return false;
  }
  // Header and payload shrink together, otherwise a later validate would report a size mismatch.
  h.text_size = t;
  exe.data.resize(t);
  return true;
}

}  // namespace Vantrel
