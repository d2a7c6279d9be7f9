// VRAM patches on the software renderer and the debug status text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "gpu/gpu_render.h"
#include "tests/support/temp_dir.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace vtest {
namespace {

using Json = nlohmann::ordered_json;

// Pixels of a patch: source base + i, replacement base + i, as hex.
std::string pixels_hex(int n, uint16_t base) {
  std::string s;
  char b[5];
  for (int i = 0; i < n; ++i) {
    // Pixels are spelt low byte first, so 0x1001 becomes "0110".
    const auto v = static_cast<uint16_t>(base + i);
    std::snprintf(b, sizeof b, "%02x%02x", v & 0xFF, v >> 8);
    s += b;
  }
  return s;
}

// Source pixels count up from 0x1000 and replacements from 0x4000. The largest patch here has 32 *
// 16 = 512 pixels, giving 0x1000..0x11FF and 0x4000..0x41FF. The ranges stay apart, so a picture
// already replaced cannot match its source again.
std::string patch_toml(int x, int y, int w, int h) {
  return "[[vram_patch]]\nx = " + std::to_string(x) + "\ny = " + std::to_string(y) + "\nw = " + std::to_string(w) +
         "\nh = " + std::to_string(h) + "\nsrc_hex = \"" + pixels_hex(w * h, 0x1000) + "\"\nen_hex = \"" +
         pixels_hex(w * h, 0x4000) + "\"\n";
}

class XlateVram : public ::testing::Test {
 protected:
  void SetUp() override {
    text_xlate_reset();
    gr_install_backend(nullptr, 0);
    // The renderer is handed a pointer into this vector, so it must have its full size before
    // gr_init and must not be resized afterwards.
    vram_.assign(1024 * 512, 0);
    gr_init(vram_.data());
  }
  void TearDown() override { text_xlate_reset(); }

  void load(const std::string& toml, const char* lang = "en") {
    // A second load in the same test overwrites t.toml, so the earlier rows are gone; files with
    // other names stay.
    dir_.write_file("translations/t.toml", toml);
    ::testing::internal::CaptureStderr();
    text_xlate_init(dir_.path().c_str(), lang);
    ::testing::internal::GetCapturedStderr();
  }
  // Puts the patch's source picture at (x, y).
  static void draw_source(int x, int y, int w, int h) {
    // Runs row by row, the same order as pixels_hex, so pixel i of the picture meets pixel i of
    // the patch. These writes do not set off patching themselves; a test has to report the upload
    // or send "vpatch".
    for (int i = 0; i < w * h; ++i) gr_vram_write(x + i % w, y + i / w, static_cast<uint16_t>(0x1000 + i));
  }
  static bool holds_replacement(int x, int y, int w, int h) {
    for (int i = 0; i < w * h; ++i) {
      if (gr_vram_read(x + i % w, y + i / w) != 0x4000 + i) return false;
    }
    return true;
  }
  static std::string request(const char* r, int size = 1 << 16) {
    std::vector<char> buf(static_cast<size_t>(size));
    const int n = text_xlate_debug_json(r, buf.data(), size);
    // The return value must equal the text length, which holds only when the reply fits. Tests of
    // small buffers therefore call text_xlate_debug_json directly.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf.data())));
    return buf.data();
  }
  // Plays one game call that has a record's address in its first argument register (4), with a
  // stack pointer (29) and return address (31). The mask turns 0x80010001 into offset 0x10001 of
  // the 2 MB RAM. The bytes on both sides are set as well: the zero after the record ends it, and
  // the one before replaces whatever an earlier test left. The copy does not wrap, so the record
  // must end before the end of RAM.
  static void capture(uint32_t addr, const std::vector<uint8_t>& rec, uint8_t before = 0) {
    uint8_t* ram = memory_get_ram_ptr();
    ram[(addr - 1) & 0x1FFFFF] = before;
    std::memcpy(ram + (addr & 0x1FFFFF), rec.data(), rec.size());
    ram[(addr + rec.size()) & 0x1FFFFF] = 0;
    CPUState cpu{};
    cpu.gpr[4] = addr;
    cpu.gpr[29] = 0x801FF000;
    cpu.gpr[31] = 0x80105000;
    text_xlate_on_dispatch(&cpu, 0x80104000);
  }

