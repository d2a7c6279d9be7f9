// The overlay cache: libraries the compile step wrote, their ".ranges"
// manifests, the ABI preflight, the lazy rows that let the dispatcher load a
// library only when its code is first needed, and the background pre-loading
// of small boot-time libraries.
//
// Layout: <cache>/<game>/{gcc,tcc}/linux-x64/cg5_<hash>/RRRRRRRR_CCCCCCCC.so
// beside RRRRRRRR_CCCCCCCC.ranges. The hash is the CRC of the interface
// headers, so each build reads only libraries built against its interface.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/code_guard.h"
#include "overlay/overlay_hash.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_posix.h"
#include "platform/env_switch.h"

namespace {

constexpr size_t kNameLength = 20;  // "RRRRRRRR_CCCCCCCC.so"
// The limit holds for the text without its line end: ol_manifest_parse drops a trailing carriage
// return before it compares.
constexpr size_t kManifestLineMax = 159;
constexpr uint32_t kWarmRegion = 0x10000;
// Counted from the call of ol_image_warm_seed; warm_main opens no library until this time has
// passed on s_warm_clock.
constexpr uint64_t kWarmDelayMs = 5000;

// Pre-loading slots, shared with the pre-loading thread.
enum WarmState : int { kWarmIdle = 0, kWarmQueued = 1, kWarmLoaded = 2, kWarmTaken = 3, kWarmFailed = -1 };
// One slot per cache index. The seed moves idle to queued; the thread moves queued to loaded or
// failed; ol_lazy_load_selected moves queued to taken. Every move out of queued is a
// compare-exchange, so thread and dispatcher cannot both win a slot. The side that loses sees the
// other's value and cleans up after itself.
std::atomic<int> s_warm_state[kOlCacheCap];
// Filled before the slot becomes kWarmLoaded, so whoever reads that state also finds the handle.
// The dispatcher takes it out with an exchange and then owns it.
std::atomic<void*> s_warm_handle[kOlCacheCap];
std::atomic<int> s_warm_pending{0};
// A running total of successful pre-loads. It does not drop when the dispatcher takes a handle
// over; only ol_cache_reset sets it back.
std::atomic<int> s_warm_loaded{0};
std::thread s_warm_thread;
uint64_t s_warm_not_before = 0;

uint64_t steady_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
uint64_t (*s_warm_clock)() = steady_ms;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string file_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts the last three characters without looking at them, so the path must end in ".so":
// "x/80010000_1A2B3C4D.so" becomes "x/80010000_1A2B3C4D.ranges".
std::string stem_manifest(const std::string& so_path) {
  return so_path.substr(0, so_path.size() - 3) + ".ranges";
}

// Reads hex numbers separated by blanks; an optional "0x" each.
bool read_hex(const char** p, uint32_t* out) {
  while (**p == ' ' || **p == '\t') ++*p;
  // strtoull would skip further white space and accept a sign, so "+5" has to be turned away here.
  // A "0x" prefix gets through because its 0 is itself a hex digit.
  if (!is_hex(**p)) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(*p, &end, 16);
  // errno catches values beyond 64 bits and the comparison those beyond 32: "100000000" is
  // 0x100000000 and fails. On failure *out is untouched and *p has moved past the blanks only.
  if (end == *p || errno != 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  *p = end;
  return true;
}

// A range must lie inside RAM: its CRC is read from there.
bool range_in_ram(uint32_t start, uint32_t length) {
  const uint32_t s = start & kOlPhysMask;
  // The start is tested first, so kOlRamSize - s cannot wrap. The plain form s + length could, for
  // a length close to 2^32, and would then let a huge range pass.
  return s < kOlRamSize && length <= kOlRamSize - s;
}

void scan_one_cache_dir(const std::string& dir) {
  for (const std::string& name : overlay_posix_list(dir.c_str())) {
    uint32_t region = 0;
    uint32_t check = 0;
    if (psx_overlay_cache_name_parse(name.c_str(), &region, &check) == 0) continue;
    if (static_cast<int>(s_ol.cache.size()) >= kOlCacheCap) {
      loader_log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions will run "
                 "interpreted. Raise CACHE_IDX_CAP.",
                 kOlCacheCap, dir.c_str());
      return;
    }
    // Compared by file name, not by path. The gcc folder is scanned before the tcc folder, so a
    // library present in both is indexed from gcc only, and a repeated scan adds no second entry
    // for a library it already knows.
    const bool known = std::any_of(s_ol.cache.begin(), s_ol.cache.end(),
                                   [&](const CacheIndexEntry& e) { return file_name_of(e.path) == name; });
    if (known) continue;
    CacheIndexEntry e{};
    e.region = region;
    e.path = dir + "/" + name;
    e.mtime = overlay_posix_mtime(e.path.c_str());
    s_ol.cache.push_back(std::move(e));
  }
}

// The marker is empty; only its existence counts. It is made under a temporary name and renamed,
// so it appears in one step. When the file cannot be created there is no marker, and the next scan
// sweeps the folder again.
void touch_marker(const std::string& marker) {
  const std::string tmp = marker + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return;
  std::fclose(f);
  std::rename(tmp.c_str(), marker.c_str());
}

// The ABI preflight of a folder: each library of the name form that passes
// the file checks is opened once; one that reports another ABI (or none) is
// deleted with its manifest. Files that fail the checks are never opened and
// never deleted: the loader refuses them again at load time.
void abi_preflight_sweep(const std::string& dir) {
  char marker[600];
  std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir.c_str(), kOverlayAbiVersion);
  // The ABI version is part of the marker's name, so a build with another version finds no marker
  // and checks the folder anew. Libraries added after the marker was written are not opened here;
  // ol_load_one_dll makes the same ABI test when it loads them.
  if (access(marker, F_OK) == 0) return;
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  int purged = 0;
  int kept = 0;
  const std::string prefix = dir + "/";
  for (size_t i = 0; i < s_ol.cache.size();) {
    CacheIndexEntry& e = s_ol.cache[i];
    // The index holds entries of both backends. Only those directly in this folder count: the path
    // must begin with the prefix and have no further slash after it.
    if (e.path.compare(0, prefix.size(), prefix) != 0 || e.path.find('/', prefix.size()) != std::string::npos) {
      ++i;
      continue;
    }
    std::string why;
    if (overlay_posix_check_file(e.path.c_str(), &why) != OverlayFileCheck::kOk) {
      loader_log("abi preflight: skipped %s (%s), kept", e.path.c_str(), why.c_str());
      ++i;
      continue;
    }
    void* h = overlay_posix_library_open(e.path.c_str());
    if (h == nullptr) {
      loader_log("abi preflight: cannot open %s (%s), kept", e.path.c_str(), overlay_posix_last_error());
      ++i;
      continue;
    }
    auto abi = reinterpret_cast<OverlayAbiFn>(overlay_posix_library_symbol(h, "overlay_abi"));
    const bool ok = abi != nullptr && abi() == kOverlayAbiVersion;
    overlay_posix_library_close(h);
    if (ok) {
      ++kept;
      ++i;
      continue;
    }
    std::remove(e.path.c_str());
    std::remove(stem_manifest(e.path).c_str());
    ++purged;
    // The last entry fills the gap and i stays, so the moved entry is examined next: with five
    // entries and index 1 purged, entry 4 moves to 1 and is checked there. Cache indices change by
    // this, which is why lazy_rebuild has to run after the sweeps. The test avoids moving the last
    // entry onto itself.
    if (i + 1 != s_ol.cache.size()) s_ol.cache[i] = std::move(s_ol.cache.back());
    s_ol.cache.pop_back();
  }
  if (purged > 0) loader_log("abi preflight: purged %d stale DLL(s), kept %d in %s", purged, kept, dir.c_str());
  touch_marker(marker);
}

