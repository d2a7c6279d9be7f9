// Recording stand-in for the machine core's side of core/psx_abi.h.
#include "tests/support/recording_runtime.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

// The three bus write callbacks print this value after "@" in their records, so it has to hold the
// store's PC before the write is made.
uint32_t g_debug_last_store_pc;
int g_psx_cps_mode;

namespace {

// The callbacks get no handle to the recorder, so all of them share the single instance s_rec.
// rec_reset restores the fields one by one; a field added here needs a line there too, or its
// value leaks into the next test.
struct RecState {
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRecRamSize);
  std::vector<std::string> calls;
  bool recording = false;
  uint64_t instructions = 0;
  int slice_result = 0;
  std::map<uint32_t, int> slice_at;
  int syscall_result = 0;
  void (*check_hook)(CPUState*, uint32_t) = nullptr;
};

}  // namespace

static RecState s_rec;

// Works as a mask because the size is a power of two: 2 MiB gives 0x1FFFFF, so 0x80100000 and
// 0x00100000 reach the same byte.
static constexpr uint32_t kRamMask = kRecRamSize - 1;

static void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A record longer than 127 characters is cut off by vsnprintf, not overflowed.
static void note(const char* fmt, ...) {
  char buf[128];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  s_rec.calls.emplace_back(buf);
}

// The arguments are evaluated only while recording is on, so they must not have side effects.
#define REC(...)                         \
  do {                                   \
    if (s_rec.recording) note(__VA_ARGS__); \
  } while (0)

// Builds the value little-endian: bytes 78 56 34 12 read as 0x12345678. The address is masked for
// each byte, so any alignment works and a read at the last byte of RAM wraps round to its start.
static uint32_t ram_read(uint32_t a, unsigned bytes) {
  uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint32_t{s_rec.ram[(a + i) & kRamMask]} << (8 * i);
  return v;
}
// Only the low bytes of v are stored: a half write of 0x12345678 stores 78 56, while the caller's
// record shows the whole value.
static void ram_write(uint32_t a, uint32_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) s_rec.ram[(a + i) & kRamMask] = static_cast<uint8_t>(v >> (8 * i));
}

static uint32_t bus_read_word(uint32_t a) {
  REC("read_word %08X", a);
  return ram_read(a, 4);
}
// Half and byte reads through the bus leave no record, unlike word reads and all three writes.
static uint32_t bus_read_half(uint32_t a) { return ram_read(a, 2); }
static uint32_t bus_read_byte(uint32_t a) { return ram_read(a, 1); }
static void bus_write_word(uint32_t a, uint32_t v) {
  REC("write_word %08X %X @%08X", a, v, g_debug_last_store_pc);
  ram_write(a, v, 4);
}
static void bus_write_half(uint32_t a, uint32_t v) {
  REC("write_half %08X %X @%08X", a, v, g_debug_last_store_pc);
  ram_write(a, v, 2);
}
static void bus_write_byte(uint32_t a, uint32_t v) {
  REC("write_byte %08X %X @%08X", a, v, g_debug_last_store_pc);
  ram_write(a, v, 1);
}

// Fills RAM in place without resizing it, so a pointer obtained from rec_ram stays valid.
// Recording is off afterwards and must be switched on again.
void rec_reset() {
  std::fill(s_rec.ram.begin(), s_rec.ram.end(), 0);
  s_rec.calls.clear();
  s_rec.recording = false;
  s_rec.instructions = 0;
  s_rec.slice_result = 0;
  s_rec.slice_at.clear();
  s_rec.syscall_result = 0;
  s_rec.check_hook = nullptr;
  g_debug_last_store_pc = 0;
}

// The zero fill has to come first, since it would wipe the load marker and the bus pointers set
// below it.
void rec_init_cpu(CPUState* cpu) {
  std::memset(cpu, 0, sizeof *cpu);
  cpu->pending_load_reg = kPsxNoLoadReg;
  cpu->read_word = bus_read_word;
  cpu->write_word = bus_write_word;
  cpu->read_half = bus_read_half;
  cpu->write_half = bus_write_half;
  cpu->read_byte = bus_read_byte;
  cpu->write_byte = bus_write_byte;
}

