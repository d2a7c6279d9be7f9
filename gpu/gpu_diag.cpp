// The GPU's diagnostic records: the GP0 packet ring, the VRAM transfer
// histories, the primitive census and the getters the debug server reads.
// The large records are reserved on first use so that a run that never draws
// pays nothing; a failed reservation silently disables the record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/platform_paths.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "platform/file_replace.h"

// Keeps four bounded records of GPU activity in one static struct and serves them to readers by
// index, frame or dump. The packet ring and the census overwrite their oldest entry once full,
// while the two transfer histories keep the first entries and ignore later ones. Recording
// functions stamp an entry with guest registers, the frame number and the packet's source address
// at the moment of the call. Readers work out the oldest entry from a running sequence number that
// is not reduced to the capacity. A transfer history needs its calls in the order open, word,
// close.
extern uint32_t g_debug_last_store_pc;

namespace {

// At 104 bytes an entry the ring takes 104 MiB, so it is allocated by the first recorded packet
// instead of statically.
constexpr int kRingEntries = 1 << 20;
constexpr int kRingWords = 12;
constexpr int kRingCallers = 6;
constexpr uint32_t kCopyOpcode = 0x80;
constexpr uint32_t kRamBytes = 0x200000;
constexpr int kCallerScanWords = 256;
constexpr uint32_t kGameTextBase = 0x80010000;
// The span is inclusive: the last address accepted as code is 0x8011FFFF.
constexpr uint32_t kGameTextSpan = 0x10FFFF;
constexpr int kA0Entries = 128;
constexpr int kC0Entries = 32;
constexpr int kA0StackWords = 10;
// 2,097,152 rows of 24 bytes make 48 MiB, also reserved on first use.
constexpr int kCensusRows = 1 << 21;
constexpr uint32_t kCamXAddr = 0x1F800176;
constexpr uint32_t kCamYAddr = 0x1F800186;

// MIPS register numbers, used as indexes into the CPU state's gpr array.
enum : unsigned { kRegA0 = 4, kRegA1 = 5, kRegS1 = 17, kRegS2 = 18, kRegSp = 29, kRegRa = 31 };

struct A0HistoryEntry {
  uint16_t x, y, w, h;
  uint32_t words[4];
  uint32_t count;
  uint32_t func;
  uint32_t sp, ra, s1, s2, a0, a1;
  uint32_t frame;
  uint32_t stack[kA0StackWords];
};
static_assert(sizeof(A0HistoryEntry) == 100);

struct C0HistoryEntry {
  uint16_t x, y, w, h;
  uint32_t func;
  uint32_t sp, s1;
  uint32_t words[4];
  uint32_t count;
};
static_assert(sizeof(C0HistoryEntry) == 40);

struct WsCensusRow {
  uint32_t frame;
  uint32_t src;
  int16_t cam_x, cam_y;
  int16_t x, y;
  int16_t xmin, xmax;
  int16_t base_x;
  uint8_t opcode;
  uint8_t tagged;
};
static_assert(sizeof(WsCensusRow) == 24);

// A slot of -1 means no transfer is open, and a count is the number of entries ever opened. The
// ring and census pointers stay null until something is recorded.
struct GpuDiag {
  Gp0RingEntry* ring;
  // Equals ring_seq modulo the capacity. Readers index by ring_seq alone, so the two must advance
  // and reset together.
  int ring_head;
  uint64_t ring_seq;
  uint32_t last_copy_sp;
  A0HistoryEntry a0[kA0Entries];
  int a0_count;
  int a0_slot;
  C0HistoryEntry c0[kC0Entries];
  int c0_count;
  int c0_slot;
  WsCensusRow* census;
  uint64_t census_seq;
  int census_on;
};
GpuDiag s_diag = {nullptr, 0, 0, 0, {}, 0, -1, {}, 0, -1, nullptr, 0, 1};

// Reads 0 while no CPU state is attached, so records can be made before the CPU exists.
uint32_t guest_reg(unsigned r) { return debug_cpu_ptr != nullptr ? debug_cpu_ptr->gpr[r] : 0; }

// Return addresses into game code found on the guest stack: the words that
// follow a JAL or JALR, or failing any, the first words that merely look
// like code addresses. The scan stops at the end of RAM.
void find_copy_callers(Gp0RingEntry& e) {
  const uint8_t* ram = memory_get_ram_ptr();
  // Without RAM there is nothing to scan, and the entry repeats the stack pointer of the last
  // scan.
  if (ram == nullptr) {
    e.csp = s_diag.last_copy_sp;
    return;
  }
  const uint32_t sp = guest_reg(kRegSp);
  s_diag.last_copy_sp = sp;
  e.csp = sp;
  // A stack outside main RAM is not scanned: 0x1F8003F0 stops here with csp set and no callers,
  // while 0x801FFF00 passes.
  if ((sp & 0x1F800000) != 0) return;
  const uint32_t base = sp & 0x1FFFFC;
  int words = kCallerScanWords;
  // For sp 0x801FFFF0 the base is 0x1FFFF0, which leaves 16 bytes, so 4 words are scanned instead
  // of 256.
  if (base + 4u * words > kRamBytes) words = static_cast<int>((kRamBytes - base) / 4);
  auto word_at = [ram](uint32_t off) {
    uint32_t v;
    // The mask aligns the offset and keeps it within 2 MiB, so the four bytes copied cannot run
    // past the end of RAM.
    std::memcpy(&v, ram + (off & (kRamBytes - 4)), 4);
    return v;
  };
  // The subtraction is unsigned: an address below the base wraps to a huge value and fails the
  // same single comparison.
  auto code_like = [](uint32_t t) { return t - kGameTextBase <= kGameTextSpan && (t & 3) == 0; };
  int found = 0;
  // The second pass runs only if the first found nothing, so confirmed return addresses are never
  // mixed with mere lookalikes.
  for (int pass = 0; pass < 2 && found == 0; ++pass) {
    for (int i = 0; i < words && found < kRingCallers; ++i) {
      const uint32_t t = word_at(base + 4u * i);
      if (!code_like(t)) continue;
      if (pass == 0) {
        // A MIPS call returns past its delay slot, so the jump sits 8 bytes before the return
        // address: for 0x80010108 the word tested is at 0x80010100.
        const uint32_t insn = word_at((t - 8) & 0x1FFFFF);
        const bool jal = (insn >> 26) == 3;
        const bool jalr = (insn >> 26) == 0 && (insn & 0x3F) == 9;
        if (!jal && !jalr) continue;
      }
      e.callers[found++] = t;
    }
  }
}

// A failed reservation switches the census off, so gpu_census_on turns false and callers that test
// it stop asking until it is switched on again.
bool census_reserve() {
  if (s_diag.census != nullptr) return true;
  s_diag.census = static_cast<WsCensusRow*>(std::calloc(kCensusRows, sizeof(WsCensusRow)));
  if (s_diag.census == nullptr) s_diag.census_on = 0;
  return s_diag.census != nullptr;
}

}  // namespace

