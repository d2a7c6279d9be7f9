// Memory-card image files. An image is only ever replaced whole through a
// temporary file in the same folder, so a crash or a full disk never leaves
// a half-written card; and a file this program did not make or cannot read
// is never overwritten: its card simply stays absent.
//
// A frame the guest writes costs the emulation thread only a copy of the
// image: a writer thread puts it on disk, and a newer image of the same card
// replaces one still waiting, so the file is at most one write behind the
// game. Once a write has failed, each frame waits for its own write until
// one succeeds, so the guest hears of every save that did not reach the disk
// but the one in flight when the disk failed. Leaving (and loading other
// cards) waits until every image is on disk.
#include "devices/memcard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_replace.h"
#include "platform/writer_thread.h"

namespace {

constexpr int kCards = 2;
constexpr int kPathMax = 511;
constexpr int kDirectoryFrames = 15;
constexpr int kBrokenFrameEntries = 20;
constexpr int kFirstBrokenFrame = 16;
constexpr int kLastDirectoryFrame = 63;

struct MemcardImage {
  uint8_t data[kMemcardBytes];
  char path[kPathMax + 1];  // as configured
  int32_t present;
  int32_t dirty;  // changed since the image was last handed to the writer
  // internal
  char target[kPathMax + 1];  // the file written: the path with its links followed
  int32_t read_only;          // the user protected the file: writes are refused
  int32_t refusal_said;       // the refused write's line was printed
};

MemcardImage s_cards[kCards];

// Shared with the writer thread, always under `mutex`.
struct CardWriter {
  std::mutex mutex;
  std::condition_variable wake;  // an image was queued, or the thread is to stop
  std::condition_variable done;  // an image is on disk (or failed)
  struct Job {
    std::vector<uint8_t> image;
    std::string target;
    int card = 0;
    bool waiting = false;
  };
  Job jobs[kCards];
  int busy[kCards] = {};    // waiting or being written
  int failed[kCards] = {};  // the last write that ended failed (its line is printed once)
  WriterThread thread;
};

// Never destroyed: the exit hook still drains it after static destructors
// could have run for anything declared later.
CardWriter& writer() {
  static CardWriter* w = new CardWriter;
  return *w;
}

bool card_ok(int card) { return card >= 0 && card < kCards; }
bool frame_ok(int frame) { return frame >= 0 && frame < kMemcardFrames; }

void seal_frame(uint8_t* frame) {
  uint8_t x = 0;
  for (int i = 0; i < kMemcardFrameBytes - 1; ++i) x ^= frame[i];
  frame[kMemcardFrameBytes - 1] = x;
}

bool write_image(const char* path, const uint8_t* image, std::string* error) {
  return file_replace_contents(path, std::string_view(reinterpret_cast<const char*>(image), kMemcardBytes), error);
}

void warn(int card, const std::string& text) {
  std::fprintf(stderr, "vantrel: memory card %d: %s\n", card + 1, text.c_str());
}

void writer_main() {
  CardWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    CardWriter::Job* job = nullptr;
    w.wake.wait(lock, [&] {
      for (CardWriter::Job& j : w.jobs) {
        if (j.waiting) job = &j;
      }
      return w.thread.stop || job != nullptr;
    });
    if (job == nullptr) return;
    job->waiting = false;
    // The buffer is the writer's while it writes; a newer image queued
    // meanwhile gets a buffer of its own.
    std::vector<uint8_t> image = std::move(job->image);
    const std::string target = job->target;
    const int card = job->card;
    lock.unlock();
    std::string error;
    const bool ok = write_image(target.c_str(), image.data(), &error);
    lock.lock();
    if (!ok && !w.failed[card]) warn(card, "cannot save: " + error);
    w.failed[card] = ok ? 0 : 1;
    if (job->image.empty()) job->image = std::move(image);  // kept for the next copy
    --w.busy[card];
    w.done.notify_all();
  }
}

void drain_at_exit() { memcard_flush_all(); }

// Hands a copy of the card's image to the writer; a copy still waiting is
// overwritten. True when the card's last finished write failed.
bool queue_image(int card) {
  MemcardImage& c = s_cards[card];
  CardWriter& w = writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  const bool failed = w.failed[card] != 0;
  // After a failed write the file does not hold the image: write it again.
  if (failed) c.dirty = 1;
  if (!c.dirty || c.target[0] == '\0') return failed;
  writer_thread_start(w.thread, writer_main, drain_at_exit);
  CardWriter::Job& job = w.jobs[card];
  job.image.assign(c.data, c.data + kMemcardBytes);
  job.target = c.target;
  job.card = card;
  if (!job.waiting) ++w.busy[card];
  job.waiting = true;
  c.dirty = 0;
  w.wake.notify_one();
  return failed;
}

