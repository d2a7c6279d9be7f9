// Overlay capture.
//
// The compile step needs the guest code the game loaded at run time and the
// addresses the interpreter entered there. The capture file holds, for each
// run of modified RAM pages, the window's bytes and those addresses. The
// periodic capture snapshots RAM and the two address tables on the main
// thread (about 18 MiB of copies), writes the file on a low-priority thread,
// and asks the active code provider to compile when the file changed; a
// capture that changed nothing backs off.
#include "overlay/overlay_capture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/code_guard.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "devices/cdrom.h"
#include "devices/crc32.h"
#include "overlay/code_provider.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"

namespace {

// Writes the modified RAM pages and the addresses entered in them to a JSON file, and separately
// keeps copies of DMA blocks for counting and checksums. The per-frame tick decides when enough
// new code has run, snapshots the machine into a job and starts a writer thread on it. A later
// tick joins that thread, compares the file's signature with the last requested one and either
// asks for a compile or lengthens the pause. The write state hands the job back and forth: the
// main thread leaves it alone while a write runs. The shutdown write shares the JSON routine but
// works on live memory.
constexpr int kMaxBlocks = 4096;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kRamBytes = 0x200000;
constexpr uint32_t kCheckFrames = 120;
constexpr uint32_t kWaitFrames = 300;
constexpr uint64_t kDispatchGrowth = 127;
constexpr uint64_t kInsnGrowth = 100000;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kFnvBasis = 0x7661'6E74'7265'6C31ull;  // this program's own basis
constexpr size_t kListBytes = 1u << 20;

struct CaptureDmaBlock {
  int32_t address;
  uint32_t size;
  std::vector<uint8_t> bytes;
};

// Everything the writer thread needs, copied so that the machine can run on while the file is
// written. The writer fills in only the signature; 0 means that no file was written or it could
// not be read back.
struct OverlayCaptureJob {
  std::vector<uint8_t> ram;
  std::vector<DirtyPcRow> dispatch;
  std::vector<ExecPcRow> executed;
  std::vector<uint32_t> bitmap;
  uint64_t signature = 0;
  std::string path;
};

// The tick moves idle to writing, the writer moves writing to written, and collecting the result
// returns to idle. A snapshot is refused in any state but idle, because the job then belongs to
// the writer or holds an uncollected result.
enum WriteState : int { kIdle = 0, kWriting = 1, kWritten = 2 };

struct CaptureState {
  std::string out_dir;
  int32_t enabled = 0;
  int32_t active = 0;
  std::vector<CaptureDmaBlock> entries;
  int32_t autocap_enabled = 0;
  std::atomic<int> write_state{kIdle};
  std::thread writer;
  void (*write_gate)() = nullptr;  // tests: runs on the writer thread first
  std::unique_ptr<OverlayCaptureJob> job;
  std::unique_ptr<OverlayCaptureJob> spare;  // the last job's buffers, reused
  uint64_t last_check = 0;
  bool checked_once = false;
  uint64_t last_disp = 0, last_insns = 0, last_delta = 0, last_insns_delta = 0;
  // First frame at which another capture may start.
  uint64_t next_ok = 0;
  // Multiplier of the 300-frame pause after a futile capture, doubling from 1 up to 64.
  uint32_t backoff = 1;
  uint32_t futile = 0, triggers = 0;
  uint64_t sig_at_req = 0;
  // Count of registered overlays when the last result was judged; -1 before the first.
  int32_t reg_at_req = -1;
  // Nonzero while sig_at_req comes from a file found on enabling and not from a capture of this
  // run.
  int32_t seeded_existing = 0;

