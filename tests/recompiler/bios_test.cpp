// BIOS-convention forms on a small image laid out like the console's BIOS
// (guest/tests/rc_bios.S): both address numberings, resume stubs, the patch
// slot, probes, the restore escape, the placeholder, traps and the tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/recompiler/rc_test_util.h"

namespace {

using Calls = std::vector<std::string>;
constexpr uint32_t kRa = 0x00077000;

class Bios : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_reset();
    rec_init_cpu(&cpu);
    cpu.gpr[31] = kRa;
    rec_set_recording(true);
  }
  const BiosDispatchEntry* row(uint32_t key) {
    const BiosDispatchEntry* end = dispatch_table + dispatch_table_count;
    auto* r = std::find_if(dispatch_table, end, [&](const BiosDispatchEntry& e) { return e.key == key; });
    return r == end ? nullptr : r;
  }
  Calls call(uint32_t key) {
    const BiosDispatchEntry* r = row(key);
    EXPECT_NE(r, nullptr) << rc_hex(key);
    if (!r) return {};
    cpu.pc = 0;
    r->function(&cpu);
    return rec_calls();
  }
  CPUState cpu;
};

TEST_F(Bios, WorkedExampleAndItsResumeStub) {
  EXPECT_EQ(call(0x1AFC), (Calls{"entry 00001AFC", "icache 00001AFC", "step 10", "icache 00001B00", "step 80000000",
                                 "step 21", "check 00001B44"}));
  EXPECT_EQ(cpu.gpr[4], 0x10u);
  EXPECT_EQ(cpu.gpr[5], 0x1000u);
  EXPECT_EQ(cpu.gpr[31], 0x1B08u);
  EXPECT_EQ(cpu.pc, 0x1B44u);
  // The callee returns to 0x1B08: its row is the stub with the ROM token.
  SetUp();
  EXPECT_EQ(call(0x1B08), (Calls{"entry 00001AFC", "icache 00001B08", "step 80000001", "step 1", "check 00077000"}));
  EXPECT_EQ(cpu.pc, kRa);
}

TEST_F(Bios, LeavingOutsideUsesRomNumberingAfterARunAddressCheck) {
  struct Case {
    uint32_t key, check, pc;
  } cases[] = {
      {0x1000, 0x000010B8, 0xBFC10BB8},      // kernel B to another function
      {0x1FC1E3A0, 0x800363BC, 0xBFC1E3BC},  // shell B
      {0x1FC00000, 0xBFC00180, 0xBFC00180},  // the reset runs on into the vector
  };
  for (const Case& c : cases) {
    SetUp();
    const Calls calls = call(c.key);
    EXPECT_EQ(calls.back(), "check " + rc_hex(c.check)) << rc_hex(c.key);
    EXPECT_EQ(cpu.pc, c.pc) << rc_hex(c.key);
  }
}

TEST_F(Bios, ShellCallReturnsThroughItsStub) {
  call(0x1FC1E200);
  EXPECT_EQ(cpu.gpr[31], 0x80036210u);
  EXPECT_EQ(cpu.pc, 0x80036300u);
  cpu.gpr[31] = kRa;  // as the callee's own return would leave it
  ASSERT_TRUE(rec_run_bios(&cpu, dispatch_table, dispatch_table_count, 0x80036210, kRa, 10));
  EXPECT_EQ(rc_only(rec_calls(), {"entry"}).back(), "entry 1FC1E200");
  ASSERT_NE(row(0x1FC1E210), nullptr);
}

TEST_F(Bios, ExceptionHandlerStoreSlotAndRestoreEscape) {
  // Resumed after its call at 0xCB8: the store, then the patchable slot.
  cpu.gpr[4] = 0x55;
  cpu.gpr[5] = 0x2000;
  Calls calls = call(0xCC0);
  EXPECT_EQ(calls.front(), "entry 00000C80");
  EXPECT_EQ(rc_only(calls, {"write", "read"}), (Calls{"write_word 00002000 55 @BFC107EC", "read_word 00000CF0"}));
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"check 00077000", "restore_escape"}));
  EXPECT_EQ(cpu.gpr[2], 5u);
  // A patched slot leaves for the patched code.
  SetUp();
  rec_write32(0xCF0, 0x0BADC0DE);
  cpu.gpr[5] = 0x2000;
  calls = call(0xCC0);
  EXPECT_EQ(calls.back(), "check 00000CF0");
  EXPECT_EQ(cpu.pc, 0xCF0u);
  EXPECT_EQ(cpu.gpr[2], 0u);
}

TEST_F(Bios, RomRestoreRoutineEndsWithTheEscape) {
  cpu.gpr[4] = 0x3000;
  rec_write32(0x3000, 0x1234);
  const Calls calls = call(0x1FC0227C);
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"check 00001234", "restore_escape"}));
  EXPECT_EQ(cpu.pc, 0x1234u);
}

TEST_F(Bios, ProbePoints) {
  EXPECT_EQ(Calls(call(0x4DDC)).at(1), "probe BFC148DC");
  EXPECT_EQ(rec_calls().at(2), "icache 00004DDC");
  SetUp();
  const Calls calls = call(0x5470);
  // In the JAL's leave: after the delay slot, before the check.
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()), (Calls{"step 1", "probe BFC14F78", "check 00001B44"}));
}

