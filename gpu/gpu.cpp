// The GPU's registers and everything around them that is not a GP0 command:
// start-up and reset, the GP1 control port, GPUSTAT with its poll rule,
// GPUREAD, the vertical blank, the display description and the conversion of
// a displayed pixel to RGB.
//
// The GPU never reports itself busy: commands run to completion as their last
// word arrives, so the status word only mirrors the registers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/interrupts.h"
#include "debug/crash_trace.h"
#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "overlay/event_ring.h"

// Keeps the register record s_gpu, which gpu_write_gp1 changes, gpu_read_gpustat packs into one
// word and gpu_get_display_info turns into a picture size and origin. That description is then
// passed to gpu_display_pixel_rgb for each pixel. Host settings live apart in s_host, so a guest
// reset loses neither the vblank callback nor the screen kind. gpu_init hands VRAM to the renderer
// before it resets the registers, and gpu_vblank_tick closes each frame's counters.
GpuState s_gpu;
uint16_t g_vram[kVramHeight][kVramWidth];
// The distinct x origins the guest has displayed from, in order of arrival; only the first ws_fb_n
// entries are valid.
int32_t ws_fb_base[kWsFbBases];
int32_t ws_fb_n;

// The `this` set starts as an empty range, with min high and max low, so that a first sample can
// replace both. gpu_vblank_tick copies it to the `last` set.
int32_t g_doff_cnt_this = 0, g_doff_min_this = 0x7FFFFFFF, g_doff_max_this = static_cast<int32_t>(0x80000001);
int32_t g_doff_cnt_last = 0, g_doff_min_last = 0, g_doff_max_last = 0;
uint64_t g_pollhack_vblank_count = 0;