  // Any way out of the process (a fatal stop, an exit hook) waits for the
  // file being written instead of ending in std::terminate.
  ~CaptureState() {
    if (writer.joinable()) writer.join();
  }
};
CaptureState s_cap;
// Numbers the temporary files, so that two writers never share one.
std::atomic<unsigned> s_temp_counter{0};

std::string capture_path() { return s_cap.out_dir + "/overlay_captures.json"; }

// Takes three bytes at a time as four 6-bit digits. A short last group is filled with zero bits
// and marked with "=": the single byte 0x4D becomes "TQ==".
void base64(std::string* out, const uint8_t* data, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out->push_back(kAlphabet[v >> 18 & 63]);
    out->push_back(kAlphabet[v >> 12 & 63]);
    out->push_back(i + 1 < n ? kAlphabet[v >> 6 & 63] : '=');
    out->push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
}

// Folds an address into the 2 MiB of RAM and gives it in its 0x80000000 form, so 0x00012340 and
// 0xA0012340 both become "0x80012340" in the file.
uint32_t list_address(uint32_t pc) { return (pc & 0x1FFFFF) | 0x80000000u; }

// Appends the addresses of rows inside [lo, hi) as JSON strings.
template <typename Row, typename Count>
bool collect(std::string* out, const Row* rows, uint32_t n, uint32_t lo, uint32_t hi, Count count) {
  bool any = false;
  // A quoted address takes 12 characters and the terminator, so 16 bytes hold it.
  char item[16];
  for (uint32_t i = 0; i < n; ++i) {
    // Drops the segment bits, since lo and hi are plain RAM offsets: 0x80012340 is compared as
    // 0x00012340.
    const uint32_t pc = rows[i].pc & 0x1FFFFFFF;
    if (rows[i].pc == 0 || count(rows[i]) == 0 || pc < lo || pc >= hi) continue;
    if (any) out->append(", ");
    std::snprintf(item, sizeof item, "\"0x%08X\"", list_address(pc));
    out->append(item);
    any = true;
  }
  return any;
}

// One bit per page, lowest first: page 37 is bit 5 of word 1.
bool page_marked(const uint32_t* bitmap, uint32_t page) { return (bitmap[page / 32] >> (page % 32) & 1u) != 0; }

void write_window(std::string* text, bool* first, uint32_t page_lo, uint32_t page_hi, const DirtyPcRow* dispatch,
                  const ExecPcRow* executed, const uint8_t* ram) {
  const uint32_t lo = page_lo * kPage;
  const uint32_t hi = std::min(page_hi * kPage, kRamBytes);
  std::string entries;
  std::string execs;
  entries.reserve(kListBytes / 16);
  const bool have_entries =
      collect(&entries, dispatch, kDirtyPcRows, lo, hi, [](const DirtyPcRow& r) { return r.hits; });
  const bool have_execs =
      collect(&execs, executed, kExecPcRows, lo, hi, [](const ExecPcRow& r) { return r.executions; });
  // A window in which nothing was entered or executed gives the compile step no starting point and
  // is left out. Returning before `first` changes keeps the commas between objects right.
  if (!have_entries && !have_execs) return;
  if (!*first) text->append(",\n");
  *first = false;
  char line[64];
  text->append("  {\n    \"schema\": \"vantrel overlay capture v2\",\n");
  std::snprintf(line, sizeof line, "    \"load_addr\": \"0x%08X\",\n", list_address(lo));
  text->append(line);
  std::snprintf(line, sizeof line, "    \"size\": %u,\n", hi - lo);
  text->append(line);
  text->append("    \"bytes_b64\": \"");
  base64(text, ram + lo, hi - lo);
  text->append("\",\n    \"executed_pcs\": [");
  text->append(execs);
  text->append("],\n    \"dispatch_entry_pcs\": [");
  text->append(entries);
  // The seeds repeat the dispatch entries; addresses that were merely executed appear under
  // "executed_pcs" alone.
  text->append("],\n    \"function_entry_pcs\": [],\n    \"seeds\": [");
  text->append(entries);
  text->append("]\n  }");
}

void autocap_write_main(OverlayCaptureJob* job) {
  // On Linux this lowers the priority of the calling thread only, so the emulation thread keeps
  // its own.
  setpriority(PRIO_PROCESS, 0, 10);
  if (s_cap.write_gate != nullptr) s_cap.write_gate();
  if (write_json_snapshot(job->path, static_cast<uint32_t>(job->bitmap.size()), job->bitmap.data(),
                          job->dispatch.data(), job->executed.data(), job->ram.data()) != 0) {
    job->signature = overlay_capture_file_signature(job->path);
  }
  // Must stay the last step: once the state reads written, the main thread may collect the job, so
  // nothing here may touch it afterwards.
  s_cap.write_state.store(kWritten);
}

// Waits for a periodic write still running; its result is collected by the
// next tick as usual.
void wait_for_writer() {
  if (s_cap.writer.joinable()) s_cap.writer.join();
}

void collect_written() {
  // The join comes first, so the thread has ended before the job is read and `writer` can take a
  // new thread.
  wait_for_writer();
  s_cap.write_state.store(kIdle);
  const uint64_t sig = s_cap.job != nullptr ? s_cap.job->signature : 0;
  if (sig != 0) {
    const int n = overlay_loader_registered_count();
    // Asks for a compile when the file differs from the last requested one, or when the same file
    // meets a changed overlay count. The count is ignored for a signature taken from an existing
    // file, because reg_at_req may still be -1 then and would differ from every real count.
    if (sig != s_cap.sig_at_req || (s_cap.seeded_existing == 0 && n != s_cap.reg_at_req)) {
      s_cap.reg_at_req = n;
      ++s_cap.triggers;
      s_cap.seeded_existing = 0;
      s_cap.backoff = 1;
      s_cap.sig_at_req = sig;
      const CodeProvider* p = code_provider_active();
      if (p != nullptr && p->request != nullptr) p->request();
    } else {
      s_cap.reg_at_req = n;
      ++s_cap.futile;
      s_cap.seeded_existing = 0;
      // The first futile capture makes the factor 2 and the pause 600 frames; at the cap of 64 it
      // is 19200 frames. A changed file sets the factor back to 1.
      if (s_cap.backoff <= 63) s_cap.backoff *= 2;
      s_cap.next_ok = s_frame_count + static_cast<uint64_t>(s_cap.backoff) * kWaitFrames;
    }
  }
  // Keeps the buffers for the next snapshot, whatever the outcome was.
  s_cap.spare = std::move(s_cap.job);
}

}  // namespace

