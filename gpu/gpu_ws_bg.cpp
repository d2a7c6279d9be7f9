// Wide background streaming. The game draws its 2D backgrounds from layers
// of 16 x 16 tiles: a ring of tile cells per layer in guest RAM, filled from
// the map as the camera scrolls, and one sprite packet per visible cell. The
// ring stops at the 4:3 edges, so in native wide the margins would stay
// empty. Host side, this unit learns how each tile is drawn from the game's
// own sprite packets (by CLUT id), and after the game clears a wide frame it
// draws the ring cells of the margin columns straight into the renderer's
// wide surface (never into VRAM, where the margins have no place). The
// column hooks, the guest-RAM refill and the validator serve game code that
// widens the stream itself; nothing in this system calls them.
#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"

// Owned by this unit: allocated by the first recorded tile packet and freed by ws_bg_reset, so a
// reader must test for null.
ZorvClutEntry* g_zorv_clut = nullptr;

namespace {

// Admits the 256, 320 and 368 pixel modes and leaves out 512 and 640.
constexpr int kMaxWideDisplayWidth = 384;
constexpr int kTile = 16;
constexpr int kRingRows = 32;
// 32 rows of 2-byte cells; multiplied by the ring's column count it gives the size of one layer's
// ring, 64 * 64 = 4096 bytes.
constexpr int kRingRowBytes = 64;  // bytes per ring column across its 32 rows
constexpr int kRevealRows = 16;
constexpr uint32_t kMaxLayers = 64;  // a bad configuration cannot loop for long
// Physical bounds, both inclusive, of the game's packet buffer: 0x8000 bytes, the same span that
// kBufWindow covers.
constexpr uint32_t kTileWindowLo = 0xB91C0;
constexpr uint32_t kTileWindowHi = 0xC11BF;
// Scratchpad words in which the game keeps pointers to its map, its cell blocks and its tile
// attributes.
constexpr uint32_t kScratchMapBase = 0x1F800004;
constexpr uint32_t kScratchCellBase = 0x1F800008;
constexpr uint32_t kScratchAttrBase = 0x1F80000C;
// One map block is 16 x 16 cells of 2 bytes, covering 256 x 256 pixels.
constexpr uint32_t kBlockBytes = 512;
constexpr int kBlockPixels = 256;
constexpr uint32_t kClutBase = 0x7980;
constexpr int kVramRows = 512;

// Relocated packet buffer: two 16 KiB halves become 32 KiB lists.
constexpr uint32_t kBufBaseBias = 0x7FF46E40;  // adds to a: a - 0x800B91C0
constexpr uint32_t kBufHalfBytes = 0x4000;
constexpr uint32_t kBufWindow = 0x7FFF;
constexpr uint32_t kRelocBase[2] = {0x80140000, 0x80148000};
constexpr uint32_t kRelocBytes = 0x8000;
constexpr uint32_t kNodeBytes = 16;
// Stays below the 2048 nodes of 16 bytes that a 32 KiB list holds.
constexpr int kRelocCap = 1800;
constexpr int kDefaultCap = 1000;

// Guest addresses and sizes of the background data. ring_cols has to be a power of two, because
// ring_cell_addr wraps columns with a mask.
struct Bg2dLayout {
  uint32_t layer_base, layer_struct_stride, layer_count;
  uint32_t ring_base, ring_cols;
  uint32_t map_size_addr, layer_stride_addr;
  uint32_t packet_cap;
  // Columns the game itself draws; psx_ws_bg2d_cols updates it.
  int32_t native_cols;
};

struct BgState {
  Bg2dLayout layout;
  int32_t hostside;
  int32_t emit_calls, emit_tiles;
  int32_t reloc, freshfix;
  uint32_t refill_frame;
  int32_t refill_cols;
  int32_t void_generation;
  uint32_t stage_frame;
  int32_t seeded[2];
};

constexpr BgState bg_initial() {
  BgState s{};
  // Positional, in member order. The 21 native columns are the 20 that fill 320 pixels plus one
  // for a partly scrolled tile.
  s.layout = {0x800971F8, 84, 3, 0x800A21B8, 64, 0x800CD338, 0x8008EC10, 1000, 21};
  s.freshfix = 1;
  s.refill_frame = 0xFFFFFFFF;
  s.void_generation = 1;
  s.stage_frame = 0xFFFFFFFF;
  return s;
}

BgState s_bg = bg_initial();

// An unreadable address yields 0, which the callers take as an empty cell or a missing table.
uint32_t rd(uint32_t a, int bytes) {
  uint32_t v = 0;
  return ws_guest_read(a, bytes, &v) ? v : 0;
}

int margin() { return ws_nw_offset(); }

bool widened() {
  return ws_mode == 2 && !ws_frame_43() && ws_display_width() <= kMaxWideDisplayWidth && margin() >= 1;
}

// The margin rounded up to whole tiles: 53 pixels need (53 + 15) >> 4 = 4 columns.
int left_cols() { return widened() ? (margin() + 15) >> 4 : 0; }

// The same rounding in pixels, 53 to 64, so start positions and column counts stay in step.
int margin_step() { return (margin() + 15) & ~15; }

uint32_t layer_count() { return s_bg.layout.layer_count < kMaxLayers ? s_bg.layout.layer_count : kMaxLayers; }

// Never 0, since the wrap mask ring_cols() - 1 would then have all bits set.
uint32_t ring_cols() { return s_bg.layout.ring_cols != 0 ? s_bg.layout.ring_cols : 1; }

struct Layer {
  int32_t sx, sy;
  uint32_t record;
  uint32_t ring;
};

// Reads the scroll position of layer i as signed halfwords. A parent index of 0 or more adds that
// layer's own scroll, one level deep; a negative one means none. Ring i directly follows ring i -
// 1 in guest RAM.
Layer layer_at(uint32_t i) {
  const Bg2dLayout& l = s_bg.layout;
  Layer r{};
  r.record = l.layer_base + i * l.layer_struct_stride;
  r.sx = static_cast<int16_t>(rd(r.record + 10, 2));
  r.sy = static_cast<int16_t>(rd(r.record + 14, 2));
  const auto parent = static_cast<int8_t>(rd(r.record + 82, 1));
  if (parent >= 0) {
    const uint32_t p = l.layer_base + static_cast<uint32_t>(parent) * l.layer_struct_stride;
    r.sx += static_cast<int16_t>(rd(p + 10, 2));
    r.sy += static_cast<int16_t>(rd(p + 14, 2));
  }
  r.ring = l.ring_base + i * ring_cols() * kRingRowBytes;
  return r;
}

// Row and column wrap, so callers may pass positions beyond the ring or below zero. With 64
// columns, row 33 and column -1 become row 1 and column 63, at byte offset 2 * (64 + 63) = 254.
uint32_t ring_cell_addr(const Layer& ly, int row, int col) {
  return ly.ring + 2 * ((static_cast<uint32_t>(row) & (kRingRows - 1)) * ring_cols() +
                        (static_cast<uint32_t>(col) & (ring_cols() - 1)));
}

// Draws one ring column downwards from row r0. The low 14 bits of a cell select an attribute word,
// which gives the texture position and the CLUT; the CLUT then selects the recorded draw state.
void emit_column(const Layer& ly, uint32_t attr_table, int col, int sx_screen, int r0, int fy, int y0) {
  for (int j = 0; j < kRevealRows; ++j) {
    const uint32_t cell = rd(ring_cell_addr(ly, r0 + j, col), 2);
    // Empty cells, and attributes whose top byte is 0xFF, draw nothing.
    if (cell == 0) continue;
    const uint32_t a = rd(attr_table + 4 * (cell & 0x3FFF), 4);
    if ((a >> 24) == 0xFF) continue;
    // Rebuilds the CLUT id: attribute bits 12-15 become its bits 6-9, bit 30 adds 0x400, and bits
    // 8-11 are the low four. An attribute of 0x1200 gives 0x7980 + 0x40 + 2 = 0x79C2, which is the
    // palette at x 32, y 487.
    const uint32_t clut = (kClutBase + ((a >> 6) & 0x3C0) + ((a & (1u << 30)) != 0 ? 0x400 : 0)) | ((a >> 8) & 0xF);
    const ZorvClutEntry& e = g_zorv_clut[clut & 0x7FFF];
    // No packet with this CLUT has been recorded yet, so its texture page and colour are unknown
    // and the tile is left out.
    if ((e.flags & 1) == 0) continue;
    gr_wide_emit_tile(y0, sx_screen, y0 - fy + kTile * j, static_cast<int>((a >> 16) & 0xF) * kTile,
                      static_cast<int>((a >> 20) & 0xF) * kTile, static_cast<int>(clut & 0xF) * kTile,
                      static_cast<int>((clut >> 6) & 0x1FF), e.texpage, e.color, static_cast<int>((cell >> 14) & 1),
                      e.semi_mode, (e.flags >> 1) & 1);
    ++s_bg.emit_tiles;
  }
}

// The walk shared by the refill and the validator: every map column c0 + k
// (k in [first, last)) of every layer, with its ring rows from sy - 16.
template <typename Column>
void walk_columns(int first, int last, Column column) {
  // The map size is counted in blocks of 256 pixels, one byte per axis. The map holds one block
  // number per byte, and layer_bytes separates the layers.
  const uint32_t map_w = rd(s_bg.layout.map_size_addr, 1);
  const uint32_t map_h = rd(s_bg.layout.map_size_addr + 1, 1);
  const uint32_t layer_bytes = rd(s_bg.layout.layer_stride_addr, 2);
  const uint32_t map_base = rd(kScratchMapBase, 4);
  const uint32_t cell_base = rd(kScratchCellBase, 4);
  for (uint32_t i = 0; i < layer_count(); ++i) {
    const Layer ly = layer_at(i);
    const int c0 = ly.sx / kTile;
    const int y_start = ly.sy - kTile;
    // Starts one tile above the view, or at the view itself when that tile would lie above the
    // map. Both cases end at the same ring row: sy 40 walks rows 1 to 18, sy 8 walks rows 0 to 16.
    const int rows = y_start >= 0 ? 18 : 17;
    const int first_row_y = y_start >= 0 ? y_start : ly.sy;
    const uint32_t b_first = rd(ly.record + 77, 1), b_last = rd(ly.record + 78, 1);
    for (int k = first; k < last; ++k) {
      const int cx = c0 + k;
      const int x = cx * kTile;
      bool inside = false;
      uint32_t bc = 0;
      if (x >= 0) {
        bc = static_cast<uint32_t>(x / kBlockPixels);
        // The layer's range of block columns may wrap: first 6 and last 1 accept 6 and up, and
        // also 0 and 1.
        inside = b_first <= b_last ? (bc >= b_first && bc <= b_last) : (bc >= b_first || bc <= b_last);
      }
      for (int r = 0; r < rows; ++r) {
        const int py = first_row_y + kTile * r;
        const uint32_t ring_addr = ring_cell_addr(ly, py / kTile, cx);
        uint32_t map_cell = 0;
        // Rows outside the map keep map_cell at 0, an empty cell.
        if (inside && py >= 0 && static_cast<uint32_t>(py / kBlockPixels) < map_h) {
          const uint32_t block =
              rd(map_base + i * layer_bytes + static_cast<uint32_t>(py / kBlockPixels) * map_w + bc, 1);
          // Cells lie 32 bytes per row within a block: x 272 and py 40 fall in block column 1, at
          // cell row 2 and column 1, so at offset 64 + 2 = 66.
          map_cell = rd(cell_base + block * kBlockBytes + static_cast<uint32_t>((py / kTile) & 15) * 32 +
                            static_cast<uint32_t>((x / kTile) & 15) * 2,
                        2);
        }
        column(x, inside, ring_addr, map_cell);
      }
      // A ring address of 0 marks the end of a column, so the callback must test for it before
      // using the address.
      if (x < 0 || inside) column(x, inside, 0, 0);  // end of a handled column
    }
  }
}

// Rewrites the ring from the map for the native columns and the margins on both sides.
void refill() {
  const int l = left_cols();
  if (l <= 0) return;
  // Reset only once a refill really runs, so the count of the last one stays readable.
  s_bg.refill_cols = 0;
  walk_columns(-l, s_bg.layout.native_cols + l, [](int x, bool inside, uint32_t ring_addr, uint32_t map_cell) {
    if (ring_addr == 0) {
      ++s_bg.refill_cols;
      return;
    }
    if (x < 0) {
      // Left of the map there is nothing to show; clearing the cell keeps an old tile from
      // reappearing there. Columns at x >= 0 outside the layer's block range are left as they are.
      ws_guest_write(ring_addr, 2, 0);
    } else if (inside) {
      ws_guest_write(ring_addr, 2, map_cell);
    }
  });
}

// Several hooks call this within one frame, and only the first does the work. The frame is marked
// even when no refill follows.
void refill_step() {
  const uint32_t f = ws_frame_now();
  if (f == s_bg.refill_frame) return;
  s_bg.refill_frame = f;
  if (s_bg.freshfix != 0 && widened()) refill();
}

bool reveal_on() { return s_bg.hostside != 0 && widened(); }

bool reloc_applies(uint32_t a) {
  // The sum wraps around, so one comparison tests both ends: 0x800B91C0 becomes 0, while a lower
  // address becomes a huge value and fails. Relocation and host-side drawing exclude each other.
  return s_bg.reloc != 0 && s_bg.hostside == 0 && left_cols() > 0 && a + kBufBaseBias <= kBufWindow;
}

// Fills a buffer with a ready-linked packet list. Each node is a tag word, holding length 3 and
// the address of the next node, followed by three data words that begin with a sprite command.
void seed_list(uint32_t base) {
  for (uint32_t p = base; p < base + kRelocBytes - kNodeBytes; p += kNodeBytes) {
    ws_guest_write(p, 4, 0x03000000 | ((p + kNodeBytes) & 0xFFFFFF));
    ws_guest_write(p + 4, 4, 0x7D000000);
  }
  // The last node carries the end marker 0xFFFFFF instead of a next address, which stops the list
  // there.
  ws_guest_write(base + kRelocBytes - kNodeBytes, 4, 0x03FFFFFF);
  ws_guest_write(base + kRelocBytes - kNodeBytes + 4, 4, 0x7D000000);
}

}  // namespace

