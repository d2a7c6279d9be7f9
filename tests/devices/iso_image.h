// Small ISO 9660 images built in memory for the disc tests: a primary volume
// descriptor in sector 16, a root directory, folders directly in the root and
// files, as cooked 2048-byte sectors; `to_raw` turns them into 2352-byte
// Mode 2 sectors (user data at byte 24).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vtest {

struct IsoNode {
  std::string name;  // as recorded, without the ";1" files get
  std::string data;  // file contents
  std::vector<IsoNode> children;
  bool folder = false;
};

inline IsoNode iso_file(const std::string& name, const std::string& data) { return {name, data, {}, false}; }
inline IsoNode iso_folder(const std::string& name, std::vector<IsoNode> children) {
  return {name, "", std::move(children), true};
}

class IsoBuilder {
 public:
  static constexpr uint32_t kSector = 2048;
  static constexpr uint32_t kRootLba = 18;

  // The cooked image: sectors 0-15 empty, 16 the descriptor, 17 the set
  // terminator, the root directory from 18, then folders and file data.
  static std::string build(const std::string& volume_id, const std::vector<IsoNode>& root) {
    IsoBuilder b;
    b.sectors_.assign(kRootLba, std::string(kSector, '\0'));
    const uint32_t root_lba = b.place_dir(root, 0);
    std::string& pvd = b.sectors_[16];
    pvd[0] = 1;
    std::memcpy(&pvd[1], "CD001", 5);
    pvd[6] = 1;
    std::string vid = volume_id;
    vid.resize(32, ' ');
    std::memcpy(&pvd[40], vid.data(), 32);
    const std::string rec = record("\0", 1, root_lba, b.dir_size_[root_lba], true);
    std::memcpy(&pvd[156], rec.data(), rec.size());
    std::string& term = b.sectors_[17];
    term[0] = static_cast<char>(0xFF);
    std::memcpy(&term[1], "CD001", 5);
    std::string out;
    for (const std::string& s : b.sectors_) out += s;
    return out;
  }

  // Every cooked sector as a raw one: sync, header, subheader, data, zeros.
  static std::string to_raw(const std::string& cooked) {
    std::string out;
    for (size_t i = 0; i + kSector <= cooked.size(); i += kSector) {
      std::string raw(2352, '\0');
      for (int k = 1; k < 11; ++k) raw[k] = static_cast<char>(0xFF);
      raw[15] = 2;
      std::memcpy(&raw[24], cooked.data() + i, kSector);
      out += raw;
    }
    return out;
  }

  // One directory record (identifier `id` of `id_len` bytes).
  static std::string record(const char* id, size_t id_len, uint32_t lba, uint32_t size, bool folder) {
    size_t len = 33 + id_len;
    if (len % 2 != 0) ++len;
    std::string r(len, '\0');
    r[0] = static_cast<char>(len);
    put_both(r, 2, lba);
    put_both(r, 10, size);
    r[25] = folder ? 2 : 0;
    r[28] = 1;
    r[32] = static_cast<char>(id_len);
    std::memcpy(&r[33], id, id_len);
    return r;
  }

  static void put_both(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      s[at + i] = static_cast<char>(v >> (8 * i));
      s[at + 7 - i] = static_cast<char>(v >> (8 * i));
    }
  }

 private:
  // Places a directory and everything below it; returns its first sector.
  uint32_t place_dir(const std::vector<IsoNode>& entries, uint32_t parent) {
    const uint32_t lba = static_cast<uint32_t>(sectors_.size());
    // Room for the directory itself first (one sector per 40 entries is plenty here).
    const uint32_t count = 1 + static_cast<uint32_t>(entries.size()) / 40;
    for (uint32_t i = 0; i < count; ++i) sectors_.emplace_back(kSector, '\0');
    dir_size_.resize(lba + 1, 0);
    dir_size_[lba] = count * kSector;
    std::vector<std::string> recs;
    recs.push_back(record("\0", 1, lba, count * kSector, true));
    recs.push_back(record("\1", 1, parent == 0 ? lba : parent, kSector, true));
    for (const IsoNode& e : entries) {
      if (e.folder) {
        const uint32_t sub = place_dir(e.children, lba);
        recs.push_back(record(e.name.data(), e.name.size(), sub, dir_size_[sub], true));
      } else {
        const uint32_t at = static_cast<uint32_t>(sectors_.size());
        for (size_t off = 0; off < e.data.size() || off == 0; off += kSector) {
          std::string s(kSector, '\0');
          std::memcpy(s.data(), e.data.data() + off, std::min<size_t>(kSector, e.data.size() - off));
          sectors_.push_back(s);
          if (e.data.empty()) break;
        }
        const std::string id = e.name + ";1";
        recs.push_back(record(id.data(), id.size(), at, static_cast<uint32_t>(e.data.size()), false));
      }
    }
    uint32_t sector = lba;
    size_t pos = 0;
    for (const std::string& r : recs) {
      if (pos + r.size() > kSector) {  // records never straddle a sector
        ++sector;
        pos = 0;
      }
      std::memcpy(&sectors_[sector][pos], r.data(), r.size());
      pos += r.size();
    }
    return lba;
  }

  std::vector<std::string> sectors_;
  std::vector<uint32_t> dir_size_;
};

}  // namespace vtest
