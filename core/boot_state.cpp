// Machine snapshot file. A load reads and checks the whole image before any
// of it reaches the machine: a refused file leaves the machine as it was.
#include "core/boot_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_fiber.h"
#include "core/psx_icache.h"
#include "core/snapshot_bytes.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "platform/file_replace.h"

namespace {

enum SectionId : uint32_t {
  kSecCpu = 1, kSecRam, kSecScratch, kSecIrq, kSecTimers, kSecClock, kSecGpu,
  kSecVram, kSecSpu, kSecSpuRam, kSecCdrom, kSecDma, kSecSio, kSecDirty, kSecVblank, kSecIcache,
};
static_assert(kSecDirty == kSnapshotRequiredSections && kSecIcache == kSnapshotSectionCount);

struct BootCapture {
  char path[kSnapshotPathMax + 1];
  uint32_t bios_checksum;
  uint32_t entry_pc;
};
BootCapture s_capture{};

// A resume address the run loop can dispatch: not 0, not the sentinel, aligned.
bool resume_ok(uint32_t pc) { return (pc & 3u) == 0 && psx_is_dispatchable(pc) != 0; }

// Each section is its unit's: the size it reports, its writer and its reader.
// A unit that `judges` its section checks the content as it takes it and may
// refuse it; the others take any section of their size. A unit whose section
// grew also names the size that earlier files carry (else 0), which its
// reader still takes.
struct SectionUnit {
  uint32_t id;
  uint32_t (*bytes)();
  void (*write)(const CPUState* ctx, uint8_t* out);
  int (*read)(CPUState* ctx, const uint8_t* in, uint32_t length);
  bool judges;
  uint32_t older_bytes = 0;
};
// Most units know nothing of the CPU record; these adapt them to the table.
template <auto Bytes>
uint32_t unit_bytes() {
  return static_cast<uint32_t>(Bytes());
}
template <auto Write>
void unit_write(const CPUState*, uint8_t* out) {
  Write(out);
}
template <auto Read>
int unit_read(CPUState*, const uint8_t* in, uint32_t length) {
  return Read(in, length);
}
template <auto Bytes, auto Write, auto Read>
constexpr SectionUnit plain_unit(uint32_t id, bool judges, uint32_t older_bytes = 0) {
  return {id, unit_bytes<Bytes>, unit_write<Write>, unit_read<Read>, judges, older_bytes};
}

const std::array<SectionUnit, kSnapshotSectionCount> kUnits = {{
    {kSecCpu, cpu_state_snapshot_bytes, cpu_state_snapshot_write, cpu_state_snapshot_read, false},
    plain_unit<memory_ram_snapshot_bytes, memory_ram_snapshot_write, memory_ram_snapshot_read>(kSecRam, false),
    plain_unit<memory_scratchpad_snapshot_bytes, memory_scratchpad_snapshot_write,
               memory_scratchpad_snapshot_read>(kSecScratch, false),
    plain_unit<interrupts_snapshot_bytes, interrupts_snapshot_write, interrupts_snapshot_read>(kSecIrq, false),
    plain_unit<timers_snapshot_bytes, timers_snapshot_write, timers_snapshot_read>(kSecTimers, false),
    {kSecClock, psx_cycles_snapshot_bytes, unit_write<psx_cycles_snapshot_write>, psx_cycles_snapshot_read, false},
    plain_unit<gpu_snapshot_bytes, gpu_snapshot_write, gpu_snapshot_read>(kSecGpu, true, kGpuSnapshotBytesNoFlips),
    plain_unit<gpu_vram_snapshot_bytes, gpu_vram_snapshot_write, gpu_vram_snapshot_read>(kSecVram, false),
    plain_unit<spu_snapshot_bytes, spu_snapshot_write, spu_snapshot_read>(kSecSpu, true),
    plain_unit<spu_ram_snapshot_bytes, spu_ram_snapshot_write, spu_ram_snapshot_read>(kSecSpuRam, false),
    plain_unit<cdrom_snapshot_bytes, cdrom_snapshot_write, cdrom_snapshot_read>(kSecCdrom, true),
    plain_unit<dma_snapshot_bytes, dma_snapshot_write, dma_snapshot_read>(kSecDma, true),
    plain_unit<sio_snapshot_bytes, sio_snapshot_write, sio_snapshot_read>(kSecSio, true),
    plain_unit<dirty_ram_snapshot_bytes, dirty_ram_snapshot_write, dirty_ram_snapshot_read>(kSecDirty, false),
    plain_unit<interrupts_vblank_snapshot_bytes, interrupts_vblank_snapshot_write,
               interrupts_vblank_snapshot_read>(kSecVblank, false),
    plain_unit<psx_icache_snapshot_bytes, psx_icache_snapshot_write, psx_icache_snapshot_read>(kSecIcache, false),
}};

// The unit of a section id; null for an id no unit owns.
const SectionUnit* unit_for(uint64_t id) {
  return id >= kSecCpu && id <= kSecIcache ? &kUnits[static_cast<size_t>(id - kSecCpu)] : nullptr;
}

// A judging unit's present section, to take back should a later one refuse.
std::vector<uint8_t> unit_image(const SectionUnit& u) {
  std::vector<uint8_t> buf(u.bytes() > 0 ? u.bytes() : 1);
  u.write(nullptr, buf.data());
  buf.resize(u.bytes());
  return buf;
}

void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  SnapshotReader r{p};
  return r.u32();
}
uint64_t get_u64(const uint8_t* p) {
  const uint64_t lo = get_u32(p);
  return lo | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

struct Section {
  const SectionUnit* unit;
  const uint8_t* data;
  uint32_t size;
};

// Why the last load or apply was refused; empty after one that succeeded.
char s_refusal[160];

__attribute__((format(printf, 1, 2))) void refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(s_refusal, sizeof s_refusal, format, args);
  va_end(args);
}

