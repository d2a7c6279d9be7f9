// Widescreen modes, the 4:3 fall-back, the guest-code hooks and the
// placement of tagged sprites, HUD elements and backdrops.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "tests/gpu/recording_backend.h"

namespace {

// Checks the widescreen layer by calling its entry points and comparing plain numbers; nothing is
// drawn. Tests on the GpuWs fixture start from a reset layer, frame 1000 and a 320-pixel display,
// choose an aspect and a mode with gpu_ws_configure (last argument 0 off, 1 stretch, 2 native
// wide) and then query the result. Time and the current primitive are not simulated: the tests
// write s_frame_count and the GP0 source address, which the layer shares with the GPU. TagFixture
// adds an anchor in guest RAM and a CPU state, so that a tag is placed first and looked up by
// source address afterwards.
constexpr uint32_t kGp1Mode320 = 0x08000001;

// The base fixture goes first because it resets the GPU; the display mode is written last so that
// this reset cannot undo it. TearDown runs in the opposite order and clears the widescreen state
// before the backend is taken out, so no aspect, tag or hook leaks into the next test.
class GpuWs : public gtest_gpu::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gpu_ws_reset();
    // A start well above zero leaves room for stamps in the past, such as 990 or 997, without
    // wrapping below zero.
    s_frame_count = 1000;
    gp1(kGp1Mode320);
  }
  void TearDown() override {
    gpu_ws_reset();
    GpuTest::TearDown();
  }
  // Moves the counter alone and runs no end-of-frame work, so the layer has to notice a new frame
  // by itself at its next call. Tests also use it to step back in time.
  static void frame(uint64_t f) { s_frame_count = f; }
  // Stands in for the address a GP0 command was fetched from; tag and packet range lookups compare
  // against it.
  static void source(uint32_t address) { s_gpu.gp0_cmd_source_addr = address; }
  // Display mode GP1(08): hres1 in bits 0-1, 24-bit in bit 4, hres2 in bit 6.
  static void display(int hres1, bool hres2, bool depth24 = false) {
    // For example, display(3, false) sends 0x08000003 for 640 pixels, display(0, true) sends
    // 0x08000040 for 368, and display(1, false, true) sends 0x08000011 for 320 in 24-bit.
    gp1(0x08000000 | static_cast<uint32_t>(hres1) | (depth24 ? 0x10u : 0u) | (hres2 ? 0x40u : 0u));
  }
};

// ---- Arithmetic

TEST(GpuWsArithmetic, MarginsPerDisplayWidthAndAspect) {
  struct Case {
    int num, den;
    // A margin is half the columns gained over 4:3, rounded to nearest. At 256 and 16:9 the wide
    // picture is 256 * 4/3 = 341.33 columns, so each side gets 42.67, which becomes 43; at 320 it
    // is 53.33, which becomes 53.
    int margins[5];  // at 256, 320, 368, 512, 640
  };
  const Case cases[] = {
      {16, 9, {43, 53, 61, 85, 107}},
      {21, 9, {96, 120, 138, 192, 240}},
      {4, 3, {0, 0, 0, 0, 0}},
      {5, 4, {0, 0, 0, 0, 0}},  // narrower than 4:3
  };
  const int widths[5] = {256, 320, 368, 512, 640};
  for (const Case& c : cases) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(ws_margin_for(widths[i], c.num, c.den), c.margins[i]) << c.num << ":" << c.den << " at " << widths[i];
    }
  }
}

TEST_F(GpuWs, SquashRatiosAndStretchMargins) {
  struct Case {
    int num, den, xnum, xden, stretch_margin;
  };
  // The squash is 4:3 divided by the wanted aspect, in lowest terms: 16:9 gives 36/48 = 3/4. The
  // stretch margin undoes it at the current 320 columns: (320 * 4/3 - 320) / 2 = 53. An aspect of
  // 0:0 must end as 1/1 and not divide by zero.
  const Case cases[] = {{16, 9, 3, 4, 53}, {21, 9, 4, 7, 120}, {16, 10, 5, 6, 32}, {0, 0, 1, 1, 0}, {4, 3, 1, 1, 0}};
  for (const Case& c : cases) {
    gpu_ws_configure(c.num, c.den, 0, false, 1);
    EXPECT_EQ(ws_xnum, c.xnum) << c.num << ":" << c.den;
    EXPECT_EQ(ws_xden, c.xden) << c.num << ":" << c.den;
    EXPECT_EQ(ws_stretch_margin(ws_xnum, ws_xden), c.stretch_margin) << c.num << ":" << c.den;
  }
  gpu_ws_configure(16, 9, 0x1234, true, 2);  // native wide never squashes
  EXPECT_EQ(ws_xnum, 1);
  EXPECT_EQ(ws_xden, 1);
  EXPECT_EQ(ws_anchor_addr, 0x1234);
  EXPECT_EQ(ws_hud_sprt, 1);
}

