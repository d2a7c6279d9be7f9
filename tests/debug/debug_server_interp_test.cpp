// Interpreter commands through the protocol on the dispatcher's guest
// programs: g_leaf is rewritten in RAM, so the dirty-RAM dispatcher
// interprets it, filling the statistics and rings the commands read.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "debug/debug_server_internal.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_lockstep.h"
#include "overlay/dirty_ram_logs.h"
#include "overlay/dirty_ram_xprobe.h"
#include "tests/core/dispatch_fixture.h"
#include "tests/debug/debug_server_host.h"

namespace vtest {
namespace {

using Json = DebugServerHost::Json;
// Lists an object's keys in the order they stand in the reply, so a comparison with a literal list
// pins the key order as well as the key set.
constexpr auto keys_of = DebugServerHost::keys_of;

// Formats an address as 0x plus eight uppercase digits, zero-padded, which is how the server
// prints them: 0x1234 gives "0x00001234". That is ten characters and a terminator, well inside the
// buffer.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// g_leaf rewritten: s0 = ra; ra = 0x1234; ra = s0; return.
constexpr uint32_t kPatch[] = {0x03E08025, 0x241F1234, 0x0200F825, 0x03E00008, 0x00000000};
// The immediate of the second word of kPatch, loaded into ra. The ra_load_watch test arms the
// watch with the same number written out as text, so the two must change together.
constexpr uint32_t kWatchedRa = 0x1234;

// Fixture that joins a guest machine with a running debug server. The usual path is patch_leaf,
// then run_leaf once per wanted block record, then a request whose reply is compared with what
// those runs must have left. The statistics, logs and break state are process-wide globals, not
// members, so they are reset around each test.
class InterpCommands : public DispatchMachine {
 protected:
  // The machine comes first, because game() looks up the guest address in it. The resets follow,
  // so that counts such as "two blocks run" start from zero. If the server does not start, the
  // fatal assertion ends the set-up and the test body is not run.
  void SetUp() override {
    DispatchMachine::SetUp();
    dirty_ram_interp_reset();
    dirty_ram_exec_reset();
    dirty_ram_logs_reset();
    dirty_ram_lockstep_reset();
    dirty_ram_xprobe_reset();
    debug_dirty_break_reset();
    s_frame_count = 0;
    ASSERT_TRUE(server_.start());
    leaf_ = game("g_leaf");
  }
  // The server is stopped before the logs and the machine behind its commands are taken down, the
  // reverse of the set-up order.
  void TearDown() override {
    server_.stop();
    dirty_ram_logs_reset();
    dirty_ram_interp_reset();
    debug_dirty_break_reset();
    s_frame_count = 0;
    DispatchMachine::TearDown();
  }

  // Returns the raw reply with its line ending. Some commands end in one newline and others in
  // two, and the exact comparisons below pin that difference.
  std::string request(const std::string& line) { return server_.request(line); }
  Json request_json(const std::string& line) { return server_.request_json(line); }

  // Stores the words through the guest write path at four-byte steps, so the return lands at leaf_
  // + 12 and its delay slot at leaf_ + 16. It must run before run_leaf in a test that expects
  // interpreted blocks.
  void patch_leaf() {
    for (uint32_t i = 0; i < std::size(kPatch); ++i) psx_write_word(leaf_ + 4 * i, kPatch[i]);
  }
  // One interpreted call of the rewritten leaf.
  void run_leaf() {
    // The patched code saves this value in s0, overwrites ra, restores it and jumps there, so it
    // is also the address where the dispatch has to stop.
    ctx.gpr[31] = kReturnHere;
    // Cleared so that the first instruction really changes s0 in each run. Without this a second
    // run would find the same value there, and the changed_only filter would drop it.
    ctx.gpr[16] = 0;
    // A marker value that the block log and the break state must report as a0.
    ctx.gpr[4] = 0xA0;
    // A result of 1 together with the final pc shows that the call ran through to its return. A
    // failed assertion leaves this helper but not the calling test, which then goes on to fail on
    // its counts.
    ASSERT_EQ(dirty_ram_dispatch(&ctx, leaf_, kReturnHere), 1);
    ASSERT_EQ(ctx.pc, kReturnHere);
  }
  // The statistics tables and the instruction gate use the physical address, while the block and
  // instruction logs report leaf_ itself. Mixing up the two makes the comparisons fail.
  uint32_t leaf_phys() const { return leaf_ & kRamMask; }

