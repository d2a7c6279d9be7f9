// Freeze dumps: a snapshot of the machine's progress counters, the frame
// history tail and the guest CPU with the scratchpad, written when the run
// stops on a fatal fault. Rings of units not built yet write empty arrays;
// the heartbeat thread that samples a live run is not started in this
// system, so its ring is empty too.
#include "debug/freeze_heartbeat.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/present.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "debug/debug_server.h"
#include "debug/debug_server_internal.h"
#include "devices/sio.h"
#include "overlay/dirty_ram_interp.h"

namespace {

constexpr int kWedgeFatal = 4;
constexpr size_t kCpuTextSize = 4096;
constexpr uint32_t kFrameHistoryCap = 3600;

struct FreezeState {
  std::atomic<int> dump_in_progress;
  std::atomic<int> fatal_dumped;
  std::atomic<unsigned> dump_counter;  // dumps of one second must not overwrite each other
  int last_wedge_kind;
  char backend[32] = "psx-runtime";
};
FreezeState s_freeze;

const char* wedge_kind_name(int kind) {
  static const char* const kNames[] = {"unknown", "hard_freeze", "reentry_storm", "slow_frames", "fatal", "spin_freeze"};
  return kind >= 0 && kind <= 5 ? kNames[kind] : "unknown";
}

struct Sample {
  int64_t wall;
  uint64_t frame, cyc, total_checks, entries, reentry_blocks;
  uint32_t dispatch_count, cooldown, cur_fn, store_pc;
  int32_t in_exc;
  int sio_pending, sio_countdown, card_active;
  uint16_t sio_stat, sio_ctrl;
  uint32_t mc_max, tx_writes;
};

Sample take_sample() {
  Sample s{};
  s.wall = static_cast<int64_t>(std::time(nullptr));
  s.frame = s_frame_count;
  s.cyc = psx_get_cycle_count();
  psx_get_freeze_diag(&s.total_checks, &s.dispatch_count, &s.in_exc, &s.cooldown, &s.entries, &s.reentry_blocks);
  s.cur_fn = g_debug_current_func_addr;
  s.store_pc = g_debug_last_store_pc;
  sio_get_freeze_diag(&s.sio_pending, &s.sio_countdown, &s.sio_stat, &s.sio_ctrl, &s.card_active);
  s.mc_max = sio_get_mc_max_state();
  s.tx_writes = sio_get_tx_writes();
  return s;
}

void write_frame_history(FILE* f, uint32_t limit) {
  std::fputs("  \"frame_history\":[", f);
  debug_frame_history_json(f, limit);
  std::fputs("],\n", f);
}

}  // namespace

int hb_format_cpu_scratchpad(char* buffer, size_t size) {
  const CPUState* cpu = debug_cpu_ptr;
  uint32_t gpr[32] = {};
  if (cpu != nullptr) std::memcpy(gpr, cpu->gpr, sizeof gpr);
  size_t pos = static_cast<size_t>(
      std::snprintf(buffer, size, "  \"cpu\":{\"pc\":\"0x%08X\",\"gpr\":", cpu != nullptr ? cpu->pc : 0u));
  if (pos >= size) return static_cast<int>(size - 1);
  append_word_array(buffer, size, &pos, gpr, 32);
  const int n = std::snprintf(buffer + pos, size - pos, "},\n  \"scratchpad\":\"");
  pos = n > 0 && pos + static_cast<size_t>(n) < size ? pos + static_cast<size_t>(n) : size - 1;
  const uint8_t* pad = memory_get_scratchpad_ptr();
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; pad != nullptr && i < kScratchpadSize && pos + 4 < size; ++i) {
    buffer[pos++] = kDigits[pad[i] >> 4];
    buffer[pos++] = kDigits[pad[i] & 15];
  }
  if (pos + 2 < size) buffer[pos++] = '"';
  buffer[pos] = '\0';
  return static_cast<int>(pos);
}

