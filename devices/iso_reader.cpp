// Disc image reader. Image files stay open for the reader's life so a sector
// read is one segment search, one seek and one read; directory listings are
// read whole and not kept. Every size or position taken from the image is
// checked against what the image holds before it is used to allocate or index.
#include "devices/iso_reader.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace PS1 {

namespace {

constexpr uint32_t kPvdSector = 16;
constexpr uint8_t kPvdType = 1;
constexpr const char* kPvdMagic = "CD001";
constexpr size_t kPvdVolumeIdOffset = 40;
constexpr size_t kPvdVolumeIdBytes = 32;
constexpr size_t kPvdRootRecordOffset = 156;
constexpr size_t kRecordExtentOffset = 2;
constexpr size_t kRecordLengthOffset = 10;
constexpr size_t kRecordFlagsOffset = 25;
constexpr size_t kRecordIdLengthOffset = 32;
constexpr size_t kRecordIdOffset = 33;
constexpr uint8_t kRecordFlagDirectory = 0x02;
// A record must hold more than its fixed part to carry an identifier.
constexpr uint8_t kRecordMinBytes = 32;
// Raw sectors carry their user data after the 12-byte sync, 4-byte header and
// 8-byte Mode 2 subheader.
constexpr uint32_t kRawUserDataOffset = 24;
// The largest directory read. A record takes at least 34 bytes, so 1 MiB
// lists some 30,000 entries in one folder; the console's own discs keep a
// directory to a few sectors. The size field comes from the disc, and each
// lookup reads the directory whole, so a claim beyond this is refused rather
// than trusted with an allocation.
constexpr uint32_t kMaxDirectoryBytes = 1u << 20;
constexpr int kFramesPerSecond = 75;
constexpr int kSecondsPerMinute = 60;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

struct PendingTrack {
  int32_t number;
  bool audio;
  size_t file_index;
  int64_t offset;  // sectors from the start of its file
};

// A cue-sheet FILE name: absolute as written, else beside the cue sheet.
std::string resolve_cue_file(const std::string& cue_path, const std::string& name) {
  const fs::path named(name);
  if (named.is_absolute()) return name;
  const fs::path folder = fs::path(cue_path).parent_path();
  return folder.empty() ? name : (folder / named).string();
}

// Reads the cue sheet into image files and pending tracks; false ends the Open.
bool parse_cue_sheet(const std::string& path, std::vector<std::string>& files, std::vector<PendingTrack>& tracks) {
  std::ifstream cue(path);
  if (!cue.is_open()) return false;
  int32_t track = -1;
  bool audio = false;
  std::string line;
  while (std::getline(cue, line)) {
    const size_t file_pos = line.find("FILE");
    if (file_pos != std::string::npos) {
      const size_t open = line.find('"', file_pos);
      const size_t close = open == std::string::npos ? std::string::npos : line.find('"', open + 1);
      if (close == std::string::npos) continue;
      // Only binary files can be read as sectors; WAVE, MOTOROLA and the rest end the attempt.
      if (line.find("BINARY", close) == std::string::npos) return false;
      files.push_back(resolve_cue_file(path, line.substr(open + 1, close - open - 1)));
      continue;
    }
    int number = 0;
    char type[32] = {};
    if (std::sscanf(line.c_str(), " TRACK %d %31s", &number, type) == 2) {
      track = number;
      audio = std::strstr(type, "AUDIO") != nullptr;
      continue;
    }
    int index = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
    if (std::sscanf(line.c_str(), " INDEX %d %d:%d:%d", &index, &minutes, &seconds, &frames) == 4) {
      if (index == 1 && track > 0 && !files.empty()) {
        const int64_t offset =
            (static_cast<int64_t>(minutes) * kSecondsPerMinute + seconds) * kFramesPerSecond + frames;
        tracks.push_back({track, audio, files.size() - 1, offset});
        track = -1;
      }
    }
  }
  return !files.empty();
}

}  // namespace

ISOReader::ISOReader() = default;

ISOReader::~ISOReader() { Close(); }

