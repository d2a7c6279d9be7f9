// The crash report's native stack walk.
//
// Without frame pointers or unwind tables to trust after a fault, the walk
// reads every 8-byte slot from the stack pointer up to the stack's base and
// keeps the values that point into the program's code right after a call
// instruction. Those are return addresses, live or stale; a runaway
// recursion shows as a short cycle of them repeating. Memory is known from
// /proc/self/maps, read with plain system calls into static storage, so the
// walk neither allocates nor touches an unmapped page.
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "debug/crash_trace.h"
#include "debug/crash_trace_internal.h"
#include "platform/fiber.h"

namespace {

constexpr int kMaxRegions = 8192;
constexpr uint32_t kMaxFrames = 300000;
constexpr int kMaxRuns = 256;
constexpr int kHistogramSize = 24;
// The longest call form recognised (FF 15 disp32) sits this far below the
// return address.
constexpr uintptr_t kLongestCall = 6;
// How far above a stack pointer that lies in no readable mapping the stack
// it overflowed may start: the kernel's gap below a growing stack (256
// pages) and a little more.
constexpr uintptr_t kGuardReach = (256 + 16) * 4096;

struct Region {
  uintptr_t lo;
  uintptr_t hi;  // one past the end
  uint64_t offset;
  uint64_t inode;
  uint32_t device;
  uint32_t name_at;  // the file's name in the maps text; empty without one
  uint32_t name_length;
  bool readable;
};

struct StackWalkState {
  char maps[1 << 19];
  Region regions[kMaxRegions];
  int region_count;
  uint32_t hist_rva[kHistogramSize];
  uint32_t hist_n[kHistogramSize];
  int hist_count;
};
StackWalkState s_walk;

uint64_t parse_hex(const char*& c, const char* end) {
  uint64_t v = 0;
  for (; c < end; ++c) {
    const char ch = *c;
    if (ch >= '0' && ch <= '9') {
      v = v * 16 + static_cast<uint64_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      v = v * 16 + static_cast<uint64_t>(ch - 'a' + 10);
    } else {
      break;
    }
  }
  return v;
}

uint64_t parse_dec(const char*& c, const char* end) {
  uint64_t v = 0;
  for (; c < end && *c >= '0' && *c <= '9'; ++c) v = v * 10 + static_cast<uint64_t>(*c - '0');
  return v;
}

// One line: "lo-hi perms offset major:minor inode [path]".
bool parse_region(const char* c, const char* end, Region& r) {
  r.lo = parse_hex(c, end);
  if (c >= end || *c++ != '-') return false;
  r.hi = parse_hex(c, end);
  if (c >= end || *c++ != ' ' || end - c < 5) return false;
  r.readable = c[0] == 'r';
  c += 5;
  r.offset = parse_hex(c, end);
  if (c >= end || *c++ != ' ') return false;
  const uint64_t major = parse_hex(c, end);
  if (c >= end || *c++ != ':') return false;
  const uint64_t minor = parse_hex(c, end);
  if (c >= end || *c++ != ' ') return false;
  r.device = static_cast<uint32_t>((major << 20) | minor);
  r.inode = parse_dec(c, end);
  while (c < end && *c == ' ') ++c;
  r.name_at = static_cast<uint32_t>(c - s_walk.maps);
  r.name_length = static_cast<uint32_t>(end - c);
  return r.lo < r.hi;
}

void load_regions() {
  s_walk.region_count = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t size = 0;
  while (size < sizeof s_walk.maps) {
    const ssize_t n = read(fd, s_walk.maps + size, sizeof s_walk.maps - size);
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  close(fd);
  const char* line = s_walk.maps;
  const char* const end = s_walk.maps + size;
  while (line < end && s_walk.region_count < kMaxRegions) {
    const char* eol = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (eol == nullptr) break;  // a line cut by a full buffer
    Region r{};
    if (parse_region(line, eol, r)) s_walk.regions[s_walk.region_count++] = r;
    line = eol + 1;
  }
}

const Region* find_region(uintptr_t address) {
  for (int i = 0; i < s_walk.region_count; ++i) {
    const Region& r = s_walk.regions[i];
    if (address >= r.lo && address < r.hi) return &r;
  }
  return nullptr;
}

struct Image {
  uintptr_t base;
  uintptr_t text_lo;
  uintptr_t text_hi;
};

// A mapping's module base: the lowest mapping of the same file.
uintptr_t module_base(const Region& in) {
  uintptr_t base = in.lo - in.offset;
  if (in.inode != 0) {
    for (int i = 0; i < s_walk.region_count; ++i) {
      const Region& r = s_walk.regions[i];
      if (r.inode == in.inode && r.device == in.device && r.lo < base) base = r.lo;
    }
  }
  return base;
}

// The program's code is the mapping that holds this very function.
Image find_image() {
  Image image{0, 0, 0};
  const Region* text = find_region(reinterpret_cast<uintptr_t>(&crash_trace_native_stack));
  if (text == nullptr) return image;
  image.text_lo = text->lo;
  image.text_hi = text->hi;
  image.base = module_base(*text);
  return image;
}

// The x86-64 call forms that end right at `value`: call rel32 (E8), call
// through a register or [register] (FF D0-D7 / FF 10-17), call [rip+disp32]
// (FF 15) and call [register+disp8] (FF 50-57).
bool follows_call(uintptr_t value, const Image& image) {
  if (value < image.text_lo + kLongestCall + 1 || value >= image.text_hi) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(value);
  if (p[-5] == 0xE8) return true;
  if (p[-2] == 0xFF && ((p[-1] >= 0xD0 && p[-1] <= 0xD7) || (p[-1] >= 0x10 && p[-1] <= 0x17))) return true;
  if (p[-6] == 0xFF && p[-5] == 0x15) return true;
  return p[-3] == 0xFF && p[-2] >= 0x50 && p[-2] <= 0x57;
}

void count_in_histogram(uint32_t rva) {
  for (int i = 0; i < s_walk.hist_count; ++i) {
    if (s_walk.hist_rva[i] == rva) {
      s_walk.hist_n[i] += 1;
      return;
    }
  }
  if (s_walk.hist_count == kHistogramSize) return;
  s_walk.hist_rva[s_walk.hist_count] = rva;
  s_walk.hist_n[s_walk.hist_count] = 1;
  s_walk.hist_count += 1;
}

uintptr_t walk_start(const void* signal_context) {
#if defined(__x86_64__)
  if (signal_context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(signal_context);
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]) & ~uintptr_t{7};
  }
#else
  (void)signal_context;
#endif
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~uintptr_t{7};
}

