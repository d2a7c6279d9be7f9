// System calls from generated code, the fatal guest traps and the bail ledger.
#include "tests/core/interrupts_fixture.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <vector>

namespace vtest {
namespace {

using Traps = IrqMachine;

// The shell runs at 0x80030000; its faults report ROM-numbered addresses.
uint32_t rom_of(uint32_t run) { return run - 0x80030000u + 0xBFC18000u; }

TEST_F(Traps, CriticalSectionsReportAndSetTheInterruptEnable) {
  ctx.cop0[kPsxCop0SR] = kSrIEc;
  call(sym("crit_sections"));
  EXPECT_EQ(ctx.gpr[16], 1u) << "first Enter: interrupts were enabled";
  EXPECT_EQ(ctx.gpr[17], 0u) << "second Enter: already disabled";
  EXPECT_EQ(ctx.gpr[18], 0u) << "Exit returns 0";
  EXPECT_EQ(ctx.cop0[kPsxCop0SR] & (kSrIEc | kSrIm2), kSrIEc | kSrIm2) << "Exit sets bits 0 and 10";
}

TEST_F(Traps, ExitCriticalSectionSetsBothBitsWhateverTheyWere) {
  for (uint32_t sr : {0u, kSrIEc, kSrIm2, kSrIEc | kSrIm2 | kSrBev}) {
    ctx.cop0[kPsxCop0SR] = sr;
    ctx.gpr[4] = 2;
    ctx.gpr[2] = 0xFFFF;
    EXPECT_EQ(psx_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.cop0[kPsxCop0SR], sr | kSrIEc | kSrIm2);
    EXPECT_EQ(ctx.gpr[2], 0u);
  }
}

// Any other number enters the BIOS handler (here through the RAM vector) as a
// Syscall exception, without counting as an exception in progress.
TEST_F(Traps, OtherNumbersEnterTheHandlerAsSyscallException) {
  install_ram_vector(sym("syscall_handler"));
  ctx.cop0[kPsxCop0SR] = kSrIEc;
  ctx.gpr[4] = 0x40;
  call(sym("do_syscall"));
  EXPECT_EQ(get(kSyscallRuns), 1u);
  EXPECT_EQ(get(kSyscallCause) & 0x7Cu, 0x20u) << "exception code 8";
  EXPECT_EQ(ctx.cop0[kPsxCop0EPC], rom_of(sym("do_syscall"))) << "EPC: the SYSCALL's ROM-numbered address";
  EXPECT_EQ(ctx.cop0[kPsxCop0SR] & 0x3Fu, kSrIEc << 2) << "status stack pushed";
  EXPECT_EQ(exception_entries_total, 0u);
}

TEST_F(Traps, BailLedgerSharesRowsAndSpillsIntoTheHomeRow) {
  psx_bail_record(0x80010000, 0x801FF000, 0x80020000, 0x801FE000);
  psx_bail_record(0x80010000, 0x801FF000, 0x80020000, 0x801FE000);
  uint32_t ra = 0, wild = 0, used = 0;
  uint64_t hits = 0;
  psx_bail_ledger_top(&ra, &wild, nullptr, nullptr, &hits, &used);
  EXPECT_EQ(ra, 0x80010000u);
  EXPECT_EQ(wild, 0x80020000u);
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(g_bail_first_wild_pc, 0x80020000u);

  // Sixteen more pairs on one home row fill its neighbourhood; the
  // seventeenth adds its hit to the home row.
  traps_reset();
  const uint32_t site = 0;
  const uint32_t home = 0;
  std::vector<uint32_t> wilds;
  for (uint32_t w = 0; wilds.size() < 17; w += 4) {
    if (((w * 0x9E37u) ^ (site * 0x9E3779B1u)) % kBailLedgerSize == home) wilds.push_back(w);
  }
  for (uint32_t w : wilds) psx_bail_record(site, 0, w, 0);
  psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &hits, &used);
  EXPECT_EQ(used, 16u);
  EXPECT_EQ(psx_bail_ledger()[home].hits, 2u);
  EXPECT_EQ(psx_bail_ledger()[home].wild_pc, wilds[0]);
}

TEST_F(Traps, RaTripwireLatchesOnce) {
  ctx.gpr[kPsxRegRA] = 1;
  ctx.gpr[kPsxRegSP] = 0x801F0000;
  psx_ra_tripwire(&ctx, 1, 0x80050000, 7);
  EXPECT_EQ(g_ra_tw_latched, 0u) << "ra was already 1";
  psx_ra_tripwire(&ctx, 0x80040000, 0x80050004, 8);
  psx_ra_tripwire(&ctx, 0x80040008, 0x80050008, 9);
  EXPECT_EQ(g_ra_tw_latched, 1u);
  EXPECT_EQ(g_ra_tw_site, 8u);
  EXPECT_EQ(g_ra_tw_prev_ra, 0x80040000u);
  EXPECT_EQ(g_ra_tw_pc, 0x80050004u);
  EXPECT_EQ(g_ra_tw_sp, 0x801F0000u);
}

// Each fault writes its one-line report to psx_crash.txt, then stops the run
// with exit code 1.
class TrapsDeathTest : public IrqMachine {
 protected:
  std::string crash_after(void (*run)(TrapsDeathTest*)) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    EXPECT_EXIT(run(this), ::testing::ExitedWithCode(1), "");
    return read_file(dir.path() / "psx_crash.txt");
  }
};

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%08X", v);
  return b;
}

TEST_F(TrapsDeathTest, FaultsWriteTheirReportAndStop) {
  std::string text = crash_after([](TrapsDeathTest* t) { t->call(sym("do_break")); });
  // The assembler puts "break 0x123" in the upper ten bits of the 20-bit code.
  EXPECT_EQ(text, "BREAK @ PC=" + hex8(rom_of(sym("do_break"))) + ", code=0x48C00\n");

  text = crash_after([](TrapsDeathTest* t) { t->call(sym("do_overflow")); });
  EXPECT_EQ(text, "OVERFLOW @ PC=" + hex8(rom_of(sym("do_overflow")) + 8) + "\n");

  text = crash_after([](TrapsDeathTest* t) { t->call(sym("do_unaligned")); });
  EXPECT_EQ(text.rfind("ADEL: addr=0x80000202 PC=" + hex8(rom_of(sym("do_unaligned")) + 4) + " ra=0x80001230", 0), 0u)
      << text;
  EXPECT_NE(text.find("(hit #1)\n  Callback table at 0x800DFEE0: [0]=0x"), std::string::npos) << text;
  EXPECT_NE(text.find(" [10]=0x"), std::string::npos);
  EXPECT_NE(text.find("\n  Mask=0x"), std::string::npos);

  text = crash_after([](TrapsDeathTest* t) {
    t->ctx.gpr[4] = 0;
    t->call(sym("do_syscall"));
  });
  EXPECT_EQ(text, "SYSCALL 0 with no handler @ PC=" + hex8(rom_of(sym("do_syscall"))) + "\n");
}

}  // namespace
}  // namespace vtest
