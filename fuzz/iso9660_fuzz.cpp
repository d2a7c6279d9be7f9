// ISO 9660 walking of one image file (raw or cooked by its size): the root,
// the folders in it, and the files found there and by name.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/iso_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxVisited = 16;       // entries looked at per directory
constexpr uint64_t kReadLimit = 1 << 16;  // bytes copied per file

void read_entries(PS1::ISOReader& disc, const std::vector<PS1::ISOFileEntry>& entries,
                  const std::string& folder, std::vector<uint8_t>& buffer) {
  for (size_t i = 0; i < entries.size() && i < kMaxVisited; ++i) {
    const std::string path = folder.empty() ? entries[i].entry_name : folder + "\\" + entries[i].entry_name;
    disc.GetFileSize(path);
    disc.ReadFile(path, buffer.data(), kReadLimit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = vfuzz::write_temp("disc.iso", data, size);
  PS1::ISOReader disc;
  if (!disc.Open(path.string())) return 0;
  std::vector<uint8_t> buffer(kReadLimit);
  const auto root = disc.ListFiles("");
  read_entries(disc, root, "", buffer);
  for (size_t i = 0; i < root.size() && i < kMaxVisited; ++i) {
    if (root[i].is_directory) read_entries(disc, disc.ListFiles(root[i].entry_name), root[i].entry_name, buffer);
  }
  PS1::ISOFileEntry entry;
  disc.FindFile("SYSTEM.CNF", entry);
  disc.FindFile("DATA/MOVIE.STR", entry);
  disc.ReadFile("SYSTEM.CNF", buffer.data(), kReadLimit);
  return 0;
}
