// Event ring: the layout and dumps of a fixed ring of interrupt and DMA
// events. The recording hooks are empty here, so the ring holds nothing and
// the dumps report an empty history; the entry format is kept so a recorder
// can be added without changing the readers.
#include "overlay/event_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Formats ring entries as JSON, either into a file or into a caller's buffer. Both dumps walk
// sequence numbers from the oldest entry wanted up to s_ring.seq, map each to a slot with entry_at
// and format it with entry_text. Since s_ring.seq stays 0 here, those loops do not run and the
// unallocated vector is not indexed.
constexpr uint32_t kRingSize = 65536;
constexpr int kDefaultJsonEntries = 256;
// Covers the longest entry text (511 characters), a comma, the closing "]}" and the terminator, so
// an entry is never cut in half.
constexpr int kJsonReserve = 600;

struct EventRingEntry {
  uint64_t seq;
  uint64_t cycle;
  uint32_t pc, func, ovl, istat, imask, aux;
  uint16_t kind;
  uint8_t mode;
  uint8_t detail;
};
// The fields take 44 bytes; the 64-bit members' alignment pads the entry to 48.
static_assert(sizeof(EventRingEntry) == 48);

struct EventRingState {
  std::vector<EventRingEntry> ring;  // allocated by the first recording
  uint64_t seq;
};
EventRingState s_ring;

const char* kind_name(uint16_t kind) {
  static const char* const kNames[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                       "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",        "DEQ"};
  // Names follow the numeric order of the kinds; a value past the table reads as "NONE".
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "NONE";
}

const char* mode_name(uint8_t mode) {
  switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
  }
}

std::string entry_text(const EventRingEntry& e) {
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                "\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,\"aux\":\"0x%08X\"}",
                static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle), kind_name(e.kind),
                mode_name(e.mode), e.pc, e.func, e.ovl, e.istat, e.imask, e.detail, e.aux);
  return line;
}

// Needs a ring of kRingSize entries and a seq that has been recorded.
const EventRingEntry& entry_at(uint64_t seq) { return s_ring.ring[seq % kRingSize]; }

}  // namespace

void event_ring_record() {}
void event_ring_record_aux(uint32_t, uint32_t, uint32_t) {}

// Keeps the allocation and zeroes its contents.
void event_ring_clear() {
  s_ring.seq = 0;
  if (!s_ring.ring.empty()) std::memset(s_ring.ring.data(), 0, s_ring.ring.size() * sizeof(EventRingEntry));
}

// Returns the number of entries written, or -1 when the file cannot be opened. An empty history
// still produces a valid "[]".
int event_ring_dump_file(const char* path) {
  std::FILE* f = std::fopen(path != nullptr ? path : "event_ring.json", "wb");
  if (f == nullptr) return -1;
  const uint64_t first = s_ring.seq > kRingSize ? s_ring.seq - kRingSize : 0;
  std::fputs("[", f);
  for (uint64_t s = first; s < s_ring.seq; ++s) {
    std::fputs(s == first ? "" : ",\n", f);
    std::fputs(entry_text(entry_at(s)).c_str(), f);
  }
  std::fputs("]\n", f);
  std::fclose(f);
  return static_cast<int>(s_ring.seq - first);
}

// Reports the last n entries, oldest first, so a buffer that runs short drops the newest. The
// total counts everything recorded, not just what is listed.
int event_ring_dump_json(char* buffer, int size, int n) {
  if (buffer == nullptr || size <= 0) return 0;
  if (n <= 0) n = kDefaultJsonEntries;
  char head[64];
  std::snprintf(head, sizeof head, "{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(s_ring.seq));
  std::string text = head;
  const uint64_t first = s_ring.seq > static_cast<uint64_t>(n) ? s_ring.seq - static_cast<uint64_t>(n) : 0;
  for (uint64_t s = first; s < s_ring.seq && static_cast<int>(text.size()) + kJsonReserve < size; ++s) {
    if (s != first) text += ",";
    text += entry_text(entry_at(s));
  }
  text += "]}";
  // A buffer too small even for the frame gets cut text: the empty report has 23 characters, and a
  // size of 10 keeps 9 plus the terminator.
  const int len = std::min(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(len));
  buffer[len] = '\0';
  return len;
}