// A stack overflow leaves the stack pointer in the guard below the stack (a
// mapping that cannot be read, or the gap kept below a growing stack): the
// frames start at the next readable mapping above it.
uintptr_t skip_guard(uintptr_t start) {
  const Region* r = find_region(start);
  if (r != nullptr && r->readable) return start;
  uintptr_t next = 0;
  for (int i = 0; i < s_walk.region_count; ++i) {
    const Region& above = s_walk.regions[i];
    if (above.readable && above.lo > start && above.lo - start <= kGuardReach && (next == 0 || above.lo < next)) {
      next = above.lo;
    }
  }
  return next != 0 ? next : start;
}

// The top of the stack that holds `start`: the running fiber's own stack, or
// else the end of the mapping around it (a thread's stack is one mapping).
uintptr_t stack_base(uintptr_t start) {
  if (const PlatformFiber* fiber = fiber_current()) {
    const FiberStackBounds b = fiber_stack_bounds(fiber);
    if (start >= b.low && start < b.high) return b.high;
  }
  const Region* r = find_region(start);
  return r != nullptr ? r->hi : 0;
}

// Reads slots of other frames, redzones included.
__attribute__((no_sanitize_address)) uint64_t read_slot(uintptr_t address) {
  return *reinterpret_cast<const volatile uint64_t*>(address);
}

}  // namespace

bool crash_trace_module_of(uintptr_t address, CrashModule* out) {
  load_regions();
  const Region* r = find_region(address);
  if (r == nullptr) return false;
  *out = CrashModule{module_base(*r), s_walk.maps + r->name_at, r->name_length};
  return true;
}

void crash_trace_native_stack(uint64_t* pos, const void* signal_context) {
  load_regions();
  const Image image = find_image();
  append_fmt(pos,
             "  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n    \"text_lo_rva\": \"0x%llX\",\n"
             "    \"text_hi_rva\": \"0x%llX\",\n    \"frames\": [",
             static_cast<unsigned long long>(image.base), static_cast<unsigned long long>(image.text_lo - image.base),
             static_cast<unsigned long long>(image.text_hi - image.base));

  s_walk.hist_count = 0;
  uint32_t total = 0;
  int runs = 0;
  uint32_t run_rva = 0;
  int32_t run_n = 0;
  auto emit_run = [&] {
    if (run_n == 0 || runs == kMaxRuns) return;
    append_fmt(pos, "%s{\"rva\":\"0x%X\",\"n\":%d}", runs == 0 ? "" : ",", run_rva, run_n);
    runs += 1;
  };

  const uintptr_t start = skip_guard(walk_start(signal_context));
  const uintptr_t base = stack_base(start);
  const Region* region = nullptr;
  for (uintptr_t slot = start; image.text_hi != 0 && total < kMaxFrames; slot += 8) {
    if (base != 0 && slot + 8 > base) break;
    if (region == nullptr || slot >= region->hi) {
      region = find_region(slot);
      if (region == nullptr || !region->readable) break;
    }
    const uintptr_t value = read_slot(slot);
    if (!follows_call(value, image)) continue;
    const auto rva = static_cast<uint32_t>(value - image.base);
    total += 1;
    count_in_histogram(rva);
    if (run_n != 0 && rva != run_rva) {
      emit_run();
      run_n = 0;
    }
    run_rva = rva;
    run_n += 1;
  }
  emit_run();

  append_fmt(pos, "],\n    \"total_frames\": %u,\n    \"runs_emitted\": %d,\n    \"histogram\": [", total, runs);
  for (int i = 0; i < s_walk.hist_count; ++i) {
    append_fmt(pos, "%s{\"rva\":\"0x%X\",\"n\":%u}", i == 0 ? "" : ",", s_walk.hist_rva[i], s_walk.hist_n[i]);
  }
  append_fmt(pos, "]\n  },\n");
}