void lazy_reset() {
  s_ol.lazy.clear();
  s_ol.lazy_links.clear();
  s_ol.lazy_overflow = 0;
  std::fill(std::begin(s_ol.lazy_entry_head), std::end(s_ol.lazy_entry_head), -1);
  std::fill(std::begin(s_ol.lazy_entry_tail), std::end(s_ol.lazy_entry_tail), -1);
  std::fill(std::begin(s_ol.lazy_bundle_head), std::end(s_ol.lazy_bundle_head), -1);
  std::fill(std::begin(s_ol.lazy_page_head), std::end(s_ol.lazy_page_head), -1);
  std::fill(std::begin(s_ol.lazy_page_tail), std::end(s_ol.lazy_page_tail), -1);
}

// Builds all rows afresh from the manifests, since they refer to libraries by cache index. A
// library whose manifest cannot be opened gets no rows and so cannot be reached through the lazy
// tables.
void lazy_rebuild() {
  lazy_reset();
  for (size_t ci = 0; ci < s_ol.cache.size(); ++ci) {
    CacheIndexEntry& e = s_ol.cache[ci];
    if (!e.path.ends_with(".so")) continue;
    std::vector<ManifestRow> rows;
    if (!ol_manifest_parse(stem_manifest(e.path), &rows)) continue;
    e.lazy_rows = 0;
    // Counts every function of the manifest, also those that get no row below for lack of a CRC or
    // ranges. complete_bundle compares this number with lazy_rows, so one such function is enough
    // to keep the library from counting as complete.
    e.functions = static_cast<int32_t>(rows.size());
    for (const ManifestRow& m : rows) {
      if (m.has_crc == 0 || m.nranges == 0) continue;
      if (static_cast<int>(s_ol.lazy.size()) >= kOlLazyCap) {
        // Running out of rows or page links ends the whole build: the libraries after this point
        // get no rows. The flag makes that visible through overlay_loader_lazy_manifest_overflow.
        s_ol.lazy_overflow = 1;
        return;
      }
      const int row = static_cast<int>(s_ol.lazy.size());
      LazyManifestRow r{};
      r.cache_index = static_cast<int32_t>(ci);
      r.row = m;
      // Neither 0 (matches) nor 1 (does not match), so the first ol_lazy_row_matches has to
      // compute the CRC whatever the generation sum is.
      r.state = 255;
      const uint32_t b = (ol_hash(m.entry & kOlPhysMask)) & (kOlEntrySlots - 1);
      // Each row goes in at the head of its chain, so lookups meet the newest row first and the
      // first row of a bucket remains its tail. A second chain, by cache index, lets
      // complete_bundle walk the rows of one library.
      r.next_entry = s_ol.lazy_entry_head[b];
      if (s_ol.lazy_entry_head[b] < 0) s_ol.lazy_entry_tail[b] = row;
      r.next_bundle = ci < static_cast<size_t>(kOlCacheCap) ? s_ol.lazy_bundle_head[ci] : -1;
      s_ol.lazy.push_back(r);
      s_ol.lazy_entry_head[b] = row;
      if (ci < static_cast<size_t>(kOlCacheCap)) s_ol.lazy_bundle_head[ci] = row;
      ++e.lazy_rows;
      if (!ol_link_pages(s_ol.lazy_page_head, s_ol.lazy_page_tail, &s_ol.lazy_links, kOlLazyLinkCap, row,
                         m.start, m.length, m.nranges)) {
        s_ol.lazy_overflow = 1;
        return;
      }
    }
  }
}

