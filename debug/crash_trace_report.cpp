// The crash report "psx_last_run_report.json".
//
// The writer may run inside a signal handler or after the heap is already
// broken, so it allocates nothing: the document is built in one static
// buffer, other units' texts land in static scratch buffers, and the file is
// written with plain system calls. It is written twice: once as a checkpoint
// right before the native stack walk (the riskiest step), closed with
// "native_stack": null, and once complete.
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/frame_loop.h"
#include "core/cpu_state.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "debug/crash_trace.h"
#include "debug/crash_trace_internal.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_interp.h"

namespace {

constexpr uint64_t kReportLast = kCrashReportSize - 1;  // room for the terminating zero
constexpr uint64_t kUnknownTailMax = 50;
constexpr uint64_t kDispatchTailMax = 256;
constexpr uint64_t kDispatchRingSize = 65536;
constexpr uint64_t kBlockTailMax = 100;

struct ReportBuffers {
  char text[kCrashReportSize];
  char re954[8192];
  char stack_profile[24576];
  char xprobe[1048576];
  char ce_profile[49152];
  bool written;
};
ReportBuffers s_report;
// Apart from the buffers so that they stay in zeroed storage.
const char* s_exit_origin = "unknown";

// A fixed piece, dropped whole when it would pass the buffer's last byte.
int append_raw(uint64_t* pos, const char* text, uint64_t size) {
  if (*pos + size > kReportLast) return 0;
  std::memcpy(s_report.text + *pos, text, size);
  *pos += size;
  return 1;
}

int append_text(uint64_t* pos, const char* text) { return append_raw(pos, text, std::strlen(text)); }

// A JSON string body: a backslash before '"' and '\', control characters dropped.
int append_escaped(uint64_t* pos, const char* text) {
  uint64_t at = *pos;
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20) continue;
    const bool quote = byte == '"' || byte == '\\';
    if (at + (quote ? 2 : 1) > kReportLast) return 0;
    if (quote) s_report.text[at++] = '\\';
    s_report.text[at++] = static_cast<char>(byte);
  }
  *pos = at;
  return 1;
}

void append_string_member(uint64_t* pos, const char* name, const char* value) {
  append_fmt(pos, "  \"%s\": \"", name);
  append_escaped(pos, value);
  append_text(pos, "\",\n");
}

// Another unit's JSON text, placed only when it wrote something that fit.
template <typename Source>
int fetch(Source source, char* buffer, int size) {
  const int n = source(buffer, size);
  return n > 0 && n < size ? n : 0;
}