void ws_bg_reset() {
  s_bg = bg_initial();
  std::free(g_zorv_clut);
  // Cleared so that the next recorded packet allocates a new, empty table.
  g_zorv_clut = nullptr;
}

// Replaces the built-in layout, except native_cols, which keeps its value until psx_ws_bg2d_cols
// sets it.
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap) {
  Bg2dLayout& l = s_bg.layout;
  l.layer_base = layer_base;
  l.ring_base = ring_base;
  l.map_size_addr = map_size_addr;
  l.layer_stride_addr = layer_stride_addr;
  l.ring_cols = ring_cols;
  l.layer_count = layer_count;
  l.layer_struct_stride = layer_struct_stride;
  l.packet_cap = packet_cap;
}

int ws_bg2d_left_cols() { return left_cols(); }
int zorv_hostside_active() { return reveal_on() ? 1 : 0; }
int gpu_ws_zorv_reveal_is_active() { return zorv_hostside_active(); }

// Draws the l tile columns on each side of the native ones for every layer, in layer order, so
// later layers land on top of earlier ones.
void gpu_ws_zorv_emit_reveal(int base_x, int y0) {
  const int l = left_cols();
  if (!reveal_on() || g_zorv_clut == nullptr || l <= 0) return;
  const uint32_t attr_table = rd(kScratchAttrBase, 4);
  if (attr_table == 0) return;
  ++s_bg.emit_calls;
  // Counts the tiles of this call alone, while emit_calls keeps adding up.
  s_bg.emit_tiles = 0;
  // The target must be chosen before the tiles are emitted.
  gr_wide_set_target(base_x);
  const int n = s_bg.layout.native_cols;
  for (uint32_t i = 0; i < layer_count(); ++i) {
    const Layer ly = layer_at(i);
    const int c0 = ly.sx / kTile, r0 = ly.sy / kTile;
    const int fx = ly.sx & 15, fy = ly.sy & 15;
    // Screen x becomes VRAM x: the tile is placed like the frame buffer's
    // own drawing, whatever the buffer's base.
    for (int k = 0; k < l; ++k) {
      // With 4 margin columns, fx 5 and base_x 0, the left tiles start at -69, -53, -37 and -21,
      // and the right ones at 331, where the 21 native columns end.
      emit_column(ly, attr_table, c0 - l + k, base_x - kTile * l - fx + kTile * k, r0, fy, y0);
      emit_column(ly, attr_table, c0 + n + k, base_x + kTile * n - fx + kTile * k, r0, fy, y0);
    }
  }
}

