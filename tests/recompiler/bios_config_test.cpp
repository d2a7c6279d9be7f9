// The recompiler driven by a BIOS configuration file: the file's image, entry
// list, output and strictness; vectors whose tables add functions; aliases
// that add dispatch rows; command-line overrides; and broken files refused
// without touching earlier output.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/temp_dir.h"
#include "tools/recompiler/rc_recompiler.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kJrRa = 0x03E00008, kNop = 0, kCop1 = 0x46000000;
constexpr uint32_t kBiosBytes = 512 * 1024;

// A 512 KiB image: the reset function at ROM offset 0, a ROM function at
// 0x100 and a kernel function at RAM 0x600 that only the vector table names,
// and that table at ROM 0xBFC02000 (with an empty slot and the reset again).
std::string bios_image(uint32_t extra_table_word = 0) {
  std::string im(kBiosBytes, '\0');
  auto put = [&](uint32_t off, uint32_t w) { std::memcpy(im.data() + off, &w, 4); };
  put(0x0, kJrRa);
  put(0x100, kJrRa);
  put(0x10000 + (0x600 - 0x500), kJrRa);
  put(0x2000, 0xBFC00100);
  put(0x2004, 0x00000600);
  put(0x2008, 0);
  put(0x200C, 0xBFC00000);
  put(0x2010, extra_table_word);
  return im;
}

const char* kConfig = R"(
[program]
name = "Test BIOS"
rom = "bios.rom"
load_address = "BFC00000"
text_size = "80000"

[recompiler]
seeds = "bios.seeds"
out_dir = "gen"
out_stem = "TestBios"
%STRICT%
[[recompiler.bios_vectors]]
ram_addr = "000000B0"
index_reg = 9
table_rom_addr = "BFC02000"
table_count = %COUNT%

[[recompiler.bios_aliases]]
ram_addr = "000000B0"
target_key = "1FC00100"

[[recompiler.bios_aliases]]
ram_addr = "000000A0"
target_key = "00000600"
)";

class BiosConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_file(".gitignore", "");  // makes the folder the project root for relative paths
    dir.write_file("bios.rom", bios_image());
    dir.write_file("bios.seeds", "BFC00000 reset\n");
  }
  std::string config(const std::string& strict = "", const std::string& count = "4",
                     const std::string& name = "bios.toml") {
    std::string text = kConfig;
    text.replace(text.find("%STRICT%"), 8, strict);
    text.replace(text.find("%COUNT%"), 7, count);
    return dir.write_file(name, text).string();
  }
  // Parses, applies the file and runs, as the tool's main does.
  bool run(const std::vector<std::string>& args, std::string& error, RcOptions* out = nullptr) {
    RcOptions o;
    const bool ok = rc_parse_args(args, o, error) && rc_apply_bios_config(o, error) && rc_run(o, error);
    if (out) *out = o;
    return ok;
  }
  std::string dispatch(const std::string& sub = "gen", const std::string& stem = "TestBios") {
    return vtest::read_file(dir.path() / sub / (stem + "_dispatch.cpp"));
  }
  vtest::TempDir dir;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(BiosConfig, DrivesATranslationWithVectorEntriesAndAliases) {
  std::string error;
  RcOptions o;
  ASSERT_TRUE(run({"--bios-config", config()}, error, &o)) << error;
  EXPECT_EQ(o.bios, (dir.path() / "bios.rom").string());
  EXPECT_TRUE(o.strict);

  const std::string d = dispatch();
  ASSERT_FALSE(d.empty());
  // The seed and both table entries are functions; the empty slot and the
  // repeated reset add nothing.
  EXPECT_TRUE(has(d, "{0x1FC00000u, func_1FC00000},")) << d;
  EXPECT_TRUE(has(d, "{0x1FC00100u, func_1FC00100},")) << d;
  EXPECT_TRUE(has(d, "{0x00000600u, func_00000600},")) << d;
  EXPECT_FALSE(has(d, "{0x00000000u,")) << d;
  const std::string full = vtest::read_file(dir.path() / "gen" / "TestBios_full.cpp");
  EXPECT_TRUE(has(full, "// vector_B0_00: BFC00100 .. BFC00108")) << full;
  EXPECT_TRUE(has(full, "// reset: BFC00000")) << full;

  // Aliases dispatch to their targets. Under a kernel key the row is vouched
  // for by the target's body when that is kernel code, else by the word at
  // the alias; the kernel bodies stay one to one with the kernel rows.
  EXPECT_TRUE(has(d, "{0x000000A0u, func_00000600},\n  {0x000000B0u, func_1FC00100},\n  {0x00000600u, func_00000600},"))
      << d;
  EXPECT_TRUE(has(d, "{0x000000A0u, 0x00000600u, 0x00000608u},\n  {0x000000B0u, 0x000000B0u, 0x000000B4u},\n"
                     "  {0x00000600u, 0x00000600u, 0x00000608u},\n};\nextern const uint32_t psx_bios_kernel_body_count = 3u;"))
      << d;
}