namespace {

constexpr int kHresLut[4] = {256, 320, 512, 640};
constexpr int kHres2Width = 368;
constexpr int kDefaultHeight = 240;
constexpr int kMaxHeight = 512;
constexpr uint32_t kPollHackReads = 1000;
constexpr uint32_t kGpuVersion = 2;

// GPUSTAT bit positions.
constexpr int kStatTexpageY = 4, kStatSemi = 5, kStatColors = 7, kStatDither = 9, kStatDrawToDisplay = 10;
constexpr int kStatSetMask = 11, kStatCheckMask = 12, kStatInterlaceField = 13, kStatReverse = 14;
constexpr int kStatTextureDisable = 15, kStatHres2 = 16, kStatHres1 = 17, kStatVres = 19, kStatVideoMode = 20;
constexpr int kStatDepth = 21, kStatVInterlace = 22, kStatDisplayDisabled = 23, kStatIrq1 = 24;
constexpr int kStatDmaRequest = 25, kStatReadyCmd = 26, kStatReadyVramSend = 27, kStatReadyDma = 28;
constexpr int kStatDmaDirection = 29, kStatLcf = 31;

struct GpuHost {
  GpuVblankCallback vblank_callback;
  int pollhack_env;  // 0 unread, 1 off, 2 on
  int screen_kind_cfg;
  // True once screen_lut() has made its attempt, even when that left screen_lut null. Clearing it
  // asks for a rebuild.
  bool screen_lut_init;
  ColorLut* screen_lut;
};
GpuHost s_host = {};

void reset_doff_this() {
  g_doff_cnt_this = 0;
  g_doff_min_this = 0x7FFFFFFF;
  g_doff_max_this = static_cast<int32_t>(0x80000001);
}

// The variable is read once and the answer kept until gpu_reset_for_tests. Only its first
// character counts.
bool pollhack_enabled() {
  if (s_host.pollhack_env == 0) {
    const char* v = std::getenv("PSX_POLLHACK_VBLANK");
    s_host.pollhack_env = (v != nullptr && v[0] == '1') ? 2 : 1;
  }
  return s_host.pollhack_env == 2;
}

void gp1_display_enable(uint32_t word) {
  const int disable = static_cast<int>(word & 1);
  // Must run before the new value is stored, because it acts only on the step from enabled to
  // disabled. A repeated disable clears nothing again.
  if (disable == 1 && s_gpu.display_disabled == 0 && ws_clear_reveal != 0 && ws_mode == 2) {
    for (int i = 0; i < ws_fb_n; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, kVramHeight, 0, 3);
  }
  s_gpu.display_disabled = disable;
}

void gp1_display_area(uint32_t word) {
  s_gpu.display_area_x = static_cast<int32_t>(word & 0x3FF);
  s_gpu.display_area_y = static_cast<int32_t>((word >> 10) & 0x1FF);
  const int x = s_gpu.display_area_x;
  // Only x identifies a base, so two buffers at the same x and different y share one entry. A
  // known base keeps its place and does not become the newest.
  if (gpu_is_display_base(x)) return;
  if (ws_fb_n < kWsFbBases) {
    ws_fb_base[ws_fb_n++] = x;
    return;
  }
  // The list is full: the oldest entry drops out and the new one goes last.
  std::memmove(&ws_fb_base[0], &ws_fb_base[1], sizeof(ws_fb_base[0]) * (kWsFbBases - 1));
  ws_fb_base[kWsFbBases - 1] = x;
}

void gp1_display_mode(uint32_t word) {
  s_gpu.hres1 = static_cast<int32_t>(word & 3);
  s_gpu.vres = static_cast<int32_t>((word >> 2) & 1);
  s_gpu.video_mode = static_cast<int32_t>((word >> 3) & 1);
  s_gpu.display_depth = static_cast<int32_t>((word >> 4) & 1);
  s_gpu.vertical_interlace = static_cast<int32_t>((word >> 5) & 1);
  s_gpu.hres2 = static_cast<int32_t>((word >> 6) & 1);
  s_gpu.reverse_flag = static_cast<int32_t>((word >> 7) & 1);
}

void gp1_info(uint32_t word) {
  switch (word & 0xF) {
    case 2: s_gpu.gpuread_latch = s_gpu.texture_window_value; break;
    case 3:
      // Top 16 and left 32 read back as 16 << 10 | 32 = 0x4020.
      s_gpu.gpuread_latch = static_cast<uint32_t>(s_gpu.draw_area_top << 10 | s_gpu.draw_area_left);
      break;
    case 4:
      s_gpu.gpuread_latch = static_cast<uint32_t>(s_gpu.draw_area_bottom << 10 | s_gpu.draw_area_right);
      break;
    case 5:
      // The masks cut each offset to 11 bits, so the sign bits of a negative x cannot run into y.
      // An offset of -1 in both gives 0x3FFFFF.
      s_gpu.gpuread_latch = (static_cast<uint32_t>(s_gpu.draw_offset_y << 11) & 0x3FF800u) |
                            (static_cast<uint32_t>(s_gpu.draw_offset_x) & 0x7FFu);
      break;
    case 7: s_gpu.gpuread_latch = kGpuVersion; break;
    case 8: s_gpu.gpuread_latch = 0; break;
    default: break;  // the latch keeps its value
  }
}

[[noreturn]] void gp1_unknown(uint32_t word) {
  char reason[96];
  std::snprintf(reason, sizeof(reason), "GPU GP1 unknown command 0x%02X (word 0x%08X)", (word >> 24) & 0x3F, word);
  psx_fatal_halt(reason);
}

// The colour table for 15-bit readout, rebuilt lazily after a change of kind.
const ColorLut* screen_lut() {
  if (s_host.screen_lut_init) return s_host.screen_lut;
  // Set before the work, so that a raw kind or a failed allocation is not tried again for every
  // pixel.
  s_host.screen_lut_init = true;
  color_lut_destroy(s_host.screen_lut);
  s_host.screen_lut = nullptr;
  int kind = s_host.screen_kind_cfg;
  // PSX_SCREEN overrides the configured kind; an unknown name leaves `kind` as it was.
  if (const char* env = std::getenv("PSX_SCREEN")) screen_kind_from_name(env, &kind);
  if (kind == 0) return nullptr;
  ColorLutConfig config = {};
  config.kind = kind;
  // A negative gamma selects the model's own default.
  config.gamma = -1.0;
  config.target = 0;
  s_host.screen_lut = color_lut_create(&config);
  if (s_host.screen_lut != nullptr && color_lut_is_passthrough(s_host.screen_lut) != 0) {
    color_lut_destroy(s_host.screen_lut);
    s_host.screen_lut = nullptr;
  }
  return s_host.screen_lut;
}

}  // namespace