void rec_set_recording(bool on) { s_rec.recording = on; }
// The reference is to the live list: later recorded calls grow it, and rec_clear_calls or
// rec_reset empties it.
const std::vector<std::string>& rec_calls() { return s_rec.calls; }
void rec_clear_calls() { s_rec.calls.clear(); }
uint64_t rec_instruction_count() { return s_rec.instructions; }
uint8_t* rec_ram() { return s_rec.ram.data(); }
uint32_t rec_read32(uint32_t address) { return ram_read(address, 4); }
void rec_write32(uint32_t address, uint32_t value) { ram_write(address, value, 4); }
void rec_load(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) s_rec.ram[(address + i) & kRamMask] = bytes[i];
}
void rec_set_slice_result(int result) { s_rec.slice_result = result; }
void rec_set_slice_result_at(uint32_t leader, int result) { s_rec.slice_at[leader] = result; }
void rec_set_syscall_result(int result) { s_rec.syscall_result = result; }
void rec_set_check_hook(void (*hook)(CPUState*, uint32_t)) { s_rec.check_hook = hook; }

// ---- the calls of core/psx_abi.h

void psx_icache_fetch(CPUState*, uint32_t pc) { REC("icache %08X", pc); }

// The instruction count advances whether or not recording is on.
uint32_t psx_cyc_step(CPUState*, uint32_t mask) {
  ++s_rec.instructions;
  REC("step %X", mask);
  return 0;
}

// Reads RAM directly, not through bus_read_word, so a load leaves one "load_word" record and no
// "read_word" beside it.
uint32_t psx_cyc_load_word(CPUState*, uint32_t a, uint32_t rt, uint32_t mask) {
  ++s_rec.instructions;
  REC("load_word %08X %u %X", a, rt, mask);
  return ram_read(a, 4);
}
uint32_t psx_cyc_load_half(CPUState*, uint32_t a, uint32_t rt, uint32_t mask) {
  ++s_rec.instructions;
  REC("load_half %08X %u %X", a, rt, mask);
  return ram_read(a, 2);
}
uint32_t psx_cyc_load_byte(CPUState*, uint32_t a, uint32_t rt, uint32_t mask) {
  ++s_rec.instructions;
  REC("load_byte %08X %u %X", a, rt, mask);
  return ram_read(a, 1);
}

void psx_muldiv_set(CPUState*, uint32_t cycles) { REC("muldiv_set %u", cycles); }
void psx_muldiv_stall(CPUState*) { REC("muldiv_stall"); }
// The latency is 7 for every operand, signed or unsigned; only the record shows which operand was
// passed.
uint32_t psx_mult_latency_s(int32_t x) {
  REC("mult_lat_s %X", static_cast<uint32_t>(x));
  return 7;
}
uint32_t psx_mult_latency_u(uint32_t x) {
  REC("mult_lat_u %X", x);
  return 7;
}

void psx_gte_read(CPUState*, uint32_t rt) { REC("gte_read %u", rt); }
void psx_gte_stall(CPUState*) { REC("gte_stall"); }
// Unlike the psx_cyc_load calls, this one does not add to the instruction count.
uint32_t psx_cyc_lwc2_read(CPUState*, uint32_t a) {
  REC("lwc2 %08X", a);
  return ram_read(a, 4);
}
// The index is masked to 0..31 for the array, but the record keeps n as it was passed.
uint32_t gte_read_data(CPUState* ctx, uint32_t n) {
  REC("gte_rd %u", n);
  return ctx->gte_data[n & 31];
}
uint32_t gte_read_ctrl(CPUState* ctx, uint32_t n) {
  REC("gte_rc %u", n);
  return ctx->gte_ctrl[n & 31];
}
// The result is control register 31 as it stands in the CPU record; the write itself does not
// update it.
uint32_t gte_write_data(CPUState* ctx, uint32_t n, uint32_t value) {
  REC("gte_wd %u %X", n, value);
  ctx->gte_data[n & 31] = value;
  return ctx->gte_ctrl[31];
}
void gte_write_ctrl(CPUState* ctx, uint32_t n, uint32_t value) {
  REC("gte_wc %u %X", n, value);
  ctx->gte_ctrl[n & 31] = value;
}
void gte_execute(CPUState*, uint32_t command) { REC("gte_exec %X", command); }

// The record is made before the hook runs, so whatever the hook causes to be recorded follows its
// "check" line. The result is 0 even when the hook has changed the CPU state.
int psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc) {
  REC("check %08X", resume_pc);
  if (s_rec.check_hook) s_rec.check_hook(ctx, resume_pc);
  return 0;
}
// The polling-loop checks are plain checks to the recording.
int psx_check_interrupts_spin(CPUState* ctx, uint32_t resume_pc, int32_t) {
  return psx_check_interrupts_at(ctx, resume_pc);
}
int psx_check_interrupts_spin_exit(CPUState* ctx, uint32_t resume_pc) { return psx_check_interrupts_at(ctx, resume_pc); }
int psx_rfe_mark_escape() {
  REC("rfe");
  return 0;
}
int psx_restore_state_escape() {
  REC("restore_escape");
  return 0;
}

