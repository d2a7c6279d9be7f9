// Shard files of the native compile tier.
#include "overlay/overlay_sljit_shard.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/memory.h"
#include "devices/crc32.h"
#include "overlay/overlay_sljit.h"

namespace {

// Stores one compiled function per file and loads such files back as callable code.
// sljit_shard_write puts a 32-byte header in front of the body, and sljit_shard_read checks the
// header and sizes before returning both. sljit_shard_scan walks a folder, has
// overlay_sljit_deserialize turn each new body into code and passes the function on. The scan does
// not compare the stored CRC with RAM; sljit_shard_current answers that. The counters and the set
// of loaded names are shared by the whole process.
constexpr uint32_t kMagic = 0x534A4C53;  // "SLJS"
constexpr uint32_t kVersion = 2;
constexpr uint32_t kMaxRegion = 8192;

struct {
  std::atomic<uint64_t> seen{0}, bad_header{0}, deserialize_failed{0}, reloaded{0}, written{0};
  std::mutex lock;
  std::set<std::string> loaded;  // every file registered, however many
} s_shard;

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// start is tested against kRamSize before the subtraction, which would otherwise wrap. A start of
// kRamSize - 4 passes with length 4 and fails with length 8.
bool region_ok(uint32_t start, uint32_t length) {
  return length >= 4 && length <= kMaxRegion && length % 4 == 0 && start % 4 == 0 && start < kRamSize &&
         length <= kRamSize - start;
}

}  // namespace

std::string sljit_shard_dir(const std::string& cache_root, const std::string& game, uint32_t codegen_hash) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "cg5_%08x", codegen_hash);
  return cache_root + "/" + game + "/sljit/linux-x64/" + tail;
}

std::string sljit_shard_path(const std::string& dir, uint32_t entry, uint32_t crc) {
  char name[40];
  std::snprintf(name, sizeof name, "/%08X_%08X.sljit", entry & 0x1FFFFFFF, crc);
  return dir + name;
}

// 0 stands for a refused region but is also a possible CRC, so sljit_shard_current tests the
// region itself first.
uint32_t sljit_shard_region_crc(uint32_t region_start, uint32_t region_length) {
  const uint32_t start = region_start & 0x1FFFFFFF;
  if (!region_ok(start, region_length)) return 0;
  return crc32_compute(memory_get_ram_ptr() + start, region_length);
}

bool sljit_shard_current(const SljitShardInfo& info) {
  return region_ok(info.region_start, info.region_length) &&
         sljit_shard_region_crc(info.region_start, info.region_length) == info.crc;
}

bool sljit_shard_write(const std::string& dir, uint32_t entry, uint32_t region_start, uint32_t region_length,
                       uint32_t crc, const uint8_t* body, uint32_t body_length) {
  const uint32_t start = region_start & 0x1FFFFFFF;
  if (body == nullptr || body_length == 0 || body_length > kSljitShardMaxBody || !region_ok(start, region_length)) {
    return false;
  }
  std::error_code ec;
  // The error is not looked at here: without the folder the temporary file does not open, and the
  // write fails below.
  std::filesystem::create_directories(dir, ec);
  const std::string path = sljit_shard_path(dir, entry, crc);
  // Process and thread are part of the name to keep two writers of the same shard out of one
  // temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(static_cast<unsigned long>(getpid())) + "_" +
                          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  uint8_t header[kSljitShardHeader];
  put32(header, kMagic);
  put32(header + 4, kVersion);
  put32(header + 8, 1);
  put32(header + 12, entry & 0x1FFFFFFF);
  put32(header + 16, start);
  put32(header + 20, region_length);
  put32(header + 24, crc);
  put32(header + 28, body_length);
  bool ok;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(body), body_length);
    // Closing flushes the stream, so its state is tested only afterwards; a full disk may not show
    // any earlier.
    out.close();
    ok = static_cast<bool>(out);
  }
  if (ok) {
    std::filesystem::rename(tmp, path, ec);
    ok = !ec;
  }
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  s_shard.written.fetch_add(1);
  return true;
}