void gpu_reset_registers() {
  // This address is the one field of the record that outlives a reset, so it is saved before the
  // record is cleared.
  const uint32_t next_source = s_gpu.gp0_next_source_addr;
  s_gpu = {};
  s_gpu.display_disabled = 1;
  s_gpu.h_display_x1 = 0x200;
  s_gpu.h_display_x2 = 0xC00;
  s_gpu.v_display_y1 = 16;
  s_gpu.v_display_y2 = 256;
  s_gpu.gp0_next_source_addr = next_source;
  s_gpu.gp0_cmd_source_addr = kUnknownSource;
  gp0_reset_port();
}

bool gpu_is_display_base(int x) {
  for (int i = 0; i < ws_fb_n; ++i) {
    if (ws_fb_base[i] == x) return true;
  }
  return false;
}

void gpu_init() {
  std::memset(g_vram, 0, sizeof(g_vram));
  gr_init(&g_vram[0][0]);
  // Set before the reset, which carries this field over instead of clearing it.
  s_gpu.gp0_next_source_addr = kUnknownSource;
  gpu_reset_registers();
}

void gpu_write_gp1(uint32_t word) {
  // Bits 30 and 31 are dropped, so a top byte of 0x40 acts as command 0x00.
  const uint32_t command = (word >> 24) & 0x3F;
  switch (command) {
    case 0x00:
      gr_init(&g_vram[0][0]);
      gpu_reset_registers();
      break;
    // Abandons a half-received GP0 command or upload, so that the next GP0 word starts a new
    // command. The other registers stay as they are.
    case 0x01:
      s_gpu.gp0_state = kGp0Idle;
      s_gpu.gp0_words_collected = 0;
      s_gpu.gp0_words_needed = 0;
      s_gpu.vram_write_remaining = 0;
      gpu_a0_history_close();  // words of a later upload must not count into it
      break;
    case 0x02: s_gpu.irq1_flag = 0; break;
    case 0x03: gp1_display_enable(word); break;
    case 0x04: s_gpu.dma_direction = static_cast<int32_t>(word & 3); break;
    case 0x05: gp1_display_area(word); break;
    case 0x06:
      s_gpu.h_display_x1 = static_cast<int32_t>(word & 0xFFF);
      s_gpu.h_display_x2 = static_cast<int32_t>((word >> 12) & 0xFFF);
      break;
    case 0x07:
      s_gpu.v_display_y1 = static_cast<int32_t>(word & 0x3FF);
      s_gpu.v_display_y2 = static_cast<int32_t>((word >> 10) & 0x3FF);
      break;
    case 0x08: gp1_display_mode(word); break;
    default:
      if (command >= 0x10 && command <= 0x1F) {
        gp1_info(word);
        break;
      }
      // Commands 0x09 to 0x0F and 0x20 to 0x3F end here and do not return.
      gp1_unknown(word);
  }
}