  DebugServerHost server_;
  uint32_t leaf_ = 0;
};

// Two runs of the same leaf must add up in one row, and the statistics command and the hot-address
// command must agree on it. The last two parts check counters and a failure record that the leaf
// does not produce itself.
TEST_F(InterpCommands, StatisticsNameTheInterpretedAddress) {
  patch_leaf();
  run_leaf();
  run_leaf();
  const Json j = request_json(R"({"cmd":"dirty_ram_stats","id":3})");
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"id", "ok", "blocks_run", "insns_run", "aborts", "guard_yields", "native_handoffs",
                                      "dirty_bitmap", "per_pc", "dirty_bitmap_words", "text_native_blocked",
                                      "text_diverged_pages", "text_exact_mismatches", "text_exact_last_range",
                                      "text_exact_last_len", "text_exact_last_mismatch", "text_exact_last_live",
                                      "text_exact_last_ref", "text_modified_bitmap_words",
                                      "text_diverged_bitmap_words"}));
  EXPECT_EQ(j["blocks_run"], 2);
  // Statistics rows are keyed by the address where a block is entered: two runs of a five-word
  // function give one row with two hits, not a row per instruction.
  ASSERT_EQ(j["per_pc"].size(), 1u);
  EXPECT_EQ(j["per_pc"][0]["pc"], hex(leaf_phys()));
  EXPECT_EQ(j["per_pc"][0]["hits"], 2);
  EXPECT_EQ(j["dirty_bitmap_words"].size(), 16u);
  EXPECT_EQ(j["text_diverged_bitmap_words"].size(), 16u);

  // A phys_lo of 0 opens the window down to the bottom of RAM, so that the leaf is listed wherever
  // the game image lies. Here pc carries the 0x80000000 bit, unlike the per_pc rows above.
  const Json hot = request_json(R"({"cmd":"overlay_interp_hot","phys_lo":"0x0","sort":"hits"})");
  ASSERT_EQ(hot["returned"], 1);
  EXPECT_EQ(hot["entries"][0]["pc"], hex(leaf_phys() | 0x80000000u));
  EXPECT_EQ(hot["entries"][0]["hits"], 2);

  // The expected text is built from the counters themselves, since their values depend on what the
  // machine has run so far. No guest code runs between this reading and the request, so both see
  // the same numbers.
  KernelBlessStats s{};
  psx_kernel_bless_stats(&s);
  char want[256];
  std::snprintf(want, sizeof want,
                "{\"id\":4,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
                "\"verifies\":%llu,\"invalidations\":%llu}\n",
                static_cast<unsigned long long>(s.entries), static_cast<unsigned long long>(s.clean),
                static_cast<unsigned long long>(s.mismatch), static_cast<unsigned long long>(s.native_hits),
                static_cast<unsigned long long>(s.verifies), static_cast<unsigned long long>(s.invalidations));
  EXPECT_EQ(request(R"({"cmd":"kernel_bless","id":4})"), want);

  g_dirty_ram_last_unsupported_entry = 0x80100000;
  g_dirty_ram_last_unsupported_insns = 7;
  g_dirty_ram_last_unsupported_insn = 0x4A000001;
  g_dirty_ram_last_unsupported_reason = "cop2 \"move\"\n";
  EXPECT_EQ(request(R"({"cmd":"dirty_ram_unsupported","id":5})"),
            "{\"id\":5,\"ok\":true,\"aborts\":0,\"midblock\":0,\"entry\":\"0x80100000\",\"entry_ra\":\"0x00000000\","
            "\"entry_sp\":\"0x00000000\",\"entry_insns\":7,\"last_pc\":\"0x00000000\",\"last_insn\":\"0x4A000001\","
            "\"reason\":\"cop2 \\\"move\\\"\\u000A\"}\n\n");
}