bool write_file(uint64_t size) {
  const int fd = open(kCrashReportFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (uint64_t done = 0; done < size;) {
    const ssize_t n = write(fd, s_report.text + done, size - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  return close(fd) == 0 && ok;
}

// The x86-64 page-fault error code's bits: the access was a write; it was an
// instruction fetch.
constexpr unsigned long kPageFaultWrite = 0x2;
constexpr unsigned long kPageFaultFetch = 0x10;
constexpr size_t kModuleNameMax = 519;

// What the faulting access did, where the kernel says so: only a memory
// fault the hardware raised carries it ("?" for a raised signal).
const char* fault_access(const CrashFault& fault) {
#if defined(__x86_64__)
  if (fault.signal == SIGSEGV && fault.info != nullptr && fault.info->si_code > 0 && fault.context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(fault.context);
    const auto error = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_ERR]);
    if ((error & kPageFaultFetch) != 0) return "execute";
    return (error & kPageFaultWrite) != 0 ? "write" : "read";
  }
#endif
  return "?";
}

uintptr_t fault_pc(const CrashFault& fault) {
#if defined(__x86_64__)
  if (fault.context != nullptr) {
    return static_cast<uintptr_t>(static_cast<const ucontext_t*>(fault.context)->uc_mcontext.gregs[REG_RIP]);
  }
#endif
  return 0;
}

// The signal's own record, the Linux form of an exception record. The
// address is the faulting one only for the signals that carry one.
void append_fault(uint64_t* pos, const CrashFault& fault) {
  const bool has_address =
      fault.info != nullptr && fault.info->si_code > 0 &&
      (fault.signal == SIGSEGV || fault.signal == SIGBUS || fault.signal == SIGILL || fault.signal == SIGFPE);
  const uintptr_t pc = fault_pc(fault);
  const auto fault_addr = has_address ? reinterpret_cast<uintptr_t>(fault.info->si_addr) : uintptr_t{0};
  append_fmt(pos,
             "  \"fault\": {\n    \"signal\": %d,\n    \"code\": %d,\n    \"pc\": \"0x%llX\",\n"
             "    \"access\": \"%s\",\n    \"fault_addr\": \"0x%llX\",\n    \"module\": \"",
             fault.signal, fault.info != nullptr ? fault.info->si_code : 0, static_cast<unsigned long long>(pc),
             fault_access(fault), static_cast<unsigned long long>(fault_addr));
  CrashModule module{0, "", 0};  // kept when no mapping holds the pc
  if (pc != 0) crash_trace_module_of(pc, &module);
  char name[kModuleNameMax + 1];
  const size_t n = module.name_length < kModuleNameMax ? module.name_length : kModuleNameMax;
  std::memcpy(name, module.name, n);
  name[n] = '\0';
  append_escaped(pos, name);
  append_fmt(pos, "\",\n    \"module_base\": \"0x%llX\",\n    \"module_offset\": \"0x%llX\"\n  },\n",
             static_cast<unsigned long long>(module.base),
             static_cast<unsigned long long>(module.base != 0 ? pc - module.base : 0));
}

void append_cpu(uint64_t* pos) {
  const CPUState* cpu = debug_cpu_ptr;
  if (cpu == nullptr) {
    append_text(pos, "  \"cpu\": null,\n");
    return;
  }
  append_fmt(pos,
             "  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n"
             "    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n    \"gpr\": [",
             cpu->pc, cpu->hi, cpu->lo, cpu->cop0[kPsxCop0SR], cpu->cop0[kPsxCop0Cause], cpu->cop0[kPsxCop0EPC]);
  for (int i = 0; i < 32; ++i) append_fmt(pos, "%s\"0x%08X\"", i == 0 ? "" : ",", cpu->gpr[i]);
  append_text(pos, "]\n  },\n");
}

void append_recent_fn(uint64_t* pos) {
  const uint32_t total = g_psx_recent_fn_i;
  const uint32_t count = total < kRecentFnSize ? total : kRecentFnSize;
  append_fmt(pos, "  \"recent_fn\": {\n    \"total\": %u,\n    \"count\": %u,\n    \"addrs\": [", total, count);
  for (uint32_t i = 0; i < count; ++i) {
    append_fmt(pos, "%s\"0x%08X\"", i == 0 ? "" : ",", g_psx_recent_fn[(total - count + i) & (kRecentFnSize - 1)]);
  }
  append_text(pos, "]\n  },\n");
}

void append_embedded(uint64_t* pos) {
  int n = fetch(dirty_ram_re954_json, s_report.re954, sizeof s_report.re954);
  if (n > 0) append_raw(pos, s_report.re954, static_cast<uint64_t>(n));
  n = fetch(stack_profile_json, s_report.stack_profile, sizeof s_report.stack_profile);
  if (n > 0) append_fmt(pos, "  \"stack_profile\": %.*s,\n", n, s_report.stack_profile);
  n = fetch(dirty_ram_xprobe_json, s_report.xprobe, sizeof s_report.xprobe);
  if (n > 0) append_fmt(pos, "  \"xprobe\": %.*s,\n", n, s_report.xprobe);
  n = fetch(ce_profile_json, s_report.ce_profile, sizeof s_report.ce_profile);
  if (n > 0) append_fmt(pos, "  \"ce_profile\": %.*s,\n", n, s_report.ce_profile);
}

// A tail's opening up to its list: "total", "count", then the list's bracket.
void open_tail(uint64_t* pos, const char* name, uint64_t total, uint64_t count, const char* list) {
  append_fmt(pos, "  \"%s\": {\n    \"total\": %" PRIu64 ",\n    \"count\": %" PRIu64 ",\n    \"%s\": [", name,
             total, count, list);
}

void append_tails(uint64_t* pos) {
  const uint64_t dispatch_total = crash_trace_dispatch_seq_get();
  uint64_t count = dispatch_total < kDispatchRingSize ? dispatch_total : kDispatchRingSize;
  if (count > kDispatchTailMax) count = kDispatchTailMax;
  open_tail(pos, "dispatch_tail", dispatch_total, count, "addrs");
  for (uint64_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint16_t>(dispatch_total - count + i);
    append_fmt(pos, "%s\"0x%08X\"", i == 0 ? "" : ",", crash_trace_dispatch_ring_get(index));
  }
  append_text(pos, "]\n  },\n");

  const uint64_t unknown_total = crash_trace_unknown_seq_get();
  count = unknown_total < kUnknownTailMax ? unknown_total : kUnknownTailMax;
  open_tail(pos, "unknown_dispatch_tail", unknown_total, count, "entries");
  for (uint64_t i = 0; i < count; ++i) {
    UnknownDispatchRecord r;
    crash_trace_unknown_get(&r, unknown_total - count + i);
    append_fmt(pos,
               "%s{\"seq\":%" PRIu64
               ",\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
               "\"frame\":%u}",
               i == 0 ? "" : ",", r.seq, r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
  }
  append_text(pos, "]\n  },\n");

  const uint64_t block_total = g_dirty_ram_block_log_seq;
  count = block_total < kBlockTailMax ? block_total : kBlockTailMax;
  open_tail(pos, "dirty_block_tail", block_total, count, "entries");
  for (uint64_t i = 0; i < count; ++i) {
    const DirtyBlockLogEntry& e = g_dirty_ram_block_log[(block_total - count + i) % kDirtyBlockLogSize];
    append_fmt(pos,
               "%s{\"seq\":%" PRIu64
               ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u}",
               i == 0 ? "" : ",", e.seq, e.target, e.ra, e.a0, e.a1, e.frame);
  }
  append_text(pos, "]\n  }\n");
}

}  // namespace

