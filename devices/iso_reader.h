// The disc image reader: a cue sheet with its binary files, or one image file
// (.bin, .iso), as numbered sectors, a track list and an ISO 9660 file view.
//
// LBA 0 is the first sector of the first image file (the console's 00:02:00);
// each image file is one segment whose sectors follow the previous one's.
// Whether a file holds raw 2352-byte or cooked 2048-byte sectors is decided by
// the sync pattern of its first sector where its size allows both. Nothing is printed: every failure is a false, 0 or empty
// result.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace PS1 {

inline constexpr uint32_t kSectorBytes = 2048;     // user data of one sector
inline constexpr uint32_t kRawSectorBytes = 2352;  // one whole raw sector

// One image file; the reader owns it and keeps it open while the image is open.
struct BinSegment {
  std::string file_path;
  std::ifstream stream;
  uint32_t first_lba = 0;  // sum of the sector counts of the earlier segments
  uint32_t sector_count = 0;
  bool raw_sectors = false;  // 2352-byte sectors
};

struct CDTrack {
  int32_t track_number = 0;
  bool is_audio = false;
  int32_t start_lba = 0;  // LBA of the track's INDEX 01
};

// One ISO 9660 directory entry.
struct ISOFileEntry {
  std::string entry_name;  // identifier up to its ';' ("." and ".." for the specials)
  uint32_t extent_lba = 0;
  uint32_t data_length = 0;
  bool is_directory = false;
};

class ISOReader {
 public:
  ISOReader();
  ~ISOReader();
  ISOReader(const ISOReader&) = delete;
  ISOReader& operator=(const ISOReader&) = delete;

  // Opens a cue sheet (a path ending in ".cue" in any letter case) or a single image
  // file; closes the previous image first. An image without an ISO 9660
  // descriptor still opens (empty volume id, no files).
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return is_open; }

  // User data of one sector (a raw sector is taken as Mode 2 Form 1: bytes 24..2071).
  bool ReadSector(uint32_t lba, uint8_t* buffer);
  // One whole raw sector; false on a cooked segment.
  bool ReadRawSector(uint32_t lba, uint8_t* buffer);
  BinSegment* SegmentForLBA(uint32_t lba);
  uint32_t GetSectorCount();

  uint32_t TrackCount() const;
  int32_t TrackStartLBA(int32_t track_number) const;  // 0 when there is no such track
  bool TrackIsAudio(int32_t track_number) const;

  std::string GetVolumeID() const { return pvd_volume_id; }
  std::string GetBinPath() const { return bin_path; }
  std::pair<uint32_t, uint32_t> GetRootDirectory() const { return {root_lba, root_size}; }

  // The little-endian half of an 8-byte both-byte-order field.
  uint32_t Read733(const uint8_t* field) const;
  // Reads the primary volume descriptor in sector 16.
  bool ParseVolumeDescriptor();
  // Decodes one directory record; the record's own length byte must describe
  // readable bytes.
  bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry) const;
  // Entries of one directory extent, in directory order, without "." and "..".
  std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
  // The root (empty name) or one folder directly in the root.
  std::vector<ISOFileEntry> ListFiles(const std::string& directory);
  // "NAME", "FOLDER/NAME" or "FOLDER\NAME", ignoring letter case, without ";1".
  bool FindFile(const std::string& path, ISOFileEntry& entry);
  // Copies at most `limit` bytes of the file; returns the bytes copied.
  uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t limit);
  uint64_t GetFileSize(const std::string& path);

 private:
  bool is_open = false;
  std::string pvd_volume_id;
  std::string bin_path;
  uint32_t root_lba = 0;
  uint32_t root_size = 0;
  std::vector<CDTrack> track_list;
  std::vector<BinSegment> segment_list;
};

}  // namespace PS1
