// Commands over the overlay loader: rescan of the library cache, status,
// candidate listings, the range-lookup probe, the native-execution switch
// and blocklist, region files of modified RAM and the CD-ROM DMA log.
// Nothing a request holds names code to load: a rescan reads only the
// configured cache folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/code_guard.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "devices/crc32.h"
#include "overlay/overlay_loader.h"

namespace {

constexpr size_t kStatusSize = 4096;
// Caps on escaped text that keep the status reply inside kStatusSize. The folder and the game id
// may each take 765 characters and the message 509, together 2039, which leaves 2057 of the 4096
// bytes for the fixed members and numbers. Raise one only after redoing that sum.
constexpr size_t kCacheDirMax = 765;
constexpr size_t kLastMsgMax = 509;
constexpr int kCheckedShown = 8;
constexpr size_t kListingSize = 65536;
// Fits the longest block reply: 64 addresses at 13 characters each, comma and quotes included,
// come to 832, and the opening members with the widest numbers stay below 100. A larger
// kBlockShown needs a larger size here.
constexpr size_t kBlockReplySize = 1200;
constexpr int kBlockShown = 64;
constexpr uint32_t kPageSize = 4096;
// 512 pages of 4096 bytes make the 2 MiB of RAM that the dump walks. The default start page 152 is
// offset 0x98000.
constexpr uint32_t kRamPages = 512;
constexpr uint32_t kDumpStartPage = 152;
constexpr int kCdLogTailDefault = 256;
constexpr int kCdLogMax = 65536;

// uint64_t is plain unsigned long on some platforms, while %llu requires unsigned long long, so
// values are converted before they go through the variadic formatters.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// `text` escaped for a JSON string and cut, at a whole character, to at
// most `max` characters of escaped text.
void escape_within(char (&out)[kJsonEscapeSize], const char* text, size_t max) {
  // The cut is made on the source and the text escaped anew each time, so an escape sequence is
  // never split. With a limit of 3, ab"c escapes to 5 characters, then ab" to 4, then ab to 2,
  // which is kept. Null counts as empty text.
  std::string source = text != nullptr ? text : "";
  json_escape_string(out, source.c_str());
  while (std::strlen(out) > max && !source.empty()) {
    source.pop_back();
    json_escape_string(out, source.c_str());
  }
}

// The bitmap holds 32 pages per word, lowest bit first: page 152 is bit 24 of word 4.
bool page_dirty(uint32_t page) { return ((dirty_ram_get_bitmap_word(page / 32) >> (page % 32)) & 1u) != 0; }

// Writes one region's bytes as "<dir>/<CRC>.bin"; the path written, or ""
// when the file could not be.
std::string write_region(const char* dir, uint32_t crc, const uint8_t* bytes, uint32_t size) {
  char name[kDebugPathMax + 16];
  // snprintf returns the length the full name would have had, so this also catches a name that was
  // cut to the buffer. Regions with the same CRC in one folder share one file name.
  if (std::snprintf(name, sizeof name, "%s/%08X.bin", dir, crc) > static_cast<int>(kDebugPathMax)) return "";
  char line[kDebugPathMax + 32];
  // The name is wrapped as a small request so that it passes through the same path check as a path
  // sent by a client. The wrapper adds 11 characters and a terminator, within the 32 spare bytes.
  std::snprintf(line, sizeof line, "{\"path\":\"%s\"}", name);
  char path[kDebugPathMax + 1];
  DebugOutFile out;
  if (debug_out_path(line, "", path) != nullptr || !debug_out_open(path, &out)) return "";
  std::fwrite(bytes, 1, size, out.file);
  return debug_out_commit(&out) ? path : "";
}

}  // namespace

