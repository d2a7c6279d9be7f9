// Exception escapes out of native overlay code.
//
// An escape longjmps past every frame between the check point that delivered
// the exception and the setjmp of its epoch, so the restores those frames
// would have made on return never run. Each such change is recorded here with
// the epoch it was made under; the machine core calls the fixup with the
// escaping epoch, and every record made at or above it is put back.
#include <cstdint>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"

namespace {

struct UndoRecord {
  uint64_t epoch;
  OlUndo kind;
  uint32_t saved;
};
// Native calls nest at most 64 deep with a handful of records each; beyond
// the cap a change is simply not recorded.
constexpr int kUndoCap = 1024;

struct EscapeState {
  UndoRecord rec[kUndoCap];
  int n;
  int dropped;  // pushes past the cap still awaiting their pop
};
EscapeState s_esc;

void restore(const UndoRecord& r) {
  switch (r.kind) {
    case OlUndo::kCallUnitDepth: g_call_unit_depth = static_cast<int32_t>(r.saved); break;
    case OlUndo::kExecPhase: g_exec_phase = static_cast<int32_t>(r.saved); break;
    case OlUndo::kActiveDepth: s_ol.active_depth = static_cast<int32_t>(r.saved); break;
    case OlUndo::kIdleNote: g_idle_note_suppress = static_cast<int32_t>(r.saved); break;
    case OlUndo::kCdromBit:
      if (r.saved != 0) i_stat |= 1u << kIrqCdrom;
      break;
  }
}

}  // namespace

int ol_undo_push(OlUndo kind, uint32_t saved) {
  if (s_esc.n >= kUndoCap) return kUndoCap + s_esc.dropped++;
  s_esc.rec[s_esc.n] = {psx_exception_setjmp_epoch(), kind, saved};
  return s_esc.n++;
}

void ol_undo_pop(int position) {
  if (position >= kUndoCap) {
    if (s_esc.dropped > 0) --s_esc.dropped;
    return;
  }
  if (position >= 0 && position < s_esc.n) s_esc.n = position;
}

void ol_undo_escape(uint64_t epoch) {
  s_esc.dropped = 0;
  while (s_esc.n > 0 && s_esc.rec[s_esc.n - 1].epoch >= epoch) restore(s_esc.rec[--s_esc.n]);
}

int ol_undo_depth() { return s_esc.n; }

void overlay_loader_shadow_escape_fixup(uint64_t epoch, uint32_t) {
  if (g_overlay_flush_pending_cycles != nullptr) {
    void (*flush)() = g_overlay_flush_pending_cycles;
    overlay_set_flush_pending(nullptr);
    flush();
  }
  ol_undo_escape(epoch);
  ol_shadow_escape(epoch);
}

void ol_escape_reset() { s_esc = {}; }