TEST_F(GpuWs, NativeWideExtraFollowsTheDisplayAndTheFallBack) {
  // Full 2D keeps the picture wide with no tag or projected vertex to justify it, so the geometry
  // can be tested without meeting the fall-back conditions first.
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, false, 2);
  EXPECT_EQ(ws_native_wide_active(), 1);
  EXPECT_EQ(ws_nw_offset(), 53);
  // The extra width is both margins together, taken after rounding: 2 * 53 = 106 here, and 2 * 107
  // = 214 at 640 columns.
  EXPECT_EQ(ws_nw_extra(), 106);
  display(3, false);
  EXPECT_EQ(ws_nw_extra(), 214);
  display(0, true);
  EXPECT_EQ(ws_nw_offset(), 61);
  gpu_ws_configure(4, 3, 0, false, 2);
  EXPECT_EQ(ws_nw_extra(), 0);
  gpu_ws_configure(16, 9, 0, false, 1);  // stretch: no extra columns
  EXPECT_EQ(ws_nw_extra(), 0);
}

// ---- Fall-back

TEST_F(GpuWs, WithoutGameModeATagNeedsASustainedOverhang) {
  gpu_ws_configure(16, 9, 0, false, 1);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // nothing wide-worthy yet
  gpu_ws_note_tag_frame(1000);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);  // tagged, no overhang
  // Written directly in place of a real run of overhanging sprites. At frame 1000 the stamp is 3
  // frames old and at 1002 it is 5, which still counts.
  ws_sust_ovh_stamp = 997;
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  frame(1002);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  frame(1003);  // the tag is 3 frames old
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  // Renewing the tag leaves the age of the overhang stamp as the sole reason for the 4:3 answer
  // below.
  gpu_ws_note_tag_frame(1003);
  ws_sust_ovh_stamp = 996;  // 7 frames old
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

TEST_F(GpuWs, GameModeStampsFromThreeProjectedVerticesForFortyFiveFrames) {
  gpu_ws_set_gte_game_mode(1);
  gpu_ws_configure(16, 9, 0, false, 1);
  // Two vertices stay under the threshold of three; the next call brings the frame's sum to four,
  // so the count adds up across calls.
  psx_ws_note_gte_project(2);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  psx_ws_note_gte_project(2);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  // The stamp was made at frame 1000, so 1045 is the last frame it covers and 1046 the first one
  // past it.
  frame(1045);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  frame(1046);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  GpuWsDebugInfo d{};
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.gte_vertices_prev, 0u);  // frame 1000 was not the previous frame
  EXPECT_EQ(d.present_43, 1);
  // The fall-back leaves the configuration in place: configured stays 1 while active drops to 0.
  EXPECT_EQ(d.configured, 1);
  EXPECT_EQ(d.active, 0);
  EXPECT_EQ(d.game_mode, 0);
  EXPECT_EQ(d.frame, 1046u);
}

TEST_F(GpuWs, WorldFramesAndTheVertexTallyOfThePreviousFrame) {
  // 16 calls of 3 vertices make 48, enough for a world frame. The first call at frame 1001 turns
  // that sum into the previous frame's tally.
  for (int i = 0; i < 16; ++i) psx_ws_note_gte_project(3);
  frame(1001);
  psx_ws_note_gte_project(3);
  GpuWsDebugInfo d{};
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.gte_vertices_prev, 48u);
  EXPECT_EQ(d.last_sustained_3d_frame, static_cast<uint32_t>(-1000));  // only one world frame
  // With the 3 vertices already noted, these 45 bring frame 1001 to 48 as well. Two world frames
  // in a row are what sets the stamp; until then it keeps its reset value of -1000, far in the
  // past.
  for (int i = 0; i < 15; ++i) psx_ws_note_gte_project(3);
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.last_sustained_3d_frame, 1001u);
}