uint32_t gpu_read_gpustat() {
  const uint32_t polls_before = s_gpu.gpustat_poll_count++;
  // True on the 1,000th status read since the count was last cleared, which each vertical blank
  // does. The count restarts even when the rule is off. When it is on, the field bit flips and a
  // vblank interrupt is raised, so a guest loop waiting on either can go on. The vblank callback
  // is not called. This comes before the word is packed, so the same read already shows the new
  // field bit.
  if (polls_before == kPollHackReads - 1) {
    s_gpu.gpustat_poll_count = 0;
    if (pollhack_enabled()) {
      ++g_pollhack_vblank_count;
      s_gpu.lcf ^= 1;
      psx_irq_raise(kIrqVblank, 0);
      event_ring_record_aux(10, 16, 0xFFFFFFFF);
    }
  }
  const GpuState& g = s_gpu;
  // Each field is masked before its shift, so an oversized value cannot spill into its neighbours.
  auto bit = [](int32_t v, int shift) { return static_cast<uint32_t>(v) << shift; };
  uint32_t s = bit(g.texpage_x & 0xF, 0) | bit(g.texpage_y & 1, kStatTexpageY) |
               bit(g.semi_transparency & 3, kStatSemi) | bit(g.texpage_colors & 3, kStatColors) |
               bit(g.dither_enabled & 1, kStatDither) | bit(g.draw_to_display & 1, kStatDrawToDisplay) |
               bit(g.set_mask_bit & 1, kStatSetMask) | bit(g.check_mask_bit & 1, kStatCheckMask) |
               bit(g.interlace_field & 1, kStatInterlaceField) | bit(g.reverse_flag & 1, kStatReverse) |
               bit(g.texture_disable & 1, kStatTextureDisable) | bit(g.hres2 & 1, kStatHres2) |
               bit(g.hres1 & 3, kStatHres1) | bit(g.vres & 1, kStatVres) | bit(g.video_mode & 1, kStatVideoMode) |
               bit(g.display_depth & 1, kStatDepth) | bit(g.vertical_interlace & 1, kStatVInterlace) |
               bit(g.display_disabled & 1, kStatDisplayDisabled) | bit(g.irq1_flag & 1, kStatIrq1) |
               bit(g.dma_direction & 3, kStatDmaDirection) | bit(g.lcf & 1, kStatLcf);
  // Every direction but 0 shows a request. Direction 2 adds 0x40000000 for the field and
  // 0x02000000 for this bit.
  if ((g.dma_direction & 3) != 0) s |= 1u << kStatDmaRequest;
  s |= 1u << kStatReadyCmd;
  if (g.vram_read_active != 0) s |= 1u << kStatReadyVramSend;
  s |= 1u << kStatReadyDma;
  return s;
}

uint32_t gpu_read_gpuread() {
  GpuState& g = s_gpu;
  if (g.vram_read_active == 0) return g.gpuread_latch;
  uint32_t word = 0;
  // Packs two pixels, the first in the low half. A block with an odd number of pixels ends in
  // mid-word: 3 by 1 takes two reads, and the second has zero in its upper half.
  for (int half = 0; half < 2 && g.vram_read_active != 0; ++half) {
    // Coordinates wrap at the edges of VRAM instead of running past them.
    const int x = static_cast<int>((g.vram_read_x + g.vram_read_col) & kVramXMask);
    const int y = static_cast<int>((g.vram_read_y + g.vram_read_row) & kVramYMask);
    word |= static_cast<uint32_t>(gr_vram_read(x, y)) << (16 * half);
    if (++g.vram_read_col >= g.vram_read_w) {
      g.vram_read_col = 0;
      if (++g.vram_read_row >= g.vram_read_h) g.vram_read_active = 0;
    }
  }
  gpu_c0_history_word(word);
  if (g.vram_read_active == 0) gpu_c0_history_close();
  // Reads after the end of the transfer repeat this last word until something else sets the latch.
  g.gpuread_latch = word;
  return word;
}

void gpu_vblank_tick() {
  s_gpu.lcf ^= 1;
  // A frame without samples leaves the `last` values of the previous one standing.
  if (g_doff_cnt_this != 0) {
    g_doff_cnt_last = g_doff_cnt_this;
    g_doff_min_last = g_doff_min_this;
    g_doff_max_last = g_doff_max_this;
  }
  reset_doff_this();
  s_gpu.gpustat_poll_count = 0;
  psx_irq_raise(kIrqVblank, 0);
  // Called last, so the callback sees the flipped field bit, the cleared counters and the
  // interrupt already raised.
  if (s_host.vblank_callback != nullptr) s_host.vblank_callback();
}