// ---- Recording

void gp0_ring_record(const uint32_t* words, int count) {
  if (s_diag.ring == nullptr) {
    s_diag.ring = static_cast<Gp0RingEntry*>(std::calloc(kRingEntries, sizeof(Gp0RingEntry)));
    if (s_diag.ring == nullptr) return;
  }
  Gp0RingEntry& e = s_diag.ring[s_diag.ring_head];
  // The slot may hold an older packet. Clearing it keeps stale words and callers out of a shorter
  // packet or another opcode.
  e = {};
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.seq = static_cast<uint32_t>(s_diag.ring_seq);
  e.src = s_gpu.gp0_cmd_source_addr;
  e.pc = g_debug_last_store_pc;
  e.func = g_debug_current_func_addr;
  e.ra = guest_reg(kRegRa);
  e.opcode = static_cast<uint8_t>(words[0] >> 24);
  // The length saturates at 255 and may exceed the twelve words kept: a packet of 20 words stores
  // 20 here but only w[0] to w[11].
  e.words = static_cast<uint8_t>(count >= 255 ? 255 : (count < 0 ? 1 : count));
  const int keep = count < kRingWords ? (count < 0 ? 0 : count) : kRingWords;
  for (int i = 0; i < keep; ++i) e.w[i] = words[i];
  if (e.opcode == kCopyOpcode) find_copy_callers(e);
  ++s_diag.ring_seq;
  s_diag.ring_head = (s_diag.ring_head + 1) % kRingEntries;
}