// Waits until the card's writes are done; true when the last one failed.
bool wait_for_card(int card) {
  CardWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  w.done.wait(lock, [&] { return w.busy[card] == 0; });
  return w.failed[card] != 0;
}

// Reads an existing card file whole; false (with the reason) when it is not
// a card image this program can use.
bool load_existing(MemcardImage& c, const struct stat& st, std::string* why) {
  if (!S_ISREG(st.st_mode)) {
    *why = "is not a regular file";
    return false;
  }
  if (st.st_size != kMemcardBytes) {
    *why = "has " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, not " +
           std::to_string(kMemcardBytes);
    return false;
  }
  FILE* f = std::fopen(c.path, "rb");
  if (f == nullptr) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  const size_t got = std::fread(c.data, 1, kMemcardBytes, f);
  std::fclose(f);
  if (got != static_cast<size_t>(kMemcardBytes)) {
    *why = "cannot be read whole";
    return false;
  }
  return true;
}

void load_card(int card, const char* path) {
  MemcardImage& c = s_cards[card];
  if (std::strlen(path) > static_cast<size_t>(kPathMax)) {
    warn(card, "path longer than " + std::to_string(kPathMax) + " characters; no card in this slot");
    return;
  }
  std::snprintf(c.path, sizeof(c.path), "%s", path);
  // A link is followed once, here: every save then replaces the file it
  // names, and the link stays.
  std::filesystem::path target;
  std::string why;
  if (!file_replace_target(c.path, &target, &why)) {
    warn(card, std::string(c.path) + " cannot be examined (" + why + "); left as it is, no card in this slot");
    return;
  }
  if (target.string().size() > static_cast<size_t>(kPathMax)) {
    warn(card, std::string(c.path) + " names a file whose path is longer than " + std::to_string(kPathMax) +
                   " characters; no card in this slot");
    return;
  }
  std::snprintf(c.target, sizeof(c.target), "%s", target.c_str());
  struct stat st;
  if (::stat(c.target, &st) == 0) {
    if (load_existing(c, st, &why)) {
      c.present = 1;
      c.read_only = file_is_read_only(c.target) ? 1 : 0;
    } else {
      warn(card, std::string(c.path) + " " + why + "; left as it is, no card in this slot");
    }
    return;
  }
  if (errno != ENOENT) {
    warn(card, std::string(c.path) + " cannot be examined (" + std::strerror(errno) +
                   "); left as it is, no card in this slot");
    return;
  }
  memcard_format(c.data);
  std::string error;
  if (write_image(c.target, c.data, &error)) {
    c.present = 1;
  } else {
    warn(card, "cannot create " + std::string(c.path) + ": " + error + "; no card in this slot");
  }
}

}  // namespace

void memcard_format(uint8_t* image) {
  if (image == nullptr) return;
  std::memset(image, 0xFF, kMemcardBytes);
  std::memset(image, 0, kMemcardFrameBytes * (kLastDirectoryFrame + 1));
  uint8_t* header = image;
  header[0] = 'M';
  header[1] = 'C';
  seal_frame(header);
  for (int n = 1; n <= kDirectoryFrames; ++n) {
    uint8_t* f = image + n * kMemcardFrameBytes;
    f[0] = 0xA0;  // free block
    f[8] = 0xFF;  // no next block
    f[9] = 0xFF;
    seal_frame(f);
  }
  for (int n = 0; n < kBrokenFrameEntries; ++n) {
    uint8_t* f = image + (kFirstBrokenFrame + n) * kMemcardFrameBytes;
    std::memset(f, 0xFF, 4);  // no broken frame
    f[8] = 0xFF;
    f[9] = 0xFF;
    seal_frame(f);
  }
  std::memcpy(image + kLastDirectoryFrame * kMemcardFrameBytes, header, kMemcardFrameBytes);
}

void memcard_init_slots(const char* card_dir, const MemcardSlotConfig slots[2]) {
  // The cards in the slots until now are written out before they go.
  memcard_flush_all();
  {
    CardWriter& w = writer();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (int& f : w.failed) f = 0;
  }
  for (MemcardImage& c : s_cards) {
    std::memset(&c, 0, sizeof(c));
  }
  const bool have_dir = card_dir != nullptr && card_dir[0] != '\0';
  if (have_dir) {
    std::error_code ec;
    std::filesystem::create_directory(card_dir, ec);  // an existing folder is fine
  }
  for (int card = 0; card < kCards; ++card) {
    if (slots != nullptr && !slots[card].enabled) continue;
    std::string path;
    if (slots != nullptr && slots[card].path != nullptr && slots[card].path[0] != '\0') {
      path = slots[card].path;
    } else if (card_dir != nullptr) {
      path = std::string(card_dir) + "/card" + std::to_string(card + 1) + ".mcd";
    } else {
      continue;
    }
    if (card == 1 && s_cards[0].present && memcard_same_file(s_cards[0].path, path.c_str())) {
      // Each card saves its own whole image: two slots on one file would
      // overwrite each other's saves.
      warn(card, path + " is memory card 1's file; no card in this slot");
      continue;
    }
    load_card(card, path.c_str());
  }
}