void overlay_capture_set_out_dir(const char* dir) { s_cap.out_dir = std::string(dir != nullptr ? dir : "").substr(0, 511); }
void overlay_capture_set_enabled(int on) { s_cap.enabled = on; }

void overlay_capture_on_dma(uint32_t start, uint32_t bytes, const uint8_t* data) {
  if (s_cap.enabled == 0 || bytes == 0) return;
  if (fntrace_is_game_started() == 0) return;
  s_cap.active = 1;
  // Blocks are told apart by start address alone: the first copy for an address stays, and a later
  // transfer to it adds nothing.
  for (const CaptureDmaBlock& b : s_cap.entries) {
    if (b.address == static_cast<int32_t>(start)) return;
  }
  if (static_cast<int>(s_cap.entries.size()) >= kMaxBlocks) return;
  s_cap.entries.push_back({static_cast<int32_t>(start), bytes, std::vector<uint8_t>(data, data + bytes)});
}

int overlay_capture_count() { return static_cast<int>(s_cap.entries.size()); }

uint32_t overlay_capture_get_region_crc(uint32_t start, uint32_t size) {
  std::vector<uint8_t> buf(size, 0);
  for (const CaptureDmaBlock& b : s_cap.entries) {
    const uint32_t a = static_cast<uint32_t>(b.address);
    // Testing a < start first keeps the subtraction from wrapping, and comparing the offset
    // instead of start + size avoids an overflow at the top of the address range.
    if (a < start || a - start >= size) continue;
    const uint32_t off = a - start;
    // A block reaching past the end is cut: with size 0x100, a block at offset 0xF0 gives at most
    // 0x10 bytes. Where blocks overlap, the one kept later wins.
    std::memcpy(buf.data() + off, b.bytes.data(), std::min(b.size, size - off));
  }
  return crc32_compute(buf.data(), buf.size());
}