namespace {

void freeze_dump_write(const Sample& s) {
  int expected = 0;
  if (!s_freeze.dump_in_progress.compare_exchange_strong(expected, 1)) return;
  char name[160];
  std::snprintf(name, sizeof name, "psx_freeze_dump_%s_%lld_%u.json", s_freeze.backend, static_cast<long long>(s.wall),
                s_freeze.dump_counter.fetch_add(1));
  char temp[176];
  std::snprintf(temp, sizeof temp, "%s.tmp", name);
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    s_freeze.dump_in_progress = 0;
    return;
  }
  const int kind = s_freeze.last_wedge_kind;
  std::fprintf(f,
               "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
               "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
               "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n"
               "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n  \"sio_stat\":\"0x%04X\",\n"
               "  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n"
               "  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
               s_freeze.backend, static_cast<long long>(s.wall), static_cast<unsigned long long>(s.frame),
               static_cast<unsigned long long>(s.cyc), s.cur_fn, s.store_pc,
               static_cast<unsigned long long>(s.total_checks), s.dispatch_count, s.in_exc,
               static_cast<unsigned long long>(s.entries), static_cast<unsigned long long>(s.reentry_blocks),
               s.sio_stat, s.sio_ctrl, s.card_active, i_stat, i_mask, static_cast<int>(s.mc_max),
               static_cast<int>(s.tx_writes));
  std::fprintf(f,
               "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
               "  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%llu,\n"
               "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
               "  \"bail_anomaly\":%llu,\n  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n"
               "  \"wedge_kind\":%d,\n  \"wedge_kind_name\":\"%s\",\n",
               static_cast<unsigned long long>(g_dirty_ram_blocks_run),
               static_cast<unsigned long long>(g_dirty_ram_insns_run),
               static_cast<unsigned long long>(g_dirty_pump_max_gap_insns),
               static_cast<unsigned long long>(g_dirty_pump_count),
               static_cast<unsigned long long>(debug_server_get_tcp_stall_ms()),
               static_cast<unsigned long long>(debug_server_get_tcp_drops()),
               static_cast<unsigned long long>(g_psx_bail_first), static_cast<unsigned long long>(g_psx_bail_resolved),
               static_cast<unsigned long long>(g_psx_bail_flattened),
               static_cast<unsigned long long>(g_psx_bail_anomaly), g_present_slow_count, g_present_vsync_disabled,
               kind, wedge_kind_name(kind));
  std::fputs(
      "  \"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,\"thread\":65536,"
      "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n",
      f);
  // The heartbeat thread is not running in this system: its ring is empty.
  std::fputs("  \"heartbeat_ring\":[],\n", f);
  std::fputs("  \"wtrace_all\":[],\n  \"wtrace\":[],\n", f);
  write_frame_history(f, kFrameHistoryCap);
  std::fputs(
      "  \"sio_pc_trace\":[],\n  \"thread_trace\":[],\n  \"restore_trace\":[],\n  \"fn_entry\":[],\n"
      "  \"dirty_block\":[],\n",
      f);
  // A fatal stop runs on the emulation thread itself: no stack samples.
  std::fputs("  \"main_stack\":[],\n  \"main_stack_samples\":[],\n", f);
  char cpu_text[kCpuTextSize];
  hb_format_cpu_scratchpad(cpu_text, sizeof cpu_text);
  std::fputs(cpu_text, f);
  std::fputs("\n}\n", f);
  const bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
  if (std::fclose(f) == 0 && ok) {
    std::rename(temp, name);
  } else {
    unlink(temp);
  }
  s_freeze.dump_in_progress = 0;
}

}  // namespace

void freeze_heartbeat_fatal_dump(const char*) {
  int expected = 0;
  if (!s_freeze.fatal_dumped.compare_exchange_strong(expected, 1)) return;
  const Sample sample = take_sample();
  s_freeze.last_wedge_kind = kWedgeFatal;
  freeze_dump_write(sample);
}

void freeze_heartbeat_reset() {
  s_freeze.fatal_dumped = 0;
  s_freeze.dump_in_progress = 0;
  s_freeze.last_wedge_kind = 0;
}

void freeze_heartbeat_hold_dump_for_tests(int held) { s_freeze.dump_in_progress = held; }
