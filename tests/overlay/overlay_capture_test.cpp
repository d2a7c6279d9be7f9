// The capture file: windows of modified pages, their addresses and bytes.
#include "overlay/overlay_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shutdown.h"
#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks the JSON capture of modified RAM pages: the text made from given tables, the pacing of
// the periodic capture, and a write still running when a dump or shutdown arrives. The first tests
// fill a Snapshot, whose arrays hold the page bitmap, the two address tables and 2 MiB of RAM, and
// examine the file write_json_snapshot leaves in a temporary folder. The later ones drive the
// capture module through its tick, which starts a write that later ticks collect. Those change
// process-wide state such as the frame count and the dispatch table, and put it back when done.
struct Snapshot {
  // 16 words of 32 bits give 512 pages of 4 KiB, exactly the 0x200000 bytes of ram.
  std::vector<uint32_t> bitmap = std::vector<uint32_t>(16, 0);
  std::vector<DirtyPcRow> dispatch = std::vector<DirtyPcRow>(kDirtyPcRows);
  std::vector<ExecPcRow> executed = std::vector<ExecPcRow>(kExecPcRows);
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);

  // Page p is bit p % 32 of word p / 32: page 0x100 is bit 0 of word 8.
  void mark(uint32_t first_page, uint32_t pages) {
    for (uint32_t p = first_page; p < first_page + pages; ++p) bitmap[p / 32] |= 1u << (p % 32);
  }
  // The tests may leave empty rows before the one they fill, as with row 5 below, so the writer
  // has to look past empty rows.
  void entry(uint32_t row, uint32_t pc) { dispatch[row] = {pc, 1, 0, 0}; }
  void exec(uint32_t row, uint32_t pc) { executed[row] = {pc, 0, 1, {0, 0}}; }
  std::string write(const vtest::TempDir& dir) {
    const std::string path = (dir.path() / "overlay_captures.json").string();
    EXPECT_EQ(write_json_snapshot(path, 16, bitmap.data(), dispatch.data(), executed.data(), ram.data()), 1);
    // The text is written under a temporary name first; a .tmp still there would mean the file was
    // not finished properly.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    return vtest::read_file(path);
  }
};

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OverlayCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_floor_ = g_overlay_region_floor;
    // The floor is the start of page 0x98; the case that runs across it below depends on this
    // value.
    g_overlay_region_floor = 0x98000;
  }
  void TearDown() override { g_overlay_region_floor = saved_floor_; }
  vtest::TempDir tmp_;
  uint32_t saved_floor_ = 0;
};

TEST_F(OverlayCapture, EmptyFileAndGoldenWindow) {
  Snapshot s;
  s.mark(0x100, 1);  // modified but never entered
  EXPECT_EQ(s.write(tmp_), "[\n\n]\n");

  s.ram[0x100000] = 0xFF;
  s.entry(5, 0x80100010);
  // Given without the segment bits, this address is printed as 0x80100014. It is listed as
  // executed but does not become a seed; only the dispatch entry does.
  s.exec(7, 0x00100014);
  s.exec(8, 0x00101000);  // outside the window
  std::string expected =
      "[\n  {\n    \"schema\": \"vantrel overlay capture v2\",\n    \"load_addr\": \"0x80100000\",\n"
      "    \"size\": 4096,\n    \"bytes_b64\": \"/wAA";
  // 4096 bytes are 1365 groups of three and one byte over. The first group, FF 00 00, encodes as
  // "/wAA", the other 1364 as "AAAA", and the last byte as "AA==".
  for (int i = 0; i < 1364; ++i) expected += "AAAA";
  expected +=
      "AA==\",\n    \"executed_pcs\": [\"0x80100014\"],\n    \"dispatch_entry_pcs\": [\"0x80100010\"],\n"
      "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x80100010\"]\n  }\n]\n";
  EXPECT_EQ(s.write(tmp_), expected);
}