TEST_F(GpuWs, Full2dStaysWideExceptFor24BitPicturesDecidedOncePerFrame) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, false, 2);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  display(1, false, true);  // 24-bit within the same frame: the answer stands
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  frame(1001);
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  // The fall-back has to switch off the wide target and its extra columns too, or 4:3 content
  // would be laid out for a wide surface.
  EXPECT_EQ(ws_native_wide_active(), 0);
  EXPECT_EQ(ws_nw_extra(), 0);
  gpu_ws_configure(16, 9, 0, false, 0);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);  // off: never "4:3 instead of wide"
}

// ---- Guest-code hooks

TEST_F(GpuWs, CullTestsWidenByTheMargin) {
  // Off: the plain tests.
  EXPECT_EQ(psx_ws_cull_slti(319, 320), 1);
  EXPECT_EQ(psx_ws_cull_slti(320, 320), 0);
  EXPECT_EQ(psx_ws_cull_bltz(-1), 1);
  // The unsigned test sees 16 bits, so x = -1 arrives as 65535 and fails. One compare thus rejects
  // both sides of the screen.
  EXPECT_EQ(psx_ws_cull_sltiu(0xFFFF, 320), 0);
  // Native wide 16:9 at 320 with guard 8: m = 61.
  gpu_ws_set_full_2d(1);
  // The guard is added to the aspect margin: 53 + 8 = 61.
  gpu_ws_set_cull_guard_pixels(8);
  gpu_ws_configure(16, 9, 0, false, 2);
  EXPECT_EQ(psx_ws_x_margin(), 61);
  // The widened test accepts -61 to 380, as if x + 61 were compared with 320 + 2 * 61 = 442: -61
  // gives 0 and 380 gives 441, while -62 wraps to a huge value and 381 gives 442.
  EXPECT_EQ(psx_ws_cull_sltiu(static_cast<uint16_t>(-61), 320), 1);
  EXPECT_EQ(psx_ws_cull_sltiu(static_cast<uint16_t>(-62), 320), 0);
  EXPECT_EQ(psx_ws_cull_sltiu(380, 320), 1);
  EXPECT_EQ(psx_ws_cull_sltiu(381, 320), 0);
  EXPECT_EQ(psx_ws_cull_slti(380, 320), 1);
  EXPECT_EQ(psx_ws_cull_slti(381, 320), 0);
  // The left-edge test moves from x < 0 to x < -61, so -61 itself is still kept.
  EXPECT_EQ(psx_ws_cull_bltz(-61), 0);
  EXPECT_EQ(psx_ws_cull_bltz(-62), 1);
  // An override of 0 brings back the plain limit of 320; -1 returns to the computed margin.
  gpu_ws_set_margin_override(0);
  EXPECT_EQ(psx_ws_cull_slti(320, 320), 0);
  gpu_ws_set_margin_override(-1);
  gpu_ws_set_cull_guard_pixels(1000);  // clamped to 256
  EXPECT_EQ(psx_ws_x_margin(), 53 + 256);
  // Stretch 16:9: the stretch margin.
  gpu_ws_configure(16, 9, 0, false, 1);
  // The guard is still set to its clamped 256 here, but stretch mode leaves it out.
  EXPECT_EQ(psx_ws_x_margin(), 53);
}

TEST_F(GpuWs, ExplicitSitesMatchEveryAddressFormAndKeepSixtyFour) {
  std::vector<uint32_t> bias(70);
  // Six sites more than the table holds: index 63 must be found and index 64 must be missing.
  for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0x80010000 + 4 * static_cast<uint32_t>(i);
  const uint32_t slti[] = {0xA0020000};
  gpu_ws_set_explicit_cull_sites(bias.data(), 70, slti, 1);
  // Sites are compared without their segment bits, so 0x00010000, 0x80010000 and 0xA0010000 name
  // the same instruction.
  EXPECT_EQ(psx_ws_is_cull_bias_site(0x00010000), 1);
  EXPECT_EQ(psx_ws_is_cull_bias_site(0xA0010000 + 4 * 63), 1);
  EXPECT_EQ(psx_ws_is_cull_bias_site(0x80010000 + 4 * 64), 0);
  EXPECT_EQ(psx_ws_is_cull_slti_site(0x80020000), 1);
  EXPECT_EQ(psx_ws_is_cull_slti_site(0x80020004), 0);
  const uint32_t sites[] = {0x80030000};
  EXPECT_EQ(psx_ws_set_backdrop_sites(sites, 1), 1);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x00030000), 1);
  // A new list replaces the old one and the return value is the number kept, so an empty list
  // clears the sites.
  EXPECT_EQ(psx_ws_set_backdrop_sites(nullptr, 0), 0);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x00030000), 0);
  const uint32_t w[] = {256};
  gpu_ws_set_cull_imms(w, 1, nullptr, 0);
  EXPECT_EQ(psx_ws_is_cull_w_imm(256), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(320), 0);
}