// Checks sorting, paging, window limits and refusals on planted rows, so that each expected order
// and sum can be worked out from the numbers below.
TEST_F(InterpCommands, HotAddressesSortPageAndRefuse) {
  dirty_ram_interp_reset();
  // Writes a row straight into slot i of the statistics table without running guest code. The
  // slots are arbitrary but must differ, since a second put on the same slot replaces the first
  // row.
  auto put = [](uint32_t i, uint32_t pc, uint64_t hits, uint64_t insns, uint64_t entries) {
    g_dirty_ram_pc_table[i] = DirtyPcRow{pc, hits, insns, entries};
  };
  // The default order is by instructions. This row and the one at 0x100200 tie at 100, and
  // 0x100200, which has more hits and entries, is expected first. Sorted by hits the order is 30,
  // 20, 10, which puts 0x100100 in front.
  put(10, 0x100000, 10, 100, 5);
  put(20, 0x100100, 30, 50, 1);
  put(30, 0x100200, 20, 100, 9);
  put(40, 0x150000, 1, 1, 0);   // in the window, below min_entries
  put(50, 0x050000, 99, 9, 9);  // clean game load region: left out
  // The args text is appended inside the request object, so it starts with a comma or is empty.
  // The total counts the matching rows before offset and limit cut the page.
  struct Case {
    const char* args;
    std::vector<uint32_t> pcs;
    int total;
  };
  // With offset 1 and limit 1 the page holds the second row of the default order, 0x100000, while
  // the total stays 3. The address "150000" is read as hexadecimal without a prefix. Its row has
  // no entries and stays out even with min_entries 0. The upper limit is exclusive: 0x100100 as
  // phys_hi drops the row at that very address.
  const Case cases[] = {
      {"", {0x100200, 0x100000, 0x100100}, 3},
      {R"(,"sort":"entries")", {0x100200, 0x100000, 0x100100}, 3},
      {R"(,"sort":"hits")", {0x100100, 0x100200, 0x100000}, 3},
      {R"(,"offset":1,"limit":1)", {0x100000}, 3},
      {R"(,"offset":10)", {}, 3},
      {R"(,"min_entries":6)", {0x100200}, 1},
      {R"(,"phys_lo":"0x100000")", {0x100200, 0x100000, 0x100100}, 3},
      {R"(,"phys_lo":"150000","min_entries":0)", {}, 0},
      {R"(,"phys_hi":"0x100100")", {0x100000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json j = request_json(std::string(R"({"cmd":"overlay_interp_hot","id":1)") + c.args + "}");
    ASSERT_TRUE(j["ok"].get<bool>());
    EXPECT_EQ(j["total"], c.total);
    std::vector<uint32_t> pcs;
    // Compares addresses as numbers; with base 16, std::stoul also accepts the 0x prefix.
    for (const Json& e : j["entries"]) pcs.push_back(std::stoul(e["phys"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(pcs, c.pcs);
  }
  const Json all = request_json(R"({"cmd":"overlay_interp_hot","id":2})");
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"id", "ok", "sort", "min_entries", "phys_lo", "phys_hi", "total",
                                                    "window_pcs", "external_pcs", "window_hits", "window_insns",
                                                    "external_entries", "offset", "returned", "entries"}));
  // The window sums include the row below min_entries: 10 + 30 + 20 + 1 hits make 61, and 100 + 50
  // + 100 + 1 instructions make 251. The row at 0x050000 is in none of them.
  EXPECT_EQ(all["window_pcs"], 4);
  // Three of the four window rows have entries, and 5 + 1 + 9 gives the 15 external entries.
  EXPECT_EQ(all["external_pcs"], 3);
  EXPECT_EQ(all["window_hits"], 61);
  EXPECT_EQ(all["window_insns"], 251);
  EXPECT_EQ(all["external_entries"], 15);
  EXPECT_EQ(all["phys_hi"], "0x00200000");
  EXPECT_EQ(keys_of(all["entries"][0]),
            (std::vector<std::string>{"pc", "phys", "selected", "hits", "insns", "entry_hits"}));
  EXPECT_EQ(all["entries"][0]["pc"], "0x80100200");

  // One past the end of the 2 MiB of RAM. The bound 0x200000 itself is the default, so this is the
  // smallest value that must be refused.
  EXPECT_EQ(request(R"({"cmd":"overlay_interp_hot","id":3,"phys_hi":"0x200001"})"),
            "{\"id\":3,\"ok\":false,\"error\":\"invalid physical range (phys_hi is exclusive and must be <= "
            "0x00200000)\"}\n");
  EXPECT_EQ(request(R"({"cmd":"overlay_interp_hot","id":4,"sort":"cycles"})"),
            "{\"id\":4,\"ok\":false,\"error\":\"invalid sort (expected insns, entries, or hits)\"}\n");

  // Adds 300 rows with one entry each, from 0x180000 to 0x1804AC, in slots that leave the earlier
  // rows alone. The total becomes 3 + 300, while a limit of 1000 is cut to 256 entries.
  for (uint32_t i = 0; i < 300; ++i) put(1000 + i, 0x180000 + 4 * i, 1, 1, 1);
  const Json many = request_json(R"({"cmd":"overlay_interp_hot","limit":1000})");
  EXPECT_EQ(many["total"], 303);
  EXPECT_EQ(many["returned"], 256);
}

// Two planted rows with different kinds of misses show which class each filter selects and that
// the overall totals ignore the filter.
TEST_F(InterpCommands, TextMissesByClass) {
  dirty_ram_interp_reset();
  // After the address the counts are misses, modified, runtime and unknown, in the order of the
  // reply keys. This row has three modified observations; the next has two misses and one runtime
  // observation.
  g_static_text_miss_table[5] = StaticTextMissRow{0x101010, 0, 3, 0, 0};
  g_static_text_miss_table[9] = StaticTextMissRow{0x101004, 2, 0, 1, 0};
  struct Case {
    const char* args;
    std::vector<std::string> pcs;
  };
  // Without a class the row with plain misses is selected. The runtime case is empty because that
  // row's single observation is below min_hits 2. Under "all" both rows appear, the lower address
  // first.
  const Case cases[] = {
      {"", {"0x80101004"}},
      {R"(,"class":"modified")", {"0x80101010"}},
      {R"(,"class":"runtime","min_hits":2)", {}},
      {R"(,"class":"all","min_hits":0)", {"0x80101004", "0x80101010"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json j = request_json(std::string(R"({"cmd":"static_text_misses")") + c.args + "}");
    std::vector<std::string> pcs;
    for (const Json& e : j["entries"]) pcs.push_back(e["pc"]);
    EXPECT_EQ(pcs, c.pcs);
    // The totals describe the whole table, so they must be the same in each case, even when no
    // entry is selected.
    EXPECT_EQ(j["observed_total"], 2);
    EXPECT_EQ(j["modified_observations"], 3);
  }
  const Json j = request_json(R"({"cmd":"static_text_misses","class":"all","min_hits":0})");
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "ok", "class", "total", "observed_total", "static_observations",
                                                  "modified_observations", "runtime_observations",
                                                  "unknown_observations", "dropped", "offset", "returned", "entries"}));
  EXPECT_EQ(keys_of(j["entries"][0]),
            (std::vector<std::string>{"pc", "phys", "selected_hits", "misses", "modified", "runtime", "unknown"}));
  EXPECT_EQ(j["entries"][0]["phys"], "0x00101004");
  EXPECT_EQ(request(R"({"cmd":"static_text_misses","id":2,"class":"odd"})"),
            "{\"id\":2,\"ok\":false,\"error\":\"invalid class (expected pristine, modified, runtime, unknown, or "
            "all)\"}\n");
}

// Two runs fill the instruction and block logs with known contents. The test then checks order,
// filters, the count limit and how a stale slot is treated.
TEST_F(InterpCommands, LogSlicesAreNewestFirstAndFiltered) {
  patch_leaf();
  // Instructions are logged for addresses inside this gate, so it has to be opened before the
  // runs. It takes physical addresses, and 0x20 bytes cover the five patched words.
  request(R"({"cmd":"dirty_insn_gate","lo":")" + hex(leaf_phys()) + R"(","hi":")" + hex(leaf_phys() + 0x20) + "\"}");
  run_leaf();
  run_leaf();

  const Json insns = request_json(R"({"cmd":"dirty_insn_log","id":1})");
  // Equal numbers mean that no entry has been pushed out of the ring yet.
  EXPECT_EQ(insns["total"], insns["available"]);
  std::vector<std::string> pcs;
  for (const Json& e : insns["entries"]) pcs.push_back(e["pc"]);
  // Each run: the three instructions before the return, newest first.
  const std::vector<std::string> one_run = {hex(leaf_ + 12), hex(leaf_ + 8), hex(leaf_ + 4), hex(leaf_)};
  ASSERT_GE(pcs.size(), 4u);
  // The first four entries belong to the second run, from the return at leaf_ + 12 back to leaf_.
  // The delay-slot word at leaf_ + 16 gets no entry of its own.
  EXPECT_EQ(std::vector<std::string>(pcs.begin(), pcs.begin() + 4), one_run);
  EXPECT_EQ(insns["emitted"], static_cast<int>(pcs.size()));
  EXPECT_EQ(keys_of(insns["entries"][0]).size(), 24u);

  const Json changed = request_json(R"({"cmd":"dirty_insn_log","changed_only":1})");
  // The filter keeps instructions that changed s0. Only the first word of the leaf writes that
  // register, so each run contributes one entry.
  for (const Json& e : changed["entries"]) EXPECT_NE(e["before_s0"], e["after_s0"]);
  EXPECT_EQ(changed["emitted"], 2);  // s0 = ra in each run

  const Json blocks = request_json(R"({"cmd":"dirty_block_log","count":0})");
  EXPECT_EQ(keys_of(blocks), (std::vector<std::string>{"id", "ok", "total", "available", "target_lo", "target_hi",
                                                       "entries", "emitted"}));
  EXPECT_EQ(blocks["total"], 2);
  // A count of 0 is raised to 1. Sequence numbers start at 0, so the single newest entry, from the
  // second run, has number 1.
  EXPECT_EQ(blocks["emitted"], 1);
  EXPECT_EQ(blocks["entries"][0]["seq"], 1);
  EXPECT_EQ(keys_of(blocks["entries"][0]), (std::vector<std::string>{"seq", "target", "ra", "a0", "a1", "a2", "a3",
                                                                     "sp", "t0", "t1", "t2", "frame"}));
  EXPECT_EQ(blocks["entries"][0]["a0"], "0x000000A0");
  // The lower bound lies above the leaf, so both records are filtered out while the request still
  // succeeds.
  const Json outside = request_json(R"({"cmd":"dirty_block_log","target_lo":"0x80200000"})");
  EXPECT_EQ(outside["emitted"], 0);
  // A slot that no longer holds the entry its position expects is skipped.
  g_dirty_ram_block_log[1].seq = 99;
  const Json skipped = request_json(R"({"cmd":"dirty_block_log"})");
  // The slot of the second run now carries a foreign sequence number, which leaves the first run's
  // record, number 0.
  ASSERT_EQ(skipped["emitted"], 1);
  EXPECT_EQ(skipped["entries"][0]["seq"], 0);
  EXPECT_EQ(request_json(R"({"cmd":"dirty_flow_log"})")["entries"].size(), 0u);
}