void warn_on_cgtag_mismatch(const char* backend) {
  char own[32];
  std::snprintf(own, sizeof own, "cg%d_%08x", kOverlayCodegenVersion, kOverlayCodegenHash);
  const std::string arch_dir = s_ol.cache_dir + "/" + s_ol.game_id + "/" + backend + "/" + kOverlayArch;
  std::error_code ec;
  // With the error code passed in, a missing folder yields an empty loop instead of an exception.
  // Warnings go out only for another cg folder whose listing is not empty.
  for (const auto& d : std::filesystem::directory_iterator(arch_dir, ec)) {
    const std::string tag = d.path().filename().string();
    if (!tag.starts_with("cg") || tag == own || !d.is_directory(ec)) continue;
    if (overlay_posix_list(d.path().c_str()).empty()) continue;
    loader_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The autocompile "
               "is writing to a DIFFERENT codegen hash than this runtime reads -> ALL overlays run INTERPRETED "
               "(slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.",
               backend, own, backend, tag.c_str());
  }
}

// Runs on the pre-loading thread. It works from its own copy of the index and path pairs and stays
// away from s_ol.cache, which the main side may change meanwhile. A slot taken before its turn is
// passed over; only the pending count drops.
void warm_main(std::vector<std::pair<int, std::string>> job) {
  while (s_warm_clock() < s_warm_not_before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& [index, path] : job) {
    if (s_warm_state[index].load() == kWarmQueued) {
      void* h = overlay_posix_check_file(path.c_str(), nullptr) == OverlayFileCheck::kOk
                    ? overlay_posix_library_open(path.c_str())
                    : nullptr;
      if (h != nullptr) {
        s_warm_handle[index].store(h);
        int expected = kWarmQueued;
        // Success publishes the handle to the dispatcher. Failure means the slot went from queued
        // to taken while the library was being opened, so the handle is withdrawn, closed, and the
        // slot returned to idle.
        if (s_warm_state[index].compare_exchange_strong(expected, kWarmLoaded)) {
          s_warm_loaded.fetch_add(1);
        } else {
          // The dispatcher took the slot meanwhile and loads on its own.
          s_warm_handle[index].store(nullptr);
          overlay_posix_library_close(h);
          s_warm_state[index].store(kWarmIdle);
        }
      } else {
        int expected = kWarmQueued;
        if (!s_warm_state[index].compare_exchange_strong(expected, kWarmFailed)) {
          s_warm_handle[index].store(nullptr);
          s_warm_state[index].store(kWarmIdle);
        }
      }
    }
    // Lowered for each item however it ended, so the count reaches zero when the job is through.
    s_warm_pending.fetch_sub(1);
  }
}

}  // namespace

