// The I/O window 0x1F801000-0x1F803FFF: the bus's own registers (memory
// control, RAM size, I_STAT, I_MASK) and the decode to the devices.
//
// Each port answers some access widths and not others, as the console's
// devices do; an access that no port answers is open bus (reads 0, stores
// nothing) and is counted. A half or byte access to a word register works on
// one lane of the word: bytes at 8 x (address & 3), halves at
// 16 x ((address >> 1) & 1); a misaligned access simply picks the lane its
// address falls in, so no access reaches past a register.
#include <cstdint>

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory_internal.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "debug/debug_server.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "overlay/overlay_loader.h"

namespace {

constexpr uint32_t kMemCtrlBase = 0x1F801000;
constexpr uint32_t kMemCtrlEnd = 0x1F80103F;
constexpr uint32_t kSio0Base = 0x1F801040;
constexpr uint32_t kSio0End = 0x1F80104F;
constexpr uint32_t kSio1Base = 0x1F801050;
constexpr uint32_t kSio1End = 0x1F80105F;
constexpr uint32_t kRamSizeAddr = 0x1F801060;
constexpr uint32_t kRamSizeLaneEnd = 0x1F801063;
constexpr uint32_t kRamSizeBlockEnd = 0x1F80106F;  // 0x1F801064-0x1F80106F: nothing
constexpr uint32_t kCdromBase = 0x1F801800;
constexpr uint32_t kCdromEnd = 0x1F801803;
constexpr uint32_t kGpuGp0 = 0x1F801810;  // GP0 when written, GPUREAD when read
constexpr uint32_t kGpuGp1 = 0x1F801814;  // GP1 when written, GPUSTAT when read
constexpr uint32_t kMdecData = 0x1F801820;
constexpr uint32_t kMdecCtrl = 0x1F801824;
constexpr uint32_t kMdecEnd = 0x1F801827;
constexpr uint32_t kSpuBase = 0x1F801C00;
constexpr uint32_t kSpuEnd = 0x1F801FFF;
constexpr uint32_t kExp2Base = 0x1F802000;
constexpr uint32_t kExp2End = 0x1F802FFF;

constexpr uint32_t kIrqVblankBit = 1u << 0;

// The BIOS routine that sends a GPU command list word by word from RAM; its
// GP0 stores are attributed to the RAM word (a0 - 4) for the GPU's packet
// history.
constexpr uint32_t kBiosGp0SenderPc = 0xBFC38B1C;
constexpr uint32_t kGp0SourceRamMask = 0x1FFFFC;
constexpr unsigned kRegA0 = 4;

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a - lo <= hi - lo; }

inline uint32_t width_bits_mask(uint32_t w) { return w == 4 ? 0xFFFFFFFFu : (w == 2 ? 0xFFFFu : 0xFFu); }

inline uint32_t lane_shift(uint32_t a, uint32_t w) {
  if (w == 1) return 8 * (a & 3);
  if (w == 2) return 16 * ((a >> 1) & 1);
  return 0;
}

inline uint32_t lane_mask(uint32_t a, uint32_t w) { return width_bits_mask(w) << lane_shift(a, w); }

inline uint32_t lane(uint32_t word, uint32_t a, uint32_t w) {
  return (word >> lane_shift(a, w)) & width_bits_mask(w);
}

// The lane of `word` replaced by `v`.
inline uint32_t merge(uint32_t word, uint32_t v, uint32_t a, uint32_t w) {
  const uint32_t m = lane_mask(a, w);
  return (word & ~m) | ((v << lane_shift(a, w)) & m);
}

// I_STAT and I_MASK answer a word at their address, halves at their first
// three bytes and bytes at all four.
inline bool irq_reg_lane_ok(uint32_t a, uint32_t base, uint32_t w) {
  return a - base <= 4 - w;
}

uint32_t open_bus_read() {
  ++g_io_openbus_reads;
  return 0;
}

