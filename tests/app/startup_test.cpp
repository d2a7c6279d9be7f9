// The program as the user runs it: a copy of the built executable in a fresh
// folder (its settings.toml, bios.cfg and game.toml lookups stay there), run
// headless as a child process with an explicit environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "devices/crc32.h"
#include "guest/bios/bios_layout.h"
#include "platform/process.h"
#include "tests/support/guest_files.h"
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
    // Ends a hung run; not a speed check (a loaded machine runs the demo slowly).
    spec.timeout_ms = 120000;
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

  fs::create_directories(dir_.path() / "bios");
  const Outcome folder = run({"--headless", "--bios", "bios"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_TRUE(has(folder.err, "BIOS Warning: The selected BIOS is a folder, not a file. Please select SCPH1001.BIN.\n"))
      << folder.err;
  EXPECT_FALSE(has(folder.err, "not 512 KiB"));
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
  EXPECT_TRUE(has(o.err, "vantrel: settings.toml not read: ")) << o.err;
  EXPECT_TRUE(has(o.err,
                  "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were ignored "
                  "this run (renderer, BIOS/disc paths, everything).\n\nThe broken file was preserved as:\n" +
                      bad.string() + "\n\nFix the syntax error"));
  // The run went on to the image choice.
  EXPECT_TRUE(has(o.err, "vantrel: no BIOS selected; exiting.\n"));
  EXPECT_EQ(o.code, 1);

  // Bytes that are not UTF-8: the reason names the line.
  const fs::path settings = dir_.write_file("settings.toml", "[video]\nrenderer = '\xC0'\n");
  const Outcome utf8 = run({"--headless"});
  EXPECT_TRUE(has(utf8.err, "vantrel: settings.toml not read: " + settings.string() +
                                ":2: invalid UTF-8 (byte 0xC0 at column 13); a TOML file must be UTF-8 text\n"))
      << utf8.err;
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

// The exit trace, field by field.
struct ExitTrace {
  bool parsed = false;
  uint32_t final_pc = 0;
  uint32_t final_ra = 0;
  uint32_t final_sp = 0;
  long fntrace_seq = -1;
  std::string tail;  // the text between the brackets
  std::vector<std::pair<uint32_t, uint32_t>> stack;  // (addr, val)
};

uint32_t hex32(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

ExitTrace parse_exit_trace(const std::string& text) {
  ExitTrace t;
  const std::regex head(
      "^\\{\n  \"final_pc\": \"0x([0-9A-F]{8})\",\n  \"final_ra\": \"0x([0-9A-F]{8})\",\n"
      "  \"final_sp\": \"0x([0-9A-F]{8})\",\n  \"fntrace_seq\": ([0-9]+),\n  \"tail\": \\[\n([^\\]]*)  \\],\n"
      "  \"stack\": \\[\n((?:.*\n)*)  \\]\n\\}\n$");
  std::smatch m;
  if (!std::regex_match(text, m, head)) return t;
  t.final_pc = hex32(m[1]);
  t.final_ra = hex32(m[2]);
  t.final_sp = hex32(m[3]);
  t.fntrace_seq = std::stol(m[4]);
  t.tail = m[5];
  const std::string stack = m[6];
  const std::regex entry("    \\{\"addr\":\"0x([0-9A-F]{8})\",\"val\":\"0x([0-9A-F]{8})\"\\},?\n");
  for (auto it = std::sregex_iterator(stack.begin(), stack.end(), entry); it != std::sregex_iterator(); ++it) {
    t.stack.emplace_back(hex32((*it)[1]), hex32((*it)[2]));
  }
  t.parsed = true;
  return t;
}

// The stack window: 40 words from 64 bytes below sp, commas between entries.
void expect_stack_window(const ExitTrace& t, const std::string& text) {
  ASSERT_EQ(t.stack.size(), 40u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(t.stack[i].first, t.final_sp - 64 + 4 * i) << i;
  EXPECT_NE(text.find("\"}\n  ]\n}\n"), std::string::npos) << "the last entry has no comma";
}


uint32_t file_word(const char* path, size_t offset) {
  const std::string bytes = vtest::read_file(path);
  uint32_t w = 0;
  if (bytes.size() >= offset + 4) std::memcpy(&w, bytes.data() + offset, 4);
  return w;
}

// Runs that reach the machine. The program carries the generated code of our
// firmware: whatever BIOS file it loads, the reset vector runs that code.
// Runs on a zero-filled file end where the firmware finds no game; with the
// fail-fast switch off a call without code would be dropped rather than stop
// the run.
class StartupRunEnd : public StartupProcess {
 protected:
  Outcome run_machine(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
    env.push_back("PSX_FAIL_FAST_UNKNOWN_DISPATCH=0");
    return run(args, env);
  }
};

TEST_F(StartupRunEnd, BiosAloneRunsToTheEndAndWritesTheExitTrace) {
  // Our firmware with no game in it: it sets the kernel up, finds no
  // executable and ends the run from its boot routine.
  const fs::path bios = dir_.path() / "bios.bin";
  fs::copy_file(VANTREL_BIOS_ALONE_IMAGE, bios);
  const Outcome o = run_machine({"--headless", "bios.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string expected_out =
      "vantrel runtime: loading BIOS from " + bios.string() +
      "\n"
      "vantrel: renderer backend requested: software\n"
      "vantrel: BIOS carregada; abrindo disco \n"
      "vantrel: headless frontend enabled\n";
  EXPECT_EQ(o.out.substr(0, expected_out.size()), expected_out);
  EXPECT_FALSE(has(o.out, "text image guard")) << "no game configuration, no guard";
  EXPECT_TRUE(has(o.out, "vantrel runtime: executing from PC=0xBFC00000\n"));
  EXPECT_TRUE(has(o.out,
                  "vantrel: recomp_init concluído; scheduler finalizado.\n"
                  "vantrel runtime: execution completed, PC=0x00000000\n"
                  "vantrel runtime: [slice diag] slice_fired=0 slice_irq_taken=0 dirty_insns=0 exit_pc=0x00000000 "
                  "reason=0 iter=0 dispatchable=0 dirty=0 in_text=0 want=0\n"));
  const std::string rom = vtest::read_file(bios);
  char crc_line[160];
  std::snprintf(crc_line, sizeof(crc_line), "BIOS Warning: The selected BIOS CRC32 is %08X, but",
                crc32_compute(rom.data(), rom.size()));
  EXPECT_TRUE(has(o.err, crc_line)) << o.err;

  const std::string text = vtest::read_file(dir_.path() / "psx_cps_exit_trace.json");
  const ExitTrace t = parse_exit_trace(text);
  ASSERT_TRUE(t.parsed) << text;
  EXPECT_EQ(t.final_pc, 0u);
  // The run ended in the boot routine, which called the exit after the no-game check.
  const auto boot_main = vtest::nm_symbol(VANTREL_BIOS_NM, "rom_boot_main");
  ASSERT_NE(boot_main.first, 0u);
  EXPECT_GE(t.final_ra, boot_main.first);
  EXPECT_LT(t.final_ra, boot_main.first + boot_main.second);
  EXPECT_LT(t.final_sp, uint32_t{K_BOOT_STACK_TOP}) << "on the boot stack";
  EXPECT_GT(t.final_sp, uint32_t{K_BOOT_STACK_TOP} - 0x400);
  EXPECT_EQ(t.fntrace_seq, 0);
  EXPECT_EQ(t.tail, "");
  expect_stack_window(t, text);
}

// The demo game through the real program, as the README's run command boots
// it: our firmware, the demo's game configuration and disc, headless, to the
// demo's exit.
TEST_F(StartupRunEnd, DemoGameBootsHeadlessToItsExit) {
  const Outcome o = run({"--headless", "--bios", VANTREL_BIOS_IMAGE, "--game", VANTREL_DEMO_GAME_TOML});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(has(o.out, std::string("vantrel: loaded game config ") + VANTREL_DEMO_GAME_TOML +
                             " (Vantrel Demo, VNTL-00001)\n"))
      << o.out;
  EXPECT_TRUE(has(o.out, std::string("vantrel: BIOS carregada; abrindo disco ") + VANTREL_DEMO_CUE + "\n"));
  const uint32_t load = file_word(VANTREL_DEMO_EXE, 0x18);
  const uint32_t text_size = static_cast<uint32_t>(fs::file_size(VANTREL_DEMO_EXE)) - 2048;
  char armed[128];
  std::snprintf(armed, sizeof(armed), "vantrel: text image guard armed (0x%08X..0x%08X, local EXE)\n", load,
                load + text_size);
  EXPECT_TRUE(has(o.out, armed)) << o.out;
  EXPECT_TRUE(has(o.out, "vantrel runtime: execution completed, PC=0x00000000\n"));
  EXPECT_FALSE(has(o.err, "Disc Image")) << "the demo disc carries its serial";
  // The demo's folder is its project root, whose translation table loads
  // for the configured language.
  const std::string tables = (fs::path(VANTREL_DEMO_GAME_TOML).parent_path() / "translations").string();
  EXPECT_TRUE(has(o.err, "[xlate] loaded 5 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 "
                         "file(s) in " + tables + " (lang=en apply=on)\n"))
      << o.err;

  const std::string text = vtest::read_file(dir_.path() / "psx_cps_exit_trace.json");
  const ExitTrace t = parse_exit_trace(text);
  ASSERT_TRUE(t.parsed) << text;
  EXPECT_EQ(t.final_pc, 0u);
  // The last call was the demo's exit from its start-up code, on the stack
  // the executable's header gives, one frame of _start below its top.
  const auto start = vtest::nm_symbol(VANTREL_DEMO_NM, "_start");
  ASSERT_NE(start.first, 0u);
  EXPECT_GE(t.final_ra, start.first);
  EXPECT_LT(t.final_ra, start.first + start.second);
  const uint32_t stack_top = file_word(VANTREL_DEMO_EXE, 0x30);
  EXPECT_LT(t.final_sp, stack_top);
  EXPECT_GE(t.final_sp, stack_top - 64);
  EXPECT_EQ(t.fntrace_seq, 0);
  EXPECT_EQ(t.tail, "");
  expect_stack_window(t, text);
  // _start saved the firmware's return address at the top of its frame.
  bool rom_return = false;
  for (const auto& [addr, val] : t.stack) rom_return = rom_return || (addr >= t.final_sp && (val >> 20) == 0xBFC);
  EXPECT_TRUE(rom_return) << text;

  // Without the executable on the local disk the guard takes the disc's boot
  // file, and the game runs the same.
  fs::remove(dir_.path() / "psx_cps_exit_trace.json");
  char toml[1024];
  std::snprintf(toml, sizeof(toml),
                "[game]\nname = \"Vantrel Demo\"\nid = \"VNTL-00001\"\nexe = \"gone/DEMO.EXE\"\n"
                "disc = \"%s\"\nload_address = \"0x%08X\"\nentry_pc = \"0x%08X\"\ntext_size = \"0x%X\"\n"
                "stack_base = \"0x%08X\"\n[recompiler]\nseeds = \"seeds.txt\"\n",
                VANTREL_DEMO_ISO, load, file_word(VANTREL_DEMO_EXE, 0x10), text_size, stack_top);
  dir_.write_file(".gitignore", "");  // the project root for the relative exe path
  dir_.write_file("game.toml", toml);
  const Outcome d = run({"--headless", "--bios", VANTREL_BIOS_IMAGE});
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  std::snprintf(armed, sizeof(armed), "vantrel: text image guard armed (0x%08X..0x%08X, disc VNTL_000.01)\n", load,
                load + text_size);
  EXPECT_TRUE(has(d.out, armed)) << d.out;
  const ExitTrace again = parse_exit_trace(vtest::read_file(dir_.path() / "psx_cps_exit_trace.json"));
  ASSERT_TRUE(again.parsed);
  EXPECT_EQ(again.final_ra, t.final_ra);
  EXPECT_EQ(again.final_sp, t.final_sp);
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

// A stop the run cannot survive names its reason on the console and leaves
// the crash report: a zero-filled image. (Code our firmware loads into RAM
// without a game configuration runs through the interpreter instead.)
TEST_F(StartupProcess, FatalStopsNameTheirReasonAndWriteTheReport) {
  write_bios("zero.bin");
  const fs::path report = dir_.path() / "psx_last_run_report.json";
  for (const char* bios : {"zero.bin"}) {
    SCOPED_TRACE(bios);
    fs::remove(report);
    const Outcome o = run({"--headless", "--bios", bios});
    EXPECT_EQ(o.code, 1);
    const std::regex line(
        "\nvantrel: fatal: FAIL-FAST unknown dispatch: addr=0x([0-9A-F]{8}) phys=0x([0-9A-F]{8}) [^\n]* "
        "\\(report: psx_last_run_report\\.json\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, line)) << o.err;
    EXPECT_EQ(o.err.find("vantrel: fatal:"), o.err.rfind("vantrel: fatal:")) << "one line";

    const auto r = nlohmann::json::parse(vtest::read_file(report), nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << vtest::read_file(report);
    EXPECT_TRUE(r["reason"].get<std::string>().starts_with("FAIL-FAST unknown dispatch: addr=0x" + m[1].str()));
    const auto& tail = r["unknown_dispatch_tail"];
    EXPECT_EQ(tail["total"], 1);
    ASSERT_EQ(tail["entries"].size(), 1u);
    EXPECT_EQ(tail["entries"][0]["addr"], "0x" + m[1].str());
    EXPECT_EQ(tail["entries"][0]["phys"], "0x" + m[2].str());
    EXPECT_TRUE(r["cpu"].is_object());
    EXPECT_GT(r["native_stack"]["total_frames"].get<int>(), 0);
  }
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