bool sljit_shard_read(const std::string& path, SljitShardInfo* info, std::vector<uint8_t>* body, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail("cannot open");
  // The file was opened at its end, so this is its size. A failed tellg gives -1 and falls out as
  // a short header.
  const std::streamoff size = in.tellg();
  in.seekg(0);
  uint8_t h[kSljitShardHeader];
  if (size < static_cast<std::streamoff>(kSljitShardHeader) || !in.read(reinterpret_cast<char*>(h), sizeof h)) {
    return fail("short header");
  }
  if (get32(h) != kMagic || get32(h + 4) != kVersion || get32(h + 8) != 1) return fail("not a shard");
  const uint32_t body_length = get32(h + 28);
  // The length comes from the file: compared with its size before anything is allocated.
  if (body_length == 0 || body_length > kSljitShardMaxBody ||
      static_cast<std::streamoff>(body_length) != size - static_cast<std::streamoff>(kSljitShardHeader)) {
    return fail("body length does not match the file");
  }
  const SljitShardInfo got{get32(h + 12), get32(h + 16), get32(h + 20), get32(h + 24)};
  if (!region_ok(got.region_start, got.region_length)) return fail("region outside RAM");
  if ((got.entry & 0x1FFFFFFF) != got.region_start) return fail("entry is not the region's start");
  // *info is assigned last, so a failed read leaves it alone, though *body may already have been
  // resized.
  body->resize(body_length);
  if (!in.read(reinterpret_cast<char*>(body->data()), body_length)) return fail("short body");
  *info = got;
  return true;
}

uint32_t sljit_shard_scan(const std::string& dir,
                          const std::function<void(const SljitShardInfo&, void (*)(CPUState*))>& take) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // With ec passed, a missing folder yields no entries and the scan returns 0.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // A temporary name ending in .sljit.tmp12_34 has the extension .tmp12_34, so unfinished files
    // are passed over.
    if (e.path().extension() == ".sljit") files.push_back(e.path());
  }
  uint32_t taken = 0;
  // Held while take runs, and the mutex is not recursive: take must not call sljit_shard_scan or
  // sljit_shard_reset.
  std::lock_guard<std::mutex> hold(s_shard.lock);
  for (const std::filesystem::path& file : files) {
    // Counts a file on each scan, even when it was loaded before.
    s_shard.seen.fetch_add(1);
    const std::string name = file.filename().string();
    if (s_shard.loaded.count(name) != 0) continue;
    SljitShardInfo info{};
    std::vector<uint8_t> body;
    if (!sljit_shard_read(file.string(), &info, &body, nullptr)) {
      s_shard.bad_header.fetch_add(1);
      continue;
    }
    void (*fn)(CPUState*) = overlay_sljit_deserialize(body.data(), static_cast<uint32_t>(body.size()));
    if (fn == nullptr) {
      s_shard.deserialize_failed.fetch_add(1);
      continue;
    }
    take(info, fn);
    s_shard.reloaded.fetch_add(1);
    // Recorded only after the hand-over, so a file that failed is tried again by the next scan.
    s_shard.loaded.insert(name);
    ++taken;
  }
  return taken;
}

SljitShardCounters sljit_shard_counters() {
  // These are separate loads, so during a scan the figures may come from different moments.
  return {s_shard.seen.load(), s_shard.bad_header.load(), s_shard.deserialize_failed.load(), s_shard.reloaded.load(),
          s_shard.written.load()};
}

void sljit_shard_reset() {
  std::lock_guard<std::mutex> hold(s_shard.lock);
  s_shard.seen = 0;
  s_shard.bad_header = 0;
  s_shard.deserialize_failed = 0;
  s_shard.reloaded = 0;
  s_shard.written = 0;
  // Forgetting the names makes the next scan load the same files again; functions already handed
  // over stay with their owner.
  s_shard.loaded.clear();
}
