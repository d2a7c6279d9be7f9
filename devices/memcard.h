// Memory-card image files behind the serial port's card protocol: two raw
// images of 131,072 bytes (1,024 frames of 128 bytes), held whole in memory
// and written back whole, atomically, by a writer thread after every frame
// the guest writes.
#pragma once

#include <cstdint>

inline constexpr int kMemcardBytes = 131072;
inline constexpr int kMemcardFrameBytes = 128;
inline constexpr int kMemcardFrames = 1024;

struct MemcardSlotConfig {
  const char* path;  // null or empty: "card%d.mcd" in the card folder
  int enabled;       // 0: no card in the slot
};

struct MemcardSummary {
  int32_t exists;
  int32_t formatted;
  int32_t used_blocks;
  int32_t total_blocks;  // always 15
  uint8_t used[15];      // data blocks 1-15
  int64_t mtime;         // seconds since 1970
  int64_t size_read;     // bytes read, at most 131,072
};

// ---- Start-up and shutdown
// Writes out the cards loaded so far, then loads both card images; a missing
// file is created formatted. A file that exists but cannot be read, or has
// another size, is left alone and its card stays absent (one line on stderr
// says why); so is slot 2 when its file is slot 1's. A symbolic link is
// followed to the file it names. A read-only file is loaded, and the game's
// writes to it are refused.
void memcard_init_slots(const char* card_dir, const MemcardSlotConfig slots[2]);
void memcard_init(const char* card_dir);
// Writes every changed card image and waits until they are on disk.
void memcard_flush_all();
// 1 when the two paths name one file (an existing one, or one they would
// both create).
int memcard_same_file(const char* a, const char* b);

// ---- Card protocol (card 0 serves slot 0, card 1 slot 1)
int memcard_is_present(int card);
// 0 on success; -1 for a bad card or frame number or an absent card.
// Writing also fails (-1) on a read-only card.
int memcard_read_sector(int card, int frame, uint8_t out[128]);
int memcard_write_sector(int card, int frame, const uint8_t in[128]);
// Hands a changed image to the writer thread without waiting. After a failed
// write it waits for the new one instead: -1 when that failed too, else 0.
int memcard_flush(int card);
// The same, then waits until the image is on disk: 0 when the file holds it
// (or nothing was to be written), -1 when the write failed (the card stays dirty).
int memcard_sync(int card);

// ---- Launcher
void memcard_format(uint8_t* image);  // 131,072 bytes
// 0 when a formatted card was written to `path`, else -1.
int memcard_format_file(const char* path);
// -1 when `out` is null, else 0 with the summary filled.
int memcard_summary_path(const char* path, MemcardSummary* out);

// ---- Debug view
int memcard_debug_info(int card, const char** path, uint8_t first_two[2], int* present, int* dirty);
uint32_t memcard_debug_read_buffer(int card, int32_t offset, int32_t length, uint8_t* dst);