void open_bus_write() { ++g_io_openbus_writes; }

// A 0 bit in the written lane acknowledges (clears) that line.
void istat_acknowledge(uint32_t v_in_lane, uint32_t m) {
  const uint32_t before = i_stat;
  i_stat &= ~(~v_in_lane & m & kIrqLineMask);
  if ((before & kIrqVblankBit) != 0 && (i_stat & kIrqVblankBit) == 0) ++g_vblank_ack_count;
}

void imask_trace_record(uint32_t old_mask, uint32_t new_mask, uint32_t width_bits) {
  constexpr uint32_t kBit7 = 1u << 7;
  ImaskTraceRecord& r = g_mem.imask_trace[g_mem.imask_trace_idx];
  r.old_mask = old_mask;
  r.new_mask = new_mask;
  r.func_addr = g_debug_current_func_addr;
  r.store_pc = g_debug_last_store_pc;
  r.width_bits = static_cast<uint8_t>(width_bits);
  r.set_bit7 = (old_mask & kBit7) == 0 && (new_mask & kBit7) != 0;
  r.cleared_bit7 = (old_mask & kBit7) != 0 && (new_mask & kBit7) == 0;
  r.in_exception = psx_get_in_exception() != 0;
  if (r.set_bit7) ++g_mem.imask_bit7_set_count;
  if (r.cleared_bit7) ++g_mem.imask_bit7_clear_count;
  ++g_mem.imask_trace_count;
  g_mem.imask_trace_idx = (g_mem.imask_trace_idx + 1) % kImaskTraceSize;
}

uint32_t gp0_source() {
  if (g_debug_last_store_pc == kBiosGp0SenderPc && debug_cpu_ptr != nullptr) {
    return (debug_cpu_ptr->gpr[kRegA0] - 4) & kGp0SourceRamMask;
  }
  return kGpuGp0;
}

uint32_t decode_read(uint32_t a, uint32_t w) {
  const MemoryPorts& p = g_mem_ports;
  // The drive first: guests poll its status in loops. The ports do not
  // overlap, so the order of the tests changes no answer.
  if (in(a, kCdromBase, kCdromEnd)) return w == 2 ? open_bus_read() : p.cdrom_read(a);
  if (in(a, kMemCtrlBase, kMemCtrlEnd)) return lane(g_mem.mem_ctrl[(a - kMemCtrlBase) >> 2], a, w);
  if (in(a, kSio0Base, kSio0End)) return w == 1 ? (p.sio_read(a & ~3u) & 0xFF) : p.sio_read(a);
  if (in(a, kSio1Base, kSio1End)) return w == 1 ? open_bus_read() : p.sio_read(a);
  if (in(a, kRamSizeAddr, kRamSizeBlockEnd)) {
    if (w == 4) return a == kRamSizeAddr ? g_mem.ram_size_reg : open_bus_read();
    return a <= kRamSizeLaneEnd ? lane(g_mem.ram_size_reg, a, w) : open_bus_read();
  }
  if (in(a, kIStatAddr, kIStatAddr + 3)) {
    if (!irq_reg_lane_ok(a, kIStatAddr, w)) return open_bus_read();
    p.sio_tick(0);
    return lane(i_stat, a, w);
  }
  if (in(a, kIMaskAddr, kIMaskAddr + 3)) {
    return irq_reg_lane_ok(a, kIMaskAddr, w) ? lane(i_mask, a, w) : open_bus_read();
  }
  if (in(a, kDmaBase, kDmaEnd)) return w == 4 ? p.dma_read(a) : lane(p.dma_read(a & ~3u), a, w);
  if (in(a, kTimersBase, kTimersEnd)) return w == 1 ? open_bus_read() : p.timers_read(a);
  if (w == 4 && a == kGpuGp0) return p.gpu_read_gpuread();
  if (w == 4 && a == kGpuGp1) return p.gpu_read_gpustat();
  if (in(a, kMdecData, kMdecEnd)) {
    if (w != 4) return lane(p.mdec_read(a & ~3u), a, w);
    return (a == kMdecData || a == kMdecCtrl) ? p.mdec_read(a) : open_bus_read();
  }
  if (in(a, kSpuBase, kSpuEnd)) return w == 1 ? open_bus_read() : p.spu_read(a);
  if (in(a, kExp2Base, kExp2End)) return w == 2 ? open_bus_read() : 0;
  return open_bus_read();
}

