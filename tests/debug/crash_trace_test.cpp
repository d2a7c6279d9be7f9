// The fatal stop, the crash report and the unknown-dispatch ring. Stops run
// in forked children (death tests) that share the test's working folder, so
// the parent reads the report they left.
#include "debug/crash_trace.h"

#include <dlfcn.h>
#include <pthread.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "debug/debug_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kReport = "psx_last_run_report.json";

class CrashTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    crash_trace_reset();
    std::memset(g_psx_recent_fn, 0, sizeof g_psx_recent_fn);
    g_psx_recent_fn_i = 0;
    g_psx_recursion_func = 0;
    debug_cpu_ptr = nullptr;
    s_frame_count = 0;
    g_psx_dispatch_depth = 0;
  }
  void TearDown() override {
    debug_cpu_ptr = nullptr;
    g_psx_dispatch_depth = 0;
  }

  std::string text() const { return vtest::read_file(dir_.path() / kReport); }
  Json report(const char* name = kReport) const {
    const std::string t = vtest::read_file(dir_.path() / name);
    EXPECT_FALSE(t.empty()) << name << " missing";
    return Json::parse(t, nullptr, false);
  }

  vtest::TempDir dir_;
  vtest::ScopedCwd cwd_{dir_.path()};
};

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Every member the report holds in this system, in order: the dispatch-site
// statistics come in as their own members, the frame loop's stack profile
// and the boundary probe as one each, the entry probe's profile as one;
// profiles that are not built add nothing.
const std::vector<std::string> kMembers = {
    "reason", "exit_origin", "build", "timestamp", "frame", "dispatch_depth", "last_func_addr", "last_store_pc",
    "cpu", "recursion_func", "recent_fn", "reentry_interp_8001A954", "dispatch_8001A954", "dispatch_80046264",
    "stack_profile", "xprobe", "ce_profile", "native_stack", "dispatch_tail", "unknown_dispatch_tail",
    "dirty_block_tail"};

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// ---- The report

