// The program as the user runs it: a copy of the built executable in a fresh
// folder (its settings.toml, bios.cfg and game.toml lookups stay there), run
// headless as a child process with an explicit environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/psx_abi.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBiosSize = 524288;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class StartupProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "vantrel";
    fs::copy_file(VANTREL_EXE, exe_);
    fs::permissions(exe_, fs::perms::owner_all, fs::perm_options::add);
  }

  fs::path write_bios(const std::string& name, size_t size = kBiosSize) const {
    return dir_.write_file(name, std::string(size, '\0'));
  }

  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    ProcessSpec spec;
    spec.argv.push_back(exe_.string());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "SDL_VIDEODRIVER=dummy",
                "SDL_AUDIODRIVER=dummy"};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.working_dir = dir_.path().string();
    spec.timeout_ms = 30000;
    const ProcessResult r = process_run(spec);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    return {r.exit_code, r.out, r.err};
  }

  vtest::TempDir dir_;
  fs::path exe_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(StartupProcess, NoBiosAnywhereExplainsThenFailsHeadless) {
  const Outcome o = run({"--headless"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(has(o.err, "vantrel: main() entered\n"));
  EXPECT_TRUE(has(o.err, "Vantrel — PlayStation BIOS needed: Vantrel does not include any Sony or game files."));
  EXPECT_TRUE(has(o.err,
                  "vantrel: headless — cannot prompt for 'Vantrel — Step 1 of 2: select PlayStation BIOS "
                  "(SCPH1001.BIN)'; supply it via game.toml / --disc / --bios.\n"));
  EXPECT_TRUE(has(o.err, "vantrel: no BIOS selected; exiting.\n"));
  EXPECT_FALSE(has(o.out, "loading BIOS"));
}

TEST_F(StartupProcess, TruncatedBiosWarnsAboutItsSizeAndIsNotUsed) {
  write_bios("half.bin", kBiosSize / 2);
  const Outcome o = run({"--headless", "--bios", "half.bin"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(has(o.err, "BIOS Warning: The selected BIOS is not 512 KiB. Please select SCPH1001.BIN.\n"));
  EXPECT_TRUE(has(o.err, "vantrel: no BIOS selected; exiting.\n"));
}

TEST_F(StartupProcess, PositionalArgumentsAfterTheBiosAreReported) {
  // The first bare argument is the BIOS (missing here, so the run stops there).
  Outcome o = run({"--headless", "first.bin", "second.bin"});
  EXPECT_TRUE(has(o.err, "vantrel: ignoring unexpected positional argument after BIOS selection: second.bin\n"));
  EXPECT_FALSE(has(o.err, "selection: first.bin"));
  o = run({"--headless", "--bios", "a.bin", "b.bin", "--unknown", "--renderer"});
  EXPECT_TRUE(has(o.err, "after BIOS selection: b.bin\n"));
  EXPECT_EQ(o.code, 1);
}

TEST_F(StartupProcess, BrokenGameConfigEndsTheRun) {
  const fs::path game = dir_.write_file("game.toml", "[game\nname = \"x\"\n");
  const Outcome o = run({"--headless"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(has(o.err, "vantrel: failed to load --game " + game.string() + ": TOML syntax error in")) << o.err;

  const Outcome missing = run({"--headless", "--game", "nowhere.toml"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(has(missing.err, "vantrel: failed to load --game nowhere.toml: game config not found")) << missing.err;
}

TEST_F(StartupProcess, UnparsableSettingsAreMovedAsideAndTheRunGoesOn) {
  dir_.write_file("settings.toml", "[video\nrenderer = \"opengl\"\n");
  dir_.write_file("settings.toml.bad", "an older broken copy\n");
  const Outcome o = run({"--headless"});
  const fs::path bad = dir_.path() / "settings.toml.bad";
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.toml"));
  EXPECT_EQ(vtest::read_file(bad), "[video\nrenderer = \"opengl\"\n");
  EXPECT_TRUE(has(o.err,
                  "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were ignored "
                  "this run (renderer, BIOS/disc paths, everything).\n\nThe broken file was preserved as:\n" +
                      bad.string() + "\n\nFix the syntax error"));
  // The run went on to the image choice.
  EXPECT_TRUE(has(o.err, "vantrel: no BIOS selected; exiting.\n"));
  EXPECT_EQ(o.code, 1);
}

TEST_F(StartupProcess, GameConfigWithoutAUsableDiscEndsTheRun) {
  write_bios("bios.bin");
  dir_.write_file(".gitignore", "");
  dir_.write_file("game.toml",
                  "[game]\nname = \"Morlit\"\nid = \"SLUS-00001\"\nexe = \"GAME.EXE\"\nload_address = \"0x80010000\"\n"
                  "text_size = \"0x2000\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
  const Outcome o = run({"--headless", "bios.bin"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(has(o.out, "vantrel: loaded game config " + (dir_.path() / "game.toml").string() +
                             " (Morlit, SLUS-00001)\n"));
  EXPECT_TRUE(has(o.err, "Morlit — game disc image needed: Step 2 of 2 — game disc image\n\nIn the next window, "
                         "select your Morlit (SLUS-00001) disc image"));
  EXPECT_TRUE(has(o.err, "vantrel: no disc image selected; exiting.\n"));

  // A "--disc" that cannot be opened fails at once, with its path.
  const Outcome d = run({"--headless", "bios.bin", "--disc", "missing.cue"});
  EXPECT_EQ(d.code, 1);
  EXPECT_TRUE(has(d.err, "Disc Image Not Found: "));
  EXPECT_TRUE(has(d.err, "\n\nSelected path:\n" + (dir_.path() / "missing.cue").string() + "\n"));
  EXPECT_FALSE(has(d.err, "game disc image needed"));
  EXPECT_TRUE(has(d.err, "vantrel: no disc image selected; exiting.\n"));
}

// Runs that reach the machine. Until generated BIOS code is linked, the reset
// vector has no code: with the fail-fast switch off the call is dropped and
// the top-level dispatch returns at once, which is the run end.
class StartupRunEnd : public StartupProcess {
 protected:
  void SetUp() override {
    if (dispatch_table_count != 0) GTEST_SKIP() << "generated BIOS linked: the firmware boot test covers the run";
    StartupProcess::SetUp();
  }
  Outcome run_machine(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
    env.push_back("PSX_FAIL_FAST_UNKNOWN_DISPATCH=0");
    return run(args, env);
  }
};

TEST_F(StartupRunEnd, BiosAloneRunsToTheEndAndWritesTheExitTrace) {
  const fs::path bios = write_bios("bios.bin");
  const Outcome o = run_machine({"--headless", "bios.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string expected_out =
      "vantrel runtime: loading BIOS from " + bios.string() +
      "\n"
      "vantrel: renderer backend requested: software\n"
      "vantrel: BIOS carregada; abrindo disco \n"
      "vantrel: headless frontend enabled\n";
  EXPECT_EQ(o.out.substr(0, expected_out.size()), expected_out);
  EXPECT_TRUE(has(o.out, "vantrel runtime: executing from PC=0xBFC00000\n"));
  EXPECT_TRUE(has(o.out,
                  "vantrel: recomp_init concluído; scheduler finalizado.\n"
                  "vantrel runtime: execution completed, PC=0x00000000\n"
                  "vantrel runtime: [slice diag] slice_fired=0 slice_irq_taken=0 dirty_insns=0 exit_pc=0x00000000 "
                  "reason=0 iter=0 dispatchable=0 dirty=0 in_text=0 want=0\n"));
  EXPECT_TRUE(has(o.err, "BIOS Warning: The selected BIOS CRC32 is 75660AAC, but this build was validated with "
                         "SCPH1001.BIN CRC32 37157331.\n\nThe runtime will try it anyway, but boot may fail.\n"));

  const std::string trace = vtest::read_file(dir_.path() / "psx_cps_exit_trace.json");
  std::string expected =
      "{\n"
      "  \"final_pc\": \"0x00000000\",\n"
      "  \"final_ra\": \"0x00000000\",\n"
      "  \"final_sp\": \"0x00000000\",\n"
      "  \"fntrace_seq\": 0,\n"
      "  \"tail\": [\n"
      "  ],\n"
      "  \"stack\": [\n";
  // sp 0: the window starts 64 bytes below and wraps to the top of the space.
  for (uint32_t i = 0; i < 40; ++i) {
    char line[64];
    std::snprintf(line, sizeof(line), "    {\"addr\":\"0x%08X\",\"val\":\"0x00000000\"}%s\n", 0xFFFFFFC0u + 4 * i,
                  i < 39 ? "," : "");
    expected += line;
  }
  expected += "  ]\n}\n";
  EXPECT_EQ(trace, expected);
}

TEST_F(StartupRunEnd, ExitHaltStopsAfterTheTraceOnlyWhenOn) {
  write_bios("bios.bin");
  const Outcome off = run_machine({"--headless", "bios.bin"}, {"PSX_EXIT_HALT=0"});
  EXPECT_EQ(off.code, 0);
  EXPECT_TRUE(has(off.out, "execution completed"));

  fs::remove(dir_.path() / "psx_cps_exit_trace.json");
  const Outcome on = run_machine({"--headless", "bios.bin"}, {"PSX_EXIT_HALT=1"});
  EXPECT_EQ(on.code, 1);
  EXPECT_TRUE(fs::exists(dir_.path() / "psx_cps_exit_trace.json"));
  EXPECT_FALSE(has(on.out, "execution completed"));
}

TEST_F(StartupRunEnd, RememberedBiosIsUsedWhenTheGivenOneIsMissing) {
  const fs::path bios = write_bios("elsewhere.bin");
  // Written on another system: the line end is CRLF.
  dir_.write_file("bios.cfg", bios.string() + "\r\n");
  const Outcome o = run_machine({"--headless"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(has(o.out, "vantrel runtime: loading BIOS from " + bios.string() + "\n"));
  EXPECT_EQ(vtest::read_file(dir_.path() / "bios.cfg"), bios.string() + "\r\n");  // not rewritten
}

TEST_F(StartupRunEnd, SwitchesOverrideSettingsAndTheCommandLineBiosWins) {
  write_bios("cli.bin");
  write_bios("settings.bin");
  dir_.write_file("settings.toml",
                  "[video]\naspect_ratio = \"16:9\"\nbios_hle = false\n[bios]\npath = \"settings.bin\"\n");
  // Settings: aspect 16:9 and hooks off; the switch turns the hooks on; the
  // command line's BIOS beats the settings' one.
  Outcome o = run_machine({"--headless", "--bios", "cli.bin"}, {"PSX_BIOS_HLE=1"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(has(o.out, "loading BIOS from " + (dir_.path() / "cli.bin").string() + "\n"));
  EXPECT_TRUE(has(o.out,
                  "vantrel: widescreen 16:9 (native-wide, present 1:1; engages at game entry)\n"));
  EXPECT_FALSE(has(o.out, "bios_backend=LLE (recompiled BIOS)"));

  // Without a command-line BIOS the settings' one is taken; the switch set to
  // "0" turns the configured hooks off.
  o = run_machine({"--headless"}, {"PSX_BIOS_HLE=0"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(has(o.out, "loading BIOS from " + (dir_.path() / "settings.bin").string() + "\n"));
  EXPECT_TRUE(has(o.out, "vantrel: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)\n"));
}

}  // namespace