// Splits a name such as "80010000_1A2B3C4D.so" into region 0x80010000 and check 0x1A2B3C4D. The
// length is tested before any character is read by index. Either output may be null, and both are
// left alone when the name is refused.
int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* check) {
  if (name == nullptr || std::strlen(name) != kNameLength || name[8] != '_' ||
      std::strcmp(name + 17, ".so") != 0) {
    return 0;
  }
  // Needed because strtoul stops silently at the first character that is no digit: "80x10000"
  // would otherwise be read as 0x80.
  for (int i = 0; i < 17; ++i) {
    if (i != 8 && !is_hex(name[i])) return 0;
  }
  if (region != nullptr) *region = static_cast<uint32_t>(std::strtoul(std::string(name, 8).c_str(), nullptr, 16));
  if (check != nullptr) *check = static_cast<uint32_t>(std::strtoul(std::string(name + 9, 8).c_str(), nullptr, 16));
  return 1;
}

std::string ol_backend_dir(const char* backend) {
  char buf[1400];
  std::snprintf(buf, sizeof buf, "%s/%s/%s/%s/cg%d_%08x", s_ol.cache_dir.c_str(), s_ol.game_id.c_str(), backend,
                kOverlayArch, kOverlayCodegenVersion, kOverlayCodegenHash);
  return buf;
}

// An F line opens a function row with its entry and optional CRC; the R lines after it add a start
// and a length each. "F 80012340 1A2B3C4D" followed by "R 80012340 40" gives one row with one
// range of 0x40 bytes. A file without rows still returns true; false means it could not be opened.
bool ol_manifest_parse(const std::string& path, std::vector<ManifestRow>* rows) {
  rows->clear();
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  ManifestRow* open_row = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A longer line is no line of this format; skipped whole.
    if (line.size() > kManifestLineMax) continue;
    const char* p = line.c_str();
    if (*p == 'F') {
      ++p;
      ManifestRow m{};
      if (!read_hex(&p, &m.entry)) continue;
      m.has_crc = read_hex(&p, &m.crc) ? 1 : 0;
      rows->push_back(m);
      // Taken again after every push_back, because growing the vector may move the rows and leave
      // an older pointer dangling.
      open_row = &rows->back();
    } else if (*p == 'R' && open_row != nullptr) {
      ++p;
      uint32_t start = 0;
      uint32_t length = 0;
      if (!read_hex(&p, &start) || !read_hex(&p, &length) || length == 0) continue;
      if (open_row->nranges >= kOlMaxRanges) continue;
      if (!range_in_ram(start, length)) {
        // Its CRC would read outside RAM: the whole row is unusable.
        open_row->has_crc = 0;
        open_row->nranges = -1;
        continue;
      }
      // The -1 set for a bad range stays until the file is read, so a good R line after a bad one
      // cannot bring the row back.
      if (open_row->nranges < 0) continue;
      open_row->start[open_row->nranges] = start & kOlPhysMask;
      open_row->length[open_row->nranges] = length;
      ++open_row->nranges;
    }
  }
  // Rows marked unusable keep their place (the function count) but no ranges.
  for (ManifestRow& m : *rows) {
    if (m.nranges < 0) m.nranges = 0;
  }
  return true;
}