// The longest file a snapshot can be: the header and every unit's section once.
uint64_t whole_file_bytes() {
  uint64_t total = kSnapshotHeaderBytes;
  for (const SectionUnit& u : kUnits) total += 16 + u.bytes();
  return total;
}

bool header_ok(const uint8_t* data, uint32_t bios_checksum, uint32_t entry_pc) {
  if (get_u32(data) != kSnapshotMagic || get_u32(data + 4) != kSnapshotVersion) {
    refuse("not a snapshot of this format");
  } else if (get_u32(data + 8) != bios_checksum) {
    refuse("written with another BIOS (checksum 0x%08X)", get_u32(data + 8));
  } else if (get_u32(data + 12) != entry_pc) {
    refuse("written for another game (entry 0x%08X)", get_u32(data + 12));
  } else if (get_u32(data + 16) != kSnapshotBuildStamp || get_u32(data + 20) != kSnapshotOverlayInterface ||
             get_u32(data + 24) != kSnapshotCodegenVersion) {
    refuse("written by another build (stamp 0x%08X)", get_u32(data + 16));
  } else {
    return true;
  }
  std::fputs("boot_state: snapshot absent/stale -> normal boot + recapture\n", stdout);
  return false;
}

// Splits and checks the image; true when every section is present and sized
// as its unit reports.
bool parse(const uint8_t* data, size_t size, std::vector<Section>* out) {
  const uint32_t count = get_u32(data + 28);
  size_t at = kSnapshotHeaderBytes;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 16) {
      refuse("cut short after %u of %u sections", i, count);
      return false;
    }
    const uint64_t id = get_u64(data + at);
    const uint64_t len = get_u64(data + at + 8);
    at += 16;
    if (len > kSnapshotMaxSectionBytes || len > size - at) {
      refuse("section %llu of %llu bytes runs past the end", static_cast<unsigned long long>(id),
             static_cast<unsigned long long>(len));
      return false;
    }
    const SectionUnit* unit = unit_for(id);
    if (unit == nullptr) {
      refuse("unknown section %llu", static_cast<unsigned long long>(id));
      return false;
    }
    if (len != unit->bytes() && (unit->older_bytes == 0 || len != unit->older_bytes)) {
      refuse("section %llu holds %llu bytes where %u are due", static_cast<unsigned long long>(id),
             static_cast<unsigned long long>(len), unit->bytes());
      return false;
    }
    out->push_back({unit, data + at, static_cast<uint32_t>(len)});
    seen |= 1u << id;
    at += len;
  }
  for (uint32_t id = kSecCpu; id <= kSecDirty; ++id) {
    if ((seen & (1u << id)) == 0) {
      refuse("section %u missing", id);
      return false;
    }
  }
  return true;
}

}  // namespace

bool boot_state_capture(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, std::string* out) {
  out->clear();
  if (ctx == nullptr || !resume_ok(ctx->pc)) return false;
  size_t total = kSnapshotHeaderBytes;
  for (const SectionUnit& u : kUnits) total += 16 + u.bytes();
  out->reserve(total);
  for (uint32_t v : {kSnapshotMagic, kSnapshotVersion, bios_checksum, entry_pc, kSnapshotBuildStamp,
                     kSnapshotOverlayInterface, kSnapshotCodegenVersion, kSnapshotSectionCount, 0u})
    put_u32(out, v);
  for (const SectionUnit& u : kUnits) {
    const uint32_t n = u.bytes();
    put_u64(out, u.id);
    put_u64(out, n);
    const size_t at = out->size();
    out->resize(at + n);
    u.write(ctx, reinterpret_cast<uint8_t*>(out->data() + at));
  }
  return true;
}