void handle_overlay_rescan(int id, const char*) {
  overlay_loader_rescan();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_overlay_loader_status(int id, const char*) {
  OverlayLoaderStatus st{};
  overlay_loader_get_status(&st);
  uint32_t dlls = 0, invalidations = 0, no_manifest = 0, native = 0, interp = 0, stale = 0;
  uint32_t write_pc = 0, write_addr = 0, write_size = 0, reloads = 0, revalidations = 0;
  // The arguments are matched by position and all have the same pointer type, so the compiler will
  // not notice two that are swapped. Keep this order in step with the loader's declaration.
  overlay_loader_get_counters(&dlls, &invalidations, &no_manifest, &native, &interp, &stale, &write_pc, &write_addr,
                              &write_size, &reloads, &revalidations);
  uint64_t irq[6] = {};
  psx_interrupt_delivery_diag(irq);
  char cache_dir[kJsonEscapeSize];
  char game_id[kJsonEscapeSize];
  char last_msg[kJsonEscapeSize];
  escape_within(cache_dir, st.cache_dir, kCacheDirMax);
  escape_within(game_id, st.game_id, kCacheDirMax);
  escape_within(last_msg, overlay_loader_last_msg(), kLastMsgMax);
  // One text collects the whole object across several puts and goes out in a single send. The
  // braces and commas of the pieces below only balance when taken together.
  TraceText text(kStatusSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
           "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
           id, st.active, st.valid, st.nchecked, st.last_crc, st.file_found, cache_dir, game_id, last_msg);
  // The "checked" member is left out entirely when no region has been checked. Otherwise at most 8
  // values are listed while "regions_checked" gives the full number: with 11 checked, the reply
  // says 11 and shows the first 8.
  if (st.nchecked > 0) {
    text.put(",\"checked\":[");
    for (int i = 0; i < std::min(st.nchecked, kCheckedShown); ++i) {
      text.put("%s\"0x%08X\"", i == 0 ? "" : ",", st.checked[i]);
    }
    text.put("]");
  }
  text.put(",\"regions\":%d,\"loads\":%d,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
           "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
           "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u,\"r0_valid\":%d,"
           "\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\",\"r0_crc_live\":\"0x%08X\","
           "\"last_reval_crc\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"gen_fastpath\":%llu,"
           "\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,\"lazy_manifest_overflow\":%d,",
           st.ndlls, st.ndlls, invalidations, revalidations, no_manifest, ull(native), ull(interp), ull(stale),
           write_pc, write_addr, write_size, st.valid, st.selfmod, static_cast<uint32_t>(st.ncandidates),
           static_cast<uint32_t>(st.ndlls), st.last_crc, st.last_crc, st.rehashes, st.rehash_miss,
           ull(overlay_loader_gen_fastpath()), overlay_loader_range_link_count(),
           overlay_loader_range_index_overflow(), overlay_loader_lazy_manifest_count(),
           overlay_loader_lazy_manifest_overflow());
  // Continues the object right after the trailing comma of the piece above, so neither can be
  // moved or dropped alone. The six interrupt counters are tied to their names only by their index
  // in `irq`.
  text.put("\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
           "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"image_warm_loaded\":%d,\"image_warm_pending\":%d}\n",
           ull(irq[0]), ull(irq[1]), ull(irq[2]), ull(irq[3]), ull(irq[4]), ull(irq[5]), overlay_image_warm_loaded(),
           overlay_image_warm_pending());
  debug_server_send_line(text.data());
}

void handle_overlay_candidates(int id, const char* line) {
  uint32_t pc = 0;
  // Whether a pc was given is kept apart from its value, so address 0 can be asked for. Without a
  // pc the general listing is sent and "lazy" has no effect; with one, a nonzero "lazy" picks the
  // lazy listing for that address.
  const bool at = debug_hex_arg(line, "pc", &pc);
  const int lazy = json_get_int(line, "lazy", 0);
  std::unique_ptr<char[]> listing(new (std::nothrow) char[kListingSize]);
  if (!listing) return debug_server_reply_error(id, "oom");
  const int size = static_cast<int>(kListingSize);
  if (!at) {
    overlay_loader_dump_candidates(listing.get(), size);
  } else if (lazy == 0) {
    overlay_loader_dump_candidates_at(pc, listing.get(), size);
  } else {
    overlay_loader_dump_lazy_at(pc, listing.get(), size);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"candidates\":%s}\n", id, listing.get());
}

void handle_overlay_cps_probe(int id, const char* line) {
  uint32_t addr = 0;
  // An address sets the probe before its record is read. A request without one leaves the probe
  // where it is, so a client can poll the same address without setting it again.
  if (debug_hex_arg(line, "addr", &addr)) overlay_loader_cps_probe_set(addr);
  OverlayCpsProbe p{};
  overlay_loader_cps_probe_get(&p);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                        "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}\n",
                        id, p.pc, ull(p.count), p.chosen_addr, p.ci, p.chosen_nranges, p.cands_in_range, p.crc_matched,
                        p.outcome);
}

