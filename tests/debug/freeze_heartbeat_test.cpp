// The fatal freeze dump: written once, never while another dump is being
// written, never over an earlier dump, and by the fatal stop itself. The
// heartbeat's status file, and stack walks of a thread that stands still.
#include "debug/freeze_heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/present.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "core/traps.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_thread.h"
#include "debug/freeze_stack.h"
#include "devices/sio.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Matches on the name's prefix, so the status file psx_freeze_heartbeat.json is not counted. The
// directory's order is unspecified, so callers take element 0 only after asserting that there is
// exactly one dump.
std::vector<fs::path> dumps(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// The heartbeat, the frame count and the registered CPU are process-wide, so both ends of a test
// reset them. Each test gets a folder of its own as the working directory, where the dumps land
// and are counted.
class FreezeDump : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_reset();
    freeze_heartbeat_reset();
    debug_server_set_cpu(nullptr);
    s_frame_count = 0;
  }
  void TearDown() override {
    freeze_heartbeat_reset();
    // Tests register the address of a CPUState on their own stack; the pointer is dropped here,
    // before the next test can write a dump.
    debug_server_set_cpu(nullptr);
    s_frame_count = 0;
    // Some tests step this address from pass to pass, and SetUp does not reset it, so it is zeroed
    // here.
    g_debug_current_func_addr = 0;
  }
  // Declared before cwd_, which is built from its path. Members are destroyed in reverse, so the
  // working-directory scope ends before the folder object does.
  vtest::TempDir dir_;
  vtest::ScopedCwd cwd_{dir_.path()};
};

// The second call must leave no file: after one fatal dump, further ones do nothing until
// freeze_heartbeat_reset.
TEST_F(FreezeDump, FatalDumpOnceWithItsSections) {
  CPUState cpu{};
  cpu.pc = 0x80011234u;
  cpu.gpr[2] = 0xABCDu;
  debug_server_set_cpu(&cpu);
  memory_get_scratchpad_ptr()[1] = 0x7F;
  s_frame_count = 321;

  freeze_heartbeat_fatal_dump("boom");
  freeze_heartbeat_fatal_dump("again");
  const std::vector<fs::path> files = dumps(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("psx_freeze_dump_psx-runtime_", 0), 0u);
  const Json j = Json::parse(vtest::read_file(files[0]));
  // ordered_json keeps the members in file order, so front() and back() below test where a member
  // stands, not just that it exists.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "backend");
  EXPECT_EQ(j["frame_count"], 321);
  EXPECT_EQ(j["wedge_kind"], 4);
  EXPECT_EQ(j["wedge_kind_name"], "fatal");
  EXPECT_EQ(j["caps"]["frames"], 3600);
  for (const char* section : {"heartbeat_ring", "wtrace_all", "wtrace", "frame_history", "sio_pc_trace", "thread_trace",
                              "restore_trace", "fn_entry", "dirty_block", "main_stack", "main_stack_samples"}) {
    ASSERT_TRUE(j.contains(section)) << section;
    EXPECT_TRUE(j[section].is_array()) << section;
  }
  EXPECT_EQ(keys.back(), "scratchpad");
  EXPECT_EQ(j["cpu"]["pc"], "0x80011234");
  EXPECT_EQ(j["cpu"]["gpr"][2], "0x0000ABCD");
  const std::string pad = j["scratchpad"];
  // Two hex digits a byte: 1024 bytes give 2048 characters. Byte 0 is 00 and byte 1 was set to
  // 0x7F, hence "007f" at the front, in lower case unlike the register values.
  EXPECT_EQ(pad.size(), 2048u);
  EXPECT_EQ(pad.substr(0, 4), "007f");
}