TEST_F(GpuWs, StretchBackdropXAboutTheScreenCentre) {
  EXPECT_EQ(psx_ws_backdrop_x(0, 0), 0u);  // no squash: unchanged
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, false, 1);
  // Squash about the centre: 160 + (0 - 160) * 3/4 = 40, and likewise 160 + 160 * 3/4 = 280 for x
  // = 320.
  EXPECT_EQ(psx_ws_backdrop_x(0, 0), 40u);
  EXPECT_EQ(psx_ws_backdrop_x(320, 320), 280u);
  // 0xFFD8 is -40 in 16 bits. The result is 160 - 200 * 3/4 = 10.
  EXPECT_EQ(psx_ws_backdrop_x(-40, 0xFFD8), 10u);
  display(0, true);  // 368 wide: centre 184
  EXPECT_EQ(psx_ws_backdrop_x(0, 0), 46u);
}

TEST_F(GpuWs, BackdropValuesAndTheirRingAsJson) {
  EXPECT_EQ(psx_ws_backdrop_value(10, 1, 320), 10);  // auto backdrop off
  gpu_ws_set_full_2d(1);
  // The second flag turns on the automatic backdrop hook. The call above, made without it, passes
  // its value through and leaves no entry in the ring.
  gpu_ws_set_auto_hooks(0, 1);
  gpu_ws_configure(16, 9, 0, false, 2);
  EXPECT_EQ(psx_ws_backdrop_preload(), 1);
  g_ws_bd_margin = 20;
  // Side 1 is the right limit and gains the margin, 10 + 20; side 0 is the left limit and loses
  // it, 10 - 20. The width's sign is dropped in the log, where -320 reads as 320.
  EXPECT_EQ(psx_ws_backdrop_value(10, 1, -320), 30);
  EXPECT_EQ(psx_ws_backdrop_value(10, 0, 320), -10);
  // A negative margin means no limit: the right side opens to the largest signed 16-bit value and
  // the left side to 0.
  g_ws_bd_margin = -1;
  EXPECT_EQ(psx_ws_backdrop_value(10, 1, 320), 0x7FFF);
  g_ws_bd_from_interp = 1;  // the interpreter logs this one itself
  EXPECT_EQ(psx_ws_backdrop_value(10, 0, 320), 0);
  // The flag covers one call and is cleared by it, so a later call from elsewhere is logged again.
  EXPECT_EQ(g_ws_bd_from_interp, 0);
  psx_ws_backdrop_ring_note(0x80012340, 1, 320, 5, 6, 7, 8, 9, 0x80100000, 0x80200000);

  std::vector<char> buf(8192);
  // The writer emits bare members without the enclosing braces, so the test adds them before
  // parsing.
  const int len = psx_ws_backdrop_ring_json(buf.data(), static_cast<int>(buf.size()));
  ASSERT_GT(len, 0);
  // The brace is a character: a one-character literal before a std::string
  // trips GCC 12's bogus -Wrestrict at -O3 (GCC bug 105329).
  const auto j = nlohmann::json::parse(std::string(1, '{') + std::string(buf.data(), static_cast<size_t>(len)) + "}");
  // Four entries: three values computed by the hook and the explicit note. The pass-through and
  // the interpreter's call are absent.
  EXPECT_EQ(j["seq"], 4);
  EXPECT_EQ(j["n"], 4);
  ASSERT_EQ(j["ents"].size(), 4u);
  EXPECT_EQ(j["ents"][0]["k"], 2);
  EXPECT_EQ(j["ents"][0]["wc"], 320);
  EXPECT_EQ(j["ents"][0]["fin"], 30);
  EXPECT_EQ(j["ents"][1]["fin"], -10);
  EXPECT_EQ(j["ents"][2]["fin"], 32767);
  EXPECT_EQ(j["ents"][3]["pc"], "80012340");
  EXPECT_EQ(j["ents"][3]["dl"], "80100000");
  EXPECT_EQ(j["ents"][3]["base"], "80200000");
  EXPECT_EQ(j["ents"][3]["cnt"], 7);
  EXPECT_EQ(j["ents"][3]["f"], 1000);

  // A small buffer stops early and stays valid text.
  const int short_len = psx_ws_backdrop_ring_json(buf.data(), 300);
  EXPECT_LT(short_len, 300);
  const auto s =
      nlohmann::json::parse(std::string(1, '{') + std::string(buf.data(), static_cast<size_t>(short_len)) + "}");
  EXPECT_LT(s["ents"].size(), 4u);
}

