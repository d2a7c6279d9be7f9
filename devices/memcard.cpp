// Memory-card image files. An image is only ever replaced whole through a
// temporary file in the same folder, so a crash or a full disk never leaves
// a half-written card; and a file this program did not make or cannot read
// is never overwritten: its card simply stays absent.
#include "devices/memcard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_replace.h"

namespace {

constexpr int kCards = 2;
constexpr int kPathMax = 511;
constexpr int kDirectoryFrames = 15;
constexpr int kBrokenFrameEntries = 20;
constexpr int kFirstBrokenFrame = 16;
constexpr int kLastDirectoryFrame = 63;

struct MemcardImage {
  uint8_t data[kMemcardBytes];
  char path[kPathMax + 1];
  int32_t present;
  int32_t dirty;
  // internal
  int32_t save_failed;  // the last rewrite failed (its line is printed once)
};

MemcardImage s_cards[kCards];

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
  struct stat st;
  if (::stat(c.path, &st) == 0) {
    std::string why;
    if (load_existing(c, st, &why)) {
      c.present = 1;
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
  if (write_image(c.path, c.data, &error)) {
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
    load_card(card, path.c_str());
  }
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
  std::memcpy(s_cards[card].data + frame * kMemcardFrameBytes, in, kMemcardFrameBytes);
  s_cards[card].dirty = 1;
  return 0;
}

int memcard_flush(int card) {
  if (!card_ok(card)) return 0;
  MemcardImage& c = s_cards[card];
  if (!c.dirty || c.path[0] == '\0') return 0;
  std::string error;
  if (write_image(c.path, c.data, &error)) {
    c.dirty = 0;
    c.save_failed = 0;
    return 0;
  }
  // The image stays dirty, so the next written frame or the exit tries again.
  if (!c.save_failed) warn(card, "cannot save: " + error);
  c.save_failed = 1;
  return -1;
}

void memcard_flush_all() {
  memcard_flush(0);
  memcard_flush(1);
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