TEST_F(OverlayCapture, WindowsFollowRunsOfPagesAndTheFloor) {
  struct Case {
    const char* what;
    uint32_t first, pages;  // a run of marked pages
    uint32_t gap_first, gap_pages;
    size_t elements;
    // The padding shows a window's length: 4096 bytes leave 1 over a multiple of three and end in
    // "==", 8192 leave 2 and end in "=", 12288 leave none. Pages 0x96 to 0x99 split at floor page
    // 0x98 into two windows of two pages, hence "A=".
    const char* b64_end;
  } cases[] = {
      {"one page", 0x100, 1, 0, 0, 1, "==\""},
      {"two pages", 0x100, 2, 0, 0, 1, "A=\""},
      {"three pages", 0x100, 3, 0, 0, 1, "AA\""},
      {"split by a clean page", 0x100, 3, 0x101, 1, 2, "==\""},
      {"across the floor", 0x96, 4, 0, 0, 2, "A=\""},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.mark(c.first, c.pages);
    for (uint32_t p = c.gap_first; p < c.gap_first + c.gap_pages; ++p) s.bitmap[p / 32] &= ~(1u << (p % 32));
    // Each page of the run gets an entry, because a window that was never entered is not written.
    // The clean page gets one as well, which must not bring it back into a window.
    for (uint32_t p = 0; p < c.pages; ++p) s.entry(p, 0x80000000u | ((c.first + p) * 4096 + 8));
    const std::string text = s.write(tmp_);
    EXPECT_EQ(count(text, "\"schema\""), c.elements) << c.what;
    EXPECT_NE(text.find(c.b64_end), std::string::npos) << c.what;
  }
}

TEST_F(OverlayCapture, UnwritableFolderReportsFailure) {
  Snapshot s;
  EXPECT_EQ(write_json_snapshot((tmp_.path() / "missing" / "f.json").string(), 16, s.bitmap.data(),
                                s.dispatch.data(), s.executed.data(), s.ram.data()),
            0);
  // A file that cannot be read has the signature 0.
  EXPECT_EQ(overlay_capture_file_signature((tmp_.path() / "missing" / "f.json").string()), 0u);
  // Equal in size and one byte apart, so size alone could not tell these two files apart.
  const auto f = tmp_.write_file("a", "abc");
  const auto g = tmp_.write_file("b", "abd");
  EXPECT_NE(overlay_capture_file_signature(f.string()), overlay_capture_file_signature(g.string()));
}

// The periodic capture: one that changed the file asks for a compile; one
// that changed nothing backs off, each time waiting twice as long.
TEST_F(OverlayCapture, AutocaptureBacksOffWhileNothingChanges) {
  overlay_capture_reset();
  code_guard_reset();
  dirty_ram_interp_reset();
  CPUState ctx{};
  fntrace_set_game_range(0x80010000, 0);
  // Recording the first address of the game range is what marks the game as started.
  fntrace_record(&ctx, 0x80010000);
  ASSERT_EQ(fntrace_is_game_started(), 1);
  overlay_capture_set_out_dir(tmp_.path().c_str());
  overlay_autocapture_set_enabled(1);
  const uint64_t saved_frame = s_frame_count;
  const uint64_t f0 = saved_frame + 1000;
  auto counts = [] {
    uint32_t triggers = 0, futile = 0;
    overlay_autocapture_get_status(nullptr, &triggers, nullptr);
    overlay_autocapture_get_futility(nullptr, &futile);
    return std::pair<uint32_t, uint32_t>{triggers, futile};
  };
  // The tick at `frame` after enough interpreted dispatches; the capture it
  // starts is collected by the ticks after it (waited for when one is due).
  auto tick_at = [&](uint64_t frame, bool due) {
    const auto before = counts();
    s_frame_count = frame;
    // Enough activity is supplied at each step, so a tick that captures nothing was held back by
    // its frame number alone.
    g_dirty_window_dispatches += 200;
    overlay_autocapture_tick();
    // The frame stands still in this loop, so the extra ticks only collect the result. A due
    // capture gets 1000 rounds of 5 ms, about 5 seconds; otherwise 10 rounds give an unwanted one
    // time to show up.
    for (int i = 0; i < (due ? 1000 : 10) && counts() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      overlay_autocapture_tick();
    }
    return counts();
  };
  uint32_t backoff = 0;
  // The wait is 300 frames times the backoff. Captures therefore fall at f0, then 300 later, 600
  // after that (f0 + 900) and 1,200 after that (f0 + 2100), while the ticks at f0 + 600 and f0 +
  // 1500 come too early. The first one counts as a change because there was no file before it.
  struct Step {
    uint64_t frame;
    bool change;
    uint32_t triggers, futile, backoff;
  } steps[] = {
      {f0, false, 1, 0, 1},          // a new file: a compile is asked for
      {f0 + 300, false, 1, 1, 2},    // the same file: futile, next after 600 frames
      {f0 + 600, false, 1, 1, 2},    // too early: no capture
      {f0 + 900, false, 1, 2, 4},    // the same again: next after 1,200
      {f0 + 1500, true, 1, 2, 4},    // too early even with new code
      {f0 + 2100, true, 2, 2, 1},    // new code: a compile, the wait back to its start
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.frame - f0);
    if (step.change) {
      // A marked page alone adds no window, so a dispatch row inside it is needed before the file
      // differs.
      dirty_ram_mark_executable_range(0x100000, 0x1000);
      g_dirty_ram_pc_table[0] = {0x100000, 1, 0, 0};
    }
    // A finished capture raises either triggers or futile, so one is due just when the expected
    // sum differs from the current one. At f0 + 600 both sums are 2, so none is.
    const bool due = step.triggers + step.futile != counts().first + counts().second;
    const auto [triggers, futile] = tick_at(step.frame, due);
    overlay_autocapture_get_futility(&backoff, nullptr);
    EXPECT_EQ(triggers, step.triggers);
    EXPECT_EQ(futile, step.futile);
    EXPECT_EQ(backoff, step.backoff);
  }
  overlay_capture_reset();
  dirty_ram_interp_reset();
  code_guard_reset();
  fntrace_set_game_range(0, 0);
  s_frame_count = saved_frame;
}

