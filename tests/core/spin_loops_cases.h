// The exact skip of pure polling loops, on the real machine core: the
// polling loops of guest/tests/spin_loops.c, as our generator translates
// them, run once with the skip and once with it off. Everything the guest or
// the machine could tell apart must come out the same: the cycle count, every
// register, all of RAM, the interrupt controller, the timers, the polls of the
// check's fast path, the CD-ROM drive with every record of its trace ring and
// the port access count. The skip's own count shows where it really acted.
// Included by one test unit per build of the program (each links its own
// game table); SPIN_IMAGE, SPIN_ENTRIES and SPIN_OPTIMISED name the build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/interrupts_inline.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "debug/debug_server.h"
#include "debug/debug_server_internal.h"
#include "devices/cdrom.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"

namespace spin_test {

constexpr uint32_t kLoadAddress = 0x80100000;
constexpr uint32_t kFlag = 0x80080000;      // SPIN_FLAG
constexpr uint32_t kBaseSlot = 0x80080010;  // SPIN_BASE_SLOT
constexpr uint32_t kStop = 0x80000F00;      // return address; never dispatched
constexpr uint32_t kGuestSp = 0x801FFF00;
constexpr uint32_t kSrIEc = 1u << 0;
constexpr uint32_t kSrIm2 = 1u << 10;
constexpr uint32_t kVblankLine = 1u << 0;

enum class Skip { kYes, kNo, kAny };

// The CD-ROM drive as the host leaves it before the guest runs: untouched
// after its reset, or with Init's first response acknowledged (and read from
// the response FIFO) so that its second response comes some 1.1 M cycles
// later; either way with index 1, where register 3 reads the interrupt flag.
enum class Drive { kIdle, kInitPending };

constexpr uint32_t kCdIndex = 0x1F801800, kCdCommand = 0x1F801801, kCdResponse = 0x1F801801, kCdFlag = 0x1F801803;
constexpr uint32_t kCdInit = 0x0A;
constexpr uint32_t kCdResponseReady = 0x20;  // status bit

struct Case {
  const char* what;
  const char* function;
  uint32_t a0, a1;
  uint32_t i_mask;
  uint32_t sr;
  Skip skip_o2;           // at -O2
  Skip skip_o0;           // at -O0, where a counter lives on the stack (stored)
  uint32_t flag_at_dogs;  // the watchdog writes the flag at its n-th check (0: never)
  Drive drive;
};

// The machine state a run leaves.
struct Outcome {
  uint64_t cycles = 0;
  CPUState cpu{};
  std::vector<uint8_t> ram;
  uint32_t lines = 0, mask = 0;
  std::vector<uint8_t> irq, timers;
  uint32_t countdown = 0;
  uint64_t polls = 0, checks = 0, vblanks = 0;
  uint64_t skipped = 0;
  std::vector<uint8_t> drive;
  std::vector<CdromTraceEntry> trace;
  uint64_t trace_seq = 0;
  uint64_t port_accesses = 0;
};

void prepare_drive(Drive d) {
  cdrom_test_hold_drive(0, 0);
  cdrom_init(nullptr);
  psx_write_byte(kCdIndex, 0);
  if (d == Drive::kInitPending) {
    psx_write_byte(kCdCommand, kCdInit);
    psx_write_byte(kCdIndex, 1);
    psx_write_byte(kCdFlag, 0x1F);  // acknowledge: the second response counts down from here
    while ((psx_read_byte(kCdIndex) & kCdResponseReady) != 0) psx_read_byte(kCdResponse);
  }
  psx_write_byte(kCdIndex, 1);
}

uint32_t s_dogs = 0, s_flag_at_dogs = 0;
void count_dog() {
  if (++s_dogs == s_flag_at_dogs) psx_write_word(kFlag, 0x5A5A);
}

// `record_ports`: the debug server's record of the accesses armed for the
// frame the run starts in, which sees every port read.
Outcome run(const Case& c, bool skip_on, bool record_ports = false) {
  Outcome o;
  CPUState ctx{};
  vtest::reset_machine_with_image(&ctx, SPIN_IMAGE, kLoadAddress);
  if (::testing::Test::HasFatalFailure()) return o;
  timers_init();  // the machine reset leaves the counters to their owner
  interrupts_spin_set_off_for_tests(skip_on ? 0 : 1);
  s_dogs = 0;
  s_flag_at_dogs = c.flag_at_dogs;
  psx_cycles_set_throttle_hooks(count_dog, nullptr);
  const auto syms = vtest::read_symbols(SPIN_ENTRIES);
  const auto it = syms.find(c.function);
  EXPECT_NE(it, syms.end()) << c.function;
  if (it == syms.end()) return o;
  psx_write_word(kFlag, 7);
  psx_write_word(kBaseSlot, kFlag);
  g_debug_current_func_addr = 0;
  g_debug_last_store_pc = 0;
  prepare_drive(c.drive);
  if (record_ports) {
    const std::string frame = std::to_string(s_frame_count);
    setenv("PSX_RECORD_FRAME", frame.c_str(), 1);
    debug_access_record_start();
    unsetenv("PSX_RECORD_FRAME");
  }
  const uint64_t accesses = g_mmio_access_count;
  i_mask = c.i_mask;
  ctx.cop0[kPsxCop0SR] = c.sr;
  ctx.gpr[4] = c.a0;
  ctx.gpr[5] = c.a1;
  ctx.gpr[29] = kGuestSp;
  ctx.gpr[31] = kStop;
  EXPECT_TRUE(vtest::run_game_rows(&ctx, it->second, kStop));
  o.cycles = psx_get_cycle_count();
  psx_devices_mmio_sync();  // every device up to the count, as a port read would see it
  o.cpu = ctx;
  o.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
  o.lines = i_stat;
  o.mask = i_mask;
  o.irq.resize(interrupts_snapshot_bytes());
  interrupts_snapshot_write(o.irq.data());
  o.timers.resize(timers_snapshot_bytes());
  timers_snapshot_write(o.timers.data());
  o.countdown = g_psx_irq_fast.poll_countdown;
  o.polls = g_irq_poll_count;
  o.checks = total_checks;
  o.vblanks = g_vblank_raise_count;
  o.skipped = g_psx_spin_iterations;
  o.port_accesses = g_mmio_access_count - accesses;
  o.drive.resize(cdrom_snapshot_bytes());
  cdrom_snapshot_write(o.drive.data());
  const CdromTraceEntry* ring = nullptr;
  o.trace_seq = cdrom_debug_get_trace(&ring);
  o.trace.assign(ring, ring + kCdromTraceSize);
  psx_cycles_set_throttle_hooks(nullptr, nullptr);
  interrupts_spin_set_off_for_tests(0);
  debug_access_record_reset();
  return o;
}

// Vertical blanks come every 564,480 cycles or so; a poll of the flag takes
// some 20, so 60,000 polls cross one, and the watchdog checks every 64 Ki.
const Case kCases[] = {
    {"demo wait, the count runs out over many services", "spin_wait_flag", 20000, 0, 0, 0,
     Skip::kYes, Skip::kNo, 0, Drive::kIdle},
    {"demo wait, the count runs out within one service", "spin_wait_flag", 300, 0, 0, 0,
     Skip::kAny, Skip::kNo, 0, Drive::kIdle},
    {"demo wait across a blank that pends, interrupts off", "spin_wait_flag", 60000, 0, kVblankLine, kSrIm2,
     Skip::kYes, Skip::kNo, 0, Drive::kIdle},
    {"demo wait ended by the flag changing", "spin_wait_flag", 100000, 0, 0, 0, Skip::kYes, Skip::kNo, 5, Drive::kIdle},
    {"wait through a pointer read again each poll", "spin_wait_pointer", 20000, 0, 0, 0,
     Skip::kYes, Skip::kNo, 0, Drive::kIdle},
    {"wait on the status port, ended by the blank", "spin_wait_port", 1000000, kVblankLine, 0, 0,
     Skip::kNo, Skip::kNo, 0, Drive::kIdle},
    {"counted up against a limit", "spin_wait_upward", 20000, 0, 0, 0, Skip::kNo, Skip::kNo, 0, Drive::kIdle},
    {"count-down by two", "spin_wait_by_two", 40000, 0, 0, 0, Skip::kNo, Skip::kNo, 0, Drive::kIdle},
    {"no counter, ended by the flag changing", "spin_wait_change", 0, 0, 0, 0, Skip::kYes, Skip::kYes, 4, Drive::kIdle},
    {"no counter, ended at the watchdog's first check", "spin_wait_change", 0, 0, 0, 0,
     Skip::kYes, Skip::kYes, 1, Drive::kIdle},
    {"no counter, blank pending with interrupts enabled in I_MASK only", "spin_wait_change", 0, 0, kVblankLine,
     kSrIm2, Skip::kYes, Skip::kYes, 12, Drive::kIdle},
    {"drive's interrupt flag until Init's second response", "spin_wait_cd_flag", 200000, 0, 0, 0, Skip::kYes,
     Skip::kNo, 0, Drive::kInitPending},
    {"drive's interrupt flag with no command, the count runs out", "spin_wait_cd_flag", 100000, 0, 0, 0, Skip::kYes,
     Skip::kNo, 0, Drive::kIdle},
    {"drive's interrupt flag, a blank pending with interrupts off", "spin_wait_cd_flag", 100000, 0, kVblankLine,
     kSrIm2, Skip::kYes, Skip::kNo, 0, Drive::kIdle},
    {"drive's status until the second response is ready", "spin_wait_cd_status", 200000, kCdResponseReady, 0, 0,
     Skip::kYes, Skip::kNo, 0, Drive::kInitPending},
    {"drive's response FIFO, which a read pops", "spin_wait_cd_response", 200000, 0, 0, 0, Skip::kNo, Skip::kNo, 0,
     Drive::kInitPending},
};

class SpinLoops : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    psx_cycles_set_throttle_hooks(nullptr, nullptr);
    interrupts_spin_set_off_for_tests(0);
    debug_access_record_reset();
  }
};