int write_json_snapshot(const std::string& path, uint32_t words, const uint32_t* bitmap, const DirtyPcRow* dispatch,
                        const ExecPcRow* executed, const uint8_t* ram) {
  std::string text = "[\n";
  bool first = true;
  // RAM has 512 pages, so bitmap words past the sixteenth are ignored and no window reads beyond
  // the RAM copy.
  const uint32_t pages = std::min(words * 32, kRamBytes / kPage);
  const uint32_t floor_page = std::min(g_overlay_region_floor / kPage, pages);
  // Runs are cut at page 16 (64 KiB) and at the region floor, so a window never spans either
  // border. With the floor at page 20 the spans are 0-16, 16-20 and 20-512; a floor below page 16
  // leaves the middle span empty.
  const uint32_t spans[3][2] = {{0, std::min(16u, pages)}, {std::min(16u, pages), std::max(floor_page, std::min(16u, pages))},
                                {std::max(floor_page, std::min(16u, pages)), pages}};
  for (const auto& span : spans) {
    uint32_t p = span[0];
    while (p < span[1]) {
      if (!page_marked(bitmap, p)) {
        ++p;
        continue;
      }
      uint32_t end = p;
      while (end < span[1] && page_marked(bitmap, end)) ++end;
      write_window(&text, &first, p, end, dispatch, executed, ram);
      p = end;
    }
  }
  text.append("\n]\n");
  // A reader (the compile step) never sees half a file, and each writer
  // fills a temporary file of its own.
  const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++s_temp_counter);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return 0;
    out << text;
    if (!out.flush()) {
      std::remove(tmp.c_str());
      return 0;
    }
  }
  // Both names lie in the same folder, so the rename replaces the old file in one step; if it
  // fails, the previous capture stays as it was.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return 0;
  }
  return 1;
}

void overlay_capture_write_json() {
  // The periodic writer may be filling the same file: it finishes first, so
  // the synchronous copy (the newer one) is the one that stays.
  wait_for_writer();
  // Shutdown calls this for every game: only a capture that was set up writes.
  if (s_cap.enabled == 0 || fntrace_is_game_started() == 0) return;
  const uint32_t words = dirty_ram_get_bitmap_word_count();
  std::vector<uint32_t> bitmap(words);
  for (uint32_t i = 0; i < words; ++i) bitmap[i] = dirty_ram_get_bitmap_word(i) | dirty_ram_text_diverged_bitmap_word(i);
  write_json_snapshot(capture_path(), words, bitmap.data(), g_dirty_ram_pc_table, g_dirty_ram_exec_pc_table,
                      memory_get_ram_ptr());
}

uint64_t overlay_capture_file_signature(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  // An empty file hashes to this basis, which is not 0, so it stays distinct from an unreadable
  // one.
  uint64_t h = kFnvBasis;
  std::vector<uint8_t> chunk(65536);
  size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
    for (size_t i = 0; i < got; ++i) h = (h ^ chunk[i]) * kFnvPrime;
  }
  std::fclose(f);
  return h;
}

void overlay_autocapture_set_enabled(int on) {
  s_cap.autocap_enabled = on;
  // Adopts the signature of a capture file from an earlier run, so that a first capture producing
  // the same bytes does not count as a change.
  if (on != 0 && s_cap.sig_at_req == 0) {
    const uint64_t sig = overlay_capture_file_signature(capture_path());
    if (sig != 0) {
      s_cap.sig_at_req = sig;
      s_cap.seeded_existing = 1;
    }
  }
}