namespace {

// The fields both histories share, for the transfer rectangle (x, y, w, h).
template <class Entry>
void history_open(Entry& e, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  e = {};
  e.x = x;
  e.y = y;
  e.w = w;
  e.h = h;
  e.func = g_debug_current_func_addr;
  e.sp = guest_reg(kRegSp);
  e.s1 = guest_reg(kRegS1);
}

// Counts one transfer word into the open entry, keeping the first four.
template <class Entry>
void history_word(Entry* entries, int slot, uint32_t word) {
  // Words that arrive while no entry is open are dropped, which is how transfers beyond a full
  // history go unrecorded.
  if (slot < 0) return;
  Entry& e = entries[slot];
  // The count goes on past the stored words, so it gives the transfer's length in words even
  // though only four are kept.
  if (e.count < 4) e.words[e.count] = word;
  ++e.count;
}

}  // namespace

// When the history is full this returns without touching a0_slot. The previous upload must
// therefore have been closed, or the new words would be counted into its entry.
void gpu_a0_history_open() {
  if (s_diag.a0_count >= kA0Entries) return;
  const int slot = s_diag.a0_count++;
  A0HistoryEntry& e = s_diag.a0[slot];
  history_open(e, s_gpu.vram_write_x, s_gpu.vram_write_y, s_gpu.vram_write_w, s_gpu.vram_write_h);
  e.ra = guest_reg(kRegRa);
  e.s2 = guest_reg(kRegS2);
  e.a0 = guest_reg(kRegA0);
  e.a1 = guest_reg(kRegA1);
  e.frame = static_cast<uint32_t>(s_frame_count);
  if (debug_cpu_ptr != nullptr) {
    // Stack words up to the end of the 2 MiB RAM window.
    const uint32_t off = e.sp & (kRamBytes - 1);
    // The bound is on the whole word: with an offset of 0x1FFFF8 two words are read and the other
    // eight stay zero.
    for (int i = 0; i < kA0StackWords && off + 4u * i + 4 <= kRamBytes; ++i) e.stack[i] = psx_read_word(e.sp + 4u * i);
  }
  s_diag.a0_slot = slot;
}

void gpu_a0_history_word(uint32_t word) { history_word(s_diag.a0, s_diag.a0_slot, word); }

void gpu_a0_history_close() { s_diag.a0_slot = -1; }

void gpu_c0_history_open() {
  if (s_diag.c0_count >= kC0Entries) return;
  const int slot = s_diag.c0_count++;
  history_open(s_diag.c0[slot], s_gpu.vram_read_x, s_gpu.vram_read_y, s_gpu.vram_read_w, s_gpu.vram_read_h);
  s_diag.c0_slot = slot;
}

void gpu_c0_history_word(uint32_t word) { history_word(s_diag.c0, s_diag.c0_slot, word); }

void gpu_c0_history_close() { s_diag.c0_slot = -1; }

bool gpu_census_on() { return s_diag.census_on != 0; }