void ol_scan_cache_dir() {
  for (const char* backend : {"gcc", "tcc"}) {
    const std::string dir = ol_backend_dir(backend);
    scan_one_cache_dir(dir);
    // Sweeping before the next folder is scanned matters: a gcc library purged here no longer
    // occupies its name, so the tcc library of the same name can still be indexed.
    abi_preflight_sweep(dir);
  }
  lazy_rebuild();
  if (s_ol.cache.empty()) {
    warn_on_cgtag_mismatch("gcc");
    warn_on_cgtag_mismatch("tcc");
  }
  if (env_switch_on("PSX_OVERLAY_CACHE_INVENTORY")) {
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n",
                 static_cast<int>(s_ol.cache.size()), kOverlayArch);
    for (size_t i = 0; i < s_ol.cache.size(); ++i) {
      std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d)\n", static_cast<int>(i),
                   file_name_of(s_ol.cache[i].path).c_str(), s_ol.cache[i].region, s_ol.cache[i].functions);
    }
  }
}

int ol_load_one_dll(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  int registered = 0;
  // The work sits in a lambda so that each early return still reaches the timing and bookkeeping
  // below. A load that fails counts in the load times and returns 0.
  [&] {
    std::vector<ManifestRow> rows;
    const std::string manifest = stem_manifest(path);
    if (!ol_manifest_parse(manifest, &rows) || rows.empty()) {
      loader_log("no/empty manifest %s — DLL left to interpreter", manifest.c_str());
      return;
    }
    std::string why;
    if (overlay_posix_check_file(path.c_str(), &why) != OverlayFileCheck::kOk) {
      loader_log("refusing %s: %s", path.c_str(), why.c_str());
      return;
    }
    void* h = overlay_posix_library_open(path.c_str());
    if (h == nullptr) {
      loader_log("LoadLibrary(%s) failed: %s", path.c_str(), overlay_posix_last_error());
      return;
    }
    auto abi_fn = reinterpret_cast<OverlayAbiFn>(overlay_posix_library_symbol(h, "overlay_abi"));
    const uint32_t abi = abi_fn != nullptr ? abi_fn() : 0;
    // Tested before any other export is called. A library without overlay_abi reports 0 here and
    // is refused unless 0 is the expected version.
    if (abi != kOverlayAbiVersion) {
      loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting and deleting stale cache entry",
                 path.c_str(), abi, kOverlayAbiVersion);
      overlay_posix_library_close(h);
      std::remove(path.c_str());
      return;
    }
    auto init = reinterpret_cast<OverlayInitFn>(overlay_posix_library_symbol(h, "overlay_init"));
    if (init == nullptr) {
      loader_log("no overlay_init in %s", path.c_str());
      overlay_posix_library_close(h);
      return;
    }
    init(&s_ol.host.table);
    auto flush = reinterpret_cast<OverlayFlushFn>(overlay_posix_library_symbol(h, "overlay_flush_cycles"));
    if (flush == nullptr || s_ol.ndlls >= kOlCacheCap) {
      loader_log("no ABI-v11 cycle flush export in %s", path.c_str());
      overlay_posix_library_close(h);
      return;
    }
    // The slot number is only reserved: ndlls goes up at the end, and only if something was
    // registered. Otherwise the next library reuses the slot. ol_native_call finds the flush
    // function through this number.
    const int dll = s_ol.ndlls;
    s_ol.dll_flush[dll] = flush;
    std::vector<OverlayExport> exports;
    if (overlay_posix_library_exports(h, &exports) < 0) {
      loader_log("no export dir in %s", path.c_str());
      overlay_posix_library_close(h);
      return;
    }
    for (const OverlayExport& x : exports) {
      // "func_" and eight hex digits make 13 characters; exports with other names are passed over
      // without being counted.
      if (x.name.size() != 13 || !x.name.starts_with("func_")) continue;
      bool hex = true;
      for (size_t i = 5; i < 13; ++i) hex = hex && is_hex(x.name[i]);
      if (!hex) continue;
      const uint32_t entry = static_cast<uint32_t>(std::strtoul(x.name.c_str() + 5, nullptr, 16));
      // 0 marks a free slot in the entry table, so an export with address 0 is skipped.
      if (entry == 0) continue;
      bool found = false;
      for (const ManifestRow& m : rows) {
        if (m.entry != entry) continue;
        if (m.nranges == 0) break;
        if (static_cast<int>(s_ol.cand.size()) >= kOlCandCap) continue;
        OverlayCandidate c{};
        c.entry = entry & kOlPhysMask;
        c.fn = reinterpret_cast<OverlayNativeFn>(x.address);
        c.dll = dll;
        c.nranges = m.nranges;
        for (int i = 0; i < m.nranges; ++i) {
          c.start[i] = m.start[i] & kOlPhysMask;
          c.length[i] = m.length[i];
          overlay_watch_set_range(c.start[i], c.length[i]);
        }
        const uint32_t now_crc = ol_ranges_crc(c.start, c.length, c.nranges);
        // A row without a CRC takes the bytes now in RAM as its reference and starts valid. A row
        // with one starts stale when RAM holds other code, and validate can make it valid once the
        // bytes return.
        c.crc = m.has_crc != 0 ? m.crc : now_crc;
        c.gen_sum = ol_ranges_gensum(c.start, c.length, c.nranges);
        c.state = now_crc == c.crc ? kCandValid : kCandStale;
        c.next_same = -1;
        if (ol_register_candidate(c) >= 0) {
          ++registered;
          found = true;
          if (c.state == kCandValid) ol_obsolete_sljit_of(c.entry);
        }
        break;
      }
      if (!found) ++s_ol.no_manifest;
    }
    loader_log("loaded %s -> %d candidates (%u no-manifest)", path.c_str(), registered, s_ol.no_manifest);
  }();
  const uint64_t us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  s_ol.load_last_us = us;
  s_ol.load_total_us += us;
  s_ol.load_max_us = std::max(s_ol.load_max_us, us);
  if (registered > 0) {
    // Only a library that registered something is remembered as loaded; for the others
    // ol_dll_loaded goes on answering false.
    if (static_cast<int>(s_ol.loaded_paths.size()) < kOlCacheCap) s_ol.loaded_paths.push_back(path);
    ++s_ol.ndlls;
  }
  return registered;
}