TEST_F(Bios, PlaceholderHandsItsAddressToTheUnknownTargetHandler) {
  EXPECT_EQ(call(0x1FC02324), Calls{"unknown BFC02324 1FC02324"});
}

TEST_F(Bios, TrapsReportRomNumberedAddresses) {
  struct Case {
    uint32_t key, a0, a1;
    Calls expect;  // the trap and anything after it
  } cases[] = {
      {0x2000, 0x7FFFFFFF, 1, {"overflow BFC11B00"}},               // ADD
      {0x2000, 0x7FFFFFFF, 0xFFFFFFFF, {"overflow BFC11B04"}},      // ADDI 1
      {0x2000, 0x80000000, 1, {"overflow BFC11B0C"}},               // SUB in a delay slot
      {0x2020, 0x1002, 0, {"unaligned 00001002 BFC11B20"}},         // LW
      {0x20B0, 0x1006, 0, {"unaligned 00001006 BFC11BB0"}},         // SW
      {0x2060, 0, 0, {"break 1C00 BFC11B60"}},
  };
  for (const Case& c : cases) {
    SetUp();
    cpu.gpr[4] = c.a0;
    cpu.gpr[5] = c.a1;
    cpu.gpr[2] = 0xAAAA;
    const Calls calls = call(c.key);
    EXPECT_EQ(Calls(calls.end() - c.expect.size(), calls.end()), c.expect) << rc_hex(c.key);
    EXPECT_TRUE(rc_only(calls, {"write", "load"}).empty()) << rc_hex(c.key);
    EXPECT_EQ(g_debug_last_store_pc, 0u);
  }
  // The overflowing ADD leaves its destination alone and pc names it.
  SetUp();
  cpu.gpr[2] = 0xAAAA;
  cpu.gpr[4] = 0x7FFFFFFF;
  cpu.gpr[5] = 1;
  call(0x2000);
  EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
  EXPECT_EQ(cpu.pc, 0xBFC11B00u);
  // ADDIU-style wrap is no trap: ADD of two small values passes.
  SetUp();
  cpu.gpr[4] = 3;
  cpu.gpr[5] = 4;
  call(0x2000);
  EXPECT_EQ(cpu.gpr[2], 7u);
  EXPECT_EQ(cpu.pc, kRa);
}

TEST_F(Bios, SyscallSetsPcAndReturnsWhenTakenOver) {
  rec_set_syscall_result(1);
  cpu.gpr[4] = 3;
  EXPECT_EQ(call(0x2040).back(), "syscall 3");
  EXPECT_EQ(cpu.pc, 0xBFC11B40u);
  SetUp();
  cpu.gpr[4] = 1;
  call(0x2040);
  EXPECT_EQ(cpu.gpr[2], 9u);
  EXPECT_EQ(cpu.pc, kRa);
}

TEST_F(Bios, RfeAndCop0Moves) {
  cpu.cop0[12] = 0b111100;
  cpu.cop0[14] = 0x4000;
  cpu.gpr[4] = 0b111100;
  const Calls calls = call(0x2070);
  EXPECT_EQ(cpu.cop0[12], 0b001111u);
  EXPECT_EQ(cpu.gpr[26], 0x4000u);
  EXPECT_EQ(cpu.pending_load_reg, 26u);
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"rfe", "check 00004000"}));
  EXPECT_EQ(cpu.pc, 0x4000u);
}

TEST_F(Bios, JalrWritesTheReturnAddressAndLeavesThroughTheRegister) {
  cpu.gpr[4] = 0x1B44;
  EXPECT_EQ(call(0x2090).back(), "check 00001B44");
  EXPECT_EQ(cpu.gpr[31], 0x2098u);
  EXPECT_EQ(cpu.pc, 0x1B44u);
  ASSERT_NE(row(0x2098), nullptr);
}

TEST(BiosTables, SortedStubsAndKernelBodies) {
  std::vector<uint32_t> kernel_keys;
  for (uint32_t i = 0; i < dispatch_table_count; ++i) {
    const uint32_t k = dispatch_table[i].key;
    if (i) {
      EXPECT_LT(dispatch_table[i - 1].key, k);
    }
    EXPECT_FALSE(k >= 0x1FC10000 && k < 0x1FC18000) << rc_hex(k);
    if (k < 0x10000) kernel_keys.push_back(k);
  }
  ASSERT_EQ(psx_bios_kernel_body_count, kernel_keys.size());
  for (uint32_t i = 0; i < psx_bios_kernel_body_count; ++i) {
    const KernelBody& b = psx_bios_kernel_bodies[i];
    EXPECT_EQ(b.entry, kernel_keys[i]);
    EXPECT_TRUE(b.body_start <= b.entry && b.entry < b.body_end) << rc_hex(b.entry);
  }
  // The handler's stub keeps its body.
  const auto* stub = std::find_if(psx_bios_kernel_bodies, psx_bios_kernel_bodies + psx_bios_kernel_body_count,
                                  [](const KernelBody& b) { return b.entry == 0xCC0; });
  ASSERT_NE(stub, psx_bios_kernel_bodies + psx_bios_kernel_body_count);
  EXPECT_EQ(stub->body_start, 0xC80u);
  EXPECT_EQ(g_psx_cps_mode, 1);
}

}  // namespace
