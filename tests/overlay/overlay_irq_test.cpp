// Interrupt check points of native overlay code, the escape records that put
// back what an escape skipped, and the backend choice.
#include "overlay/overlay_irq.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/interrupts.h"
#include "core/interrupts_inline.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_sljit.h"
#include "overlay/event_ring.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "tests/support/guest_machine.h"
#include "tests/support/temp_dir.h"

namespace {

class OverlayIrq : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_loader_reset();
    saved_stat_ = i_stat;
    saved_mask_ = i_mask;
    i_stat = 0;
    i_mask = 0;
  }
  void TearDown() override {
    overlay_loader_reset();
    i_stat = saved_stat_;
    i_mask = saved_mask_;
    g_call_unit_depth = 0;
  }
  uint64_t suppressed() {
    uint64_t n = 0;
    overlay_loader_get_irq_suppress(nullptr, nullptr, &n);
    return n;
  }
  CPUState ctx_{};
  uint32_t saved_stat_ = 0;
  uint32_t saved_mask_ = 0;
};

TEST_F(OverlayIrq, RateLimitKeepsEveryNthCheck) {
  {
    vtest::ScopedEnv env("PSX_OVERLAY_IRQ_RATELIMIT", "3");
    overlay_irq_read_switches();
  }
  for (int i = 0; i < 9; ++i) overlay_ci_wrapper(&ctx_);
  EXPECT_EQ(suppressed(), 6u);
  overlay_irq_reset();
  {
    vtest::ScopedEnv env("PSX_OVERLAY_IRQ_RATELIMIT", "0");  // as 1: every check made
    overlay_irq_read_switches();
  }
  uint32_t rate = 0;
  overlay_loader_get_irq_suppress(nullptr, &rate, nullptr);
  EXPECT_EQ(rate, 1u);
  for (int i = 0; i < 4; ++i) overlay_ci_at_wrapper(&ctx_, 0x80100000);
  EXPECT_EQ(suppressed(), 0u);
}

TEST_F(OverlayIrq, OpenCallUnitAndCdromOnlyRule) {
  overlay_loader_set_irq_suppress(1, 0);
  g_call_unit_depth = 1;
  overlay_ci_wrapper(&ctx_);
  EXPECT_EQ(suppressed(), 0u);  // left to the end of the unit, nothing counted
  g_call_unit_depth = 0;
  overlay_ci_wrapper(&ctx_);
  EXPECT_EQ(suppressed(), 1u);

  overlay_loader_set_irq_suppress(0, 0);
  {
    vtest::ScopedEnv env("PSX_OVERLAY_IRQ_NO_CDROM", "1");
    overlay_irq_read_switches();
  }
  i_stat = 1u << 2;
  i_mask = 1u << 2;
  overlay_ci_wrapper(&ctx_);
  EXPECT_EQ(suppressed(), 1u);
  i_stat |= 1u;  // a vertical blank pends too: no longer CD-ROM only
  i_mask |= 1u;
  overlay_ci_wrapper(&ctx_);  // SR closed: made, nothing delivered
  EXPECT_EQ(suppressed(), 1u);
}

// "PSX_OVERLAY_IRQ_BUDGET": a check is made only when the budget has passed
// since the last check that was made (not the last check point reached). The
// pump after a native call keeps the same budget and no other rule, so it
// checks with thinning on; a check it makes goes to the machine core.
TEST_F(OverlayIrq, BudgetCountsGuestCyclesFromTheLastCheckMade) {
  const struct {
    uint32_t after;  // cycles since the previous check point
    bool made;
  } steps[] = {
      {0, true},  // none made yet
      {999, false},
      {1, true},  // 1,000 after the last made, 1 after the last reached
      {1000, true},
      {999, false},
      {1001, true},
      {500, false},
  };
  enum Kind { kCheckPoint, kCheckPointAt, kPump };
  for (Kind kind : {kCheckPoint, kCheckPointAt, kPump}) {
    SCOPED_TRACE(kind);
    vtest::reset_machine(&ctx_);
    overlay_irq_reset();
    {
      vtest::ScopedEnv budget("PSX_OVERLAY_IRQ_BUDGET", "1000");
      vtest::ScopedEnv pump("PSX_OVERLAY_IRQ_POST_PUMP", kind == kPump ? "1" : nullptr);
      overlay_irq_read_switches();
    }
    if (kind == kPump) overlay_loader_set_irq_suppress(1, 0);
    ctx_.pc = 0x80100040;
    uint64_t want = 0;
    for (const auto& s : steps) {
      const uint64_t before = psx_get_cycle_count();
      psx_advance_cycles(s.after);
      ASSERT_EQ(psx_get_cycle_count() - before, s.after);
      const uint32_t countdown = g_psx_irq_fast.poll_countdown;
      if (kind == kCheckPoint) {
        overlay_ci_wrapper(&ctx_);
      } else if (kind == kCheckPointAt) {
        overlay_ci_at_wrapper(&ctx_, 0x80100040);
      } else {
        overlay_post_dispatch_irq_pump(&ctx_);
        EXPECT_EQ(countdown - g_psx_irq_fast.poll_countdown, s.made ? 1u : 0u) << "+" << s.after;
      }
      want += s.made ? 0 : 1;
      EXPECT_EQ(suppressed(), want) << "+" << s.after;
    }
  }
}