// Appends one record to each ring and expects exactly one back, so both rings must be empty on
// entry.
TEST_F(FreezeDump, TraceSectionsCarryTheirRings) {
  ThreadTraceRecord thread{};
  thread.kind = 1;
  debug_thread_trace_test_append(thread);
  RestoreTraceRecord restore{};
  restore.kind = 2;
  restore.jmp = 5;
  debug_restore_trace_test_append(restore);
  freeze_heartbeat_fatal_dump("rings");
  const std::vector<fs::path> files = dumps(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  const Json j = Json::parse(vtest::read_file(files[0]));
  ASSERT_EQ(j["thread_trace"].size(), 1u);
  EXPECT_EQ(j["thread_trace"][0]["name"], thread_kind_name(1));
  ASSERT_EQ(j["restore_trace"].size(), 1u);
  EXPECT_EQ(j["restore_trace"][0]["name"], "rfe_escape");
  EXPECT_EQ(j["restore_trace"][0]["jmp"], 5);
  EXPECT_TRUE(j["wtrace"].empty());  // no server started: no ring
}

TEST_F(FreezeDump, DumpsOfOneSecondDoNotOverwriteEachOther) {
  freeze_heartbeat_fatal_dump("one");
  // Re-arms the once-only latch; without it the second call would write nothing. The two calls
  // normally fall within one second, so a file name made of the time in seconds alone would not
  // keep them apart.
  freeze_heartbeat_reset();
  freeze_heartbeat_fatal_dump("two");
  EXPECT_EQ(dumps(dir_.path()).size(), 2u);
}

TEST_F(FreezeDump, NoFatalDumpWhileAnotherIsBeingWritten) {
  // Stands in for a dump in progress. The fatal request made meanwhile is dropped, not kept for
  // later: no file exists even after the hold is released.
  freeze_heartbeat_hold_dump_for_tests(1);
  freeze_heartbeat_fatal_dump("busy");
  freeze_heartbeat_hold_dump_for_tests(0);
  EXPECT_TRUE(dumps(dir_.path()).empty());
}

// Works on hand-made records, with no passes or files. The rows also fix which kind wins: one
// frame with 20001 re-entries is a storm, although so few frames alone would be slow_frames.
TEST(FreezeClassifier, KindsOfStall) {
  struct Case {
    uint64_t frames;       // frames advanced between the two samples
    bool same;             // function, store pc and interpreted count unchanged
    uint64_t reentries;    // exception re-entry blocks added
    int kind;
  };
  // The rows at 9 and 12 frames bracket the slow limit: up to 9 is slow even with nothing else
  // moving, while 12 is healthy or a spin depending on whether the function changed. In the last
  // row 40000 / 2 = 20000 only equals the re-entry limit, so the two slow frames decide.
  const Case cases[] = {
      {0, false, 0, 1},                  // hard_freeze
      {5, false, 0, 3},                  // slow_frames
      {9, false, 0, 3},
      {12, true, 0, 5},                  // spin_freeze
      {9, true, 0, 3},
      {12, false, 0, 0},                 // healthy
      {1, false, 20001, 2},              // reentry_storm, function changing or not
      {1, true, 20001, 2},
      {2, false, 40000, 3},              // 20,000 per frame is not above the limit
  };
  for (const Case& c : cases) {
    HeartbeatRecord then{};
    then.frame = 100;
    then.cur_fn = 0x80010000u;
    // Starts as a copy, so whatever the row does not change is equal in both samples.
    HeartbeatRecord now = then;
    now.frame += c.frames;
    now.exc_re += c.reentries;
    if (!c.same) now.cur_fn += 4;
    EXPECT_EQ(freeze_classify(now, then), c.kind) << c.frames << " " << c.same << " " << c.reentries;
  }
  HeartbeatRecord then{};
  then.frame = 10;
  HeartbeatRecord now{};
  // Going from 10 to 9 must count as no progress, and not as a huge advance from a wrapped
  // subtraction.
  now.frame = 9;  // the count went back
  EXPECT_EQ(freeze_classify(now, then), 1);
}

// One latch holds for the whole stall, whatever its length; healthy passes release it, so a second
// stall gets its own dump.
TEST_F(FreezeDump, OneDumpPerStallAndAHealthyPassRearms) {
  s_frame_count = 1000;
  for (int i = 0; i < 25; ++i) freeze_heartbeat_pass();  // frozen from the start
  ASSERT_EQ(dumps(dir_.path()).size(), 1u);
  const Json j = Json::parse(vtest::read_file(dumps(dir_.path())[0]));
  EXPECT_EQ(j["wedge_kind_name"], "hard_freeze");
  // Each pass adds one record, so 20 records show that the dump was written at the twentieth pass.
  // Passes 21 to 25 see the same stall and write nothing more.
  EXPECT_EQ(j["heartbeat_ring"].size(), 20u);
  EXPECT_EQ(j["heartbeat_ring"][0]["frame"], 1000);

  for (int i = 0; i < 20; ++i) {  // healthy: 12 frames a pass, moving code
    s_frame_count += 12;
    // The function has to move as well: 12 frames with an unchanged function would classify as
    // spin_freeze, not as healthy.
    g_debug_current_func_addr += 4;
    freeze_heartbeat_pass();
  }
  EXPECT_EQ(dumps(dir_.path()).size(), 1u);
  for (int i = 0; i < 20; ++i) freeze_heartbeat_pass();  // frozen again
  EXPECT_EQ(dumps(dir_.path()).size(), 2u);
}

TEST(FreezeDumpDeathTest, TheFatalStopWritesTheDump) {
  // A forked child (no threads run here) shares the parent's temporary folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Made before the fork, so parent and child know the same path. The "threadsafe" style would run
  // the test again from its start in the child, with a TempDir of its own. Only the child changes
  // its working directory.
  vtest::TempDir dir;
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        psx_fatal_halt("test fatal");
      },
      ::testing::ExitedWithCode(1), "test fatal");
  ASSERT_EQ(dumps(dir.path()).size(), 1u);
  EXPECT_EQ(Json::parse(vtest::read_file(dumps(dir.path())[0]))["wedge_kind_name"], "fatal");
}