TEST_F(InterpCommands, FreezeDumpSectionHoldsTheLastBlockRecords) {
  patch_leaf();
  run_leaf();
  run_leaf();
  run_leaf();
  // Slot 2 belongs to the third run. Of the last two records asked for, 1 and 2, only number 1 can
  // then be written.
  g_dirty_ram_block_log[2].seq = 77;  // overwritten: skipped
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The function writes bare records, so the brackets that make the text a JSON array are added
  // here. The parse below would also fail on a stray comma left by the skipped record.
  std::fputs("[", f);
  debug_dirty_block_json(f, 2);
  std::fputs("]", f);
  std::rewind(f);
  char text[4096] = {};
  // One byte is held back so that the buffer keeps its terminating zero.
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const Json j = Json::parse(std::string(text, n));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["seq"], 1);
  EXPECT_EQ(keys_of(j[0]), (std::vector<std::string>{"seq", "target", "ra", "a0", "a1", "a2", "a3", "t0", "t1", "sp",
                                                     "frame"}));
  EXPECT_EQ(j[0]["target"], hex(leaf_));
}

// Covers the default file name, a name given by the client, refused paths and a failed
// replacement. Accepted dumps are looked for in work_dir().
TEST_F(InterpCommands, DumpFilesStayInsideTheDiagnosticsFolder) {
  patch_leaf();
  request(R"({"cmd":"dirty_insn_gate","lo":")" + hex(leaf_phys()) + R"(","hi":")" + hex(leaf_phys() + 0x20) + "\"}");
  run_leaf();
  // Without a path the command picks its own file name, and the reply names that file and the
  // number of records.
  EXPECT_EQ(request(R"({"cmd":"dirty_block_dump_file","id":7})"),
            "{\"id\":7,\"ok\":true,\"file\":\"dirty_block_log.json\",\"entries\":1}\n\n");
  std::ifstream block(work_dir() / "dirty_block_log.json");
  const Json blocks = Json::parse(block);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(keys_of(blocks[0]), (std::vector<std::string>{"seq", "target", "ra", "a0", "a1", "a2", "a3", "t0", "t1",
                                                          "t2", "sp", "frame"}));
  const Json reply = request_json(R"({"cmd":"dirty_insn_dump_file","path":"insns.json"})");
  EXPECT_EQ(reply["entries"], 4);
  std::ifstream insn(work_dir() / "insns.json");
  const Json insns = Json::parse(insn);
  ASSERT_EQ(insns.size(), 4u);
  // The file is written oldest first, so it starts at the entry of the leaf, whereas the protocol
  // slice starts with the newest entry.
  EXPECT_EQ(insns[0]["pc"], hex(leaf_));
  // Records in the file are shorter than in the protocol reply, with 20 keys instead of 24;
  // current_tcb is one that must be absent.
  EXPECT_EQ(keys_of(insns[0]).size(), 20u);
  EXPECT_FALSE(insns[0].contains("current_tcb"));

  EXPECT_EQ(request(R"({"cmd":"dirty_insn_dump_file","id":2,"path":"../x.json"})"),
            "{\"id\":2,\"ok\":false,\"error\":\"path not allowed\"}\n\n");
  // An absolute path and a path into a folder that does not exist must fail as well as the parent
  // path above.
  EXPECT_FALSE(request_json(R"({"cmd":"dirty_block_dump_file","path":"/tmp/x.json"})")["ok"].get<bool>());
  EXPECT_FALSE(request_json(R"({"cmd":"dirty_block_dump_file","path":"missing/x.json"})")["ok"].get<bool>());
  // A dump that cannot be put in place leaves nothing half-written behind.
  std::filesystem::create_directories(work_dir() / "held" / "keep");
  // The target "held" is a folder with something in it, which a file cannot replace. Counting the
  // directory entries before and after shows whether a temporary file was left over.
  const auto before = std::distance(std::filesystem::directory_iterator(work_dir()), {});
  EXPECT_EQ(request(R"({"cmd":"dirty_block_dump_file","id":3,"path":"held"})"),
            "{\"id\":3,\"ok\":false,\"error\":\"open failed\"}\n\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_dir()), {}), before);
}