// An escape out of a check skips the restores of every frame it unwinds; the
// fixup puts back what was recorded at or above the escaping epoch.
TEST_F(OverlayIrq, EscapeRestoresCdromBitDepthAndPhase) {
  i_stat = 1u << 2;
  const int32_t phase = g_exec_phase;
  g_call_unit_depth = 0;
  ol_undo_push(OlUndo::kCallUnitDepth, 0);
  g_call_unit_depth = 1;
  ol_undo_push(OlUndo::kExecPhase, static_cast<uint32_t>(phase));
  g_exec_phase = 2;
  ol_undo_push(OlUndo::kCdromBit, 1);
  i_stat &= ~(1u << 2);
  const int idle = g_idle_note_suppress;
  ol_undo_push(OlUndo::kIdleNote, static_cast<uint32_t>(idle));
  ++g_idle_note_suppress;

  // An escape to a newer epoch leaves older records alone.
  overlay_loader_shadow_escape_fixup(psx_exception_setjmp_epoch() + 1, 0);
  EXPECT_EQ(ol_undo_depth(), 4);
  EXPECT_EQ(g_call_unit_depth, 1);

  overlay_loader_shadow_escape_fixup(psx_exception_setjmp_epoch(), 0);
  EXPECT_EQ(ol_undo_depth(), 0);
  EXPECT_EQ(i_stat & (1u << 2), 1u << 2);
  EXPECT_EQ(g_call_unit_depth, 0);
  EXPECT_EQ(g_exec_phase, phase);
  EXPECT_EQ(g_idle_note_suppress, idle);
}

TEST(OverlayBackend, ResolutionTable) {
  struct Case {
    const char* config;
    const char* env;  // null: unset
    int toolchain;
    int effective;
  } cases[] = {
      {"gcc", nullptr, 0, kOverlayBackendGcc},
      {"sljit", "tcc", 1, kOverlayBackendTcc},
      {"nonsense", nullptr, 0, kOverlayBackendTcc},
      {nullptr, nullptr, 1, kOverlayBackendGcc},
      {"auto-no-gcc", nullptr, 1, kOverlayBackendTcc},
      {"sljit", "", 0, kOverlayBackendSljit},
      {"sljit", "other", 0, kOverlayBackendSljit},
      {"tcc", "auto", 1, kOverlayBackendGcc},
      {"gcc", "auto-no-gcc", 1, kOverlayBackendTcc},
  };
  for (const Case& c : cases) {
    vtest::ScopedEnv env("PSX_OVERLAY_BACKEND", c.env);
    EXPECT_EQ(overlay_backend_resolve(c.config, c.toolchain), c.effective)
        << (c.config ? c.config : "(null)") << " / " << (c.env ? c.env : "(unset)");
  }
  EXPECT_STREQ(overlay_backend_name(7), "auto");
  {
    vtest::ScopedEnv env("PSX_OVERLAY_BACKEND", nullptr);
    code_provider_init("sljit", 0);
  }
  EXPECT_STREQ(code_provider_active()->name, "sljit");
  EXPECT_EQ(code_provider_active()->request(), 0);
  // The tier compiles on this machine, so the loader gets its provider;
  // switched off by "PSX_NO_SLJIT" there is none to hand it.
  overlay_sljit_reset();
  EXPECT_NE(code_provider_sljit(), nullptr);
  {
    vtest::ScopedEnv off("PSX_NO_SLJIT", "1");
    overlay_sljit_reset();
    EXPECT_EQ(code_provider_sljit(), nullptr);
  }
  overlay_sljit_reset();
  code_provider_init("gcc", 0);
  EXPECT_STREQ(code_provider_active()->name, "gcc");
  code_provider_reset();
  overlay_backend_reset();
}

}  // namespace

namespace {

TEST(EventRing, EmptyDumps) {
  vtest::TempDir tmp;
  event_ring_clear();
  const std::string path = (tmp.path() / "ring.json").string();
  EXPECT_EQ(event_ring_dump_file(path.c_str()), 0);
  EXPECT_EQ(vtest::read_file(path), "[]\n");
  char buf[128];
  event_ring_dump_json(buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "{\"total\":0,\"events\":[]}");
  EXPECT_EQ(event_ring_dump_file((tmp.path() / "no" / "x").c_str()), -1);
}

}  // namespace