bool ISOReader::Open(const std::string& path) {
  Close();
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) return false;

  std::vector<std::string> files;
  std::vector<PendingTrack> pending;
  if (path.size() > 3 && (ends_with(path, ".cue") || ends_with(path, ".CUE"))) {
    if (!parse_cue_sheet(path, files, pending)) return false;
  } else {
    files.push_back(path);
  }

  uint64_t total = 0;
  for (const std::string& file : files) {
    BinSegment seg;
    seg.file_path = file;
    // A folder opens as a stream on this host but holds no sectors.
    if (!fs::is_directory(file, ec)) seg.stream.open(file, std::ios::binary);
    if (!seg.stream.is_open()) {
      Close();
      return false;
    }
    seg.stream.seekg(0, std::ios::end);
    const std::streamoff size = seg.stream.tellg();
    if (size < 1) {
      Close();
      return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(size);
    seg.raw_sectors = bytes % kRawSectorBytes == 0;
    const uint64_t count = bytes / (seg.raw_sectors ? kRawSectorBytes : kSectorBytes);
    // LBAs are 32-bit: an image set beyond that cannot be addressed.
    if (total + count > UINT32_MAX) {
      Close();
      return false;
    }
    seg.sector_count = static_cast<uint32_t>(count);
    seg.first_lba = static_cast<uint32_t>(total);
    seg.stream.seekg(0, std::ios::beg);
    segment_list.push_back(std::move(seg));
    total += count;
  }

  for (const PendingTrack& p : pending) {
    const int64_t start = p.offset + segment_list[p.file_index].first_lba;
    track_list.push_back({p.number, p.audio, static_cast<int32_t>(start)});
  }
  if (track_list.empty()) track_list.push_back({1, false, 0});

  bin_path = segment_list.front().file_path;
  is_open = true;
  if (!ParseVolumeDescriptor()) {
    pvd_volume_id.clear();
    root_lba = 0;
    root_size = 0;
  }
  return true;
}

void ISOReader::Close() {
  for (BinSegment& seg : segment_list) {
    if (seg.stream.is_open()) seg.stream.close();
  }
  segment_list.clear();
  track_list.clear();
  pvd_volume_id.clear();
  bin_path.clear();
  root_lba = 0;
  root_size = 0;
  is_open = false;
}

BinSegment* ISOReader::SegmentForLBA(uint32_t lba) {
  for (BinSegment& seg : segment_list) {
    if (lba >= seg.first_lba && lba - seg.first_lba < seg.sector_count) return &seg;
  }
  return nullptr;
}

uint32_t ISOReader::GetSectorCount() {
  if (!is_open || segment_list.empty()) return 0;
  return segment_list.back().first_lba + segment_list.back().sector_count;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* buffer) {
  if (!is_open || buffer == nullptr) return false;
  BinSegment* seg = SegmentForLBA(lba);
  if (seg == nullptr) return false;
  const uint64_t index = lba - seg->first_lba;
  const uint64_t offset =
      seg->raw_sectors ? index * kRawSectorBytes + kRawUserDataOffset : index * kSectorBytes;
  seg->stream.clear();
  seg->stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!seg->stream) {
    seg->stream.clear();
    return false;
  }
  seg->stream.read(reinterpret_cast<char*>(buffer), kSectorBytes);
  const bool whole = seg->stream.gcount() == static_cast<std::streamsize>(kSectorBytes);
  // An end-of-file must not block later reads.
  seg->stream.clear();
  return whole;
}

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* buffer) {
  if (!is_open || buffer == nullptr) return false;
  BinSegment* seg = SegmentForLBA(lba);
  if (seg == nullptr || !seg->raw_sectors) return false;
  const uint64_t offset = static_cast<uint64_t>(lba - seg->first_lba) * kRawSectorBytes;
  seg->stream.clear();
  seg->stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!seg->stream) {
    seg->stream.clear();
    return false;
  }
  seg->stream.read(reinterpret_cast<char*>(buffer), kRawSectorBytes);
  const bool whole = seg->stream.gcount() == static_cast<std::streamsize>(kRawSectorBytes);
  seg->stream.clear();
  return whole;
}

uint32_t ISOReader::TrackCount() const { return static_cast<uint32_t>(track_list.size()); }

int32_t ISOReader::TrackStartLBA(int32_t track_number) const {
  for (const CDTrack& t : track_list) {
    if (t.track_number == track_number) return t.start_lba;
  }
  return 0;
}

bool ISOReader::TrackIsAudio(int32_t track_number) const {
  for (const CDTrack& t : track_list) {
    if (t.track_number == track_number) return t.is_audio;
  }
  return false;
}

uint32_t ISOReader::Read733(const uint8_t* field) const { return le32(field); }

bool ISOReader::ParseVolumeDescriptor() {
  if (!is_open) return false;
  uint8_t sector[kSectorBytes];
  if (!ReadSector(kPvdSector, sector)) return false;
  if (sector[0] != kPvdType || std::memcmp(sector + 1, kPvdMagic, 5) != 0) return false;
  pvd_volume_id.clear();
  for (size_t i = 0; i < kPvdVolumeIdBytes; ++i) {
    const char c = static_cast<char>(sector[kPvdVolumeIdOffset + i]);
    if (c != '\0' && c != ' ') pvd_volume_id.push_back(c);
  }
  const uint8_t* root = sector + kPvdRootRecordOffset;
  root_lba = Read733(root + kRecordExtentOffset);
  root_size = Read733(root + kRecordLengthOffset);
  return true;
}

