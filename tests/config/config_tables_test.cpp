// The runtime tables and [widescreen] of "game.toml", read through the loader.
#include <gtest/gtest.h>

#include <toml.hpp>

#include "config/config_loader.h"
#include "config_test_util.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using VantrelV4::GameConfig;
using VantrelV4::RuntimeConfig;

namespace {

// The tests write a small game.toml into a temporary folder, run load_game_config on it, and check
// either fields of the result or the exact text of the exception. The fixture puts kHead in front
// of a test's own text, so that text only needs the tables being tested. load() does this work;
// runtime() narrows its result to the runtime part, and error() turns a throw into text. Accepted
// and rejected values sit in separate tests, so a change to a limit usually touches both.
constexpr const char* kHead =
    "[game]\nname='n'\nexe='x.exe'\nload_address='0x80010000'\ntext_size='0x1000'\n"
    "[recompiler]\nseeds='s'\n";

class TablesTest : public ::testing::Test {
 protected:
  TablesTest() { dir.write_file(".gitignore", ""); }
  // The text lands right after kHead, which ends inside [recompiler]. It must therefore open with
  // a table header of its own, or its first keys would belong to [recompiler].
  GameConfig load(const std::string& tables) {
    return VantrelV4::load_game_config(dir.write_file("game.toml", std::string(kHead) + tables));
  }
  // Returns by value, because the GameConfig from load() is a temporary that is gone once the
  // expression ends.
  RuntimeConfig runtime(const std::string& tables) { return load(tables).runtime; }
  // Gives "(no error)" when the load succeeds, so a bad value that is wrongly accepted shows up as
  // a text mismatch.
  std::string error(const std::string& tables) {
    return cfgtest::error_of([&] { load(tables); });
  }
  std::string path() const { return (dir.path() / "game.toml").string(); }
  vtest::TempDir dir;
};

// Many values sit on a limit: debug_port 65535, instant_max_per_frame 4096, supersampling 4,
// fmv_skip_no_xa_hold 3600 and deadzone 32767 are the largest accepted, and
// frame_interpolation_fps 90 is the smallest besides 0. RuntimeRangeAndValueErrors holds the
// values just past them.
TEST_F(TablesTest, RuntimeKeysRead) {
  const RuntimeConfig r = runtime(R"(
[runtime]
debug_port = 65535
window_title = "Title"
controller = "DualShock"
memcard_dir = "cards"
disc_speed = "4x"
instant_max_per_frame = 4096
fast_boot = true
bios_hle = false
bios_hle_keep_intro = true
hle_scheduler = false
overlay_cache = true
turbo_loads = true
overlay_autocompile_cmd = ""
overlay_autocompile_cmd_tcc = "tcc run"
overlay_backend = "sljit"
overlay_native_block = ["0x80100000", "80100000"]
[video]
supersampling = 4
antialiasing = false
texture_filtering = "bilinear"
renderer = "opengl"
crt_filter = "trinitron"
auto_skip_fmv = true
fmv_skip_total_table = -5
fmv_skip_movie_id = 7
fmv_skip_end_total = 3
fmv_skip_no_xa = true
fmv_skip_no_xa_hold = 3600
low_latency_input = false
vsync = "adaptive"
frame_interpolation = true
frame_interpolation_fps = 90
aspect_ratio = "16:9"
[audio]
spu_hq = true
[controller]
allow_hybrid = false
lock_mode = true
lock_device = true
deadzone = 32767
legacy_pad_config = true
)");
  EXPECT_TRUE(r.debug_port_set);
  EXPECT_EQ(r.debug_port, 65535);
  EXPECT_EQ(r.window_title, "Title");
  // The controller name is lowered before it is checked and stored. Renderer names are not:
  // 'OpenGL' is an error further down.
  EXPECT_EQ(r.controller, "dualshock");
  // A relative memcard_dir is joined to the folder that holds game.toml, not to the working
  // directory.
  EXPECT_EQ(r.memcard_dir, dir.path() / "cards");
  EXPECT_EQ(r.disc_speed, "4x");
  EXPECT_EQ(r.instant_max_per_frame, 4096u);
  EXPECT_TRUE(r.fast_boot && !r.bios_hle && r.bios_hle_keep_intro && !r.hle_scheduler);
  EXPECT_TRUE(r.overlay_cache && r.turbo_loads);
  // The flag stands for a non-empty command, so a key that is present but empty leaves it false.
  EXPECT_FALSE(r.overlay_autocompile_cmd_set);  // empty text
  EXPECT_TRUE(r.overlay_autocompile_cmd_tcc_set);
  EXPECT_EQ(r.overlay_backend, "sljit");
  // The 0x prefix is optional, so both spellings give the same address, and the list keeps the
  // duplicate.
  EXPECT_EQ(r.overlay_native_block, (std::vector<uint32_t>{0x80100000, 0x80100000}));
  EXPECT_EQ(r.supersampling, 4);
  EXPECT_FALSE(r.antialiasing);
  // Words are stored as numbers that match their place in the error messages, counted from 0:
  // "bilinear" is second of two, "opengl" second of three and "trinitron" last of four, giving 1,
  // 1 and 3.
  EXPECT_EQ(r.texture_filtering, 1);
  EXPECT_EQ(r.renderer, 1);
  EXPECT_EQ(r.crt_filter, 3);
  // No range applies here, so a negative number passes through unchanged.
  EXPECT_EQ(r.fmv_skip_total_table, -5);
  EXPECT_EQ(r.fmv_skip_no_xa_hold, 3600);
  // The field is signed: "adaptive" is -1, while Precedence expects 0 for 'immediate' and 1 for
  // 'vsync'.
  EXPECT_EQ(r.vsync, -1);
  EXPECT_EQ(r.frame_interpolation_fps, 90);
  EXPECT_EQ(r.aspect_num, 16);
  EXPECT_EQ(r.aspect_den, 9);
  EXPECT_TRUE(r.spu_hq);
  // The [controller] table is present but holds no pad-mode key, and the table alone does not
  // raise this flag.
  EXPECT_FALSE(r.pad_modes_set);
  EXPECT_FALSE(r.allow_hybrid);
  EXPECT_TRUE(r.lock_mode && r.lock_device && r.legacy_pad_config);
  EXPECT_EQ(r.deadzone, 32767);
}

// Loads the same three tables twice, first without [runtime] and then with an empty one. The mere
// presence of [runtime] decides whether they are read.
TEST_F(TablesTest, VideoAudioControllerNeedRuntimeTable) {
  const std::string tables = "[video]\nrenderer='opengl'\n[audio]\nspu_hq=true\n[controller]\np1_mode='analog'\n";
  RuntimeConfig r = runtime(tables);
  // 'opengl' would give 1, so 0 shows that the table was skipped and the default stayed.
  EXPECT_EQ(r.renderer, 0);
  EXPECT_FALSE(r.spu_hq);
  EXPECT_FALSE(r.pad_modes_set);
  r = runtime("[runtime]\n" + tables);
  EXPECT_EQ(r.renderer, 1);
  EXPECT_TRUE(r.spu_hq);
  EXPECT_EQ(r.p1_mode, kPadModeAnalog);
  // [localization] stands alone.
  r = runtime("[localization]\nlanguage='ja'\nlanguages=[{code='en', label='English'}]\n");
  EXPECT_EQ(r.language, "ja");
  ASSERT_EQ(r.languages.size(), 1u);
  EXPECT_EQ(r.languages[0].label, "English");
}

TEST_F(TablesTest, Precedence) {
  // [runtime] language over [localization] default over language.
  EXPECT_EQ(runtime("[localization]\nlanguage='ja'\ndefault='fr'\n[runtime]\nlanguage='de'\n").language, "de");
  EXPECT_EQ(runtime("[localization]\nlanguage='ja'\ndefault='fr'\n").language, "fr");
  // Languages: label defaults to code; no code or empty code skipped; a non-array ignored.
  RuntimeConfig r = runtime(
      "[localization]\nlanguages=[{code='pt'}, {label='only'}, {code='', label='e'}, {code='en', label='E'}]\n");
  // Four entries go in and two come out. The survivors keep their file order, so 'en', the fourth
  // entry, ends up at index 1.
  ASSERT_EQ(r.languages.size(), 2u);
  EXPECT_EQ(r.languages[0].code, "pt");
  EXPECT_EQ(r.languages[0].label, "pt");
  EXPECT_EQ(r.languages[1].code, "en");
  // A plain string in place of the list is ignored, but a real array whose elements are not tables
  // throws, as the next check shows.
  EXPECT_TRUE(runtime("[localization]\nlanguages='en'\n").languages.empty());
  EXPECT_THROW(runtime("[localization]\nlanguages=['en']\n"), toml::type_error);

  // Pad-mode keys in their fixed order, later ones winning.
  const struct {
    const char* keys;
    int p1, p2;
  } modes[] = {
      {"default_analog=true", 1, 1},
      {"default_analog=true\np1_analog=false", 2, 1},
      {"p1_analog=true\ndefault_mode='digital'", 2, 2},
      {"default_mode='digital'\np1_mode='Analog'", 1, 2},
      {"p1_mode='sideways'", 0, 0},
      {"p2_analog=false", 0, 2},  // the player no key names keeps 0
  };
  for (const auto& m : modes) {
    r = runtime(std::string("[runtime]\n[controller]\n") + m.keys + "\n");
    // The flag records that a mode key was present, not that its word was understood: 'sideways'
    // raises it and still leaves both modes at 0.
    EXPECT_TRUE(r.pad_modes_set) << m.keys;
    EXPECT_EQ(r.p1_mode, m.p1) << m.keys;
    EXPECT_EQ(r.p2_mode, m.p2) << m.keys;
  }

  // vsync words; absolute memcard_dir unchanged.
  EXPECT_EQ(runtime("[runtime]\n[video]\nvsync='vsync'\n").vsync, 1);
  EXPECT_EQ(runtime("[runtime]\n[video]\nvsync='immediate'\n").vsync, 0);
  EXPECT_EQ(runtime("[runtime]\nmemcard_dir='/cards'\n").memcard_dir, fs::path("/cards"));
}

TEST_F(TablesTest, RuntimeRangeAndValueErrors) {
  // Messages are compared whole, so any rewording in the loader must be repeated here. Numeric
  // rows use the nearest bad value, such as 0 and 5 for the range 1..4. The controller row quotes
  // 'analog' for the input 'Analog', because the name is already lowered when the message is
  // built.
  const struct {
    const char* tables;
    const char* error;
  } cases[] = {
      {"[runtime]\ndebug_port=-1", "[runtime] debug_port out of range (0..65535): -1"},
      {"[runtime]\ndebug_port=65536", "[runtime] debug_port out of range (0..65535): 65536"},
      {"[runtime]\ncontroller='Analog'", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {"[runtime]\ninstant_max_per_frame=0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"[runtime]\ninstant_max_per_frame=4097", "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
      {"[runtime]\noverlay_native_block=['0x80100000','nope']",
       "config field 'runtime.overlay_native_block': expected hex string, got 'nope' (stoul)"},
      {"[runtime]\n[video]\nsupersampling=0", "[video] supersampling out of range (1..4): 0"},
      {"[runtime]\n[video]\nsupersampling=5", "[video] supersampling out of range (1..4): 5"},
      {"[runtime]\n[video]\ntexture_filtering='linear'",
       "[video] texture_filtering must be \"nearest\" or \"bilinear\": linear"},
      {"[runtime]\n[video]\nrenderer='OpenGL'",
       "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
      {"[runtime]\n[video]\ncrt_filter='lcd'",
       "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": lcd"},
      {"[runtime]\n[video]\nfmv_skip_no_xa_hold=3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[runtime]\n[video]\nfmv_skip_no_xa_hold=3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[runtime]\n[video]\nvsync='fast'", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": fast"},
      {"[runtime]\n[video]\nframe_interpolation_fps=60", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[runtime]\n[video]\nframe_interpolation_fps=-1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[runtime]\n[video]\naspect_ratio='5:4'",
       "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
       "\"16:9\"): 5:4"},
      {"[runtime]\n[controller]\ndeadzone=32768", "[controller] deadzone out of range (0..32767): 32768"},
      {"[runtime]\n[controller]\ndeadzone=-1", "[controller] deadzone out of range (0..32767): -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(std::string(c.tables) + "\n"), c.error) << c.tables;

  // Wrong TOML types are the library's own errors.
  for (const char* t : {"[runtime]\n[video]\nsupersampling='2'\n", "[runtime]\n[video]\nrenderer=1\n",
                        "[runtime]\nfast_boot='yes'\n", "[runtime]\noverlay_native_block=[1]\n"}) {
    // Only the exception type is checked, so the tests do not depend on the library's wording.
    EXPECT_THROW(load(t), toml::type_error) << t;
  }
  // Boundaries that pass.
  EXPECT_NO_THROW(load("[runtime]\ninstant_max_per_frame=1\n[video]\nframe_interpolation_fps=0\nfmv_skip_no_xa_hold=4\n"));
}

TEST_F(TablesTest, WidescreenValues) {
  GameConfig c = load("[widescreen]\n");
  // An empty table shows the defaults. Both flags start out true, which is why the fuller file
  // below sets them to false.
  EXPECT_TRUE(c.native_wide);
  EXPECT_TRUE(c.offer);
  // The default list has two entries, so the empty list expected later proves that an explicit []
  // replaces the default.
  EXPECT_EQ(c.screen_w_imms.size(), 2u);

  c = load(R"(
[widescreen]
sprite_tag_funcs = ["0x80020000", "0x80020000"]
sprite_anchor_addr = "0x800F0000"
hud_sprt_squash = true
native_wide = false
nw_left_hud_packet_lo = "0x10"
nw_left_hud_packet_hi = "0x20"
offer = false
offer_ultrawide = true
[widescreen.cull]
bias_sites = ["0x80030000"]
slti_sites = ["0x80030004", "0x80030008"]
guard_pixels = 256
screen_w_imms = []
auto_backdrop = true
[widescreen.bg2d]
count_site = "0x80040000"
layer_base = "0x80050000"
ring_cols = 1
packet_cap = 4294967295
init_func = "0x80060000"
[widescreen.backdrop]
x_sites = ["0x80070000"]
[widescreen.dome]
call_sites = ["0x80080000"]
)");
  EXPECT_EQ(c.sprite_tag_funcs, (std::vector<uint32_t>{0x80020000, 0x80020000}));  // repeats kept
  EXPECT_EQ(c.sprite_anchor_addr, 0x800F0000u);
  EXPECT_TRUE(c.hud_sprt_squash);
  EXPECT_FALSE(c.native_wide);
  EXPECT_EQ(c.nw_left_hud_packet_lo, 0x10u);
  EXPECT_EQ(c.nw_left_hud_packet_hi, 0x20u);
  EXPECT_FALSE(c.offer);
  EXPECT_TRUE(c.offer_ultrawide);
  // A one-element list needs no extra parentheses. With two elements the comma would split the
  // macro's arguments, hence the parentheses elsewhere.
  EXPECT_EQ(c.bias_sites, std::vector<uint32_t>{0x80030000});
  EXPECT_EQ(c.slti_sites.size(), 2u);
  EXPECT_EQ(c.guard_pixels, 256);
  EXPECT_TRUE(c.screen_w_imms.empty());
  EXPECT_EQ(c.screen_h_imms, (std::vector<uint32_t>{224, 241}));  // absent: default kept
  EXPECT_TRUE(c.auto_backdrop);
  EXPECT_EQ(c.count_site, 0x80040000u);
  EXPECT_EQ(c.layer_base, 0x80050000u);
  // Not set in the file: a key left out of [widescreen.bg2d] keeps its default even when its
  // neighbours are given.
  EXPECT_EQ(c.ring_base, 0x800A21B8u);
  // 1 is the smallest accepted value, being a power of two (2^0).
  EXPECT_EQ(c.ring_cols, 1u);
  // 4294967295 is the largest value that fits in 32 bits; one more is rejected in
  // WidescreenErrors.
  EXPECT_EQ(c.packet_cap, 0xFFFFFFFFu);
  EXPECT_EQ(c.init_func, 0x80060000u);
  EXPECT_EQ(c.x_sites, std::vector<uint32_t>{0x80070000});
  EXPECT_EQ(c.call_sites, std::vector<uint32_t>{0x80080000});
  // An empty function list does not call for sprite_anchor_addr.
  EXPECT_NO_THROW(load("[widescreen]\nsprite_tag_funcs = []\n"));
}

TEST_F(TablesTest, WidescreenErrors) {
  // Messages with "{}" start with the file's path, the others name only the key. An anchor of '0'
  // counts as not set. Equal lo and hi of 0x20 count as an empty range, so lo must be below hi.
  // The row with both ring_cols=48 and a bad init_func fixes the order of checks: ring_cols is
  // reported first.
  const struct {
    const char* tables;
    const char* error;
  } cases[] = {
      {"[widescreen]\nsprite_tag_funcs=['0x80020000']\nsprite_anchor_addr='0'",
       "{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"[widescreen]\nsprite_tag_funcs=['0x80020000']", "{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"[widescreen]\nnw_left_hud_packet_hi='0x20'",
       "{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {"[widescreen]\nnw_left_hud_packet_lo='0x20'\nnw_left_hud_packet_hi='0x20'",
       "{}: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {"[widescreen.cull]\nguard_pixels=257", "{}: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\nguard_pixels=-1", "{}: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\nrange_sites=['x']",
       "config field 'widescreen.cull.range_sites': expected hex string, got 'x' (stoul)"},
      {"[widescreen.bg2d]\nring_cols=48", "widescreen.bg2d.ring_cols must be a power of two"},
      {"[widescreen.bg2d]\nring_cols=48\ninit_func='zz'", "widescreen.bg2d.ring_cols must be a power of two"},
      {"[widescreen.bg2d]\nring_cols=0", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\npacket_cap=4294967296", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      {"[widescreen.bg2d]\ninit_func='zz'", "config field 'widescreen.bg2d.init_func': expected hex string, got 'zz' (stoul)"},
      {"[widescreen.dome]\ncall_sites=['']", "config field 'widescreen.dome.call_sites': expected hex string, got '' (stoul)"},
  };
  for (const auto& c : cases) {
    // with_path leaves a message without "{}" unchanged, so one comparison serves both kinds.
    EXPECT_EQ(error(std::string(c.tables) + "\n"), cfgtest::with_path(c.error, path())) << c.tables;
  }
  // Addresses must be quoted strings, so a bare TOML integer is a type error. guard_pixels is the
  // reverse: it must be an integer, and a quoted number fails.
  EXPECT_THROW(load("[widescreen]\nsprite_anchor_addr=0x80000000\n"), toml::type_error);
  EXPECT_THROW(load("[widescreen.cull]\nguard_pixels='8'\n"), toml::type_error);
}

}  // namespace