  std::vector<uint16_t> vram_;
  TempDir dir_;
  ScopedEnv no_lang_{"PSX_LANG", nullptr};
};

TEST_F(XlateVram, UploadWritesOnlyPatchesWhollyInside) {
  load(patch_toml(520, 0, 32, 16) + patch_toml(512, 32, 32, 16));
  draw_source(520, 0, 32, 16);
  draw_source(512, 32, 32, 16);
  // Columns 512..575 contain the first patch's 520..551. The later upload starts at 513 and misses
  // column 512 of the second patch, so that one stays although its picture matches in full.
  text_xlate_vram_upload(512, 0, 64, 16);
  EXPECT_TRUE(holds_replacement(520, 0, 32, 16));
  EXPECT_EQ(g_xlate.vram_patches[0].applied, 1u);
  text_xlate_vram_upload(513, 32, 64, 16);
  EXPECT_FALSE(holds_replacement(512, 32, 32, 16));
  EXPECT_EQ(g_xlate.vram_patches[1].applied, 0u);
  // Written once, the picture no longer matches: a second upload leaves it.
  text_xlate_vram_upload(512, 0, 64, 16);
  EXPECT_EQ(g_xlate.vram_patches[0].applied, 1u);
}

TEST_F(XlateVram, OneDifferingPixelLeavesThePatchWhole) {
  load(patch_toml(520, 0, 32, 16));
  // The four corners and one inner pixel, so a comparison that skips the first or last row or
  // column would be noticed.
  const int where[][2] = {{0, 0}, {31, 0}, {0, 15}, {31, 15}, {17, 9}};
  for (const auto& w : where) {
    SCOPED_TRACE(std::to_string(w[0]) + "," + std::to_string(w[1]));
    // Redrawing the source removes the pixel altered in the round before, leaving exactly one
    // difference each time.
    draw_source(520, 0, 32, 16);
    gr_vram_write(520 + w[0], w[1], 0x7FFF);
    text_xlate_vram_upload(512, 0, 64, 16);
    EXPECT_EQ(gr_vram_read(520, 0) == 0x4000, false);
    // The last pixel has index 511, so it still reads 0x1000 + 511 = 0x11FF unless it is the
    // altered one.
    EXPECT_EQ(gr_vram_read(520 + 31, 15), (w[0] == 31 && w[1] == 15) ? 0x7FFF : 0x1000 + 511);
  }
  EXPECT_EQ(g_xlate.vram_patches[0].applied, 0u);
}

TEST_F(XlateVram, UploadDoesNothingWhenRewritingIsOff) {
  load(patch_toml(520, 0, 32, 16), "jp");
  // The picture matches exactly, so the language alone is what holds the rewrite back.
  draw_source(520, 0, 32, 16);
  text_xlate_vram_upload(512, 0, 64, 16);
  EXPECT_FALSE(holds_replacement(520, 0, 32, 16));
}

TEST_F(XlateVram, VpatchForcesEveryMatchingPatch) {
  load(patch_toml(0, 300, 4, 2) + patch_toml(100, 300, 4, 2));
  // Just the first patch has its picture in VRAM; the second area is still zero and so does not
  // match. No upload is reported, which leaves the request itself to do the work.
  draw_source(0, 300, 4, 2);
  EXPECT_EQ(request("vpatch"),
            R"({"applied_now":1,"patches":[{"x":0,"y":300,"w":4,"h":2,"applied":1},)"
            R"({"x":100,"y":300,"w":4,"h":2,"applied":0}]})");
  EXPECT_TRUE(holds_replacement(0, 300, 4, 2));
  load(patch_toml(0, 300, 4, 2), "jp");
  EXPECT_EQ(request("vpatch"), R"({"applied_now":0,"patches":[]})");
}

TEST_F(XlateVram, GoldenReplies) {
  load(R"([[entry]]
src_hex = "82a982ab82ad"
en = "Known"
ram_addr = 0x80030000
[[glyph_label]]
addr = 0x80040000
src_hex = "82a082a2"
en = "Hi"
)" + patch_toml(0, 300, 1, 1));
  capture(0x80010001, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6});
  capture(0x80010101, {0x82, 0xA9, 0x82, 0xAB, 0x82, 0xAD});
  const std::string stats =
      R"({"lang":"en","apply":true,"capture":true,"table_entries":1,"distinct_captured":2,"calls":2,"hits":1,)"
      R"("glyph_labels":1,"glyph_patched":0,"glyph_pending":1,"vram_patches":1,"vram_applied":0,)"
      R"("msg_inplace":1,"msg_inplace_patched":0,"msg_inplace_pending":1})";
  EXPECT_EQ(request("stats"), stats);
  EXPECT_EQ(request(nullptr), stats);
  EXPECT_EQ(request("glyph"), R"([{"addr":"80040000","width":4,"patched":false,"en":"Hi"}])");
  const std::string todo =
      R"([{"hash":"%016llx","addr":"80010001","pc":"80104000","ra":"80105000","len":8,"count":1,)"
      R"("term":"nul","xl":false,"hex":"82a082a282a482a6"}])";
  char want[512];
  const std::vector<uint8_t> aiue = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6};
  // The expected reply doubles as the format string, so it may hold no percent sign besides the
  // hash field.
  std::snprintf(want, sizeof want, todo.c_str(), static_cast<unsigned long long>(xlate_record_hash(aiue.data(), 8)));
  EXPECT_EQ(request("todo"), want);
  const Json all = Json::parse(request("all"));
  ASSERT_EQ(all.size(), 2u);
  // A word that is not recognised gets the same reply as "all", not an error.
  EXPECT_EQ(request("Todo"), request("all")) << "request words are case-sensitive";

  // A translation added by a reload moves its capture out of "todo".
  dir_.write_file("translations/u.toml", "[[entry]]\nsrc_hex = \"82a082a282a482a6\"\nen = \"New\"\n");
  ::testing::internal::CaptureStderr();
  // One entry from t.toml plus one from u.toml. The record is not dispatched again, so the reload
  // itself must mark the existing capture as translated.
  EXPECT_EQ(request("reload"), R"({"reloaded":true,"entries":2})");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(request("todo"), "[]");
}