// The break disarms itself after the first hit but keeps the captured registers and the hit count
// for later queries.
TEST_F(InterpCommands, DirtyBreakFiresOnceAtTheFirstEntryInRange) {
  struct Case {
    const char* args;
    const char* error;
  };
  // Both bounds are required, and since hi is exclusive, equal bounds describe an empty range and
  // are refused.
  for (const Case& c : {Case{R"("hi":"0x10")", "missing lo"}, Case{R"("lo":"0x10")", "missing hi"},
                        Case{R"("lo":"0x10","hi":"0x10")", "invalid range"}}) {
    EXPECT_EQ(request_json(std::string(R"({"cmd":"dirty_break_range",)") + c.args + "}")["error"], c.error);
  }
  patch_leaf();
  EXPECT_EQ(request(R"({"cmd":"dirty_break_range","id":1,"lo":")" + hex(leaf_) + R"(","hi":")" + hex(leaf_ + 8) +
                    "\"}"),
            "{\"id\":1,\"ok\":true,\"active\":true,\"lo\":\"" + hex(leaf_) + "\",\"hi\":\"" + hex(leaf_ + 8) +
                "\"}\n");
  // A frame number above 32 bits: the state reply must show 5, the low 32 bits of 0x100000005.
  s_frame_count = 0x100000005ull;
  // The first run fires and disarms the break, so the second leaves hits at 1 and the captured
  // registers as they were.
  run_leaf();
  run_leaf();
  char want[512];
  std::snprintf(want, sizeof want,
                "{\"id\":2,\"ok\":true,\"active\":false,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":1,"
                "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x000000A0\",\"a1\":\"0x00000000\","
                "\"a2\":\"0x00000000\",\"a3\":\"0x00000000\",\"sp\":\"0x%08X\",\"frame\":5,\"paused\":false}\n",
                leaf_, leaf_ + 8, leaf_, kReturnHere, kGuestSp);
  EXPECT_EQ(request(R"({"cmd":"dirty_break_state","id":2})"), want);

  // Outside the range nothing fires; cleared, nothing fires either.
  request(R"({"cmd":"dirty_break_range","lo":"0x80200000","hi":"0x80200008"})");
  run_leaf();
  // The leaf lies outside the new range, so the break is still waiting.
  EXPECT_EQ(request_json(R"({"cmd":"dirty_break_state"})")["active"], true);
  EXPECT_EQ(request(R"({"cmd":"dirty_break_clear","id":9})"), "{\"id\":9,\"ok\":true}\n");
  const Json after = request_json(R"({"cmd":"dirty_break_state"})");
  EXPECT_EQ(after["active"], false);
  // Neither setting a new range nor clearing it resets the count from the first hit.
  EXPECT_EQ(after["hits"], 1);
  // Calls the dispatcher's hook directly at the address that fired before; with the break cleared
  // it returns 0.
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(leaf_, nullptr), 0);
}