void overlay_autocapture_tick() {
  // Comes before the enabled test, so a finished write is collected even if capture was switched
  // off meanwhile.
  if (s_cap.write_state.load() == kWritten) {
    collect_written();
    return;
  }
  if (s_cap.autocap_enabled == 0 || fntrace_is_game_started() == 0 || s_cap.write_state.load() != kIdle) return;
  const uint64_t now = s_frame_count;
  // Without checked_once the first check would wait until frame 120, since last_check starts at 0.
  if (s_cap.checked_once && now - s_cap.last_check < kCheckFrames) return;
  s_cap.checked_once = true;
  s_cap.last_check = now;
  // Growth is measured between checks, not between captures: the totals move on here even when a
  // test below puts the capture off.
  s_cap.last_delta = g_dirty_window_dispatches - s_cap.last_disp;
  s_cap.last_insns_delta = g_dirty_ram_insns_run - s_cap.last_insns;
  s_cap.last_disp = g_dirty_window_dispatches;
  s_cap.last_insns = g_dirty_ram_insns_run;
  // Either kind of growth is enough: at least 128 dispatches or at least 100000 instructions since
  // the previous check.
  if (s_cap.last_delta <= kDispatchGrowth && s_cap.last_insns_delta < kInsnGrowth) return;
  if (cdrom_load_in_progress() != 0) return;
  const CodeProvider* p = code_provider_active();
  if (p != nullptr && p->busy != nullptr && p->busy() != 0) return;
  if (now < s_cap.next_ok) return;
  // Set before the attempt, so a failed snapshot or thread start also waits 300 frames before the
  // next try.
  s_cap.next_ok = now + kWaitFrames;

  if (overlay_autocapture_snapshot() == 0) return;
  // Has to precede the thread start: a fast writer could otherwise store written first and have it
  // overwritten with writing, and no tick would ever collect the job.
  s_cap.write_state.store(kWriting);
  try {
    s_cap.writer = std::thread(autocap_write_main, s_cap.job.get());
  } catch (const std::system_error&) {
    s_cap.write_state.store(kIdle);
    s_cap.job.reset();
  }
}

int overlay_autocapture_snapshot() {
  if (s_cap.write_state.load() != kIdle) return 0;
  // The buffers outlive one capture: the next snapshot is copies only, with
  // no allocation and no fresh pages to fault in.
  if (s_cap.job == nullptr) s_cap.job = std::move(s_cap.spare);
  try {
    if (s_cap.job == nullptr) s_cap.job = std::make_unique<OverlayCaptureJob>();
    OverlayCaptureJob& job = *s_cap.job;
    const uint8_t* ram = memory_get_ram_ptr();
    job.ram.assign(ram, ram + kRamBytes);
    job.dispatch.assign(g_dirty_ram_pc_table, g_dirty_ram_pc_table + kDirtyPcRows);
    job.executed.assign(g_dirty_ram_exec_pc_table, g_dirty_ram_exec_pc_table + kExecPcRows);
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    job.bitmap.resize(words);
    for (uint32_t i = 0; i < words; ++i) job.bitmap[i] = dirty_ram_get_bitmap_word(i);
  } catch (const std::bad_alloc&) {
    // A job filled only in part must not reach the writer; dropping it also gives its memory back.
    s_cap.job.reset();
    return 0;
  }
  // A reused job still holds the signature of its last write, which would pass for a result if the
  // new write failed.
  s_cap.job->signature = 0;
  s_cap.job->path = capture_path();
  return 1;
}

void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_dispatch_growth) {
  if (enabled != nullptr) *enabled = s_cap.autocap_enabled;
  if (triggers != nullptr) *triggers = s_cap.triggers;
  if (last_dispatch_growth != nullptr) *last_dispatch_growth = s_cap.last_delta;
}

uint64_t overlay_autocapture_last_insns_delta() { return s_cap.last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile) {
  if (backoff != nullptr) *backoff = s_cap.backoff;
  if (futile != nullptr) *futile = s_cap.futile;
}

void overlay_autocapture_set_write_gate(void (*gate)()) { s_cap.write_gate = gate; }

void overlay_capture_reset() {
  // The writer uses the job and the write state, so it has to end before either is cleared; it
  // leaves the state at written, which the store below undoes.
  wait_for_writer();
  s_cap.write_gate = nullptr;
  s_cap.out_dir.clear();
  s_cap.enabled = s_cap.active = s_cap.autocap_enabled = 0;
  s_cap.entries.clear();
  s_cap.write_state.store(kIdle);
  s_cap.job.reset();
  s_cap.spare.reset();
  s_cap.last_check = 0;
  s_cap.checked_once = false;
  s_cap.last_disp = s_cap.last_insns = s_cap.last_delta = s_cap.last_insns_delta = 0;
  s_cap.next_ok = 0;
  s_cap.backoff = 1;
  s_cap.futile = s_cap.triggers = 0;
  s_cap.sig_at_req = 0;
  s_cap.reg_at_req = -1;
  s_cap.seeded_existing = 0;
}
