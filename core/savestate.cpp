// Save-state slots: requests only record the slot; the poll at an interrupt
// check point does the work where the machine is consistent.
//
// A save costs the emulation thread only the capture into memory: the image
// then goes to a writer thread, which puts it on disk through a temporary file
// and a rename and reports the outcome. A load of a slot waits until that
// slot's writes are on disk, so it always reads the newest save; the run's end
// waits for every write.
#include "core/savestate.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/boot_state.h"
#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_fiber.h"
#include "platform/writer_thread.h"

namespace {

constexpr int kSlots = 12;
// The longest folder whose slot paths all fit a snapshot path: the folder,
// "/" and "state_XXXXXXXX_slotNN.pst".
constexpr size_t kSlotNameBytes = sizeof "state_00000000_slot00.pst" - 1;
constexpr size_t kFolderMax = kSnapshotPathMax - 1 - kSlotNameBytes;

struct SaveStateState {
  char folder[kFolderMax + 1];
  uint32_t bios_checksum;
  uint32_t entry_pc;
  bool configured;
  int pending_save;
  int pending_load;
};
SaveStateState s_save{{}, 0, 0, false, -1, -1};

struct WriteJob {
  int slot;
  uint32_t resume_pc;
  std::string path;
  std::string image;
};

// Shared with the writer thread, always under `mutex`.
struct SlotWriter {
  std::mutex mutex;
  std::condition_variable wake;  // a job was queued, or the thread is to stop
  std::condition_variable done;  // a job is on disk (or failed)
  std::deque<WriteJob> queue;    // at most one job per slot waits here
  int unfinished[kSlots] = {};   // queued or being written, per slot
  int unfinished_total = 0;
  std::string spare;             // a written image's buffer, for the next capture
  WriterThread thread;
};

// Never destroyed: the exit hook still drains it after static destructors
// could have run for anything declared later.
SlotWriter& writer() {
  static SlotWriter* w = new SlotWriter;
  return *w;
}

void writer_main() {
  SlotWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    w.wake.wait(lock, [&] { return w.thread.stop || !w.queue.empty(); });
    if (w.queue.empty()) return;
    WriteJob job = std::move(w.queue.front());
    w.queue.pop_front();
    lock.unlock();
    const int ok = boot_state_write_image(job.image, job.path.c_str());
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok != 0 ? "SAVED" : "SAVE FAILED", job.slot,
                 job.resume_pc, job.path.c_str());
    lock.lock();
    if (w.spare.capacity() < job.image.capacity()) w.spare = std::move(job.image);
    --w.unfinished[job.slot];
    --w.unfinished_total;
    w.done.notify_all();
  }
}

void drain_at_exit() { savestate_drain(); }

// Hands a captured image to the writer. A save of the same slot that is still
// waiting is replaced: only the newest state of a slot is worth writing.
void queue_write(WriteJob job) {
  SlotWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  writer_thread_start(w.thread, writer_main, drain_at_exit);
  for (WriteJob& waiting : w.queue) {
    if (waiting.slot == job.slot) {
      std::swap(waiting.image, job.image);
      waiting.resume_pc = job.resume_pc;
      if (w.spare.capacity() < job.image.capacity()) w.spare = std::move(job.image);
      return;
    }
  }
  ++w.unfinished[job.slot];
  ++w.unfinished_total;
  w.queue.push_back(std::move(job));
  w.wake.notify_one();
}

// Waits until the slot's writes are done.
void wait_for_slot(int slot) {
  SlotWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  w.done.wait(lock, [&] { return w.unfinished[slot] == 0; });
}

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

// Captures the machine, resuming at `resume_pc`, and queues the slot's write.
void save_slot(const CPUState* ctx, uint32_t resume_pc, int slot) {
  char path[kSnapshotPathMax + 1];
  if (!slot_path(slot, path)) return;
  // The devices are stepped lazily and may trail the clock by a few cycles;
  // the file holds one moment, so they are brought to the present first (a
  // load declares them synchronised at the saved count).
  psx_devices_mmio_sync();
  CPUState copy = *ctx;
  copy.pc = resume_pc;
  WriteJob job{slot, resume_pc, path, {}};
  {
    SlotWriter& w = writer();
    std::lock_guard<std::mutex> lock(w.mutex);
    job.image = std::move(w.spare);
    w.spare.clear();
  }
  if (!boot_state_capture(&copy, s_save.bios_checksum, s_save.entry_pc, &job.image)) {
    std::fprintf(stderr, "savestate: SAVE FAILED slot %d @ pc=0x%08X -> %s\n", slot, resume_pc, path);
    return;
  }
  queue_write(std::move(job));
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
  // A save is taken only at the outermost dispatch: a load resumes there,
  // through the run loop, so a state saved while a guest call runs nested
  // (an event handler called by a BIOS hook) would drop the rest of that
  // call. The request waits for the next poll outside it, and a load queued
  // with it waits too, so the save still comes first. Only the run loop's
  // scheduler starts each thread at the outermost level; with threads on
  // fibers a thread's own dispatch already counts as nested.
  if (s_save.pending_save >= 0 && g_psx_dispatch_depth > 1 && psx_hle_scheduler_enabled() != 0) return;
  if (s_save.pending_save >= 0) {
    const int slot = s_save.pending_save;
    s_save.pending_save = -1;
    save_slot(ctx, resume_pc, slot);
  }
  if (s_save.pending_load >= 0) {
    // Only plain data from here on: a successful load leaves this frame
    // through the run loop's resume and never comes back.
    const int slot = s_save.pending_load;
    s_save.pending_load = -1;
    char path[kSnapshotPathMax + 1];
    if (!slot_path(slot, path)) {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d (missing/mismatched) %s: path does not fit\n", slot,
                   s_save.folder);
      return;
    }
    wait_for_slot(slot);
    if (boot_state_load(path, s_save.bios_checksum, s_save.entry_pc, ctx) == 0) {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d (missing/mismatched) %s: %s\n", slot, path,
                   boot_state_last_refusal());
      return;
    }
    psx_cycles_resync_after_restore();
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X\n", slot, ctx->pc);
    psx_scheduler_resume_at(ctx->pc);
  }
}

void savestate_drain() {
  SlotWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  if (!w.thread.running) return;
  w.done.wait(lock, [&] { return w.unfinished_total == 0; });
  writer_thread_stop(w.thread, lock, w.wake);
}