TEST_F(CrashTrace, ReportHoldsEveryMemberInItsLayout) {
  CPUState cpu{};
  for (uint32_t i = 0; i < 32; ++i) cpu.gpr[i] = 0x1000u + i;
  cpu.pc = 0xBFC00180;
  cpu.hi = 0x11;
  cpu.lo = 0x22;
  cpu.cop0[kPsxCop0SR] = 0x40000401;
  cpu.cop0[kPsxCop0Cause] = 0x24;
  cpu.cop0[kPsxCop0EPC] = 0x80010010;
  debug_cpu_ptr = &cpu;
  s_frame_count = 0x100000007ull;
  g_psx_dispatch_depth = -2;
  g_debug_current_func_addr = 0x1FC001BC;
  g_debug_last_store_pc = 0xBFC001CC;
  g_psx_recursion_func = 0x80012340;
  psx_crash_trace_set_exit_origin("sdl_window_close");
  psx_crash_trace_set_exit_origin(nullptr);  // ignored
  psx_crash_trace_dump("bad \"quote\" \\ and\nnext\tline \xE2\x80\x94 end", nullptr);
  EXPECT_TRUE(crash_trace_report_written());

  const std::string t = text();
  const Json r = Json::parse(t, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << t;
  EXPECT_EQ(keys(r), kMembers);
  EXPECT_EQ(r["reason"], "bad \"quote\" \\ andnextline \xE2\x80\x94 end") << "controls dropped, UTF-8 kept";
  EXPECT_EQ(r["exit_origin"], "sdl_window_close");
  const std::regex build(R"(unknown \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\))");
  EXPECT_TRUE(std::regex_match(r["build"].get<std::string>(), build)) << r["build"];
  EXPECT_TRUE(std::regex_match(r["timestamp"].get<std::string>(),
                               std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)")));
  EXPECT_EQ(r["frame"], 0x100000007ull);
  EXPECT_EQ(r["dispatch_depth"], -2);
  EXPECT_EQ(r["last_func_addr"], "0x1FC001BC");
  EXPECT_EQ(r["last_store_pc"], "0xBFC001CC");
  EXPECT_EQ(r["recursion_func"], "0x80012340");

  const Json& c = r["cpu"];
  EXPECT_EQ(keys(c), (std::vector<std::string>{"pc", "hi", "lo", "sr", "cause", "epc", "gpr"}));
  EXPECT_EQ(c["pc"], "0xBFC00180");
  EXPECT_EQ(c["hi"], "0x00000011");
  EXPECT_EQ(c["lo"], "0x00000022");
  EXPECT_EQ(c["sr"], "0x40000401");
  EXPECT_EQ(c["cause"], "0x00000024");
  EXPECT_EQ(c["epc"], "0x80010010");
  ASSERT_EQ(c["gpr"].size(), 32u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(c["gpr"][i], hex(0x1000u + i));

  // Nothing recorded: every tail is empty; the dispatch tail always is.
  for (const char* tail : {"dispatch_tail", "unknown_dispatch_tail", "dirty_block_tail"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(r[tail]["total"], 0);
    EXPECT_EQ(r[tail]["count"], 0);
    EXPECT_TRUE(r[tail].back().empty());
  }

  // The text's own form: two-space members, four-space nested members,
  // arrays on one line, the document closed by the last tail.
  EXPECT_EQ(t.rfind("{\n  \"reason\": \"bad \\\"quote\\\" \\\\ andnext", 0), 0u) << t.substr(0, 60);
  EXPECT_NE(t.find("\n  \"recent_fn\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"addrs\": []\n  },\n"
                   "\"reentry_interp_8001A954\":"),
            std::string::npos)
      << "the site statistics go in as they come";
  EXPECT_NE(t.find("\"gpr\": [\"0x00001000\",\"0x00001001\","), std::string::npos);
  EXPECT_NE(t.find("\n  \"dispatch_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"addrs\": []\n  },\n"),
            std::string::npos);
  EXPECT_TRUE(t.ends_with("\"entries\": []\n  }\n}\n"));
}

TEST_F(CrashTrace, WithoutACpuRecordTheCpuIsNullAndTheRestIsThere) {
  psx_crash_trace_dump(nullptr, nullptr);
  const Json r = report();
  ASSERT_FALSE(r.is_discarded());
  EXPECT_EQ(keys(r), kMembers);
  EXPECT_TRUE(r["cpu"].is_null());
  EXPECT_EQ(r["reason"], "(unknown)");
  EXPECT_EQ(r["exit_origin"], "unknown");
}

TEST_F(CrashTrace, RecentFunctionsShowTheLastEntriesOldestFirst) {
  for (const uint32_t entered : {3u, 70u}) {
    SCOPED_TRACE(entered);
    g_psx_recent_fn_i = 0;
    for (uint32_t k = 0; k < entered; ++k) g_psx_recent_fn[g_psx_recent_fn_i++ & 63] = 0x80010000u + 4 * k;
    psx_crash_trace_dump("recent", nullptr);
    const Json r = report()["recent_fn"];
    const uint32_t count = entered < 64 ? entered : 64;
    EXPECT_EQ(r["total"], entered);
    EXPECT_EQ(r["count"], count);
    ASSERT_EQ(r["addrs"].size(), count);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(r["addrs"][i], hex(0x80010000u + 4 * (entered - count + i)));
  }
}

TEST_F(CrashTrace, UnknownDispatchTailShowsTheLastFiftyOfSeventyThousand) {
  s_frame_count = 0x200000005ull;
  // 700 distinct targets, each dispatched 100 times.
  for (uint32_t i = 0; i < 70000; ++i) {
    const uint32_t phys = 0x1000u + 4 * (i % 700);
    psx_unknown_dispatch_record(0x80000000u | phys, phys, 0xBFC00200u + i, i, ~i);
  }
  EXPECT_EQ(crash_trace_unknown_seq_get(), 70000u);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 700u);
  EXPECT_EQ(crash_trace_unknown_hits(0x1000), 100u);
  UnknownDispatchRecord rec{};
  EXPECT_EQ(crash_trace_unknown_get(&rec, 3), &rec);
  EXPECT_EQ(rec.seq, 65539u) << "the slot already holds a later record";

  psx_crash_trace_dump("unknown", nullptr);
  const Json tail = report()["unknown_dispatch_tail"];
  EXPECT_EQ(tail["total"], 70000);
  EXPECT_EQ(tail["count"], 50);
  ASSERT_EQ(tail["entries"].size(), 50u);
  for (uint32_t k = 0; k < 50; ++k) {
    const uint32_t i = 69950 + k;
    const uint32_t phys = 0x1000u + 4 * (i % 700);
    const Json& e = tail["entries"][k];
    EXPECT_EQ(keys(e), (std::vector<std::string>{"seq", "addr", "phys", "ra", "a0", "a1", "frame"}));
    EXPECT_EQ(e["seq"], i);
    EXPECT_EQ(e["addr"], hex(0x80000000u | phys));
    EXPECT_EQ(e["phys"], hex(phys));
    EXPECT_EQ(e["ra"], hex(0xBFC00200u + i));
    EXPECT_EQ(e["a0"], hex(i));
    EXPECT_EQ(e["a1"], hex(~i));
    EXPECT_EQ(e["frame"], 5) << "low 32 bits of the frame count";
  }
}

TEST_F(CrashTrace, UnknownTargetsAreCountedOnceEachUntilTheTableIsFull) {
  psx_unknown_dispatch_record(0x80001234, 0x1234, 0, 0, 0);
  psx_unknown_dispatch_record(0xA0001234, 0x1234, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 1u);
  EXPECT_EQ(crash_trace_unknown_hits(0x1234), 2u);
  // Targets 4 KiB apart share a home slot and probe onward.
  psx_unknown_dispatch_record(0x80002234, 0x2234, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_hits(0x2234), 1u);

  crash_trace_reset();
  for (uint32_t k = 0; k < 1100; ++k) psx_unknown_dispatch_record(0, 0x10000u + 4 * k, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 1024u);
  EXPECT_EQ(crash_trace_unknown_hits(0x10000u + 4 * 1023), 1u);
  EXPECT_EQ(crash_trace_unknown_hits(0x10000u + 4 * 1024), 0u) << "a full table counts nothing new";
  EXPECT_EQ(crash_trace_unknown_seq_get(), 1100u) << "the ring still takes every record";
}

TEST_F(CrashTrace, DispatchTailIsNeverRecorded) {
  EXPECT_EQ(crash_trace_dispatch_seq_get(), 0u);
  EXPECT_EQ(crash_trace_dispatch_ring_get(0), 0u);
  EXPECT_EQ(crash_trace_dispatch_ring_get(0xFFFF), 0u);
}

TEST_F(CrashTrace, AppendKeepsThePositionWhenTheTextDoesNotFit) {
  uint64_t pos = kCrashReportSize - 4;
  EXPECT_EQ(append_fmt(&pos, "%s", "abcd"), 0) << "no room for the terminating zero";
  EXPECT_EQ(pos, kCrashReportSize - 4);
  EXPECT_EQ(append_fmt(&pos, "%s", "abc"), 1);
  EXPECT_EQ(pos, kCrashReportSize - 1);
  EXPECT_EQ(append_fmt(&pos, "%s", ""), 0);
  EXPECT_EQ(pos, kCrashReportSize - 1);
}

// ---- The native stack

uintptr_t image_base() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&psx_crash_trace_dump), &info), 0);
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