void gpu_ws_zorv_bg_record(uint32_t packet_address, int clut_id, int texpage, uint32_t color, int semi_mode,
                           int raw) {
  const uint32_t src = packet_address & kWsPhysMask;
  // Only sprites from the tile packet buffer describe background tiles; others could overwrite an
  // entry with unrelated draw state.
  if (src < kTileWindowLo || src > kTileWindowHi) return;
  if (g_zorv_clut == nullptr) {
    g_zorv_clut = static_cast<ZorvClutEntry*>(std::calloc(kZorvClutEntries, sizeof(ZorvClutEntry)));
    if (g_zorv_clut == nullptr) return;
  }
  // The 15-bit mask matches the 32768 entries. The latest packet with a given CLUT replaces the
  // earlier one.
  ZorvClutEntry& e = g_zorv_clut[static_cast<uint32_t>(clut_id) & 0x7FFF];
  e.texpage = static_cast<uint16_t>(texpage);
  // Drops the top byte and keeps the 24-bit colour.
  e.color = color & 0xFFFFFF;
  e.semi_mode = static_cast<uint8_t>(semi_mode & 3);
  e.flags = static_cast<uint8_t>(1 | (raw != 0 ? 2 : 0));
}

// ---- Switches and counters

int gpu_ws_zorv_set_hostside(int on) { return s_bg.hostside = on != 0; }
int gpu_ws_zorv_hostside_get() { return s_bg.hostside; }
int gpu_ws_zorv_emit_calls() { return s_bg.emit_calls; }
int gpu_ws_zorv_emit_tiles() { return s_bg.emit_tiles; }
// Scans the whole table and counts distinct CLUT ids, so repeated packets with one CLUT count
// once.
int gpu_ws_zorv_clut_count() {
  if (g_zorv_clut == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < kZorvClutEntries; ++i) n += g_zorv_clut[i].flags & 1;
  return n;
}
int gpu_ws_zorv_set_reloc(int on) { return s_bg.reloc = on != 0; }
int gpu_ws_zorv_reloc_get() { return s_bg.reloc; }
int gpu_ws_zorv_set_freshfix(int on) { return s_bg.freshfix = on != 0; }
int gpu_ws_zorv_freshfix_get() { return s_bg.freshfix; }
int gpu_ws_zorv_refill_cols() { return s_bg.refill_cols; }