bool ol_dll_loaded(int cache_index) {
  const std::string& path = s_ol.cache[static_cast<size_t>(cache_index)].path;
  // Looks for the path, not the index, because a purge can move entries to other indices. The
  // index passed in must be within the cache; it is not checked here.
  return std::find(s_ol.loaded_paths.begin(), s_ol.loaded_paths.end(), path) != s_ol.loaded_paths.end();
}

int ol_lazy_load_selected(int row) {
  const int ci = s_ol.lazy[static_cast<size_t>(row)].cache_index;
  if (ci < 0 || ci >= static_cast<int>(s_ol.cache.size())) return 0;
  if (ol_dll_loaded(ci) || s_ol.cache[static_cast<size_t>(ci)].functions <= 0) return 0;
  if (ci < kOlCacheCap) {
    int expected = kWarmQueued;
    // Claims a queued slot so that the thread cannot publish its handle later. In any other state
    // the exchange changes nothing; a handle already loaded is dealt with after the load.
    s_warm_state[ci].compare_exchange_strong(expected, kWarmTaken);
  }
  s_ol.last_file_found = 1;
  const int n = ol_load_one_dll(s_ol.cache[static_cast<size_t>(ci)].path);
  if (ci < kOlCacheCap && s_warm_state[ci].load() == kWarmLoaded) {
    // The pre-loaded handle is an extra reference: ours from the load stays.
    void* h = s_warm_handle[ci].exchange(nullptr);
    s_warm_state[ci].store(kWarmIdle);
    overlay_posix_library_close(h);
  }
  return n > 0 ? 1 : 0;
}

