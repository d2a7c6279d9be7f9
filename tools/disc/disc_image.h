// A raw disc image from a cooked one: the ISO 9660 image's 2048-byte sectors
// become 2352-byte Mode 2 sectors (sync, header, subheader), and files named
// for it are replaced by XA audio sectors, which a cooked image cannot carry
// (Form 2, with their own subheaders). A cue sheet describes the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace disc_image {

inline constexpr uint32_t kCookedBytes = 2048;
inline constexpr uint32_t kRawBytes = 2352;

// A root-directory file whose sectors are replaced by raw ones.
struct RawFile {
  std::string name;            // as in the directory, without ";1" (e.g. "SOUND.XA")
  std::vector<uint8_t> sectors;  // whole 2352-byte sectors, one per 2048 bytes of the file's extent
};

// The root-directory file `name`: its first sector and size in bytes. False
// with `error` set when the image has no volume descriptor or no such file.
bool find_root_file(const std::vector<uint8_t>& iso, const std::string& name, uint32_t& lba, uint32_t& size,
                    std::string& error);

// The raw image of `iso`. Data sectors are Mode 2 Form 1 with a data
// subheader. Each replaced file's extent must hold exactly as many sectors
// as it is given; their headers are renumbered to where they land. Every
// sector gets its EDC (and a Form 1 sector its ECC), as a drive checks
// them. Empty with `error` set on an image without a volume descriptor or a
// bad replacement.
std::vector<uint8_t> raw_from_cooked(const std::vector<uint8_t>& iso, const std::vector<RawFile>& files,
                                     std::string& error);

// The EDC of `n` bytes: the CD-ROM CRC-32 (reflected, polynomial
// 0xD8018001, starting at 0).
uint32_t sector_edc(const uint8_t* bytes, size_t n);

// Fills a raw Mode 2 sector's error detection and correction by its
// subheader's form bit: Form 1 the EDC over subheader and data at 0x818,
// then the P and Q parity at 0x81C (computed with the header as zero);
// Form 2 the EDC over subheader and data at 0x92C, always written (the
// format lets a writer leave it zero, but a reader can then check nothing).
void write_sector_edc_ecc(uint8_t* sector);

// The cue sheet of a one-track Mode 2 image stored as `bin_name` beside it.
std::string cue_sheet(const std::string& bin_name);

}  // namespace disc_image