uint32_t rva(const Json& v) { return static_cast<uint32_t>(std::stoul(v.get<std::string>(), nullptr, 16)); }

// Deep enough to stand out, each level returning to the same call site.
__attribute__((noinline)) int recurse_then_report(int depth) {
  if (depth == 0) {
    psx_crash_trace_dump("recursion", nullptr);
    return 0;
  }
  const int below = recurse_then_report(depth - 1);
  asm volatile("" ::: "memory");  // keeps the compiler from turning the recursion into a loop
  return below + depth;
}

TEST_F(CrashTrace, NativeStackShowsARecursionAsOneRepeatedReturnAddress) {
  constexpr int kDepth = 40;
  // Through a volatile: with the depth a known constant, -O3 clones the
  // first levels as specialised copies, each with a return site of its own.
  volatile int depth = kDepth;
  EXPECT_EQ(recurse_then_report(depth), kDepth * (kDepth + 1) / 2);
  const Json r = report();
  ASSERT_FALSE(r.is_discarded()) << text();
  const Json& s = r["native_stack"];
  EXPECT_EQ(keys(s), (std::vector<std::string>{"module_base", "text_lo_rva", "text_hi_rva", "frames", "total_frames",
                                               "runs_emitted", "histogram"}));
  char base[32];
  std::snprintf(base, sizeof base, "0x%llX", static_cast<unsigned long long>(image_base()));
  EXPECT_EQ(s["module_base"], base);
  const uint32_t lo = rva(s["text_lo_rva"]);
  const uint32_t hi = rva(s["text_hi_rva"]);
  const auto dump_rva = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&psx_crash_trace_dump) - image_base());
  EXPECT_LE(lo, dump_rva);
  EXPECT_GT(hi, dump_rva);

  EXPECT_EQ(s["runs_emitted"], s["frames"].size());
  uint64_t run_sum = 0;
  int64_t longest = 0;
  for (const Json& f : s["frames"]) {
    EXPECT_GE(rva(f["rva"]), lo + 7);
    EXPECT_LT(rva(f["rva"]), hi);
    run_sum += f["n"].get<uint64_t>();
    longest = std::max(longest, f["n"].get<int64_t>());
  }
  EXPECT_EQ(run_sum, s["total_frames"].get<uint64_t>()) << "fewer than 256 runs: every frame is in one";
  EXPECT_GE(longest, kDepth) << "the recursion's return site, once per level: " << s["frames"].dump();
  uint64_t counted = 0;
  for (const Json& h : s["histogram"]) counted += h["n"].get<uint64_t>();
  if (s["histogram"].size() < 24) {
    EXPECT_EQ(counted, s["total_frames"].get<uint64_t>());
  }
}

