// Save-state slots: requests only record the slot; the poll at an interrupt
// check point does the work where the machine is consistent.
#include "core/savestate.h"

#include <cstdio>
#include <cstring>

#include "core/boot_state.h"
#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "core/psx_fiber.h"

namespace {

constexpr int kSlots = 12;
constexpr size_t kFolderMax = 511;

struct SaveStateState {
  char folder[kFolderMax + 1];
  uint32_t bios_checksum;
  uint32_t entry_pc;
  bool configured;
  int pending_save;
  int pending_load;
};
SaveStateState s_save{{}, 0, 0, false, -1, -1};

// The slot's file path; false when it does not fit a snapshot path.
bool slot_path(int slot, char (&out)[kSnapshotPathMax + 1]) {
  const int n = std::snprintf(out, sizeof out, "%s%sstate_%08X_slot%02d.pst", s_save.folder,
                              s_save.folder[0] != '\0' ? "/" : "", s_save.entry_pc, slot);
  if (n < 0 || static_cast<size_t>(n) > kSnapshotPathMax) {
    std::fprintf(stderr, "savestate: slot %d path longer than %zu characters\n", slot, kSnapshotPathMax);
    return false;
  }
  return true;
}

bool request_ok(int slot) {
  if (!s_save.configured) {
    std::fputs("savestate: not configured\n", stderr);
    return false;
  }
  return slot >= 0 && slot < kSlots;
}

}  // namespace

void savestate_configure(const char* dir, uint32_t bios_checksum, uint32_t entry_pc) {
  s_save = SaveStateState{{}, bios_checksum, entry_pc, false, -1, -1};
  if (dir != nullptr && std::strlen(dir) > kFolderMax) {
    // A cut folder would put the slots somewhere else: leave them off.
    std::fprintf(stderr, "savestate: folder longer than %zu characters, save states off\n", kFolderMax);
    return;
  }
  if (dir != nullptr) std::strcpy(s_save.folder, dir);
  s_save.configured = true;
}

int savestate_request_save(int slot) {
  if (!request_ok(slot)) return 0;
  s_save.pending_save = slot;
  return 1;
}

int savestate_request_load(int slot) {
  if (!request_ok(slot)) return 0;
  if (psx_hle_scheduler_enabled() == 0) {
    std::fputs("savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n",
               stderr);
    return 0;
  }
  s_save.pending_load = slot;
  return 1;
}

void savestate_poll(CPUState* ctx, uint32_t resume_pc) {
  char path[kSnapshotPathMax + 1];
  if (s_save.pending_save >= 0) {
    const int slot = s_save.pending_save;
    s_save.pending_save = -1;
    if (slot_path(slot, path)) {
      CPUState copy = *ctx;
      copy.pc = resume_pc;
      const int ok = boot_state_save(&copy, s_save.bios_checksum, s_save.entry_pc, path);
      std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok != 0 ? "SAVED" : "SAVE FAILED", slot,
                   resume_pc, path);
    }
  }
  if (s_save.pending_load >= 0) {
    const int slot = s_save.pending_load;
    s_save.pending_load = -1;
    if (!slot_path(slot, path)) return;
    if (boot_state_load(path, s_save.bios_checksum, s_save.entry_pc, ctx) == 0) {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d (missing/mismatched) %s\n", slot, path);
      return;
    }
    psx_cycles_resync_after_restore();
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X\n", slot, ctx->pc);
    psx_scheduler_resume_at(ctx->pc);
  }
}
