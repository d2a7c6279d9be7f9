// Machine snapshot file. A load reads and checks the whole image before any
// of it reaches the machine: a refused file leaves the machine as it was.
#include "core/boot_state.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_fiber.h"
#include "core/snapshot_bytes.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "platform/file_replace.h"

namespace {

constexpr uint32_t kRamBytes = 0x200000;
constexpr uint32_t kScratchBytes = 1024;
constexpr uint32_t kCpuBytes = static_cast<uint32_t>(kCpuArchEnd - kCpuArchBegin);
constexpr uint32_t kIrqBytes = 8;
constexpr uint32_t kTimerBytes = 52;
constexpr uint32_t kClockBytes = 8;
constexpr int kVramW = 1024, kVramH = 512;
constexpr uint32_t kVramBytes = kVramW * kVramH * 2;
static_assert(kCpuBytes == 524, "CPU section is 131 words");

enum SectionId : uint32_t {
  kSecCpu = 1, kSecRam, kSecScratch, kSecIrq, kSecTimers, kSecClock, kSecGpu,
  kSecVram, kSecSpu, kSecSpuRam, kSecCdrom, kSecDma, kSecSio, kSecDirty,
};

struct BootCapture {
  char path[kSnapshotPathMax + 1];
  uint32_t bios_checksum;
  uint32_t entry_pc;
};
BootCapture s_capture{};

// A resume address the run loop can dispatch: not 0, not the sentinel, aligned.
bool resume_ok(uint32_t pc) { return (pc & 3u) == 0 && psx_is_dispatchable(pc) != 0; }

// Device sections: the size each device reports and its two operations.
struct DeviceSection {
  uint32_t id;
  uint32_t (*bytes)();
  void (*write)(uint8_t*);
  int (*read)(const uint8_t*, uint32_t);
};
const std::array<DeviceSection, 5> kDevices = {{
    {kSecGpu, [] { return static_cast<uint32_t>(gpu_snapshot_bytes()); }, gpu_snapshot_write,
     [](const uint8_t* p, uint32_t n) { return gpu_snapshot_read(p, static_cast<int>(n)); }},
    {kSecSpu, [] { return static_cast<uint32_t>(spu_snapshot_bytes()); }, spu_snapshot_write,
     [](const uint8_t* p, uint32_t n) { return spu_snapshot_read(p, static_cast<int>(n)); }},
    {kSecCdrom, cdrom_snapshot_bytes, cdrom_snapshot_write, cdrom_snapshot_read},
    {kSecDma, dma_snapshot_bytes, dma_snapshot_write, dma_snapshot_read},
    {kSecSio, [] { return static_cast<uint32_t>(sio_snapshot_bytes()); }, sio_snapshot_write,
     [](const uint8_t* p, uint32_t n) { return sio_snapshot_read(p, static_cast<int>(n)); }},
}};

const DeviceSection* device_for(uint32_t id) {
  for (const DeviceSection& d : kDevices)
    if (d.id == id) return &d;
  return nullptr;
}

std::vector<uint8_t> device_image(const DeviceSection& d) {
  std::vector<uint8_t> buf(d.bytes() > 0 ? d.bytes() : 1);
  d.write(buf.data());
  buf.resize(d.bytes());
  return buf;
}

void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void put_section(std::string* out, uint32_t id, const void* data, size_t n) {
  put_u64(out, id);
  put_u64(out, n);
  out->append(static_cast<const char*>(data), n);
}

uint32_t get_u32(const uint8_t* p) {
  SnapshotReader r{p};
  return r.u32();
}
uint64_t get_u64(const uint8_t* p) {
  const uint64_t lo = get_u32(p);
  return lo | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

// Timer section: counts at 0, modes at 8, targets at 20, toggles at 28, fractions at 40.
void timers_section_write(uint8_t* out) {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  timers_get_snapshot(counts, modes, targets, toggles, fracs);
  SnapshotWriter w{out};
  for (uint16_t v : counts) w.u16(v);
  w.zeros(2);
  for (uint32_t v : modes) w.u32(v);
  for (uint16_t v : targets) w.u16(v);
  w.zeros(2);
  for (uint32_t v : toggles) w.u32(v);
  for (uint32_t v : fracs) w.u32(v);
}
void timers_section_read(const uint8_t* in) {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  SnapshotReader r{in};
  for (uint16_t& v : counts) v = r.u16();
  r.skip(2);
  for (uint32_t& v : modes) v = r.u32();
  for (uint16_t& v : targets) v = r.u16();
  r.skip(2);
  for (uint32_t& v : toggles) v = r.u32();
  for (uint32_t& v : fracs) v = r.u32();
  timers_set_snapshot(counts, modes, targets, toggles, fracs);
}

struct Section {
  uint32_t id;
  const uint8_t* data;
  uint32_t size;
};

bool fixed_size_ok(uint32_t id, uint32_t size) {
  switch (id) {
    case kSecCpu: return size == kCpuBytes;
    case kSecRam: return size == kRamBytes;
    case kSecScratch: return size == kScratchBytes;
    case kSecIrq: return size == kIrqBytes;
    case kSecTimers: return size == kTimerBytes;
    case kSecClock: return size == kClockBytes;
    case kSecVram: return size == kVramBytes;
    case kSecSpuRam: return size == static_cast<uint32_t>(spu_get_ram_bytes());
    case kSecDirty: return size == 4 * dirty_ram_get_bitmap_word_count();  // another count is another layout
    default: return device_for(id) != nullptr;  // the device judges its own
  }
}

// Splits and checks the image; true when every section is present and sized right.
bool parse(const uint8_t* data, size_t size, std::vector<Section>* out) {
  const uint32_t count = get_u32(data + 28);
  size_t at = kSnapshotHeaderBytes;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 16) return false;
    const uint64_t id = get_u64(data + at);
    const uint64_t len = get_u64(data + at + 8);
    at += 16;
    if (len > kSnapshotMaxSectionBytes || len > size - at) return false;
    if (id < kSecCpu || id > kSecDirty || !fixed_size_ok(static_cast<uint32_t>(id), static_cast<uint32_t>(len)))
      return false;
    out->push_back({static_cast<uint32_t>(id), data + at, static_cast<uint32_t>(len)});
    seen |= 1u << id;
    at += len;
  }
  return seen == (((1u << (kSecDirty + 1)) - 1) & ~1u);
}