TEST_F(FreezeDump, StatusFileOnEveryPassWithItsMembersInOrder) {
  s_frame_count = 77;
  freeze_heartbeat_pass();
  const fs::path status = dir_.path() / "psx_freeze_heartbeat.json";
  ASSERT_TRUE(fs::exists(status));
  EXPECT_FALSE(fs::exists(dir_.path() / "psx_freeze_heartbeat.json.tmp"));
  const std::string text = vtest::read_file(status);
  // Tested on the raw text, since line breaks and indentation are lost once it is parsed.
  EXPECT_EQ(text.rfind("{\n  \"backend\":\"psx-runtime\",\n  \"wall_clock_epoch\":", 0), 0u) << text.substr(0, 80);
  Json j = Json::parse(text);
  // Compared as a whole with the keys found, so an added, missing or moved member fails. A change
  // to the status file's members has to be made here too.
  const std::vector<std::string> expected = {
      "backend", "wall_clock_epoch", "frame_count", "psx_cycle_count", "current_func", "last_store_pc",
      "total_checks", "dispatch_count", "in_exception", "post_exception_cooldown", "exception_entries",
      "exception_reentry_blocks", "sio_irq_pending", "sio_irq_countdown", "sio_stat", "sio_ctrl", "sio_card_active",
      "i_stat", "i_mask", "mc_max_state", "tx_writes", "dirty_ram_blocks", "dirty_ram_insns",
      "dirty_pump_max_gap_insns", "dirty_pump_count", "t1_count", "t1_target", "t1_mode", "t1_clock_src",
      "t1_irq_on_target", "t1_irq_fired", "bail_top_site_ra", "bail_top_wild_pc", "bail_top_site_sp",
      "bail_top_guest_sp", "bail_top_count", "bail_unique_keys", "bail_first_site_ra", "bail_first_wild_pc",
      "bail_first_frame", "bail_first_in_exc", "ra_tw_latched", "ra_tw_site", "ra_tw_pc", "ra_tw_prev_ra",
      "ra_tw_frame", "ra_tw_in_exc", "ra_tw_sp", "vblank_raise_count", "vblank_deliver_count", "vblank_ack_count",
      "irq_deliver_count", "tcp_send_stall_ms", "tcp_clients_dropped", "bail_first", "bail_resolved",
      "bail_flattened", "bail_anomaly", "fatal", "ring", "cpu", "scratchpad"};
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["frame_count"], 77);
  EXPECT_TRUE(j["fatal"].is_null());
  EXPECT_EQ(j["t1_mode"].get<std::string>().size(), 6u);
  ASSERT_EQ(j["ring"].size(), 1u);
  EXPECT_EQ(j["ring"][0]["frame"], 77);

  // Rewritten on the next pass, oldest record first; the fatal reason escaped.
  const char* const saved = g_psx_fatal_reason;
  // An unescaped quote or line break would make the file invalid JSON, so the parse below would
  // already throw.
  g_psx_fatal_reason = "bad \"jump\"\n";
  s_frame_count = 78;
  freeze_heartbeat_pass();
  // Put back before the parse and the asserts, which can end the test early and would leave the
  // changed reason to later tests.
  g_psx_fatal_reason = saved;
  j = Json::parse(vtest::read_file(status));
  EXPECT_EQ(j["fatal"], "bad \"jump\"\n");
  ASSERT_EQ(j["ring"].size(), 2u);
  EXPECT_EQ(j["ring"][0]["frame"], 77);
  EXPECT_EQ(j["ring"][1]["frame"], 78);
}