void handle_overlay_native_block(int id, const char* line) {
  // Clearing comes before adding, so a request with both leaves just the new address in the list.
  // With neither, the command only reports the list.
  if (json_get_int(line, "clear", 0) != 0) overlay_loader_native_block_clear();
  uint32_t addr = 0;
  if (debug_hex_arg(line, "addr", &addr)) overlay_loader_native_block_add(addr);
  uint32_t blocked[kBlockShown];
  const int count = overlay_loader_native_block_list(blocked, kBlockShown);
  TraceText text(kBlockReplySize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
           ull(overlay_loader_native_block_hits()));
  // The loop is bounded by the array as well as by the count, so a longer list shows its first 64
  // addresses while "count" still gives the loader's number.
  for (int i = 0; i < std::min(count, kBlockShown); ++i) text.put("%s\"0x%08X\"", i == 0 ? "" : ",", blocked[i]);
  text.put("]}\n");
  debug_server_send_line(text.data());
}

void handle_overlay_native_off(int id, const char*) {
  overlay_loader_set_native_exec(0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}\n", id);
}

void handle_overlay_native_on(int id, const char*) {
  overlay_loader_set_native_exec(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}\n", id);
}

void handle_overlay_dump(int id, const char* line) {
  char lo_text[32];
  uint32_t start_page = kDumpStartPage;
  if (json_get_str(line, "lo", lo_text) != nullptr) {
    // Base 0 accepts hexadecimal with 0x as well as decimal, and the division rounds down to a
    // page: 0xA0123 starts at page 160. The value is an offset into RAM, so 0x80098000 lies past
    // page 512 and gives an empty list.
    start_page = static_cast<uint32_t>(std::strtoul(lo_text, nullptr, 0)) / kPageSize;
  }
  // Serves as the folder when the request names none.
  char dir[kDebugPathMax + 1] = "overlays";
  json_get_str(line, "dir", dir);
  // Folders only inside the diagnostics folder; a refused one is an error,
  // not a list of regions without files.
  if (const char* error = debug_out_make_folders(dir)) return debug_server_reply_error(id, error);
  const uint8_t* ram = memory_get_ram_ptr();
  std::string reply = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"regions\":[";
  bool first = true;
  uint32_t page = start_page;
  while (page < kRamPages) {
    if (!page_dirty(page)) {
      ++page;
      continue;
    }
    // Neighbouring dirty pages are joined into one region. Dirty pages 160 to 162 between clean
    // ones give address 0xA0000 and size 12288. The page bound is tested before the bitmap, so a
    // run reaching the end of RAM stops at page 512.
    const uint32_t run_start = page;
    while (page < kRamPages && page_dirty(page)) ++page;
    const uint32_t addr = run_start * kPageSize;
    const uint32_t size = (page - run_start) * kPageSize;
    const uint32_t crc = crc32_compute(ram + addr, size);
    // A region whose file could not be written stays in the list with its address, size and CRC,
    // and an empty "file" marks it.
    const std::string file = write_region(dir, crc, ram + addr, size);
    char escaped[kJsonEscapeSize];
    json_escape_string(escaped, file.c_str());
    char entry[kJsonEscapeSize + 128];
    std::snprintf(entry, sizeof entry, "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}",
                  first ? "" : ",", addr, size, crc, escaped);
    reply += entry;
    first = false;
  }
  reply += "]}\n";
  debug_server_send_line(reply.c_str());
}

void handle_cd_read_log(int id, const char* line) {
  const uint32_t total = cd_dma_log_get_total();
  const int tail = json_get_int(line, "tail", kCdLogTailDefault);
  // The minimum is taken in 64 bits so that a large unsigned total does not turn negative, and a
  // negative tail becomes 0. A total of 100 with the default tail gives 100; a total and tail of
  // 70000 give 65536, starting at entry 4464.
  const int count = std::max(0, static_cast<int>(std::min<int64_t>({total, kCdLogMax, tail})));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, count);
  bool first = true;
  for (uint32_t n = total - static_cast<uint32_t>(count); n < total; ++n) {
    uint32_t lba = 0, dest = 0, size = 0;
    cd_dma_log_get_entry(n, &lba, &dest, &size);
    // Entries whose sector number is negative as a signed value are left out. "count" has already
    // been sent by then, so it is the number examined and may exceed the number listed. For the
    // same reason the comma follows `first` and not the index.
    if (static_cast<int32_t>(lba) < 0) continue;
    debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", first ? "" : ",", static_cast<int32_t>(lba),
                          dest, size);
    first = false;
  }
  // The reply goes out in pieces and only this one carries the newline, so nothing else may be
  // sent to the client between the header and here.
  debug_server_send_fmt("]}\n");
}