int append_fmt(uint64_t* pos, const char* format, ...) {
  if (*pos >= kReportLast) return 0;
  const uint64_t space = kCrashReportSize - *pos;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(s_report.text + *pos, space, format, args);
  va_end(args);
  if (n < 0 || static_cast<uint64_t>(n) >= space) return 0;
  *pos += static_cast<uint64_t>(n);
  return 1;
}

void psx_crash_trace_set_exit_origin(const char* origin) {
  if (origin != nullptr) s_exit_origin = origin;
}

bool crash_trace_report_written() { return s_report.written; }

void psx_crash_trace_dump(const char* reason, const CrashFault* fault) {
  s_report.written = false;
  uint64_t pos = 0;
  append_text(&pos, "{\n");
  append_string_member(&pos, "reason", reason != nullptr ? reason : "(unknown)");
  append_string_member(&pos, "exit_origin", s_exit_origin);
  append_fmt(&pos, "  \"build\": \"unknown (%s %s)\",\n", __DATE__, __TIME__);

  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc;
  if (gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    stamp[0] = '\0';
  }
  append_fmt(&pos, "  \"timestamp\": \"%s\",\n", stamp);
  append_fmt(&pos, "  \"frame\": %" PRIu64 ",\n", s_frame_count);
  append_fmt(&pos, "  \"dispatch_depth\": %d,\n", g_psx_dispatch_depth);
  append_fmt(&pos, "  \"last_func_addr\": \"0x%08X\",\n", g_debug_current_func_addr);
  append_fmt(&pos, "  \"last_store_pc\": \"0x%08X\",\n", g_debug_last_store_pc);
  if (fault != nullptr) append_fault(&pos, *fault);
  append_cpu(&pos);
  append_fmt(&pos, "  \"recursion_func\": \"0x%08X\",\n", g_psx_recursion_func);
  append_recent_fn(&pos);
  append_embedded(&pos);

  // Checkpoint: the document closed after what is known so far.
  uint64_t end = pos;
  append_text(&end, "  \"native_stack\": null\n}\n");
  if (!write_file(end)) return;
  s_report.written = true;

  crash_trace_native_stack(&pos, fault != nullptr ? fault->context : nullptr);
  append_tails(&pos);
  append_text(&pos, "}\n");
  s_report.written = write_file(pos);
}