void apply_plain(const Section& s, CPUState* ctx) {
  switch (s.id) {
    case kSecCpu:
      std::memcpy(reinterpret_cast<uint8_t*>(ctx) + kCpuArchBegin, s.data, kCpuBytes);
      break;
    case kSecRam:
      std::memcpy(memory_get_ram_ptr(), s.data, kRamBytes);
      psx_kernel_bless_note_range(0, kRamBytes);
      break;
    case kSecScratch: std::memcpy(memory_get_scratchpad_ptr(), s.data, kScratchBytes); break;
    case kSecIrq:
      // As the registers would hold them: only the eleven lines exist.
      i_stat = get_u32(s.data) & kIrqLineMask;
      i_mask = get_u32(s.data + 4) & kIrqLineMask;
      break;
    case kSecTimers: timers_section_read(s.data); break;
    case kSecClock: psx_cycles_restore_clock(ctx, get_u64(s.data)); break;
    case kSecVram: {
      std::vector<uint16_t> px(kVramW * kVramH);
      std::memcpy(px.data(), s.data, kVramBytes);
      gr_vram_transfer_in(0, 0, kVramW, kVramH, px.data());
      break;
    }
    case kSecSpuRam: std::memcpy(spu_get_ram_ptr(), s.data, s.size); break;
    case kSecDirty: {
      std::vector<uint32_t> words(s.size / 4 > 0 ? s.size / 4 : 1);
      for (uint32_t i = 0; i < s.size / 4; ++i) words[i] = get_u32(s.data + 4 * i);
      dirty_ram_set_bitmap_words(words.data(), s.size / 4);
      break;
    }
    default: break;
  }
}

}  // namespace

bool boot_state_capture(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, std::string* out) {
  out->clear();
  if (ctx == nullptr || !resume_ok(ctx->pc)) return false;
  out->reserve(kSnapshotHeaderBytes + 16 * kSnapshotSectionCount + kRamBytes + kVramBytes +
               static_cast<size_t>(spu_get_ram_bytes()) + 16384);
  for (uint32_t v : {kSnapshotMagic, kSnapshotVersion, bios_checksum, entry_pc, kSnapshotBuildStamp,
                     kSnapshotOverlayInterface, kSnapshotCodegenVersion, kSnapshotSectionCount, 0u})
    put_u32(out, v);
  put_section(out, kSecCpu, reinterpret_cast<const uint8_t*>(ctx) + kCpuArchBegin, kCpuBytes);
  put_section(out, kSecRam, memory_get_ram_ptr(), kRamBytes);
  put_section(out, kSecScratch, memory_get_scratchpad_ptr(), kScratchBytes);
  uint8_t irq[kIrqBytes];
  SnapshotWriter irq_out{irq};
  irq_out.u32(i_stat);
  irq_out.u32(i_mask);
  put_section(out, kSecIrq, irq, sizeof irq);
  uint8_t timers[kTimerBytes];
  timers_section_write(timers);
  put_section(out, kSecTimers, timers, sizeof timers);
  uint8_t clock[kClockBytes];
  SnapshotWriter clock_out{clock};
  clock_out.u32(static_cast<uint32_t>(psx_cycle_count));
  clock_out.u32(static_cast<uint32_t>(psx_cycle_count >> 32));
  put_section(out, kSecClock, clock, sizeof clock);
  auto device = [&](uint32_t id) {
    const std::vector<uint8_t> img = device_image(*device_for(id));
    put_section(out, id, img.data(), img.size());
  };
  device(kSecGpu);
  {
    std::vector<uint16_t> px(kVramW * kVramH);
    gr_vram_transfer_out(0, 0, kVramW, kVramH, px.data());
    put_section(out, kSecVram, px.data(), kVramBytes);
  }
  device(kSecSpu);
  put_section(out, kSecSpuRam, spu_get_ram_ptr(), static_cast<size_t>(spu_get_ram_bytes()));
  device(kSecCdrom);
  device(kSecDma);
  device(kSecSio);
  std::vector<uint8_t> bitmap(4 * dirty_ram_get_bitmap_word_count());
  for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count(); ++i)
    SnapshotWriter{bitmap.data() + 4 * i}.u32(dirty_ram_get_bitmap_word(i));
  put_section(out, kSecDirty, bitmap.data(), bitmap.size());
  return true;
}

