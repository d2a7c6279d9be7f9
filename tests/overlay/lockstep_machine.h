// The dispatch machine with the lockstep checker at block leaders, over the
// self-patching game text (guest/tests/smc_game.S): the interpreter's tiers
// start from scratch, and a word changed in RAM can be blessed into the
// text's reference image, so generated code still does what was compiled
// while the interpreter replays the word now in RAM.
#pragma once

#include <cstdint>
#include <memory>

#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_handoff.h"
#include "overlay/dirty_ram_lockstep.h"
#include "overlay/dirty_ram_slice.h"
#include "tests/core/dispatch_fixture.h"

namespace vtest {

class LockstepMachine : public DispatchMachine {
 protected:
  void SetUp() override {
    DispatchMachine::SetUp();
    dirty_ram_interp_reset();
    dirty_ram_exec_reset();
    dirty_ram_handoff_reset();
    dirty_ram_lockstep_reset();
    leaders_ = std::make_unique<ScopedEnv>("PSX_LOCKSTEP_LEADERS", "1");
    dirty_ram_slice_reset();
  }
  void TearDown() override {
    dirty_ram_lockstep_reset();
    leaders_.reset();
    dirty_ram_slice_reset();
    DispatchMachine::TearDown();
  }

  // The word at addr changed in RAM and in the reference image.
  static void break_word(uint32_t addr, uint32_t word) {
    put_ram(addr, word);
    dirty_ram_text_bless(addr & kRamMask, reinterpret_cast<const uint8_t*>(&word), 4);
  }

  std::unique_ptr<ScopedEnv> leaders_;
};

}  // namespace vtest