// Compares the native columns only, skips cells outside the layer's block range and writes nothing
// to guest RAM. bad may be null.
int gpu_ws_zorv_validate(int* bad) {
  int compared = 0, mismatched = 0;
  walk_columns(0, s_bg.layout.native_cols, [&](int, bool inside, uint32_t ring_addr, uint32_t map_cell) {
    if (ring_addr == 0 || !inside) return;
    ++compared;
    if (rd(ring_addr, 2) != map_cell) ++mismatched;
  });
  if (bad != nullptr) *bad = mismatched;
  return compared;
}

// ---- Guest-code hooks of the streamer

int psx_ws_bg2d_cols(int native_cols) {
  // Stored before the refill, which uses it to find the right margin.
  s_bg.layout.native_cols = native_cols;
  refill_step();
  // The host draws the margins itself here, so the game's loop keeps its native width.
  if (reveal_on()) return native_cols;
  // With a 53-pixel margin, 21 columns become 21 + 2 * 4 = 29.
  return widened() ? native_cols + 2 * left_cols() : native_cols;
}
int psx_ws_zorv_bg_cols(int native_cols) { return psx_ws_bg2d_cols(native_cols); }

int psx_ws_bg2d_startcol(int column, int mask) {
  refill_step();
  if (reveal_on()) return column;
  // Steps back by the margin columns and wraps in the ring: column 2 less 4, under mask 0x3F, is
  // 62.
  return widened() ? (column - left_cols()) & mask : column & mask;
}
int psx_ws_zorv_bg_startcol(int column) { return psx_ws_bg2d_startcol(column, 0x3F); }