// ---- Tags and placement

struct TagFixture : GpuWs {
  CPUState cpu{};
  static constexpr uint32_t kAnchor = 0x80050000;
  void SetUp() override {
    GpuWs::SetUp();
    set_anchor(160);
  }
  static void set_anchor(int16_t v) {
    uint8_t* ram = memory_get_ram_ptr();
    // The mask turns the guest address into an offset in the 2 MiB RAM, 0x50000, and the halfword
    // is stored low byte first, so 160 becomes A0 00.
    ram[kAnchor & 0x1FFFFF] = static_cast<uint8_t>(v);
    ram[(kAnchor & 0x1FFFFF) + 1] = static_cast<uint8_t>(v >> 8);
  }
  void tag(uint32_t object) {
    // Register 4 is a0, which carries the first argument in the MIPS calling convention; the hook
    // reads the object pointer from it.
    cpu.gpr[4] = object;
    psx_ws_sprite_tag(&cpu);
  }
};

TEST_F(TagFixture, ATagLastsTwoFurtherFramesAtItsObjectOrFourBytesOn) {
  gpu_ws_configure(16, 9, kAnchor, false, 1);
  tag(0x80060000);
  for (uint64_t f : {1000, 1001, 1002}) {
    frame(f);
    source(0x80060000);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1) << f;
    source(0x00060004);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1) << f;
    source(0x80060008);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << f;
  }
  frame(1003);
  source(0x80060000);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
  source(kUnknownSource);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
}

TEST_F(TagFixture, AFullProbeReplacesTheLastStaleSlotElseSlotZero) {
  gpu_ws_configure(16, 9, kAnchor, false, 1);
  // Keys 16 KiB apart share a home slot (4096 slots of 4 bytes).
  auto key = [](int i) { return 0x80100000u + static_cast<uint32_t>(i) * 0x4000u; };
  frame(990);
  for (int i = 0; i < 8; ++i) tag(key(i));  // slots 0..7, all stale by frame 1000
  frame(1000);
  tag(key(8));
  source(key(7));
  // Going back to frame 990 makes the old tags fresh again, so a miss for key 7 proves that it was
  // evicted and not merely expired.
  frame(990);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0);  // the ninth took slot 7
  frame(1000);
  source(key(8));
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
  // Keys 9..14 take the stale slots 6..1; key 15 finds none stale and takes
  // slot 0; with every slot fresh, key 20 takes slot 0 again.
  for (int i = 9; i < 16; ++i) tag(key(i));
  source(key(15));
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
  tag(key(20));
  // The source is still key 15, which key 20 has just pushed out of slot 0.
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
  source(key(20));
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
  source(key(14));
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
}

TEST_F(TagFixture, AnAnchorOutsideRamIsNotReadAndNothingIsTagged) {
  gpu_ws_configure(16, 9, 0x1F801814, false, 1);  // GPUSTAT: must not be read
  tag(0x80060000);
  source(0x80060000);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
  gpu_ws_configure(16, 9, 0x1F800010, false, 1);  // the scratchpad is fine
  tag(0x80060000);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
}