void decode_write(uint32_t a, uint32_t v, uint32_t w) {
  const MemoryPorts& p = g_mem_ports;
  if (in(a, kMemCtrlBase, kMemCtrlEnd)) {
    uint32_t& reg = g_mem.mem_ctrl[(a - kMemCtrlBase) >> 2];
    reg = w == 4 ? v : merge(reg, v, a, w);
  } else if (in(a, kSio0Base, kSio1End)) {
    p.sio_write(w == 1 ? (a & ~3u) : a, v);
  } else if (in(a, kRamSizeAddr, kRamSizeBlockEnd)) {
    if (w == 4 && a == kRamSizeAddr) {
      g_mem.ram_size_reg = v;
    } else if (w != 4 && a <= kRamSizeLaneEnd) {
      g_mem.ram_size_reg = merge(g_mem.ram_size_reg, v, a, w);
    } else {
      open_bus_write();
    }
  } else if (in(a, kIStatAddr, kIStatAddr + 3)) {
    if (!irq_reg_lane_ok(a, kIStatAddr, w)) {
      open_bus_write();
      return;
    }
    istat_acknowledge(v << lane_shift(a, w), lane_mask(a, w));
  } else if (in(a, kIMaskAddr, kIMaskAddr + 3)) {
    if (!irq_reg_lane_ok(a, kIMaskAddr, w)) {
      open_bus_write();
      return;
    }
    const uint32_t old_mask = i_mask;
    i_mask = (w == 4 ? v : merge(old_mask, v, a, w)) & kIrqLineMask;
    imask_trace_record(old_mask, i_mask, w * 8);
  } else if (in(a, kDmaBase, kDmaEnd)) {
    if (w == 4) {
      p.dma_write(a, v);
    } else {
      p.dma_write_masked(a & ~3u, v << lane_shift(a, w), lane_mask(a, w));
    }
  } else if (in(a, kTimersBase, kTimersEnd)) {
    if (w == 1) {
      p.timers_write(a & ~3u, merge(p.timers_read(a & ~3u), v, a, w));
    } else {
      p.timers_write(a, v);
    }
  } else if (in(a, kCdromBase, kCdromEnd)) {
    if (w == 2) {
      open_bus_write();
    } else {
      p.cdrom_write(a, v);
    }
  } else if (w == 4 && a == kGpuGp0) {
    p.gpu_set_gp0_source(gp0_source());
    p.gpu_write_gp0(v);
  } else if (w == 4 && a == kGpuGp1) {
    p.gpu_write_gp1(v);
  } else if (in(a, kMdecData, kMdecEnd)) {
    if (w != 4) {
      // Read-modify-write: the read has its usual effect (0x1F801820 takes
      // the next output word).
      p.mdec_write(a & ~3u, merge(p.mdec_read(a & ~3u), v, a, w));
    } else if (a == kMdecData || a == kMdecCtrl) {
      p.mdec_write(a, v);
    } else {
      open_bus_write();
    }
  } else if (in(a, kSpuBase, kSpuEnd)) {
    if (w == 1) {
      open_bus_write();
    } else {
      p.spu_write(a, v);
    }
  } else if (in(a, kExp2Base, kExp2End)) {
    // Expansion region 2 (debug UART, POST display): ignored, not counted.
  } else {
    open_bus_write();
  }
}