TEST_P(SpinLoops, SkipLeavesTheMachineAsTheFullRun) {
  const Case& c = GetParam();
  const Outcome off = run(c, false);
  ASSERT_FALSE(HasFatalFailure());
  const Outcome on = run(c, true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(off.skipped, 0u);
  EXPECT_EQ(on.cycles, off.cycles);
  EXPECT_EQ(std::memcmp(on.cpu.gpr, off.cpu.gpr, sizeof on.cpu.gpr), 0);
  for (int r = 0; r < 32; ++r) EXPECT_EQ(on.cpu.gpr[r], off.cpu.gpr[r]) << "register " << r;
  EXPECT_EQ(on.cpu.hi, off.cpu.hi);
  EXPECT_EQ(on.cpu.lo, off.cpu.lo);
  EXPECT_EQ(on.cpu.pc, off.cpu.pc);
  EXPECT_EQ(on.cpu.load_quiet, off.cpu.load_quiet);
  EXPECT_EQ(std::memcmp(on.cpu.load_shadow, off.cpu.load_shadow, sizeof on.cpu.load_shadow), 0);
  EXPECT_EQ(on.cpu.pending_load_reg, off.cpu.pending_load_reg);
  EXPECT_TRUE(on.ram == off.ram) << "RAM differs";
  EXPECT_EQ(on.lines, off.lines);
  EXPECT_EQ(on.mask, off.mask);
  EXPECT_TRUE(on.irq == off.irq) << "interrupt controller differs";
  EXPECT_TRUE(on.timers == off.timers) << "timers differ";
  EXPECT_EQ(on.countdown, off.countdown);
  EXPECT_EQ(on.polls, off.polls);
  EXPECT_EQ(on.checks, off.checks);
  EXPECT_EQ(on.vblanks, off.vblanks);
  EXPECT_EQ(on.port_accesses, off.port_accesses);
  EXPECT_TRUE(on.drive == off.drive) << "drive differs";
  EXPECT_EQ(on.trace_seq, off.trace_seq);
  for (size_t i = 0; i < on.trace.size(); ++i) {
    if (std::memcmp(&on.trace[i], &off.trace[i], sizeof on.trace[i]) != 0) {
      ADD_FAILURE() << "trace record in slot " << i << " differs (seq " << on.trace[i].seq << " / " << off.trace[i].seq
                    << ", pending_delay " << on.trace[i].pending_delay << " / " << off.trace[i].pending_delay << ")";
      break;
    }
  }
  const Skip expect = SPIN_OPTIMISED ? c.skip_o2 : c.skip_o0;
  if (expect == Skip::kYes) {
    EXPECT_GT(on.skipped, 0u) << "the skip never acted";
  } else if (expect == Skip::kNo) {
    EXPECT_EQ(on.skipped, 0u);
  }
  if (c.drive == Drive::kInitPending) {
    EXPECT_NE(on.cpu.gpr[2], 0u) << "the second response never came";
  }
  if (c.i_mask != 0 && std::strcmp(c.function, "spin_wait_port") != 0) {
    EXPECT_NE(on.lines & kVblankLine, 0u) << "the wait was meant to cross a blank";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpinLoops, ::testing::ValuesIn(kCases));

// While the debug server records each port read, a poll of the drive is
// never skipped: the repeat could not add those records.
class SpinLoopsRecorded : public ::testing::Test {
 protected:
  void TearDown() override {
    psx_cycles_set_throttle_hooks(nullptr, nullptr);
    interrupts_spin_set_off_for_tests(0);
    debug_access_record_reset();
  }
};

TEST_F(SpinLoopsRecorded, PortReadsTheDebugServerRecordsAreNotSkipped) {
  const Case c = {"drive's interrupt flag, recorded", "spin_wait_cd_flag", 20000, 0, 0, 0, Skip::kNo, Skip::kNo, 0,
                  Drive::kIdle};
  const Outcome off = run(c, false, true);
  ASSERT_FALSE(HasFatalFailure());
  const Outcome on = run(c, true, true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(on.skipped, 0u);
  EXPECT_EQ(on.cycles, off.cycles);
  EXPECT_EQ(on.port_accesses, off.port_accesses);
  EXPECT_EQ(std::memcmp(on.trace.data(), off.trace.data(), on.trace.size() * sizeof on.trace[0]), 0);
}

}  // namespace spin_test