int psx_ws_bg2d_startx(int x) {
  if (reveal_on()) return x;
  // Moves left by as many whole tiles as psx_ws_bg2d_startcol steps back, so each column keeps its
  // place on screen.
  return widened() ? x - margin_step() : x;
}
int psx_ws_zorv_bg_startx(int x) { return psx_ws_bg2d_startx(x); }
// Unlike the drawing hooks, the streaming hooks widen under host-side drawing as well, because
// emit_column reads the margin tiles from the ring.
int psx_ws_bg2d_stream_left(int x) { return widened() ? x - margin_step() : x; }
int psx_ws_zorv_bg_stream_left(int x) { return psx_ws_bg2d_stream_left(x); }
int psx_ws_bg2d_stream_right(int x) { return widened() ? x + margin_step() : x; }
int psx_ws_zorv_bg_stream_right(int x) { return psx_ws_bg2d_stream_right(x); }

int psx_ws_bg2d_undercap(int count, int cap) {
  return widened() ? count < static_cast<int>(s_bg.layout.packet_cap) : count < cap;
}
int psx_ws_zorv_bg_undercap(int count) {
  // The fixed address is the start of the packet buffer, so this asks whether relocation is in
  // force at all.
  if (reloc_applies(0x800B91C0)) return count < kRelocCap;
  return widened() ? count < static_cast<int>(s_bg.layout.packet_cap) : count < kDefaultCap;
}