void psx_unaligned_access(CPUState*, uint32_t address, uint32_t pc) { REC("unaligned %08X %08X", address, pc); }
void psx_arith_overflow(CPUState* ctx) { REC("overflow %08X", ctx->pc); }
int psx_break(CPUState*, uint32_t code, uint32_t pc) {
  REC("break %X %08X", code, pc);
  return 0;
}
// Counts as an instruction, like a step, and records register 4 in place of the second argument.
int psx_syscall(CPUState* ctx, uint32_t) {
  ++s_rec.instructions;
  REC("syscall %X", ctx->gpr[4]);
  return s_rec.syscall_result;
}

// A pc of 0 makes rec_run_game and rec_run_bios stop and return true, so only the "unknown" record
// tells this ending from a normal one.
void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t key) {
  REC("unknown %08X %08X", target, key);
  ctx->pc = 0;
}
int psx_slice_block(CPUState* ctx, uint32_t leader, uint32_t count, int force) {
  REC("slice %08X %u %d", leader, count, force);
  auto it = s_rec.slice_at.find(leader);
  // An answer set for this leader wins even when it is 0, so one block can be let through while
  // the general answer is nonzero.
  const int r = it != s_rec.slice_at.end() ? it->second : s_rec.slice_result;
  if (r) ctx->pc = 0xDEAD0000u;  // the continuation a slice would leave
  return r;
}

int debug_server_log_call_entry(uint32_t key) {
  REC("entry %08X", key);
  return 0;
}
void debug_server_log_probe(uint32_t address, CPUState*) { REC("probe %08X", address); }

// ---- small dispatchers for tests

bool rec_run_game(CPUState* cpu, const GameDispatchEntry* table, uint32_t count, uint32_t entry, uint32_t stop,
                  uint64_t max_calls) {
  // Each function leaves its successor in pc, and the loop looks that up in turn. The table must
  // be sorted by key for the binary search. The stop test comes before the lookup, so `stop` needs
  // no row; it also means that reaching `stop` on the last allowed call still returns false.
  uint32_t target = entry;
  for (uint64_t n = 0; n < max_calls; ++n) {
    if (target == stop || target == 0) return true;
    const GameDispatchEntry* end = table + count;
    const GameDispatchEntry* row = std::lower_bound(
        table, end, target, [](const GameDispatchEntry& r, uint32_t a) { return r.key < a; });
    // lower_bound gives the first key not below the target, which may be a later one, hence the
    // equality test.
    if (row == end || row->key != target) return false;
    cpu->pc = row->resume_token;
    row->function(cpu);
    target = cpu->pc;
  }
  return false;
}

// Dropping the top three bits makes the cached and uncached mirrors equal. For example, 0x80030000
// becomes 0x30000 and then key 0x1FC18000, and 0xBFC10000 becomes 0x1FC10000 and then key 0x500.
static uint32_t bios_key(uint32_t address) {
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (phys >= 0x30000 && phys < 0x5B000) return phys + 0x1FBE8000u;          // shell window
  if (phys >= 0x1FC10000 && phys < 0x1FC18000) return phys - 0x1FC0FB00u;    // kernel image
  return phys;
}

bool rec_run_bios(CPUState* cpu, const BiosDispatchEntry* table, uint32_t count, uint32_t entry, uint32_t stop,
                  uint64_t max_calls) {
  uint32_t target = entry;
  for (uint64_t n = 0; n < max_calls; ++n) {
    // `stop` is compared with the raw target, before bios_key, so it must be given in the same
    // address form that the code leaves in pc.
    if (target == stop || target == 0) return true;
    const uint32_t key = bios_key(target);
    const BiosDispatchEntry* end = table + count;
    const BiosDispatchEntry* row = std::lower_bound(
        table, end, key, [](const BiosDispatchEntry& r, uint32_t k) { return r.key < k; });
    if (row == end || row->key != key) return false;
    // With pc cleared first, a function that sets no successor ends the run with true instead of
    // being called again.
    cpu->pc = 0;
    row->function(cpu);
    target = cpu->pc;
  }
  return false;
}