// A value set for one test and put back after it.
class Poked {
 public:
  // T comes from the variable alone, so a plain literal such as 11 is cast to the variable's own
  // width.
  template <typename T, typename V>
  void set(T& where, V value) {
    const T old = where;
    where = static_cast<T>(value);
    // Keeps a reference to the variable itself, which must therefore outlive this object, as
    // globals do.
    undo_.push_back([&where, old] { where = old; });
  }
  // Undone last to first, so a variable set twice gets its first value back: 5 set to 7 and then 9
  // saves 5 and 7, and the undo writes 7, then 5. A failed ASSERT leaves the test through here as
  // well.
  ~Poked() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> undo_;
};

// The file under tests/data, or with VANTREL_UPDATE_BASELINES=1 its new
// text; the wall clock is the one value not the test's, so it reads 0.
void expect_baseline(const char* name, std::string text) {
  // Done before the update branch, so a new baseline also holds 0. The group is optional:
  // "wall":123 becomes "wall":0, and "wall_clock_epoch":123 becomes "wall_clock_epoch":0.
  text = std::regex_replace(text, std::regex("\"wall(_clock_epoch)?\":[0-9]+"), "\"wall$1\":0");
  const fs::path path = fs::path(VANTREL_TEST_DATA_DIR) / name;
  const char* update = std::getenv("VANTREL_UPDATE_BASELINES");
  if (update != nullptr && update[0] == '1') {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  const std::string expected = vtest::read_file(path);
  // A fatal assert returns from this helper only; the caller goes on and still compares its other
  // text.
  ASSERT_FALSE(expected.empty()) << "no baseline " << path << " (VANTREL_UPDATE_BASELINES=1 writes it)";
  EXPECT_EQ(text, expected) << name;
}

// Every member of the status file and of the dump, byte for byte, with
// values that tell each member from its neighbours.
TEST_F(FreezeDump, StatusAndDumpTextsKeepTheirBaselines) {
  handle_thread_trace_clear(0, "{}");  // rings another test filled; no reply outside a request
  handle_restore_trace_clear(0, "{}");
  psx_cycles_reset();
  interrupts_reset();
  timers_init();
  sio_init();
  traps_reset();
  // Created after the resets above, so none of them can undo a value set through it.
  Poked p;
  p.set(s_frame_count, 0x1'2345'6789ull);
  p.set(g_debug_current_func_addr, 0x80012340u);
  p.set(g_debug_last_store_pc, 0x80054320u);
  p.set(i_stat, 0x405u);
  p.set(i_mask, 0x7FFu);
  p.set(g_dirty_ram_blocks_run, 11);
  // Needs 33 bits, like the frame count above: a writer that cut them to 32 bits would print 0
  // here and 0x23456789 there.
  p.set(g_dirty_ram_insns_run, 0x1'0000'0000ull);
  p.set(g_dirty_pump_max_gap_insns, 13);
  p.set(g_dirty_pump_count, 14);
  p.set(g_bail_first_site_ra, 0x80010015u);
  p.set(g_bail_first_wild_pc, 0x80010016u);
  p.set(g_bail_first_frame, 17);
  p.set(g_bail_first_in_exc, 1);
  p.set(g_ra_tw_latched, 1);
  p.set(g_ra_tw_site, 0x80010019u);
  p.set(g_ra_tw_pc, 0x8001001Au);
  p.set(g_ra_tw_prev_ra, 0x8001001Bu);
  p.set(g_ra_tw_frame, 28);
  p.set(g_ra_tw_in_exc, 1);
  p.set(g_ra_tw_sp, 0x801FFF00u);
  p.set(g_vblank_raise_count, 31);
  p.set(g_vblank_deliver_count, 32);
  p.set(g_vblank_ack_count, 33);
  p.set(g_irq_deliver_count, 34);
  p.set(g_psx_bail_first, 35);
  p.set(g_psx_bail_resolved, 36);
  p.set(g_psx_bail_flattened, 37);
  p.set(g_psx_bail_anomaly, 38);
  p.set(g_present_slow_count, 39);
  p.set(g_present_vsync_disabled, 1);
  p.set(g_psx_fatal_reason, "baseline \"reason\"");
  CPUState cpu{};
  cpu.pc = 0xBFC00180u;
  // Repeats the register's number in each byte, so a swapped register shows: gpr[2] is 0x02020202
  // and gpr[31] is 0x1F1F1F1F.
  for (uint32_t i = 0; i < 32; ++i) cpu.gpr[i] = 0x01010101u * i;
  debug_server_set_cpu(&cpu);
  memory_get_scratchpad_ptr()[3] = 0xA5;

  // Run before the fatal dump, so that the dump's heartbeat ring has a record to show.
  freeze_heartbeat_pass();
  expect_baseline("freeze_status.json", vtest::read_file(dir_.path() / "psx_freeze_heartbeat.json"));
  freeze_heartbeat_fatal_dump("baseline");
  const std::vector<fs::path> files = dumps(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  expect_baseline("freeze_dump.json", vtest::read_file(files[0]));
}

// The thread the dumps walk spins here until told to stop.
struct Spin {
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
};

// Kept out of line so that it has a stack frame of its own, and exported with C linkage so that
// its symbol is the plain name the tests look for.
extern "C" __attribute__((noinline, visibility("default"))) void freeze_test_spin_in_known_function(Spin* spin) {
  // Set from inside the function: whoever sees it true knows that the thread has already arrived
  // here.
  spin->running = true;
  while (!spin->stop.load(std::memory_order_relaxed)) asm volatile("" ::: "memory");
}

// The symbol is optional in a frame, and reading a missing key of a const Json is undefined, so
// contains() comes first. An empty walk gives false.
bool names_the_spinner(const Json& walk) {
  for (const Json& frame : walk) {
    if (frame.contains("symbol") && frame["symbol"] == "freeze_test_spin_in_known_function") return true;
  }
  return false;
}

class FreezeStack : public FreezeDump {
 protected:
  void SetUp() override {
    FreezeDump::SetUp();
    spinner_ = std::thread(freeze_test_spin_in_known_function, &spin_);
    while (!spin_.running) std::this_thread::yield();
    // Set only once the thread reports that it is spinning; an earlier walk could find it still in
    // its start-up code.
    freeze_stack_set_target(spinner_.native_handle());
  }
  // The target goes first, since the handle is no longer valid after the join. The stop flag must
  // precede the join, which would otherwise wait forever.
  void TearDown() override {
    freeze_stack_clear_target();
    spin_.stop = true;
    spinner_.join();
    FreezeDump::TearDown();
  }
  Spin spin_;
  std::thread spinner_;
};

TEST_F(FreezeStack, OneWalkNamesTheFunctionTheThreadSpinsIn) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  freeze_dump_main_stack_json(f);
  // The buffer and its size are only sure to be current after a flush or close, so both are read
  // after this. The buffer then belongs to the caller, who frees it.
  std::fclose(f);
  const Json walk = Json::parse(std::string(text, size));
  std::free(text);
  ASSERT_TRUE(walk.is_array());
  ASSERT_FALSE(walk.empty());
  EXPECT_TRUE(names_the_spinner(walk)) << walk.dump();
  EXPECT_EQ(walk[0]["depth"], 0);
#if !defined(__SANITIZE_THREAD__)  // the sanitizer delivers signals from frames of its own
  EXPECT_EQ(walk[0].value("symbol", ""), "freeze_test_spin_in_known_function") << "the signal's own frames skipped";
#endif
  // "0x" and 16 hex digits, a full 64-bit address.
  EXPECT_EQ(walk[0]["addr"].get<std::string>().size(), 18u);
  for (const Json& frame : walk) {
    if (frame.contains("module")) {
      EXPECT_EQ(frame["rva"].get<std::string>().rfind("0x", 0), 0u);
    }
  }
}

// The kind of stall chooses the section: a hard freeze fills main_stack with one walk and leaves
// the samples empty, slow frames do the reverse with eight walks.
TEST_F(FreezeStack, HardFreezeWalksOnceAndSlowFramesSampleEightTimes) {
  s_frame_count = 500;
  for (int i = 0; i < 20; ++i) freeze_heartbeat_pass();  // frozen: hard_freeze
  ASSERT_EQ(dumps(dir_.path()).size(), 1u);
  Json j = Json::parse(vtest::read_file(dumps(dir_.path())[0]));
  EXPECT_EQ(j["wedge_kind_name"], "hard_freeze");
  EXPECT_TRUE(names_the_spinner(j["main_stack"])) << j["main_stack"].dump();
  EXPECT_TRUE(j["main_stack_samples"].empty());

  for (int i = 0; i < 20; ++i) {  // healthy again
    s_frame_count += 12;
    freeze_heartbeat_pass();
  }
  fs::remove(dumps(dir_.path())[0]);
  for (int i = 0; i < 20; ++i) {  // a frame every fourth pass: slow_frames
    // Steps at i = 0, 4, 8, 12 and 16, five frames in twenty passes: more than a hard freeze, and
    // below the limit for slow frames.
    if (i % 4 == 0) s_frame_count += 1;
    g_debug_current_func_addr += 4;
    freeze_heartbeat_pass();
  }
  ASSERT_EQ(dumps(dir_.path()).size(), 1u);
  j = Json::parse(vtest::read_file(dumps(dir_.path())[0]));
  EXPECT_EQ(j["wedge_kind_name"], "slow_frames");
  EXPECT_TRUE(j["main_stack"].empty());
  ASSERT_EQ(j["main_stack_samples"].size(), 8u);
  for (const Json& walk : j["main_stack_samples"]) EXPECT_TRUE(names_the_spinner(walk)) << walk.dump();
}

TEST(FreezeStackAlone, NoWalkWithoutATargetOrOfTheCallingThreadItself) {
  for (const bool self : {false, true}) {
    if (self) {
      freeze_stack_set_target(pthread_self());
    } else {
      freeze_stack_clear_target();
    }
    EXPECT_FALSE(freeze_stack_walkable());
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    freeze_dump_main_stack_json(f);
    std::fclose(f);
    // With no walk the writer still gives an empty array, so the dump around it stays valid JSON.
    EXPECT_EQ(std::string(text, size), "[]");
    std::free(text);
  }
  // The last round left this thread as the target; cleared so that later tests do not inherit it.
  freeze_stack_clear_target();
}

}  // namespace
