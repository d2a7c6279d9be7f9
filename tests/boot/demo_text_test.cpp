// The demo's text on the real machine with the demo's translation table from
// the build (<build>/demo/translations/demo.toml): booted once per process
// (CTest runs DemoText.English and DemoText.Japanese separately), the tables
// loaded as start-up loads them for the language.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"
#include "tests/support/image_baseline.h"
#include "tests/support/temp_dir.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

CPUState s_cpu;

// The mask turns the guest address into an offset in the 2 MB of RAM, and `index` counts 32-bit
// words, so index 3 reads 12 bytes past the start of the block.
uint32_t result(int index) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * index, 4);
  return w;
}

// Uses the seed and step from the demo's own header, so equal sums mean the demo read these bytes
// in this order. The terminator counts too, which is why callers append it.
uint32_t text_sum(const Bytes& bytes) {
  uint32_t sum = DEMO_TEXT_SEED;
  for (const uint8_t b : bytes) sum = DEMO_TEXT_STEP(sum, b);
  return sum;
}

Bytes sjis(const char* english) {
  Bytes out;
  sj_transcode(english, out);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The zero-filled 64 KiB buffer is read back as a C string, so the result ends at the first zero
// byte.
std::string status(const char* request) {
  std::vector<char> buf(1 << 16);
  text_xlate_debug_json(request, buf.data(), static_cast<int>(buf.size()));
  return buf.data();
}

// The title rectangle of video memory and the demo's checksum of it.
std::vector<uint16_t> title_pixels() {
  const uint16_t* vram = gpu_get_vram();
  std::vector<uint16_t> out;
  for (int y = 0; y < DEMO_TITLE_H; ++y) {
    // Video memory is 1024 pixels a line, so each row of the title starts 1024 entries after the
    // last.
    for (int x = 0; x < DEMO_TITLE_W; ++x) out.push_back(vram[(DEMO_TEXT_Y + y) * 1024 + DEMO_TITLE_X + x]);
  }
  return out;
}
uint32_t readback_sum(const std::vector<uint16_t>& px) {
  uint32_t sum = DEMO_READBACK_SEED;
  // Two pixels make one word with the earlier one in the low half: 0x1234 then 0x5678 gives
  // 0x56781234. The pixel count must be even, because the second of each pair is read without a
  // check.
  for (size_t i = 0; i < px.size(); i += 2) sum = DEMO_READBACK_STEP(sum, px[i] | uint32_t{px[i + 1]} << 16);
  return sum;
}

// The text area as a picture, compared with its kept PNG.
void expect_text_picture(const char* baseline) {
  std::vector<uint32_t> argb(DEMO_TEXT_W * DEMO_TEXT_H);
  // The pitch is in bytes, hence four per ARGB pixel.
  gr_render_display(argb.data(), DEMO_TEXT_W * 4, DEMO_TEXT_X, DEMO_TEXT_Y, DEMO_TEXT_W, DEMO_TEXT_H);
  const std::string problem = vtest::compare_with_png_baseline(std::string(VANTREL_TEST_DATA_DIR "/") + baseline,
                                                                argb.data(), DEMO_TEXT_W, DEMO_TEXT_H);
  EXPECT_TRUE(problem.empty()) << problem;
}

// The source strings are kept without their terminators; each test adds `kNul` or `kFfff`
// according to how that string ends.
const Bytes kHello = {0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD};
const Bytes kWelcome = {0x82, 0xE6, 0x82, 0xA4, 0x82, 0xB1, 0x82, 0xBB, 0x0A, 0x83, 0x66, 0x83, 0x82, 0x82, 0xD6};
const Bytes kKana = {0x83, 0x4A, 0x83, 0x5E, 0x83, 0x4A, 0x83, 0x69};
const Bytes kLeft = {0x82, 0xD0, 0x82, 0xBE, 0x82, 0xE8};
const Bytes kRight = {0x82, 0xDD, 0x82, 0xAC};
const Bytes kNul = {0x00}, kFfff = {0xFF, 0xFF};

void boot(const char* lang) {
  vtest::ScopedEnv no_lang("PSX_LANG", nullptr);
  text_xlate_reset();
  ::testing::internal::CaptureStderr();
  // The tables have to be loaded before the machine starts, since the demo's text is handled while
  // it runs. Both languages must report the same five entries: Japanese loads the table too, but
  // does not apply it.
  text_xlate_init(VANTREL_DEMO_DIR, lang);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("[xlate] loaded 5 entries + "), std::string::npos) << line;
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, true));
  ASSERT_EQ(result(DEMO_R_DONE), uint32_t{DEMO_DONE});
}