// Sends either half of the game's packet buffer to its larger list: 0x800B91C0 goes to the first,
// and 0x800BD1C0, which is 0x4000 further on, to the second.
uint32_t psx_ws_zorv_bg_bufbase(uint32_t address) {
  if (!reloc_applies(address)) return address;
  const int half = (address + kBufBaseBias) / kBufHalfBytes != 0 ? 1 : 0;
  // Each list is linked once, at first use; seeding it again would overwrite the packets already
  // in it.
  if (s_bg.seeded[half] == 0) {
    seed_list(kRelocBase[half]);
    s_bg.seeded[half] = 1;
  }
  return kRelocBase[half];
}

void psx_ws_zorv_bg_stage_init() {
  if (ws_clear_reveal == 0 || ws_mode != 2) return;
  const uint32_t f = ws_frame_now();
  // Repeated calls within one frame clear the margins just once.
  if (f == s_bg.stage_frame) return;
  s_bg.stage_frame = f;
  ++s_bg.void_generation;
  // Clears both margins of each known frame buffer over the full VRAM height, so no picture from
  // the previous stage stays beside the new one.
  for (int i = 0; i < ws_fb_n; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, kVramRows, 0, 3);
}

void psx_ws_zorv_bg_refill_all() {
  // Not tied to the once-per-frame limit of refill_step, so each call refills the ring at once.
  if (s_bg.freshfix != 0 && widened()) refill();
}
