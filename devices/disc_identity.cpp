// Disc identification straight from the image file, without the disc reader:
// the primary volume descriptor at sector 16 (raw or cooked), the serial from
// the first "cdrom:" boot path in the first 16 MiB, and on request the CRC-32
// of the whole file. Only the first binary file of a cue sheet is looked at.
#include "devices/disc_identity.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "devices/crc32.h"

namespace fs = std::filesystem;

namespace VantrelV4 {

namespace {

constexpr uint32_t kSectorBytes = 2048;
constexpr uint64_t kRawPvdOffset = 16 * 2352 + 24;  // sector 16 of a raw image
constexpr uint64_t kCookedPvdOffset = 16 * 2048;    // sector 16 of a cooked image
constexpr size_t kVolumeIdOffset = 40;
constexpr size_t kVolumeIdBytes = 32;
constexpr uint64_t kScanBytes = 16u << 20;
constexpr size_t kCrcBlockBytes = 1u << 20;
constexpr size_t kSerialPathMax = 33;
constexpr size_t kSerialLetters = 4;
constexpr size_t kSerialDigits = 5;

constexpr const char* kMsgOpen = "Could not open the disc image or its CUE-referenced BIN file.";
constexpr const char* kMsgNoHeader = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
constexpr const char* kMsgNoScan = "The ISO header is present, but the image could not be scanned.";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string upper_ascii(std::string s) {
  for (char& c : s) c = upper(c);
  return s;
}

std::string region_from_serial(const std::string& serial) {
  if (serial.size() < kSerialLetters) return "";
  const std::string p = upper_ascii(serial.substr(0, kSerialLetters));
  if (p == "SCUS" || p == "SLUS" || p == "LSP9") return "NTSC-U";
  if (p == "SCES" || p == "SLES" || p == "SCED" || p == "SLED") return "PAL";
  if (p == "SCPS" || p == "SLPS" || p == "SLPM" || p == "SCPM" || p == "ESPM") return "NTSC-J";
  return "";
}

// The first binary file a cue sheet names, or the cue sheet itself when it
// names none (or cannot be read).
fs::path probe_target(const fs::path& image) {
  const std::string text = upper_ascii(image.string());
  if (text.size() < 4 || text.compare(text.size() - 4, 4, ".CUE") != 0) return image;
  std::ifstream cue(image);
  if (!cue.is_open()) return image;
  std::string line;
  while (std::getline(cue, line)) {
    const std::string up = upper_ascii(line);
    const size_t file_pos = up.find("FILE");
    if (file_pos == std::string::npos || up.find("BINARY") == std::string::npos) continue;
    std::string name;
    const size_t open = line.find('"', file_pos);
    const size_t close = open == std::string::npos ? std::string::npos : line.find('"', open + 1);
    if (close != std::string::npos && close > open + 1) {
      name = line.substr(open + 1, close - open - 1);
    } else {
      size_t b = file_pos + 4;
      while (b < line.size() && (line[b] == ' ' || line[b] == '\t' || line[b] == '\r')) ++b;
      size_t e = b;
      while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r') ++e;
      name = line.substr(b, e - b);
    }
    if (name.empty()) return image;
    const fs::path named(name);
    if (named.is_absolute()) return named;
    const fs::path folder = image.parent_path();
    return folder.empty() ? named : folder / named;
  }
  return image;
}

bool pvd_at(std::ifstream& in, uint64_t offset, std::vector<char>& block) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!in) return false;
  in.read(block.data(), kSectorBytes);
  if (in.gcount() != static_cast<std::streamsize>(kSectorBytes)) return false;
  return block[0] == 1 && std::memcmp(block.data() + 1, "CD001", 5) == 0 && block[6] == 1;
}

bool find_ci(const std::vector<char>& hay, size_t from, const char* needle, size_t* at) {
  const size_t n = std::strlen(needle);
  // Bit 5 set: the byte a match may start with, in either case (and the odd
  // other byte, which the full compare then turns down). Most offsets of a
  // disc image fail this one test.
  const auto fold = static_cast<char>(n != 0 ? needle[0] | 0x20 : 0);
  for (size_t i = from; i + n <= hay.size(); ++i) {
    if (n != 0 && static_cast<char>(hay[i] | 0x20) != fold) continue;
    size_t k = 0;
    while (k < n && upper(hay[i + k]) == upper(needle[k])) ++k;
    if (k == n) {
      *at = i;
      return true;
    }
  }
  return false;
}