TEST_F(XlateVram, TextsAreEscapedAndLongCapturesShortened) {
  // Single quotes make a TOML literal string, so the quotes and the backslash reach the table as
  // they stand and must be escaped in the JSON. The language name carries a quote for the same
  // reason.
  load("[[glyph_label]]\naddr = 0x80040000\nsrc_hex = \"82a082a2\"\nen = 'Say \"hi\" \\ now'\n", "e\"n");
  std::vector<uint8_t> longrec;
  for (int i = 0; i < 100; ++i) longrec.insert(longrec.end(), {0x82, 0xA0});
  capture(0x80010001, longrec);
  const Json glyph = Json::parse(request("glyph"));
  EXPECT_EQ(glyph[0]["en"], "Say \"hi\" \\ now");
  EXPECT_EQ(Json::parse(request("stats"))["lang"], "e\"n");
  const Json all = Json::parse(request("all"));
  EXPECT_EQ(all[0]["len"], 200);
  // The length stays the true 200 bytes while the hex is cut to 96 bytes, or 192 digits.
  EXPECT_EQ(all[0]["hex"].get<std::string>().size(), 192u);
}

// Every buffer size: nothing past the end, and what is written is whole
// JSON with fewer list items, or empty when even the frame cannot fit.
TEST_F(XlateVram, EverySmallBufferKeepsItsCanaryAndParses) {
  std::string toml;
  for (int i = 0; i < 4; ++i) {
    // The quotes inside each label become escapes in the reply, so a cut in the middle of one
    // would fail to parse.
    toml += "[[glyph_label]]\naddr = " + std::to_string(0x80040000 + 16 * i) +
            "\nsrc_hex = \"82a082a2\"\nen = \"Label \\\"" + std::to_string(i) + "\\\"\"\n";
    // None of these pictures is drawn, so "vpatch" changes nothing and its reply has the same
    // length however often it is asked.
    toml += patch_toml(8 * i, 300, 2, 2);
  }
  load(toml);
  for (int i = 0; i < 4; ++i) capture(0x80010001 + 0x100 * i, {0x82, 0xA0, 0x82, 0xA2, 0x82, static_cast<uint8_t>(0xA4 + i)});
  for (const char* req : {"stats", "vpatch", "glyph", "todo", "all"}) {
    const int full = static_cast<int>(request(req).size());
    size_t last_items = 0;
    for (int size = 1; size <= full + 2; ++size) {
      SCOPED_TRACE(std::string(req) + " size " + std::to_string(size));
      std::vector<char> buf(static_cast<size_t>(size) + 8, '#');
      const int n = text_xlate_debug_json(req, buf.data(), size);
      for (size_t k = static_cast<size_t>(size); k < buf.size(); ++k) ASSERT_EQ(buf[k], '#');
      const std::string text = buf.data();
      // A result of at least the buffer size means that not even the frame fitted, and the buffer
      // must then hold an empty string.
      if (n >= size) {
        EXPECT_EQ(text, "");
        continue;
      }
      ASSERT_EQ(static_cast<int>(text.size()), n);
      const Json j = Json::parse(text);
      const size_t items = j.is_array() ? j.size() : j.contains("patches") ? j["patches"].size() : 1;
      // One more byte of room may add an item but must not lose one.
      EXPECT_GE(items, last_items);
      last_items = items;
    }
    EXPECT_EQ(last_items, std::string(req) == "stats" ? 1u : 4u);
  }
  // With no buffer or no room, nothing is written, not even a terminator, and the result is 0.
  EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 10), 0);
  char one = '#';
  EXPECT_EQ(text_xlate_debug_json("stats", &one, 0), 0);
  EXPECT_EQ(one, '#');
}

}  // namespace
}  // namespace vtest