void gpu_census_record(uint32_t command, int x, int y, int xmin, int xmax, int tagged) {
  if (!census_reserve()) return;
  // The sequence number modulo the row count picks the slot, so a full census overwrites its
  // oldest row. Coordinates are narrowed to 16 bits below.
  WsCensusRow& r = s_diag.census[s_diag.census_seq % kCensusRows];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.src = s_gpu.gp0_cmd_source_addr;
  r.cam_x = static_cast<int16_t>(psx_read_half(kCamXAddr));
  r.cam_y = static_cast<int16_t>(psx_read_half(kCamYAddr));
  r.x = static_cast<int16_t>(x);
  r.y = static_cast<int16_t>(y);
  r.xmin = static_cast<int16_t>(xmin);
  r.xmax = static_cast<int16_t>(xmax);
  r.base_x = static_cast<int16_t>(s_gpu.draw_area_left);
  r.opcode = static_cast<uint8_t>(command);
  r.tagged = static_cast<uint8_t>(tagged);
  ++s_diag.census_seq;
}

// ---- Getters

uint64_t gpu_gp0_ring_total() { return s_diag.ring_seq; }
int gpu_gp0_ring_capacity() { return kRingEntries; }
int gpu_gp0_ring_max_words() { return kRingWords; }

namespace {
uint64_t ring_held() { return s_diag.ring_seq < kRingEntries ? s_diag.ring_seq : kRingEntries; }
// Index 0 is the oldest entry held, and i must be below ring_held(). After 1,048,578 packets the
// first two are gone, so index 0 maps to slot 2.
const Gp0RingEntry& ring_oldest_plus(uint64_t i) {
  const uint64_t first = s_diag.ring_seq - ring_held();
  return s_diag.ring[(first + i) % kRingEntries];
}
}  // namespace

// Walks the whole ring from the oldest entry. If the frame has more than `max` packets, its
// earliest ones are returned.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* items, int max) {
  if (max <= 0 || s_diag.ring == nullptr || items == nullptr) return 0;
  int n = 0;
  const uint64_t held = ring_held();
  for (uint64_t i = 0; i < held && n < max; ++i) {
    const Gp0RingEntry& e = ring_oldest_plus(i);
    if (e.frame == frame) items[n++] = e;
  }
  return n;
}

void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last) {
  uint32_t f = 0, l = 0;
  // An empty ring has to be excluded first, because ring_held() - 1 would wrap around.
  if (s_diag.ring != nullptr && s_diag.ring_seq != 0) {
    f = ring_oldest_plus(0).frame;
    l = ring_oldest_plus(ring_held() - 1).frame;
  }
  if (first != nullptr) *first = f;
  if (last != nullptr) *last = l;
}

int gpu_get_a0_count() { return s_diag.a0_count; }

// The outputs must not be null. They are written only for a valid index and stay untouched when 0
// is returned.
int gpu_get_a0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0,
                       uint32_t* word1, uint32_t* count) {
  if (i < 0 || i >= s_diag.a0_count) return 0;
  const A0HistoryEntry& e = s_diag.a0[i];
  *x = e.x, *y = e.y, *w = e.w, *h = e.h;
  *word0 = e.words[0], *word1 = e.words[1], *count = e.count;
  return 1;
}

int gpu_get_a0_extra(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stack[10]) {
  if (i < 0 || i >= s_diag.a0_count) return 0;
  const A0HistoryEntry& e = s_diag.a0[i];
  *func = e.func, *sp = e.sp, *ra = e.ra, *s1 = e.s1;
  // Copies ten words, so the caller's array must hold that many; the parameter is really a pointer
  // and its size is not checked.
  std::memcpy(stack, e.stack, sizeof(e.stack));
  return 1;
}

int gpu_get_a0_src(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
  if (i < 0 || i >= s_diag.a0_count) return 0;
  const A0HistoryEntry& e = s_diag.a0[i];
  *s2 = e.s2, *a0 = e.a0, *a1 = e.a1, *frame = e.frame;
  return 1;
}

int gpu_get_c0_count() { return s_diag.c0_count; }

int gpu_get_c0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func, uint32_t* sp,
                       uint32_t* s1, uint32_t* word0, uint32_t* word1, uint32_t* count) {
  if (i < 0 || i >= s_diag.c0_count) return 0;
  const C0HistoryEntry& e = s_diag.c0[i];
  *x = e.x, *y = e.y, *w = e.w, *h = e.h;
  *func = e.func, *sp = e.sp, *s1 = e.s1;
  *word0 = e.words[0], *word1 = e.words[1], *count = e.count;
  return 1;
}