TEST_F(TagFixture, StretchSquashesAboutTheTagAnchor) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, kAnchor, false, 1);
  tag(0x80060000);
  source(0x80060000);
  int32_t a = 0;
  ASSERT_EQ(ws_tagged_anchor(&a), 1);
  EXPECT_EQ(a, 160);
  // With the anchor at 160, x = 0 moves to 160 - 120 = 40 and 320 to 280; 159 gives 159.25 and
  // stays. The width of 16 shrinks to 12.
  const int32_t xs[][2] = {{0, 40}, {320, 280}, {159, 159}};
  for (const auto& c : xs) {
    int32_t x = c[0];
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 16), 12);
    EXPECT_EQ(x, c[1]);
  }
  // Untagged HUD sprites squash toward the nearer edge.
  source(0x80070000);
  int32_t x = 8;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 16), 0);  // HUD squash off
  gpu_ws_configure(16, 9, kAnchor, true, 1);
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 16), 12);
  // Left half: the distance to column 0 shrinks, 8 * 3/4 = 6. Right half: the distance to column
  // 320 does, so 300 becomes 320 - 20 * 3/4 = 305.
  EXPECT_EQ(x, 6);
  x = 300;
  ws_sprt_fixed_transform(&x, 16);
  EXPECT_EQ(x, 305);
}

TEST_F(GpuWs, HudShiftMovesCandidatesToTheWideEdges) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, false, 2);
  source(0x80090000);
  EXPECT_EQ(ws_nw_hud_shift(8, 32), 0);  // not a candidate
  gpu_ws_set_nw_left_hud_packet_range(0x80090000, 0x80090100);
  // A sprite near the left edge moves out by the margin, one ending at 312 moves right by the same
  // amount, and one in the middle stays.
  EXPECT_EQ(ws_nw_hud_shift(8, 32), -53);
  EXPECT_EQ(ws_nw_hud_shift(280, 32), 53);
  EXPECT_EQ(ws_nw_hud_shift(150, 32), 0);
  source(0x80090100);  // the range's end is outside
  EXPECT_EQ(ws_nw_hud_shift(8, 32), 0);
  // Corner mode makes a sprite a candidate by position alone, so the source outside the range no
  // longer matters.
  gpu_ws_set_nw_hud_corners(1);
  EXPECT_EQ(ws_nw_hud_shift(8, 32), -53);
  gpu_ws_configure(16, 9, 0, false, 1);
  EXPECT_EQ(ws_nw_hud_shift(8, 32), 0);
}

TEST_F(GpuWs, BackdropQuadsAndFullScreenRectanglesWidenInNativeWide) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, false, 2);
  int32_t x[4] = {0, 320, 0, 320}, y[4] = {0, 0, 240, 240};
  ws_nw_backdrop_stretch_quad(x, y);
  EXPECT_EQ(x[0], -53);
  EXPECT_EQ(x[1], 373);
  int32_t lx[4] = {0, 320, 0, 320}, ly[4] = {0, 0, 60, 60};  // too short
  ws_nw_backdrop_stretch_quad(lx, ly);
  EXPECT_EQ(lx[0], 0);
  int32_t tx[4] = {0, 320, 160, 320}, ty[4] = {0, 0, 240, 240};  // not near the corners
  ws_nw_backdrop_stretch_quad(tx, ty);
  EXPECT_EQ(tx[0], 0);

  int32_t rx = 0, rw = 320;
  ws_expand_fullscreen_rect(&rx, 0, &rw, 240);
  EXPECT_EQ(rx, -53);
  // Both margins are added to the width, 320 + 2 * 53 = 426, while the left edge moves by one.
  EXPECT_EQ(rw, 426);
  rx = 0;
  rw = 300;
  ws_expand_fullscreen_rect(&rx, 0, &rw, 240);
  EXPECT_EQ(rw, 300);
}

TEST_F(TagFixture, BackdropMembershipByTagOrByPhase) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, kAnchor, false, 2);
  tag(0x80060000);
  source(0x80060000);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  source(0x80070000);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
  // Phase mode: everything before the frame's first shaded polygon.
  gpu_ws_set_nw_phase_backdrop(1);
  frame(1001);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  // 0x30 is the GP0 command of a shaded triangle. It closes the backdrop phase for the rest of the
  // frame; the next frame number opens it again.
  ws_bg_phase_note(0x30);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
  frame(1002);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  // Debug selection: every primitive, counted once per frame snapshot.
  g_dbg_mode = 7;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
  psx_ws_dbg_gate_frame_snapshot();
  EXPECT_EQ(g_dbg_match_n, 2u);
  // The phase is still open at frame 1002, so the 0 shows that a debug selection overrides it.
  g_dbg_mode = 99;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
}

}  // namespace