bool ISOReader::ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry) const {
  const uint8_t length = record[0];
  if (length <= kRecordMinBytes) return false;
  entry.extent_lba = Read733(record + kRecordExtentOffset);
  entry.data_length = Read733(record + kRecordLengthOffset);
  entry.is_directory = (record[kRecordFlagsOffset] & kRecordFlagDirectory) != 0;
  const uint8_t id_length = record[kRecordIdLengthOffset];
  if (id_length == 0) return false;
  // An identifier that claims more than its record holds is cut at the
  // record's end; a record with no identifier byte inside it names nothing
  // (its first identifier byte would be the next record's length, or past
  // the directory's last sector).
  const size_t room = length - kRecordIdOffset;
  if (room == 0) return false;
  // The specials are spelled as runs of dots: assigning the one-character
  // literal "." trips GCC 12's bogus -Wrestrict at -O3 (GCC bug 105329).
  if (id_length == 1 && record[kRecordIdOffset] == 0x00) {
    entry.entry_name.assign(1, '.');
    return true;
  }
  if (id_length == 1 && record[kRecordIdOffset] == 0x01) {
    entry.entry_name.assign(2, '.');
    return true;
  }
  const size_t n = id_length < room ? id_length : room;
  std::string name;
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(record[kRecordIdOffset + i]);
    if (c == ';') break;
    name.push_back(c);
  }
  entry.entry_name = name;
  return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size) {
  std::vector<ISOFileEntry> entries;
  if (!is_open || lba == 0 || size == 0 || size > kMaxDirectoryBytes) return entries;
  const uint32_t sectors = (size + kSectorBytes - 1) / kSectorBytes;
  // A directory that runs past the image could never be read whole: refuse it
  // before allocating what its size claims.
  if (static_cast<uint64_t>(lba) + sectors > GetSectorCount()) return entries;
  std::vector<uint8_t> buffer(static_cast<size_t>(sectors) * kSectorBytes, 0);
  for (uint32_t i = 0; i < sectors; ++i) {
    if (!is_open || !ReadSector(lba + i, buffer.data() + static_cast<size_t>(i) * kSectorBytes)) return {};
  }

  size_t position = 0;
  while (position < size) {
    uint8_t length = buffer[position];
    if (length == 0) {
      // Records never straddle a sector: a zero length pads to the next one.
      if (position % kSectorBytes == 0) break;
      position = (position / kSectorBytes + 1) * kSectorBytes;
      if (position >= size) break;
      length = buffer[position];
      if (length == 0) break;
    }
    const size_t start = position;
    position += length;
    if (position > buffer.size()) break;
    if (length <= kRecordMinBytes) continue;
    ISOFileEntry entry;
    if (ParseDirectoryRecord(buffer.data() + start, entry) && entry.entry_name != "." &&
        entry.entry_name != "..") {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& directory) {
  if (!is_open) return {};
  const std::vector<ISOFileEntry> root = ListFilesByLBA(root_lba, root_size);
  if (directory.empty()) return root;
  for (const ISOFileEntry& e : root) {
    if (e.is_directory && same_name(e.entry_name, directory)) {
      return ListFilesByLBA(e.extent_lba, e.data_length == 0 ? kSectorBytes : e.data_length);
    }
  }
  return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry) {
  if (!is_open) return false;
  size_t sep = path.find('/');
  if (sep == std::string::npos) sep = path.find('\\');
  std::string name = path;
  std::vector<ISOFileEntry> candidates;
  if (sep == std::string::npos) {
    candidates = ListFiles("");
  } else {
    name = path.substr(sep + 1);
    candidates = ListFiles(path.substr(0, sep));
  }
  for (const ISOFileEntry& e : candidates) {
    if (same_name(e.entry_name, name)) {
      entry = e;
      return true;
    }
  }
  return false;
}

uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t limit) {
  if (buffer == nullptr) return 0;
  ISOFileEntry entry;
  if (!FindFile(path, entry)) return 0;
  const uint64_t n = limit < entry.data_length ? limit : entry.data_length;
  uint8_t sector[kSectorBytes];
  uint64_t copied = 0;
  for (uint64_t i = 0; copied < n && is_open; ++i) {
    const uint64_t lba = entry.extent_lba + i;
    if (lba > UINT32_MAX || !ReadSector(static_cast<uint32_t>(lba), sector)) break;
    const uint64_t left = n - copied;
    const size_t chunk = static_cast<size_t>(left < kSectorBytes ? left : kSectorBytes);
    std::memcpy(buffer + copied, sector, chunk);
    copied += chunk;
  }
  return copied;
}

uint64_t ISOReader::GetFileSize(const std::string& path) {
  ISOFileEntry entry;
  return FindFile(path, entry) ? entry.data_length : 0;
}

}  // namespace PS1