int boot_state_apply(const uint8_t* data, size_t size, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx) {
  s_refusal[0] = '\0';
  if (data == nullptr || size < kSnapshotHeaderBytes || ctx == nullptr) {
    refuse("shorter than a snapshot header");
    return 0;
  }
  if (!header_ok(data, bios_checksum, entry_pc)) return 0;
  std::vector<Section> sections;
  bool ok = parse(data, size, &sections);
  if (ok) {
    // The resume address of the last CPU section is where the load continues.
    uint32_t resume = 0;
    for (const Section& s : sections)
      if (s.unit->id == kSecCpu) resume = cpu_state_snapshot_pc(s.data);
    ok = resume_ok(resume);
    if (!ok) refuse("resume address 0x%08X cannot be dispatched", resume);
  }
  if (ok) {
    // Judging units check their sections as they take them; should one
    // refuse, the ones already taken get their earlier state back. The other
    // units cannot refuse a section of their size, so they come after.
    std::vector<std::vector<uint8_t>> before;
    for (const SectionUnit& u : kUnits) before.push_back(u.judges ? unit_image(u) : std::vector<uint8_t>{});
    for (const Section& s : sections) {
      if (s.unit->judges && s.unit->read(ctx, s.data, s.size) == 0) {
        refuse("section %u holds a state its unit cannot be in", s.unit->id);
        ok = false;
        break;
      }
    }
    if (!ok) {
      for (size_t i = 0; i < kUnits.size(); ++i)
        if (kUnits[i].judges) kUnits[i].read(ctx, before[i].data(), static_cast<uint32_t>(before[i].size()));
    }
  }
  if (!ok) {
    std::fputs("boot_state: snapshot incomplete -> normal boot + recapture\n", stdout);
    return 0;
  }
  for (const Section& s : sections)
    if (!s.unit->judges) s.unit->read(ctx, s.data, s.size);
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
  return boot_state_write_image(image, path);
}

int boot_state_write_image(const std::string& image, const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  std::string error;
  if (!file_replace_contents(path, image, &error)) {
    std::fprintf(stderr, "boot_state: save failed -> %s: %s\n", path, error.c_str());
    return 0;
  }
  std::printf("boot_state: complete snapshot saved -> %s\n", path);
  return 1;
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx) {
  s_refusal[0] = '\0';
  if (path == nullptr) return 0;
  // Without blocking, so a slot path that names a pipe is refused, not waited on.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    refuse("cannot be opened: %s", std::strerror(errno));
    if (fd >= 0) close(fd);
    return 0;
  }
  // The size is checked before anything is read: a file longer than any
  // snapshot (a sparse one can claim terabytes) is refused without a buffer.
  struct stat st {};
  const bool sized = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t size = sized ? static_cast<uint64_t>(st.st_size) : 0;
  std::vector<uint8_t> data(kSnapshotHeaderBytes);
  int ok = 0;
  if (!sized) {
    refuse("not a regular file");
  } else if (size < kSnapshotHeaderBytes || std::fread(data.data(), 1, kSnapshotHeaderBytes, f) != kSnapshotHeaderBytes) {
    refuse("shorter than a snapshot header");
  } else if (size > whole_file_bytes()) {
    refuse("%llu bytes, longer than a whole snapshot (%llu)", static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(whole_file_bytes()));
    std::fputs("boot_state: snapshot incomplete -> normal boot + recapture\n", stdout);
  } else if (header_ok(data.data(), bios_checksum, entry_pc)) {
    // Section by section, each length bounded before its bytes are read;
    // the whole image is then checked and applied as one.
    data.reserve(static_cast<size_t>(size));
    const uint32_t count = get_u32(data.data() + 28);
    bool whole = true;
    for (uint32_t i = 0; i < count && whole; ++i) {
      const size_t at = data.size();
      data.resize(at + 16);
      whole = std::fread(data.data() + at, 1, 16, f) == 16;
      const uint64_t len = whole ? get_u64(data.data() + at + 8) : 0;
      if (whole && (len > kSnapshotMaxSectionBytes || data.size() > size || len > size - data.size())) {
        refuse("section %llu of %llu bytes runs past the end", static_cast<unsigned long long>(get_u64(data.data() + at)),
               static_cast<unsigned long long>(len));
        whole = false;
        break;
      }
      if (!whole) {
        refuse("cut short after %u of %u sections", i, count);
        break;
      }
      data.resize(data.size() + static_cast<size_t>(len));
      whole = std::fread(data.data() + data.size() - len, 1, static_cast<size_t>(len), f) == len;
      if (!whole) refuse("cut short inside section %u of %u", i + 1, count);
    }
    if (whole) {
      ok = boot_state_apply(data.data(), data.size(), bios_checksum, entry_pc, ctx);
    } else {
      std::fputs("boot_state: snapshot incomplete -> normal boot + recapture\n", stdout);
    }
  }
  std::fclose(f);
  return ok;
}

const char* boot_state_last_refusal() { return s_refusal; }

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
  psx_devices_mmio_sync();  // the file holds one moment: devices at the clock's count
  boot_state_save(ctx, armed.bios_checksum, armed.entry_pc, armed.path);
}