TEST_F(BiosConfig, CommandLineOverridesTheFile) {
  dir.write_file("other.seeds", "BFC00000 start\n");
  std::string error;
  RcOptions o;
  const std::string out = (dir.path() / "elsewhere").string();
  ASSERT_TRUE(run({"--stem", "Other", "--bios-config", config("strict = true"), "--out-dir", out, "--entries",
                   (dir.path() / "other.seeds").string(), "--no-strict"},
                  error, &o))
      << error;
  EXPECT_FALSE(o.strict);
  EXPECT_FALSE(fs::exists(dir.path() / "gen"));
  EXPECT_TRUE(has(dispatch("elsewhere", "Other"), "func_1FC00100"));  // the file's vectors still apply
  EXPECT_TRUE(has(vtest::read_file(dir.path() / "elsewhere" / "Other_full.cpp"), "// start: BFC00000"));

  // --bios replaces the file's image; --exe and --raw cannot go with a BIOS configuration.
  std::string other = bios_image();
  std::memcpy(other.data() + 0x100, &kCop1, 4);
  const std::string other_rom = dir.write_file("other.rom", other).string();
  EXPECT_FALSE(run({"--bios-config", config(), "--bios", other_rom}, error));
  EXPECT_TRUE(has(error, "other.rom: 0xBFC00100: cannot translate the instruction word 0x46000000")) << error;
  o = {};
  EXPECT_FALSE(rc_parse_args({"--bios-config", config(), "--exe", "x.exe"}, o, error));
  EXPECT_TRUE(has(error, "--exe and --raw cannot go with it")) << error;
}

TEST_F(BiosConfig, StrictRefusesWhatNotStrictWarnsAbout) {
  // A table word that names no code in the image (RAM 0x100000 is no BIOS
  // region).
  dir.write_file("bios.rom", bios_image(0x80100000));
  std::string error;
  EXPECT_FALSE(run({"--bios-config", config("", "5")}, error));
  EXPECT_TRUE(has(error, "bios.rom: the function table of the vector at 0x000000B0, entry 4: 0x80100000 is not a "
                         "function address in the image"))
      << error;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bios-config", config("strict = false", "5", "lenient.toml")},
        std::vector<std::string>{"--bios-config", config("", "5"), "--no-strict"}}) {
    testing::internal::CaptureStderr();
    const bool ok = run(args, error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << error;
    EXPECT_TRUE(has(err, "vantrel_recompiler: warning: ") && has(err, "entry 4: 0x80100000") && has(err, "left out"))
        << err;
    EXPECT_TRUE(has(dispatch(), "func_00000600"));
  }
  EXPECT_FALSE(run({"--bios-config", (dir.path() / "lenient.toml").string(), "--strict"}, error));
}

TEST_F(BiosConfig, NotStrictLeavesUntranslatableCodeToTheRuntime) {
  // reset: addiu v0,v0,1; <COP1>; jr ra; nop. The code stops before the bad
  // word and leaves with its ROM address in pc; nothing is made for the word.
  std::string im = bios_image();
  const uint32_t code[] = {0x24420001, kCop1, kJrRa, kNop};
  std::memcpy(im.data(), code, sizeof code);
  // A function whose first word cannot be translated gets no row.
  std::memcpy(im.data() + 0x200, &kCop1, 4);
  dir.write_file("bios.seeds", "BFC00000 reset\nBFC00200 broken\n");
  dir.write_file("bios.rom", im);
  std::string error;
  EXPECT_FALSE(run({"--bios-config", config()}, error));
  EXPECT_TRUE(has(error, "cannot translate the instruction word 0x46000000")) << error;

  testing::internal::CaptureStderr();
  const bool ok = run({"--bios-config", config("strict = false", "2"), "--no-placeholders"}, error);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(has(err, "warning: " + (dir.path() / "bios.rom").string() +
                           ": 0xBFC00004: cannot translate the instruction word 0x46000000"))
      << err;
  EXPECT_TRUE(has(err, "0xBFC00200: the function has no translatable code and is left out")) << err;
  const std::string full = vtest::read_file(dir.path() / "gen" / "TestBios_full.cpp");
  EXPECT_TRUE(has(full, "  ctx->gpr[2] = ctx->gpr[2] + 0x00000001u;\n"
                        "  psx_check_interrupts_at(ctx, 0xBFC00004u); ctx->pc = 0xBFC00004u; return;\n}"))
      << full;
  EXPECT_FALSE(has(full, "func_1FC00200"));
  EXPECT_FALSE(has(dispatch(), "func_1FC00200"));
}