// The cycle watch is fed by the dispatcher's hook, ahead of the dirty break.
TEST_F(InterpCommands, CycleWatchThroughTheDispatchHook) {
  patch_leaf();
  // The watch takes three hits and then disarms: two from the runs and one from a direct call of
  // the hook.
  request(R"({"cmd":"cyc_watch","pc":")" + hex(leaf_) + R"(","n":3})");
  request(R"({"cmd":"dirty_break_range","lo":")" + hex(leaf_) + R"(","hi":")" + hex(leaf_ + 4) + "\"}");
  run_leaf();
  EXPECT_EQ(request_json(R"({"cmd":"dirty_break_state"})")["hits"], 1) << "the break still fires after the watch";
  run_leaf();
  // A second arrival within the same cycle counts once.
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(leaf_, nullptr), 0);
  // No guest code runs between the two direct calls, so the cycle count is the same and the total
  // stays at 3.
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(leaf_, nullptr), 0);
  Json point = request_json(R"({"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(point["hits"], 3);
  EXPECT_EQ(point["armed"], 0);
  ASSERT_EQ(point["entries"].size(), 3u);
  for (const Json& e : point["entries"]) EXPECT_EQ(e["pc"], hex(leaf_phys()));
  // The first two entries come from separate runs, and the instructions executed between them must
  // have advanced the cycle count.
  EXPECT_LT(point["entries"][0]["cycles"].get<uint64_t>(), point["entries"][1]["cycles"].get<uint64_t>());

  // A region whose end is never dispatched stays armed with no hit.
  request(R"({"cmd":"cyc_watch","pc":")" + hex(leaf_) + R"(","end":"0x80200000","n":1})");
  run_leaf();
  run_leaf();
  const Json region = request_json(R"({"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(region["region"], 1);
  EXPECT_EQ(region["armed"], 1);
  EXPECT_EQ(region["hits"], 0);
  // Drops the region watch, which would otherwise still be armed when the test ends.
  request(R"({"cmd":"cyc_watch_clear"})");
}

TEST_F(InterpCommands, FreezeAndRaLoadWatchOnAnInterpretedLeaf) {
  patch_leaf();
  // Arms a snapshot for the moment an instruction jumps to the return address, which in the
  // patched leaf is the return at leaf_ + 12.
  EXPECT_EQ(request(R"({"cmd":"insn_freeze_target","id":1,"target":")" + hex(kReturnHere) + "\"}"),
            "{\"id\":1,\"ok\":true,\"freeze_on_target\":\"" + hex(kReturnHere) + "\"}\n\n");
  const std::string armed = request(R"({"cmd":"ra_load_watch","id":2,"value":"0x1234"})");
  // Just the start and the end of the reply are compared, so the register fields between them may
  // hold whatever they hold before the first hit.
  EXPECT_EQ(armed.rfind("{\"id\":2,\"ok\":true,\"watch\":\"0x00001234\",\"valid\":0,", 0), 0u) << armed;
  EXPECT_EQ(armed.substr(armed.size() - 3), "}\n\n");
  run_leaf();

  const Json snap = request_json(R"({"cmd":"insn_freeze_snapshot","id":3})");
  EXPECT_EQ(keys_of(snap), (std::vector<std::string>{"id", "ok", "valid", "pc", "insn", "tcb", "target", "regs"}));
  EXPECT_EQ(snap["valid"], 1);
  // The snapshot belongs to the jump itself. By then the third word has restored ra from s0, so
  // the register list shows the return address and not 0x1234.
  EXPECT_EQ(snap["pc"], hex(leaf_ + 12));
  EXPECT_EQ(snap["insn"], "0x03E00008");
  EXPECT_EQ(snap["target"], hex(kReturnHere));
  ASSERT_EQ(snap["regs"].size(), 32u);
  EXPECT_EQ(keys_of(snap["regs"]).front(), "zero");
  EXPECT_EQ(keys_of(snap["regs"]).back(), "ra");
  EXPECT_EQ(snap["regs"]["ra"], hex(kReturnHere));

  // A query without a value reads the result and leaves the watch armed.
  const Json watch = request_json(R"({"cmd":"ra_load_watch"})");
  EXPECT_EQ(keys_of(watch), (std::vector<std::string>{"id", "ok", "watch", "valid", "load_pc", "insn", "before_ra",
                                                      "src_addr", "regs"}));
  EXPECT_EQ(watch["valid"], 1);
  // The second word is the one that puts 0x1234 into ra. The record keeps ra from before that
  // instruction, while the register list shows it afterwards.
  EXPECT_EQ(watch["load_pc"], hex(leaf_ + 4));
  EXPECT_EQ(watch["before_ra"], hex(kReturnHere));
  EXPECT_EQ(watch["regs"]["ra"], hex(kWatchedRa));

  // The target freeze sets the frozen flag although no freeze address is given. The log sequence
  // is 0 because this test has not opened the instruction gate.
  EXPECT_EQ(request(R"({"cmd":"insn_freeze_status","id":4})"),
            "{\"id\":4,\"ok\":true,\"freeze_addr\":\"0x00000000\",\"nth\":0,\"count\":0,\"frozen\":1,"
            "\"insn_log_seq\":0}\n\n");
  // Without arguments the freeze is lifted and the target kept.
  request(R"({"cmd":"insn_freeze_target"})");
  EXPECT_EQ(g_insn_log_frozen, 0);
  EXPECT_EQ(g_insn_freeze_on_target, kReturnHere);
  // Lifting the freeze also discards the snapshot.
  EXPECT_EQ(request_json(R"({"cmd":"insn_freeze_snapshot"})")["valid"], 0);
  EXPECT_EQ(request(R"({"cmd":"insn_freeze","id":5,"addr":"0x80101000","nth":3})"),
            "{\"id\":5,\"ok\":true,\"freeze_addr\":\"0x00101000\",\"nth\":3}\n\n");
  // The freeze address was reduced to its physical form, 0x80101000 to 0x00101000, so that form is
  // counted here. With nth 3 the third call freezes the log.
  for (int i = 0; i < 3; ++i) dirty_ram_log_count_freeze(0x101000);
  EXPECT_EQ(request_json(R"({"cmd":"insn_freeze_status"})")["frozen"], 1);
  // Value 0 switches the watch off.
  EXPECT_EQ(request_json(R"({"cmd":"ra_load_watch","value":"0"})")["valid"], 0);
  EXPECT_EQ(g_ra_load_watch, 0u);
  EXPECT_EQ(request(R"({"cmd":"dirty_insn_gate","id":6,"lo":"0x10"})"),
            "{\"id\":6,\"ok\":true,\"gate_lo\":\"0x00000010\",\"gate_hi\":\"0x00000000\"}\n\n");
}