uint32_t gpu_get_opcode_count(int command) { return s_gp0_count.opcode[command & 0xFF]; }
uint64_t gpu_get_gp0_count() { return s_gp0_count.write_count; }

void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy) {
  *nop = s_gp0_count.nop;
  *fill = s_gp0_count.fill;
  *draw = s_gp0_count.draw;
  *env = s_gp0_count.env;
  *copy = s_gp0_count.copy;
}

void gpu_get_draw_area(GpuDrawArea* out) {
  out->left = s_gpu.draw_area_left;
  out->top = s_gpu.draw_area_top;
  out->right = s_gpu.draw_area_right;
  out->bottom = s_gpu.draw_area_bottom;
  out->offset_x = s_gpu.draw_offset_x;
  out->offset_y = s_gpu.draw_offset_y;
}

// Switching off keeps the rows already recorded, which can still be dumped. Switching on allocates
// nothing until the next record.
int gpu_ws_census_set(int on) {
  s_diag.census_on = on != 0 ? 1 : 0;
  return s_diag.census_on;
}

uint64_t gpu_ws_census_seq() { return s_diag.census_seq; }

int gpu_ws_census_csv(uint32_t first_frame, uint32_t last_frame, std::string* text) {
  if (s_diag.census == nullptr) return -1;
  *text = "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n";
  const uint64_t held = s_diag.census_seq < kCensusRows ? s_diag.census_seq : kCensusRows;
  int rows = 0;
  // The longest possible row is 80 characters, so a line is never truncated.
  char line[160];
  for (uint64_t i = 0; i < held; ++i) {
    // Adding i to the oldest held sequence number visits rows in recording order even after
    // wrap-around. Both frame limits are inclusive.
    const WsCensusRow& r = s_diag.census[(s_diag.census_seq - held + i) % kCensusRows];
    if (r.frame < first_frame || r.frame > last_frame) continue;
    std::snprintf(line, sizeof line, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src, r.cam_x, r.cam_y,
                  r.x, r.y, r.xmin, r.xmax, r.base_x, r.opcode, r.tagged);
    *text += line;
    ++rows;
  }
  return rows;
}

// A frame range without rows still writes a file holding just the header and returns 0, the same
// value as when no census exists and no file is written.
int gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* name) {
  if (s_diag.census == nullptr) return 0;
  // A census dump names a plain file in the runtime's folder: no folders, no
  // way out of it.
  if (!PSXRuntime::is_plain_file_name(name)) {
    std::fprintf(stderr, "gpu: census dump refused: \"%s\" is not a plain file name\n", name ? name : "(null)");
    return -1;
  }
  const std::filesystem::path target = PSXRuntime::diagnostic_file_path(name);
  if (target.empty()) return -1;
  std::string text;
  const int rows = gpu_ws_census_csv(first_frame, last_frame, &text);
  if (!file_replace_contents(target, text, nullptr)) return -1;
  return rows;
}

uint16_t* gpu_get_vram_ptr() { return &g_vram[0][0]; }
int gpu_get_vram_bytes() { return static_cast<int>(sizeof(g_vram)); }

// Null pointers make the next record allocate again. The history arrays keep their old contents,
// which the zeroed counts hide from the getters.
void gpu_diag_reset_for_tests() {
  std::free(s_diag.ring);
  std::free(s_diag.census);
  s_diag.ring = nullptr;
  s_diag.census = nullptr;
  s_diag.ring_head = 0;
  s_diag.ring_seq = 0;
  s_diag.last_copy_sp = 0;
  s_diag.a0_count = s_diag.c0_count = 0;
  s_diag.a0_slot = s_diag.c0_slot = -1;
  s_diag.census_seq = 0;
  s_diag.census_on = 1;
}
