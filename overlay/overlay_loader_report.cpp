// Read-only views of the overlay loader for diagnostics: its status, the
// candidates (all, or those of one entry) and the lazy manifest rows of an
// entry, rendered as JSON into the caller's buffer.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/code_guard.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"

namespace {

// Renders the loader's shared state s_ol as JSON without changing it. The dump functions walk a
// vector or a hash chain in s_ol, compute the CRC of a row's ranges afresh with live_crc, and
// append through put, which carries one running length per dump. A walk stops once the room left
// falls to a reserve, and the closing bracket follows. A pc argument is first cut with
// kOlPhysMask, so addresses that differ only in the dropped bits find the same rows. The dumps
// return the text length without the terminator.
constexpr int kListReserve = 160;
constexpr int kEntryListReserve = 180;
// A lazy row has 139 fixed characters, up to 120 of file name and four plain numbers of at most 11
// characters, so 303 at the longest; the rest covers the closing brackets and the terminator.
// Adding a field means counting again.
constexpr int kLazyListReserve = 320;
// File names are cut so a row still fits the reserve.
constexpr size_t kLazyFileMax = 120;

// Appends formatted text while it fits; the length stays below size.
void put(char* buffer, int size, int* len, const char* format, ...) __attribute__((format(printf, 4, 5)));
void put(char* buffer, int size, int* len, const char* format, ...) {
  if (*len >= size - 1) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer + *len, static_cast<size_t>(size - *len), format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not what it wrote, hence the clamp. With size 100 and
  // len 90, a 20-character piece stores 9 characters and len becomes 99; later calls then return
  // at once.
  if (n > 0) *len = std::min(*len + n, size - 1);
}

// Without ranges the result is 0, so such a row shows a match only when its stored CRC is 0 too.
uint32_t live_crc(const uint32_t* start, const uint32_t* length, int n) {
  return n > 0 ? ol_ranges_crc(start, length, n) : 0;
}

// JSON text of `text` (quotes, backslashes and control characters escaped),
// cut before an escape that would pass `cap` characters.
std::string escaped(const std::string& text, size_t cap) {
  std::string out;
  for (const char ch : text) {
    // Through unsigned char, bytes from 0x80 up stay above 0x20; as negative chars they would be
    // taken for control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    char piece[8] = {static_cast<char>(c), 0};
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(piece, sizeof piece, "\\u00%02X", c);
    }
    // The whole piece must fit: at 119 characters and a cap of 120, a quote needs two and ends the
    // text, so no escape is split.
    if (out.size() + std::strlen(piece) > cap) break;
    out += piece;
  }
  return out;
}

}  // namespace

void overlay_loader_get_status(OverlayLoaderStatus* out) {
  *out = OverlayLoaderStatus{};
  out->active = s_ol.active;
  out->valid = s_ol.valid_count;
  out->nchecked = s_ol.nchecked;
  out->ncandidates = static_cast<int>(s_ol.cand.size());
  out->ndlls = s_ol.ndlls;
  out->cache_dir = s_ol.cache_dir.c_str();
  out->game_id = s_ol.game_id.c_str();
  out->checked = s_ol.checked;
  out->last_crc = s_ol.last_crc;
  out->file_found = s_ol.last_file_found;
  out->selfmod = s_ol.selfmod;
  out->rehashes = s_ol.rehashes;
  out->rehash_miss = s_ol.rehash_miss;
}

int overlay_loader_dump_candidates(char* buffer, int size) {
  int len = 0;
  put(buffer, size, &len, "[");
  bool first = true;
  for (const OverlayCandidate& c : s_ol.cand) {
    if (len >= size - kListReserve) break;
    const uint32_t live = live_crc(c.start, c.length, c.nranges);
    // val_gen is the generation sum stored in the candidate, gen the one computed now over the
    // same ranges; a difference means the sum has moved since it was stored.
    put(buffer, size, &len,
        "%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
        "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
        first ? "" : ",", c.entry, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, c.gen_sum,
        ol_ranges_gensum(c.start, c.length, c.nranges), c.dll, c.diff_passes);
    first = false;
  }
  put(buffer, size, &len, "]");
  return len;
}