void gpu_set_vblank_callback(GpuVblankCallback callback) { s_host.vblank_callback = callback; }

int gpu_get_display_info(GpuDisplayInfo* out) {
  GpuDisplayInfo info = {};
  info.display_x = s_gpu.display_area_x;
  info.display_y = s_gpu.display_area_y;
  // hres2 wins over hres1, whose value then does not matter.
  info.width = s_gpu.hres2 != 0 ? kHres2Width : kHresLut[s_gpu.hres1 & 3];
  // An empty or reversed range falls back to 240 lines. Doubling follows and then the cap: 16 to
  // 288 is 272 lines, doubled to 544 and cut to 512.
  int height = s_gpu.v_display_y1 < s_gpu.v_display_y2 ? s_gpu.v_display_y2 - s_gpu.v_display_y1 : kDefaultHeight;
  if (s_gpu.vres != 0) height *= 2;
  info.height = height > kMaxHeight ? kMaxHeight : height;
  info.depth24 = s_gpu.display_depth & 1;
  info.disabled = s_gpu.display_disabled;
  if (out != nullptr) *out = info;
  return info.height;
}

int gpu_display_width_or(int fallback) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info.width != 0 ? info.width : fallback;
}

int gpu_display_height_or(int fallback) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info.height != 0 ? info.height : fallback;
}

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b) {
  const int row = (info->display_y + y) & static_cast<int>(kVramYMask);
  if (info->depth24 != 0) {
    // A 24-bit picture is the VRAM row read as bytes, each pixel low byte first.
    const auto* bytes = reinterpret_cast<const uint8_t*>(g_vram[row]);
    // The origin counts 16-bit units and a pixel takes three bytes. Origin 320 and x 10 give 640 +
    // 30, so bytes 670 to 672. The masks below wrap within the row's 2,048 bytes.
    const int base = 2 * info->display_x + 3 * x;
    *r = bytes[(base + 0) & 2047];
    *g = bytes[(base + 1) & 2047];
    *b = bytes[(base + 2) & 2047];
    return;
  }
  const uint16_t p = g_vram[row][(info->display_x + x) & static_cast<int>(kVramXMask)];
  // Without a table the channels are only shifted, so 31 becomes 248 here and not 255.
  if (const ColorLut* lut = screen_lut()) {
    color_lut_map555(lut, p, r, g, b);
    return;
  }
  *r = static_cast<uint8_t>((p & 0x1F) << 3);
  *g = static_cast<uint8_t>(((p >> 5) & 0x1F) << 3);
  *b = static_cast<uint8_t>(((p >> 10) & 0x1F) << 3);
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int x, int y) {
  uint8_t r, g, b;
  gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
  return 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
}

void gpu_set_screen_kind(int kind) {
  const int k = (kind < 0 || kind > 3) ? 0 : kind;
  // Only marks the table as stale; screen_lut() frees the old one at the next 15-bit pixel.
  // Setting the same kind again costs no rebuild.
  if (k != s_host.screen_kind_cfg) s_host.screen_lut_init = false;
  s_host.screen_kind_cfg = k;
}

uint16_t* gpu_get_vram() { return &g_vram[0][0]; }

uint16_t gpu_vram_peek(int x, int y) {
  if (x < 0 || x >= kVramWidth || y < 0 || y >= kVramHeight) return 0;
  return gr_vram_read(x, y);
}

void gpu_reset_for_tests() {
  s_host.vblank_callback = nullptr;
  s_host.pollhack_env = 0;
  gpu_set_screen_kind(0);
  // Needed even when the kind was already 0, so that PSX_SCREEN is read afresh.
  s_host.screen_lut_init = false;
  ws_fb_n = 0;
  reset_doff_this();
  g_doff_cnt_last = g_doff_min_last = g_doff_max_last = 0;
  g_pollhack_vblank_count = 0;
  s_gp0_count = {};
  gpu_init();
}