bool contains_bytes(const std::vector<char>& hay, const std::string& needle) {
  if (needle.empty() || needle.size() > hay.size()) return false;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The serial of the first "cdrom:" boot path that normalises to four letters
// and five digits; empty when none does.
std::string scan_serial(const std::vector<char>& region) {
  size_t at = 0;
  size_t from = 0;
  while (find_ci(region, from, "cdrom:", &at)) {
    from = at + 1;
    size_t i = at + 6;
    while (i < region.size() && (region[i] == '\\' || region[i] == '/')) ++i;
    std::string path;
    while (i < region.size() && path.size() < kSerialPathMax) {
      const char c = region[i];
      if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      path.push_back(c);
      ++i;
    }
    const size_t sep = path.find_last_of("\\/");
    if (sep != std::string::npos) path = path.substr(sep + 1);
    std::string kept;
    for (char c : path) {
      if (is_letter(c) || is_digit(c)) kept.push_back(upper(c));
    }
    if (kept.size() < kSerialLetters + kSerialDigits) continue;
    bool ok = true;
    for (size_t k = 0; k < kSerialLetters; ++k) ok = ok && is_letter(kept[k]);
    for (size_t k = kSerialLetters; k < kSerialLetters + kSerialDigits; ++k) ok = ok && is_digit(kept[k]);
    if (ok) return kept.substr(0, kSerialLetters) + "-" + kept.substr(kSerialLetters, kSerialDigits);
  }
  return "";
}

bool serial_found(const std::vector<char>& region, const std::string& expected, const std::string& serial) {
  const std::string e = upper_ascii(expected);
  if (contains_bytes(region, e)) return true;
  // ABCD-01234 is written on the disc as the boot file ABCD_012.34.
  if (e.size() == 10 && e[4] == '-') {
    const std::string boot = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
    if (contains_bytes(region, boot)) return true;
  }
  return !serial.empty() && serial == e;
}

}  // namespace

DiscIdentity identify_disc(const std::string& image_path, const std::string& expected_serial,
                           uint32_t reference_crc32, bool compare, bool hash) {
  DiscIdentity id;
  id.expected_serial_set = !expected_serial.empty();
  id.reference_hash_set = compare;

  const fs::path target = probe_target(fs::path(image_path));
  std::ifstream in;
  std::error_code ec;
  // A folder opens as a stream on this host but is no image.
  if (!fs::is_directory(target, ec)) in.open(target, std::ios::binary);
  if (!in.is_open()) {
    id.message = kMsgOpen;
    return id;
  }
  id.opened = true;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;

  std::vector<char> block(kSectorBytes);
  bool found = size >= kRawPvdOffset + kSectorBytes && pvd_at(in, kRawPvdOffset, block);
  if (!found) found = size >= kCookedPvdOffset + kSectorBytes && pvd_at(in, kCookedPvdOffset, block);
  if (!found) {
    id.message = kMsgNoHeader;
    id.region = region_from_serial(expected_serial);
    return id;
  }
  id.has_iso_header = true;
  std::string volume(block.data() + kVolumeIdOffset, kVolumeIdBytes);
  while (!volume.empty() && (volume.back() == ' ' || volume.back() == '\t')) volume.pop_back();
  id.volume_id = volume;

  {
    std::vector<char> region(static_cast<size_t>(size < kScanBytes ? size : kScanBytes));
    in.clear();
    in.seekg(0, std::ios::beg);
    bool scanned = static_cast<bool>(in);
    if (scanned) {
      in.read(region.data(), static_cast<std::streamsize>(region.size()));
      scanned = in.gcount() == static_cast<std::streamsize>(region.size());
    }
    if (scanned) {
      id.serial = scan_serial(region);
      if (id.expected_serial_set) id.serial_matches = serial_found(region, expected_serial, id.serial);
    } else {
      id.message = kMsgNoScan;
    }
  }
  id.region = region_from_serial(!id.serial.empty() ? id.serial : expected_serial);

  if (hash) {
    in.clear();
    in.seekg(0, std::ios::beg);
    std::vector<char> chunk(kCrcBlockBytes);
    uint32_t crc = 0xFFFFFFFFu;
    while (in.good()) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      crc = crc32_update(crc, chunk.data(), static_cast<uint64_t>(got));
    }
    id.image_crc32 = ~crc;
    id.hash_computed = true;
    if (compare) id.hash_matches = id.image_crc32 == reference_crc32;
  }
  return id;
}

}  // namespace VantrelV4