inline void io_count() {
  ++g_mmio_access_count;
  g_shadow_mmio_hits += static_cast<uint64_t>(static_cast<int64_t>(g_shadow_mmio_watch));
}

inline void io_enter() {
  g_mem_ports.devices_mmio_sync();
  io_count();
}

constexpr MemoryPorts kMachinePorts = {
    sio_read,         sio_write,         sio_tick,          dma_read,           dma_write,
    dma_write_masked, timers_read,       timers_write,      cdrom_read,         cdrom_write,
    gpu_read_gpuread, gpu_read_gpustat,  gpu_set_gp0_source, gpu_write_gp0,     gpu_write_gp1,
    mdec_read,        mdec_write,        spu_read,          spu_write,          psx_devices_mmio_sync,
    fntrace_is_game_started, psx_devices_mmio_plan, psx_devices_quiet_until_now,
};

}  // namespace

MemoryPorts g_mem_ports = kMachinePorts;
MemoryIoRead g_io_last_read = {};

void memory_set_ports(const MemoryPorts* ports) { g_mem_ports = ports != nullptr ? *ports : kMachinePorts; }

// Reads whose effect on the devices their next events fully report: the
// serial ports' registers, I_STAT/I_MASK, and the drive's status and
// interrupt registers (reading those two changes nothing in the drive; its
// response and data FIFOs, which a read pops, are left out).
inline bool read_plans_service(uint32_t a) {
  return in(a, kSio0Base, kSio1End) || in(a, kIStatAddr, kIMaskAddr + 3) || a == kCdromBase || a == kCdromEnd;
}

// Of those, the registers the devices change only at their events or at the
// accesses themselves: all but the data registers.
inline bool reads_event_state(uint32_t a) { return (a & ~3u) != kSio0Base && (a & ~3u) != kSio1Base; }

uint32_t memory_io_read(uint32_t phys, uint32_t width) {
  const MemoryPorts& p = g_mem_ports;
  const bool plans = read_plans_service(phys);
  // A status poll between two events needs no sync: the devices are as they
  // will be at the count, and the service already planned steps them there.
  const bool quiet = plans && reads_event_state(phys) && p.devices_quiet_until_now != nullptr &&
                     p.devices_quiet_until_now() != 0;
  if (quiet) {
    io_count();
  } else {
    io_enter();
  }
  const uint32_t v = decode_read(phys, width);
  if (plans && !quiet && p.devices_mmio_plan != nullptr) p.devices_mmio_plan();
  if (quiet && width == 1 && p.cdrom_read == cdrom_read && p.devices_quiet_until_now == psx_devices_quiet_until_now &&
      in(phys, kCdromBase, kCdromEnd) && cdrom_read_repeatable(phys) != 0) {
    g_io_last_read = MemoryIoRead{g_mmio_access_count, psx_cycle_count, phys, v};
  }
  debug_server_trace_mmio_read(phys, v & width_bits_mask(width), width);
  return v;
}

int memory_io_repeat_last_read(uint64_t step, uint64_t n) {
  MemoryIoRead& r = g_io_last_read;
  if (n == 0 || r.access != g_mmio_access_count || g_mem_ports.cdrom_read != cdrom_read || g_shadow_mmio_watch != 0 ||
      debug_server_mmio_reads_recorded() != 0) {
    return 0;
  }
  // Each repeated read quiet as the noted one was: no sync, no plan.
  const uint64_t last = r.cycle + n * step;
  if (last >= psx_devices_quiet_end()) return 0;
  if (cdrom_repeat_reads(r.address, r.value, r.cycle + step, step, n) == 0) return 0;
  g_mmio_access_count += n;
  r.access = g_mmio_access_count;
  r.cycle = last;
  return 1;
}

void memory_io_write(uint32_t phys, uint32_t value, uint32_t width) {
  io_enter();
  debug_server_trace_mmio_write(phys, value, width);
  decode_write(phys, value, width);
}