// A periodic write held open for a while, so that what comes next meets it
// still running.
std::atomic<bool> s_writer_started{false};
// Atomic, because the writing thread sets the flags while the test's thread polls them.
std::atomic<bool> s_writer_done{false};
// Signals before the pause and again after it: a caller that returns with s_writer_done still
// false did not wait for the write.
void slow_writer_gate() {
  s_writer_started = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  s_writer_done = true;
}

class CaptureWriterAtExit : public OverlayCapture {
 protected:
  void SetUp() override {
    OverlayCapture::SetUp();
    overlay_capture_reset();
    code_guard_reset();
    dirty_ram_interp_reset();
    saved_frame_ = s_frame_count;
    // An earlier test may have left the flags true, and start_held_write would then stop waiting
    // before its own write began.
    s_writer_started = false;
    s_writer_done = false;
  }
  void TearDown() override {
    // The temporary folder still exists here, since members are destroyed only after TearDown.
    overlay_capture_reset();
    dirty_ram_interp_reset();
    code_guard_reset();
    fntrace_set_game_range(0, 0);
    s_frame_count = saved_frame_;
    OverlayCapture::TearDown();
  }
  // Starts a periodic write that the gate holds, and the synchronous capture
  // that shutdown and the dump command write.
  void start_held_write() {
    CPUState ctx{};
    fntrace_set_game_range(0x80010000, 0);
    fntrace_record(&ctx, 0x80010000);
    dirty_ram_mark_executable_range(0x100000, 0x1000);
    g_dirty_ram_pc_table[0] = {0x100000, 1, 0, 0};
    overlay_capture_set_out_dir(tmp_.path().c_str());
    overlay_capture_set_enabled(1);
    overlay_autocapture_set_enabled(1);
    // Must be set before the tick below, or the write could start without being held.
    overlay_autocapture_set_write_gate(slow_writer_gate);
    s_frame_count = saved_frame_ + 1000;
    g_dirty_window_dispatches += 200;
    overlay_autocapture_tick();
    // Gives up after about 2 seconds without failing the test, so callers check s_writer_started
    // themselves.
    for (int i = 0; i < 2000 && !s_writer_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Directory order is unspecified, which does no harm while the tests expect a single name.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
    return names;
  }
  uint64_t saved_frame_ = 0;
};

TEST_F(CaptureWriterAtExit, DumpWaitsForTheRunningWriteAndLeavesOneWholeFile) {
  start_held_write();
  ASSERT_TRUE(s_writer_started);
  // The periodic write is still paused in the gate at this point and targets the same folder.
  overlay_capture_write_json();
  EXPECT_TRUE(s_writer_done) << "the dump did not wait for the periodic write";
  EXPECT_EQ(files(), std::vector<std::string>{"overlay_captures.json"}) << "a temporary file was left behind";
  const std::string text = vtest::read_file(tmp_.path() / "overlay_captures.json");
  EXPECT_EQ(count(text, "\"schema\""), 1u);
  EXPECT_EQ(text.substr(text.size() - 2), "]\n") << "the file ends whole";
}

TEST_F(CaptureWriterAtExit, ShutdownWhileAWriteRunsThenExitEndsCleanly) {
  // Closing the window: shutdown, then exit(0) with the exit hooks.
  EXPECT_EXIT(
      {
        start_held_write();
        if (!s_writer_started) std::_Exit(2);
        shutdown_runtime();
        std::fputs(s_writer_done ? "writer done\n" : "writer still running\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "writer done\n");
  // The writing took place in the child process, whose variables the parent cannot see; it reports
  // through stderr and the exit code, and the folder is checked from here.
  EXPECT_EQ(files(), std::vector<std::string>{"overlay_captures.json"});
}

}  // namespace