TEST_F(InterpCommands, LockstepAndBoundaryProbeReports) {
  char direct[4096];
  // Taken before the request, so the comparison also shows that "lo" without "hi" leaves the
  // report unchanged.
  ls_get_diverge_json(direct, sizeof direct);
  const std::string only_lo = request(R"({"cmd":"lockstep","id":1,"lo":5})");
  EXPECT_EQ(only_lo, std::string("{\"id\":1,\"ok\":true,\"lockstep\":") + direct + "}\n");
  // With lo above hi the window holds no number at all, so the report can be compared with a
  // direct reading.
  const Json func = request_json(R"({"cmd":"lockstep_func","id":2,"lo":1,"hi":0,"record_only":1})");
  EXPECT_EQ(keys_of(func), (std::vector<std::string>{"id", "ok", "lockstep_func"}));
  char direct_func[8192];
  ls_get_func_json(direct_func, sizeof direct_func);
  EXPECT_EQ(func["lockstep_func"], Json::parse(direct_func));

  EXPECT_EQ(request(R"({"cmd":"xprobe_arm","id":3})"),
            "{\"id\":3,\"ok\":true,\"frame_trip\":0,\"stk_kb\":0,\"warmup\":0}\n");
  // A crossing opens the frame's record.
  xprobe_event(0, kXprobeKindDispatch, 1, 0x80100000, 0, kGuestSp, kReturnHere, 0);
  // Read after the crossing, so the difference below counts what the two requests add: one summary
  // each.
  const uint64_t before = g_xsum_seq;
  const Json first = request_json(R"({"cmd":"xprobe","id":4})");
  request_json(R"({"cmd":"xprobe","id":5})");
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"id", "ok", "xprobe"}));
  EXPECT_TRUE(first["xprobe"].is_object());
  EXPECT_EQ(g_xsum_seq, before + 2);
  // Sequence numbers keep growing while the summaries sit in a ring, hence the modulo. No frame
  // passes between the requests, so both summaries carry the same frame.
  EXPECT_EQ(g_xsum[before % kXprobeSummaries].frame, g_xsum[(before + 1) % kXprobeSummaries].frame);
}

}  // namespace
}  // namespace vtest