// Only the string no table translates is left to do; every known string
// is captured as known.
void expect_todo_is_the_kana() {
  const Json todo = Json::parse(status("todo"));
  ASSERT_EQ(todo.size(), 1u) << todo.dump();
  // The same eight bytes as `kKana`, written as lower-case hex.
  EXPECT_EQ(todo[0]["hex"], "834a835e834a8369");
  const Json all = Json::parse(status("all"));
  EXPECT_EQ(all.size(), 5u) << all.dump();
}

TEST(DemoText, English) {
  boot("en");
  EXPECT_EQ(result(DEMO_R_TEXT_HELLO), text_sum(cat({sjis("Hello!"), kNul})));
  EXPECT_EQ(result(DEMO_R_TEXT_WELCOME),
            text_sum(cat({sjis("Welcome"), {0xFE, 0xFF}, sjis("to the demo"), kFfff})));
  EXPECT_EQ(result(DEMO_R_TEXT_KANA), text_sum(cat({kKana, kNul})));
  EXPECT_EQ(result(DEMO_R_TEXT_LEFT), text_sum(cat({sjis("Left"), kNul}))) << "each argument its own copy";
  // Left and right are arguments of one call, so a translation buffer shared between them would
  // make one of these two sums wrong.
  EXPECT_EQ(result(DEMO_R_TEXT_RIGHT), text_sum(cat({sjis("Right"), kNul})));

  // Fixed places, little-endian glyph codes: "Menu" in place, "Axe" padded
  // with a full-width space, the separator made an end.
  EXPECT_EQ(result(DEMO_R_TEXT_FIXED0), 0x8285826Cu);
  EXPECT_EQ(result(DEMO_R_TEXT_FIXED1), 0x8295828Eu);
  EXPECT_EQ(result(DEMO_R_TEXT_FIXED_END), 0u);
  EXPECT_EQ(result(DEMO_R_TEXT_GLYPH0), 0x82988260u);
  // The low half, 0x8285, is the third letter and the high half, 0x8140, is the padding: three
  // letters fill four glyph places.
  EXPECT_EQ(result(DEMO_R_TEXT_GLYPH1), 0x81408285u);
  EXPECT_EQ(result(DEMO_R_TEXT_SEP), 0xFFFFu);

  ASSERT_EQ(g_xlate.vram_patches.size(), 1u);
  EXPECT_EQ(title_pixels(), g_xlate.vram_patches[0].replacement) << "the title patched";
  // The line before looks at video memory from the host; this one checks what the demo itself read
  // back from it.
  EXPECT_EQ(result(DEMO_R_TEXT_TITLE), readback_sum(g_xlate.vram_patches[0].replacement));

  const Json stats = Json::parse(status("stats"));
  // Five strings are captured but the kana one has no translation, which leaves four. The in-place
  // and glyph patches have counters of their own.
  EXPECT_EQ(stats["hits"], 4) << "hello, welcome and the two of one call";
  EXPECT_EQ(stats["glyph_patched"], 1);
  EXPECT_EQ(stats["msg_inplace_patched"], 1);
  EXPECT_EQ(stats["vram_applied"], 1);
  EXPECT_EQ(stats["glyph_pending"], 0);
  EXPECT_EQ(stats["msg_inplace_pending"], 0);
  expect_todo_is_the_kana();
  expect_text_picture("demo_text_en.png");
}

TEST(DemoText, Japanese) {
  boot("jp");
  EXPECT_EQ(result(DEMO_R_TEXT_HELLO), text_sum(cat({kHello, kNul})));
  EXPECT_EQ(result(DEMO_R_TEXT_WELCOME), text_sum(cat({kWelcome, kFfff})));
  EXPECT_EQ(result(DEMO_R_TEXT_KANA), text_sum(cat({kKana, kNul})));
  EXPECT_EQ(result(DEMO_R_TEXT_LEFT), text_sum(cat({kLeft, kNul})));
  EXPECT_EQ(result(DEMO_R_TEXT_RIGHT), text_sum(cat({kRight, kNul})));
  EXPECT_EQ(result(DEMO_R_TEXT_FIXED0), 0x6A838C83u);
  EXPECT_EQ(result(DEMO_R_TEXT_GLYPH0), 0x82E982C2u);
  // The separator keeps its own code here, where the English run finds 0xFFFF.
  EXPECT_EQ(result(DEMO_R_TEXT_SEP), 0x8140u);
  // With no replacement picture to compare against, the demo's sum is checked against the title as
  // it stands in video memory after the run.
  EXPECT_EQ(result(DEMO_R_TEXT_TITLE), readback_sum(title_pixels()));
  EXPECT_TRUE(g_xlate.vram_patches.empty());

  const Json stats = Json::parse(status("stats"));
  // Known strings are still recognised with applying off, so the to-do list below is the same as
  // in English although nothing was replaced.
  EXPECT_EQ(stats["apply"], false);
  EXPECT_EQ(stats["hits"], 0);
  expect_todo_is_the_kana();
  expect_text_picture("demo_text_jp.png");
}

}  // namespace