int memcard_same_file(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return 0;
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return 1;
  // Files not made yet are the same when their paths come to the same place.
  std::filesystem::path ta, tb;
  if (!file_replace_target(a, &ta, nullptr) || !file_replace_target(b, &tb, nullptr)) return 0;
  const auto wa = std::filesystem::weakly_canonical(std::filesystem::absolute(ta, ec), ec);
  if (ec) return 0;
  const auto wb = std::filesystem::weakly_canonical(std::filesystem::absolute(tb, ec), ec);
  return !ec && wa == wb ? 1 : 0;
}

void memcard_init(const char* card_dir) { memcard_init_slots(card_dir, nullptr); }

int memcard_is_present(int card) { return card_ok(card) ? s_cards[card].present : 0; }

int memcard_read_sector(int card, int frame, uint8_t out[128]) {
  if (!card_ok(card) || !s_cards[card].present || !frame_ok(frame) || out == nullptr) return -1;
  std::memcpy(out, s_cards[card].data + frame * kMemcardFrameBytes, kMemcardFrameBytes);
  return 0;
}

int memcard_write_sector(int card, int frame, const uint8_t in[128]) {
  if (!card_ok(card) || !s_cards[card].present || !frame_ok(frame) || in == nullptr) return -1;
  MemcardImage& c = s_cards[card];
  if (c.read_only) {
    if (!c.refusal_said) warn(card, std::string(c.path) + " is read-only; the game's saves to it are refused");
    c.refusal_said = 1;
    return -1;
  }
  std::memcpy(c.data + frame * kMemcardFrameBytes, in, kMemcardFrameBytes);
  c.dirty = 1;
  return 0;
}

int memcard_sync(int card) {
  if (!card_ok(card)) return 0;
  queue_image(card);
  if (!wait_for_card(card)) return 0;
  s_cards[card].dirty = 1;  // the file does not hold the image
  return -1;
}

int memcard_flush(int card) {
  if (!card_ok(card)) return 0;
  // While the file cannot be written, every frame waits for its own write,
  // so the guest is told exactly which saves failed.
  return queue_image(card) ? memcard_sync(card) : 0;
}

void memcard_flush_all() {
  memcard_sync(0);
  memcard_sync(1);
  CardWriter& w = writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  writer_thread_stop(w.thread, lock, w.wake);
}

int memcard_format_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  std::vector<uint8_t> image(kMemcardBytes);
  memcard_format(image.data());
  return write_image(path, image.data(), nullptr) ? 0 : -1;
}

int memcard_summary_path(const char* path, MemcardSummary* out) {
  if (out == nullptr) return -1;
  *out = {};
  out->total_blocks = kDirectoryFrames;
  if (path == nullptr || path[0] == '\0') return 0;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  out->exists = 1;
  std::vector<uint8_t> buf(kMemcardBytes);
  const size_t got = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  out->size_read = static_cast<int64_t>(got);
  if (got == buf.size() && buf[0] == 'M' && buf[1] == 'C') {
    out->formatted = 1;
    for (int n = 1; n <= kDirectoryFrames; ++n) {
      if ((buf[static_cast<size_t>(n * kMemcardFrameBytes)] & 0xF0) == 0x50) {
        out->used[n - 1] = 1;
        ++out->used_blocks;
      }
    }
  }
  struct stat st;
  if (::stat(path, &st) == 0) out->mtime = static_cast<int64_t>(st.st_mtime);
  return 0;
}

int memcard_debug_info(int card, const char** path, uint8_t first_two[2], int* present, int* dirty) {
  if (!card_ok(card)) return -1;
  const MemcardImage& c = s_cards[card];
  if (path != nullptr) *path = c.path;
  if (first_two != nullptr) {
    first_two[0] = c.data[0];
    first_two[1] = c.data[1];
  }
  if (present != nullptr) *present = c.present;
  if (dirty != nullptr) *dirty = c.dirty;
  return 0;
}

uint32_t memcard_debug_read_buffer(int card, int32_t offset, int32_t length, uint8_t* dst) {
  if (!card_ok(card) || !s_cards[card].present || dst == nullptr || length <= 0 || offset < 0 ||
      offset >= kMemcardBytes) {
    return 0;
  }
  const int32_t n = std::min(length, kMemcardBytes - offset);
  std::memcpy(dst, s_cards[card].data + offset, static_cast<size_t>(n));
  return static_cast<uint32_t>(n);
}
