// Shared pieces of the text-translation units: the Shift-JIS record functions
// and the table state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// How a record ends in guest RAM.
enum class Term : uint8_t { none = 0, nul = 1, ffff = 2 };

// Longest record, in bytes, the reader copies (the terminator excluded).
constexpr uint32_t kSjRecordMax = 512;

// True for the bytes a Shift-JIS text may begin with.
bool sj_first_byte_textish(uint8_t b);
// Reads the record at `addr` from the 2 MiB RAM `ram` into `out` (512 bytes);
// false when it is not text, has no terminator in its first 512 offsets, or
// is too short to be a string (fewer than 2 pairs and fewer than 3 characters).
bool sj_read_record(const uint8_t* ram, uint32_t addr, uint8_t* out, uint32_t* out_len, Term* out_term);
// True when the bytes look like Japanese text worth keeping as a capture.
bool sj_capture_worthy(const uint8_t* s, uint32_t n);
// Appends the full-width Shift-JIS form of UTF-8 `text`; line feed, form feed
// and carriage return stay single bytes.
void sj_transcode(std::string_view text, std::vector<uint8_t>& out);

// Hex text to bytes, high nibble first; a stray last character is ignored,
// any other non-hex character empties the result.
std::vector<uint8_t> hex_to_bytes(std::string_view text);
// Hex text to little-endian 16-bit values ("3412" gives 0x1234); empty when
// the byte count is odd.
std::vector<uint16_t> hex_to_halfwords(std::string_view text);