int boot_state_apply(const uint8_t* data, size_t size, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx) {
  if (data == nullptr || size < kSnapshotHeaderBytes || ctx == nullptr) return 0;
  if (get_u32(data) != kSnapshotMagic || get_u32(data + 4) != kSnapshotVersion ||
      get_u32(data + 8) != bios_checksum || get_u32(data + 12) != entry_pc ||
      get_u32(data + 16) != kSnapshotBuildStamp || get_u32(data + 20) != kSnapshotOverlayInterface ||
      get_u32(data + 24) != kSnapshotCodegenVersion) {
    std::fputs("boot_state: snapshot absent/stale -> normal boot + recapture\n", stdout);
    return 0;
  }
  std::vector<Section> sections;
  bool ok = parse(data, size, &sections);
  if (ok) {
    // The resume address of the last CPU section is where the load continues.
    for (const Section& s : sections)
      if (s.id == kSecCpu) ok = resume_ok(get_u32(s.data + 32 * 4));
  }
  if (ok) {
    // Devices judge their own sections as they take them; should one refuse,
    // the ones already taken get their earlier state back.
    std::vector<std::vector<uint8_t>> before;
    for (const DeviceSection& d : kDevices) before.push_back(device_image(d));
    for (const Section& s : sections) {
      const DeviceSection* d = device_for(s.id);
      if (d != nullptr && d->read(s.data, s.size) == 0) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      for (size_t i = 0; i < kDevices.size(); ++i)
        kDevices[i].read(before[i].data(), static_cast<uint32_t>(before[i].size()));
    }
  }
  if (!ok) {
    std::fputs("boot_state: snapshot incomplete -> normal boot + recapture\n", stdout);
    return 0;
  }
  for (const Section& s : sections) apply_plain(s, ctx);
  return 1;
}

int boot_state_save(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  std::string image;
  if (!boot_state_capture(ctx, bios_checksum, entry_pc, &image)) {
    std::fprintf(stderr, "boot_state: refused to save a state that cannot resume (pc=0x%08X) -> %s\n",
                 ctx != nullptr ? ctx->pc : 0u, path);
    return 0;
  }
  std::string error;
  if (!file_replace_contents(path, image, &error)) {
    std::fprintf(stderr, "boot_state: save failed -> %s: %s\n", path, error.c_str());
    return 0;
  }
  std::printf("boot_state: complete snapshot saved -> %s\n", path);
  return 1;
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx) {
  if (path == nullptr) return 0;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return 0;
  const std::streamoff size = in.tellg();
  if (size < static_cast<std::streamoff>(kSnapshotHeaderBytes)) return 0;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), size)) return 0;
  return boot_state_apply(data.data(), data.size(), bios_checksum, entry_pc, ctx);
}

int boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc) {
  s_capture = BootCapture{};
  if (path == nullptr || path[0] == '\0') return 1;
  if (std::strlen(path) > kSnapshotPathMax) {
    std::fprintf(stderr, "boot_state: capture path longer than %zu characters, capture not armed\n",
                 kSnapshotPathMax);
    return 0;
  }
  std::strcpy(s_capture.path, path);
  s_capture.bios_checksum = bios_checksum;
  s_capture.entry_pc = entry_pc;
  return 1;
}

void boot_state_trigger_capture(CPUState* ctx) {
  if (s_capture.path[0] == '\0') return;
  const BootCapture armed = s_capture;
  s_capture = BootCapture{};
  boot_state_save(ctx, armed.bios_checksum, armed.entry_pc, armed.path);
}