TEST_F(BiosConfig, BadVectorsAndAliasesAreRefused) {
  struct Case {
    const char* what;
    std::string extra, expect;
  } cases[] = {
      {"alias in the shell window", "[[recompiler.bios_aliases]]\nram_addr = \"80030010\"\ntarget_key = \"1FC00000\"\n",
       "the alias 0x80030010 lies in the kernel image or the shell window"},
      {"alias in the kernel image", "[[recompiler.bios_aliases]]\nram_addr = \"BFC10000\"\ntarget_key = \"1FC00000\"\n",
       "the alias 0xBFC10000 lies in the kernel image"},
      {"alias over a function", "[[recompiler.bios_aliases]]\nram_addr = \"80000600\"\ntarget_key = \"1FC00000\"\n",
       "the alias 0x80000600 already has a dispatch row"},
      {"alias to nothing", "[[recompiler.bios_aliases]]\nram_addr = \"000000C0\"\ntarget_key = \"1FC00200\"\n",
       "the alias 0x000000C0: no generated function is keyed 0x1FC00200"},
      {"table past the image",
       "[[recompiler.bios_vectors]]\nram_addr = \"C0\"\nindex_reg = 9\ntable_rom_addr = \"BFC7FFF0\"\ntable_count = 4294967295\n",
       "the function table of the vector at 0x000000C0 (4294967295 words at 0xBFC7FFF0) does not lie in the image"},
      {"table outside the image",
       "[[recompiler.bios_vectors]]\nram_addr = \"C0\"\nindex_reg = 9\ntable_rom_addr = \"80100000\"\ntable_count = 1\n",
       "does not lie in the image"},
  };
  for (const Case& c : cases) {
    const std::string path = config();
    dir.write_file("bios.toml", vtest::read_file(path) + c.extra);
    std::string error;
    EXPECT_FALSE(run({"--bios-config", path}, error)) << c.what;
    EXPECT_TRUE(has(error, c.expect)) << c.what << ": " << error;
    EXPECT_FALSE(fs::exists(dir.path() / "gen")) << c.what;
  }
}

TEST_F(BiosConfig, BrokenFileIsRefusedAndEarlierOutputStaysWhole) {
  std::string error;
  ASSERT_TRUE(run({"--bios-config", config()}, error)) << error;
  const std::string good_full = vtest::read_file(dir.path() / "gen" / "TestBios_full.cpp");
  const std::string good_dispatch = dispatch();

  std::string no_seeds = vtest::read_file(config());
  no_seeds.erase(no_seeds.find("seeds = \"bios.seeds\""), 20);
  struct Case {
    const char* what;
    std::string text, expect;
  } cases[] = {
      {"syntax", "[program\nname = 1\n", "TOML syntax error in "},
      {"no seeds", no_seeds, "[recompiler] missing 'seeds' field"},
      {"no image", "[program]\nname = \"x\"\nload_address = \"0\"\ntext_size = \"0\"\n",
       "[program] missing 'rom' or 'exe' field"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write_file("broken.toml", c.text).string();
    std::string arg0 = "vantrel_recompiler", arg1 = "--bios-config", arg2 = path;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    testing::internal::CaptureStderr();
    const int rc = rc_main(3, argv);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0) << c.what;
    EXPECT_TRUE(has(err, "vantrel_recompiler: failed to load --bios-config " + path + ": ")) << c.what << ": " << err;
    EXPECT_TRUE(has(err, c.expect)) << c.what << ": " << err;
  }
  const std::string missing = (dir.path() / "missing.toml").string();
  EXPECT_FALSE(run({"--bios-config", missing}, error));
  EXPECT_TRUE(has(error, "config file not found: " + missing)) << error;

  EXPECT_EQ(vtest::read_file(dir.path() / "gen" / "TestBios_full.cpp"), good_full);
  EXPECT_EQ(dispatch(), good_dispatch);
  for (const auto& e : fs::directory_iterator(dir.path() / "gen")) EXPECT_EQ(e.path().extension(), ".cpp") << e.path();
}

}  // namespace