// Keeps the last verdict together with the generation sum it was made under. Say the first call
// sees sum 12: the state is 255, so it computes the CRC and stores the verdict. A second call at
// 12 answers without reading RAM; after a write makes the sum 13, the CRC is computed again.
bool ol_lazy_row_matches(LazyManifestRow& r) {
  const ManifestRow& m = r.row;
  const uint32_t sum = ol_ranges_gensum(m.start, m.length, m.nranges);
  if (r.state == 0 && sum == r.gen_sum) return true;
  if (r.state == 1 && sum == r.gen_sum) return false;
  const uint32_t crc = ol_ranges_crc(m.start, m.length, m.nranges);
  s_ol.last_crc = crc;
  r.gen_sum = sum;
  r.state = crc == m.crc ? 0 : 1;
  return r.state == 0;
}

int overlay_loader_has_cached_crc(uint32_t region, uint32_t check) {
  for (const CacheIndexEntry& e : s_ol.cache) {
    uint32_t r = 0;
    uint32_t c = 0;
    if (psx_overlay_cache_name_parse(file_name_of(e.path).c_str(), &r, &c) != 0 && r == region && c == check) return 1;
  }
  return 0;
}

void ol_image_warm_seed() {
  s_warm_not_before = s_warm_clock() + kWarmDelayMs;
  if (s_ol.image_warm_enabled == 0) return;
  std::vector<std::pair<int, std::string>> job;
  for (size_t i = 0; i < s_ol.cache.size() && i < static_cast<size_t>(kOlCacheCap); ++i) {
    const CacheIndexEntry& e = s_ol.cache[i];
    // Takes only libraries of the one region with one to eight functions. Entries without a parsed
    // manifest have no function count to pass this test.
    if (e.region != kWarmRegion || e.functions < 1 || e.functions > 8) continue;
    int expected = kWarmIdle;
    // Only an idle slot is queued, so a pre-load that failed is not tried again before
    // ol_cache_reset.
    if (!s_warm_state[i].compare_exchange_strong(expected, kWarmQueued)) continue;
    job.emplace_back(static_cast<int>(i), e.path);
    s_warm_pending.fetch_add(1);
  }
  if (job.empty()) return;
  // Assigning to a std::thread that is still joinable ends the program, so the earlier job has to
  // finish first. That wait can include the earlier job's start delay.
  if (s_warm_thread.joinable()) s_warm_thread.join();
  try {
    s_warm_thread = std::thread(warm_main, job);
  } catch (const std::system_error&) {
    // No thread came up to work off the job, so its slots and the pending count are put back here.
    for (const auto& item : job) {
      s_warm_pending.fetch_sub(1);
      s_warm_state[item.first].store(kWarmIdle);
    }
  }
}

// warm_main waits on this clock, and a join waits for warm_main: a replacement clock has to move
// past the start time or that join does not return.
void overlay_image_warm_set_clock(uint64_t (*now_ms)()) { s_warm_clock = now_ms != nullptr ? now_ms : steady_ms; }
int overlay_image_warm_pending() { return s_warm_pending.load(); }
int overlay_image_warm_loaded() { return s_warm_loaded.load(); }
int overlay_image_warm_state(int cache_index) {
  return cache_index >= 0 && cache_index < kOlCacheCap ? s_warm_state[cache_index].load() : 0;
}

int overlay_loader_lazy_manifest_count() { return static_cast<int>(s_ol.lazy.size()); }
int overlay_loader_lazy_manifest_overflow() { return s_ol.lazy_overflow; }
int overlay_loader_cache_count() { return static_cast<int>(s_ol.cache.size()); }

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us) {
  if (total_us != nullptr) *total_us = s_ol.load_total_us;
  if (max_us != nullptr) *max_us = s_ol.load_max_us;
  if (last_us != nullptr) *last_us = s_ol.load_last_us;
}

void ol_cache_reset() {
  // The thread writes to the slots cleared below, so it must have ended first.
  if (s_warm_thread.joinable()) s_warm_thread.join();
  for (int i = 0; i < kOlCacheCap; ++i) {
    s_warm_state[i].store(kWarmIdle);
    s_warm_handle[i].store(nullptr);
  }
  s_warm_pending.store(0);
  s_warm_loaded.store(0);
  s_warm_clock = steady_ms;
  s_ol.cache.clear();
  lazy_reset();
  s_ol.ndlls = 0;
  std::fill(std::begin(s_ol.dll_flush), std::end(s_ol.dll_flush), nullptr);
  s_ol.loaded_paths.clear();
  s_ol.no_manifest = 0;
  s_ol.load_last_us = s_ol.load_max_us = s_ol.load_total_us = 0;
}