// ---- The fatal stop

TEST_F(CrashTrace, FatalStopReportsItsReasonOnceOnTheConsoleAndInTheReport) {
  struct Case {
    const char* reason;
    const char* line;    // the console's reason
    const char* stored;  // the report's
  };
  const Case cases[] = {
      {"DMA ch5: transfer triggered but not implemented (CHCR=0x01000000)",
       "DMA ch5: transfer triggered but not implemented (CHCR=0x01000000)",
       "DMA ch5: transfer triggered but not implemented (CHCR=0x01000000)"},
      {nullptr, "(fatal)", "(fatal)"},
      // A multi-line report shows its first line; the crash report keeps it all.
      {"DISPATCH FATAL: misaligned target 0x80010002\n  aligned form: 0x80010000\n",
       "DISPATCH FATAL: misaligned target 0x80010002",
       "DISPATCH FATAL: misaligned target 0x80010002  aligned form: 0x80010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(dir_.path() / kReport);
    EXPECT_EXIT(psx_fatal_halt(c.reason), ::testing::ExitedWithCode(1),
                ::testing::StrEq(std::string("vantrel: fatal: ") + c.line + " (report: " + kReport + ")\n"));
    const Json r = report();
    ASSERT_FALSE(r.is_discarded());
    EXPECT_EQ(r["reason"], c.stored);
    EXPECT_EQ(keys(r), kMembers);
  }
}

TEST_F(CrashTrace, SecondFatalStopExitsAtOnceWithoutTouchingTheReport) {
  EXPECT_EXIT(
      {
        // Runs inside the first stop's exit: moves its report aside, then stops again.
        std::atexit([] {
          std::rename(kReport, "first.json");
          psx_fatal_halt("second");
        });
        psx_fatal_halt("first");
      },
      ::testing::ExitedWithCode(1), ::testing::StrEq("vantrel: fatal: first (report: psx_last_run_report.json)\n"));
  EXPECT_FALSE(fs::exists(dir_.path() / kReport));
  EXPECT_EQ(report("first.json")["reason"], "first");
}

TEST_F(CrashTrace, FatalStopSaysSoWhenTheReportCannotBeWritten) {
  fs::create_directory(dir_.path() / kReport);
  EXPECT_EXIT(psx_fatal_halt("no room"), ::testing::ExitedWithCode(1),
              ::testing::StrEq("vantrel: fatal: no room (no report: psx_last_run_report.json could not be written)\n"));
  psx_crash_trace_dump("direct", nullptr);
  EXPECT_FALSE(crash_trace_report_written());
}

// ---- Process-level handlers

// A store through a bad pointer, in a function of its own so that the
// report's pc can be placed in it.
__attribute__((noinline)) void store_through(volatile uint32_t* p) { *p = 1; }

// Deep enough to use up the thread's stack; the frames stay (nothing is
// turned into a loop) and the depth bound is never reached.
__attribute__((noinline)) uint64_t overflow_stack(volatile char* above, uint64_t depth) {
  volatile char frame[4096];
  frame[0] = above != nullptr ? above[0] : 1;
  frame[1] = 0;
  if (depth == 0) return frame[0];
  return overflow_stack(frame, depth - 1) + frame[1];
}

uint64_t hex_value(const Json& v) { return std::stoull(v.get<std::string>(), nullptr, 16); }

TEST_F(CrashTrace, InstalledHandlersReportSignalsAndExits) {
  EXPECT_EXIT(
      {
        psx_crash_trace_install_handlers();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  Json r = report();
  EXPECT_EQ(r["reason"], "signal_11");
  // A raised signal carries no faulting access.
  EXPECT_EQ(r["fault"]["signal"], 11);
  EXPECT_EQ(r["fault"]["code"], SI_TKILL);
  EXPECT_EQ(r["fault"]["access"], "?");
  EXPECT_EQ(r["fault"]["fault_addr"], "0x0");

  EXPECT_EXIT(
      {
        psx_crash_trace_install_handlers();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  r = report();
  EXPECT_EQ(r["reason"], "signal_6");
  EXPECT_EQ(r["fault"]["signal"], 6);

  EXPECT_EXIT(
      {
        psx_crash_trace_install_handlers();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  r = report();
  EXPECT_EQ(r["reason"], "atexit");
  EXPECT_FALSE(r.contains("fault")) << "no signal, no fault";
  EXPECT_GT(r["native_stack"]["total_frames"].get<uint64_t>(), 0u);
}

// A fault the hardware raised: the signal's record with the access, the
// address it touched and where the faulting instruction lies in its module.
TEST_F(CrashTrace, MemoryFaultReportNamesTheAccessAndItsPlace) {
  EXPECT_EXIT(
      {
        psx_crash_trace_install_handlers();
        store_through(reinterpret_cast<volatile uint32_t*>(uintptr_t{0x10}));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const Json r = report();
  ASSERT_FALSE(r.is_discarded()) << text();
  const std::vector<std::string> top = keys(r);
  const auto at = std::find(top.begin(), top.end(), "fault");
  ASSERT_NE(at, top.end());
  EXPECT_EQ(*(at - 1), "last_store_pc");
  EXPECT_EQ(*(at + 1), "cpu");
  const Json& f = r["fault"];
  EXPECT_EQ(keys(f), (std::vector<std::string>{"signal", "code", "pc", "access", "fault_addr", "module",
                                               "module_base", "module_offset"}));
  EXPECT_EQ(f["signal"], SIGSEGV);
  EXPECT_EQ(f["code"], SEGV_MAPERR);
  EXPECT_EQ(f["access"], "write");
  EXPECT_EQ(f["fault_addr"], "0x10");
  EXPECT_EQ(f["module"], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(hex_value(f["module_base"]), image_base());
  const uint64_t pc = hex_value(f["pc"]);
  const auto entry = reinterpret_cast<uintptr_t>(&store_through);
  EXPECT_GE(pc, entry);
  EXPECT_LT(pc, entry + 64) << "the store is in store_through";
  EXPECT_EQ(hex_value(f["module_offset"]), pc - image_base());
}

// A thread of a small fixed stack (whatever the process's stack limit)
// that installs the handlers and then uses its stack up.
void* overflow_thread(void*) {
  psx_crash_trace_install_handlers();
  std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(overflow_stack(nullptr, ~uint64_t{0})));
  return nullptr;
}

// The handlers run on a stack of their own: a thread whose stack is used up
// still leaves its report, with the runaway recursion in the native stack.
TEST_F(CrashTrace, StackOverflowIsStillReported) {
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 1u << 20);
        pthread_t thread;
        if (pthread_create(&thread, &attr, overflow_thread, nullptr) == 0) pthread_join(thread, nullptr);
        std::_Exit(2);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const Json r = report();
  ASSERT_FALSE(r.is_discarded()) << text();
  EXPECT_EQ(r["reason"], "signal_11");
  EXPECT_EQ(r["fault"]["signal"], SIGSEGV);
  EXPECT_NE(r["fault"]["access"], "?");
  EXPECT_GT(r["native_stack"]["total_frames"].get<uint64_t>(), 100u) << "the recursion's frames";
}

}  // namespace