int overlay_loader_dump_candidates_at(uint32_t pc, char* buffer, int size) {
  const uint32_t pa = pc & kOlPhysMask;
  int len = 0;
  put(buffer, size, &len, "[");
  bool first = true;
  for (size_t i = 0; i < s_ol.cand.size(); ++i) {
    const OverlayCandidate& c = s_ol.cand[i];
    // The stored entry is compared unmasked, so it must already be a physical address. The index
    // printed below is the position in s_ol.cand, not a count of matches.
    if (c.entry != pa) continue;
    if (len >= size - kEntryListReserve) break;
    const uint32_t live = live_crc(c.start, c.length, c.nranges);
    put(buffer, size, &len,
        "%s{\"index\":%d,\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\","
        "\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,\"device_touch\":%d}",
        first ? "" : ",", static_cast<int>(i), c.entry, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0,
        c.gen_sum, ol_ranges_gensum(c.start, c.length, c.nranges), c.dll, c.diff_passes, c.device_touch);
    first = false;
  }
  put(buffer, size, &len, "]");
  return len;
}

int overlay_loader_dump_lazy_at(uint32_t pc, char* buffer, int size) {
  const uint32_t pa = pc & kOlPhysMask;
  // The region start the dispatcher's lazy load would compute for pa.
  uint32_t bound = 0;
  const uint32_t page = pa / 4096;
  // Above 0xFFFF the walk down stops at page 16 or at the region floor's page. For pa 0x12340
  // (page 18) under a higher floor, with pages 17 and 16 dirty, p ends at 16 and the region is
  // 0x00010000, even if page 15 is dirty.
  if (pa > 0xFFFF) bound = page < g_overlay_region_floor / 4096 ? 16 : g_overlay_region_floor / 4096;
  uint32_t p = page;
  while (p > bound && dirty_ram_is_dirty((p - 1) * 4096) != 0) --p;
  int len = 0;
  put(buffer, size, &len, "{\"recovered_region\":\"0x%08X\",\"entries\":[", p * 4096);
  bool first = true;
  // The mask picks a slot correctly only while kOlEntrySlots is a power of two. Different entries
  // can share a slot, so the loop checks the address of each row it meets.
  const uint32_t slot = ol_hash(pa) & (kOlEntrySlots - 1);
  for (int li = s_ol.lazy_entry_head[slot]; li >= 0; li = s_ol.lazy[static_cast<size_t>(li)].next_entry) {
    const LazyManifestRow& r = s_ol.lazy[static_cast<size_t>(li)];
    if ((r.row.entry & kOlPhysMask) != pa) continue;
    if (len >= size - kLazyListReserve) break;
    // A row may point at no cached library; its file name is then empty and its region and counts
    // are 0.
    const bool has_cache = r.cache_index >= 0 && r.cache_index < static_cast<int>(s_ol.cache.size());
    const CacheIndexEntry* e = has_cache ? &s_ol.cache[static_cast<size_t>(r.cache_index)] : nullptr;
    // The conditional yields a temporary string, which the reference keeps alive until the end of
    // this loop pass.
    const std::string& path = e != nullptr ? e->path : std::string();
    const size_t slash = path.find_last_of('/');
    const std::string file = escaped(slash == std::string::npos ? path : path.substr(slash + 1), kLazyFileMax);
    bool contains = (r.row.entry & kOlPhysMask) == pa;
    for (int i = 0; !contains && i < r.row.nranges; ++i) {
      contains = pa >= r.row.start[i] && pa - r.row.start[i] < r.row.length[i];
    }
    const uint32_t live = live_crc(r.row.start, r.row.length, r.row.nranges);
    put(buffer, size, &len,
        "%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,"
        "\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
        first ? "" : ",", li, r.cache_index, e != nullptr ? e->region : 0u, file.c_str(),
        e != nullptr ? e->functions : 0, e != nullptr ? e->lazy_rows : 0,
        has_cache && ol_dll_loaded(r.cache_index) ? 1 : 0, r.row.crc, live, live == r.row.crc ? 1 : 0,
        contains ? 1 : 0);
    first = false;
  }
  put(buffer, size, &len, "]}");
  return len;
}
