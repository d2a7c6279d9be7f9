// Commands that read the CPU registers and read or write guest memory, the
// save-state queue and the fixed answers of the removed run-control commands.
// The machine is never paused: each runs between guest instructions and
// answers at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/savestate.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"

namespace {

// Holds the whole reply with room to spare: the 32 registers take about 13 characters each, some
// 416 in all, and the remaining fields are few and of bounded width.
constexpr size_t kRegistersReplySize = 4096;
// 2 MiB, the size of the console's main RAM, so one request can dump all of it; the hex text is
// then 4 MiB long.
constexpr int kReadRamMax = 2097152;
constexpr int kMemWordsDefault = 16;
constexpr int kMemWordsMax = 256;
// An upper bound for one listed word: comma, quotes and 0x%08X come to 13 characters.
constexpr size_t kWordEntrySize = 32;

}  // namespace

// Returns false only when the key is absent, and then leaves *out untouched. A present value
// always succeeds: "0x1F80" and "1F80" both give 0x1F80, while "80zz" or a lone "0x" gives 0.
bool debug_hex_arg(const char* line, const char* key, uint32_t* out) {
  char text[32];
  if (json_get_str(line, key, text) == nullptr) return false;
  const char* digits = text;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  char* end = nullptr;
  // Parsed as 64 bits and cut to the low 32 afterwards, so "180001000" becomes 0x80001000.
  const unsigned long long value = std::strtoull(digits, &end, 16);
  // Text that is not hex reads as 0; the key was there, so it is not missing.
  *out = (end == digits || *end != '\0') ? 0u : static_cast<uint32_t>(value);
  return true;
}

// True when reading this one byte changes no device state. The KSEG2 test has to come before the
// mask, which would otherwise fold 0xC0000000 onto physical address 0 and judge it as RAM.
bool debug_read_is_passive(uint32_t addr) {
  // KSEG2 holds only the cache control register, a plain latch.
  if (addr >= 0xC0000000u) return true;
  // Drops the segment bits, so the cached and uncached mirrors get the same verdict: 0x9F801070
  // and 0xBF801070 both become 0x1F801070.
  const uint32_t phys = addr & 0x1FFFFFFFu;
  if (phys < kIoBase || phys > kIoEnd) return true;  // RAM, scratchpad, ROM, open bus
  // Inside the I/O window only the registers no device owns read without
  // touching a device (FIFOs, latched flags, counters with reset-on-read).
  if (phys <= 0x1F801023u) return true;  // memory control
  if (phys >= 0x1F801060u && phys <= 0x1F801063u) return true;  // RAM size
  // Reading the interrupt status or mask acknowledges nothing. The + 3 takes in the upper bytes of
  // the mask register, because callers test ranges byte by byte.
  return phys >= kIStatAddr && phys <= kIMaskAddr + 3;
}

// One active byte refuses the whole range, so a caller that checks first has not yet read anything
// when it gives up. An empty range is passive, and addr + i wraps from 0xFFFFFFFF to 0.
bool debug_range_is_passive(uint32_t addr, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) {
    if (!debug_read_is_passive(addr + i)) return false;
  }
  return true;
}

// Builds the reply in three appends that share pos: the head, the register array, then the special
// registers. In cop0, index 12 is the status register, 13 the cause and 14 the exception return
// address. The interrupt registers come from their globals, not from the CPU state.
void handle_get_registers(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  if (cpu == nullptr) return debug_server_reply_error(id, "no cpu");
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kRegistersReplySize]);
  if (!buffer) return debug_server_reply_error(id, "alloc failed");
  size_t pos = static_cast<size_t>(std::snprintf(buffer.get(), kRegistersReplySize, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":",
                                                  id, static_cast<unsigned long long>(s_frame_count)));
  append_word_array(buffer.get(), kRegistersReplySize, &pos, cpu->gpr, 32);
  std::snprintf(buffer.get() + pos, kRegistersReplySize - pos,
                ",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                cpu->hi, cpu->lo, cpu->cop0[12], cpu->cop0[13], cpu->cop0[14], i_stat, i_mask, cpu->pc);
  debug_server_send_line(buffer.get());
}

// A length out of range is clamped, not refused: 0 or a negative one reads a single byte, a huge
// one 2 MiB. The reply's "len" carries the clamped value, so the client can tell how much it got.
// Clamping comes before the range check, which needs a positive number for its unsigned cast.
void handle_read_ram(int id, const char* line) {
  uint32_t addr = 0;
  if (!debug_hex_arg(line, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  int len = json_get_int(line, "len", 1);
  if (len <= 0) len = 1;
  if (len > kReadRamMax) len = kReadRamMax;
  // A peer must not drain a device FIFO or clear a latched flag behind the
  // guest's back.
  if (!debug_range_is_passive(addr, static_cast<uint32_t>(len))) {
    return debug_server_reply_error(id, "address range reads device registers");
  }
  // Two hex digits per byte plus 256 for the head and the closing; 16 bytes give 288. The digit
  // loop has no bounds test of its own and relies on this sum.
  const size_t size = 2 * static_cast<size_t>(len) + 256;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return debug_server_reply_error(id, "alloc failed");
  size_t pos = static_cast<size_t>(
      std::snprintf(buffer.get(), size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len));
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    const uint32_t byte = psx_read_byte(addr + static_cast<uint32_t>(i)) & 0xFFu;
    // High nibble first, so the byte 0x3C is written as "3c" and the text reads in address order.
    buffer[pos++] = kDigits[byte >> 4];
    buffer[pos++] = kDigits[byte & 0xF];
  }
  // Three bytes: the closing quote, the brace and the terminating zero that the digit loop did not
  // write.
  std::memcpy(buffer.get() + pos, "\"}", 3);
  debug_server_send_line(buffer.get());
}

// Both arguments are parsed before the write, so a request without "val" changes nothing. Only the
// low byte is stored: 0x1234 writes 0x34.
void handle_write_ram(int id, const char* line) {
  uint32_t addr = 0;
  uint32_t val = 0;
  if (!debug_hex_arg(line, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  if (!debug_hex_arg(line, "val", &val)) return debug_server_reply_error(id, "missing val");
  psx_write_byte(addr, val & 0xFFu);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_mem_words(int id, const char* line) {
  uint32_t addr = 0;
  if (!debug_hex_arg(line, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  int count = json_get_int(line, "count", kMemWordsDefault);
  if (count <= 0) count = 1;
  if (count > kMemWordsMax) count = kMemWordsMax;
  // The check works in bytes, hence the factor 4; with count at most 256 the range stays within
  // 1024 bytes.
  if (!debug_range_is_passive(addr, static_cast<uint32_t>(count) * 4)) {
    return debug_server_reply_error(id, "address range reads device registers");
  }
  // The eight extra entries are 256 bytes for the head and the closing; 16 words give 24 * 32 =
  // 768.
  const size_t size = (static_cast<size_t>(count) + 8) * kWordEntrySize;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return debug_server_reply_error(id, "oom");
  size_t pos = static_cast<size_t>(
      std::snprintf(buffer.get(), size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr));
  for (int i = 0; i < count && size - pos >= kWordEntrySize; ++i) {
    const uint32_t word = psx_read_word(addr + 4 * static_cast<uint32_t>(i));
    pos += static_cast<size_t>(std::snprintf(buffer.get() + pos, size - pos, "%s\"0x%08X\"", i == 0 ? "" : ",", word));
  }
  std::memcpy(buffer.get() + pos, "]}", 3);
  debug_server_send_line(buffer.get());
}

// "ok" says that the request was accepted, not that the state has been written or restored. A
// negative slot is answered like an absent one, since -1 is the default.
void handle_savestate(int id, const char* line) {
  const int slot = json_get_int(line, "slot", -1);
  if (slot < 0) return debug_server_reply_error(id, "missing slot");
  char op[16];
  if (json_get_str(line, "op", op) == nullptr) return debug_server_reply_error(id, "missing op");
  int accepted = 0;
  if (std::strcmp(op, "save") == 0) {
    accepted = savestate_request_save(slot);
  } else if (std::strcmp(op, "load") == 0) {
    accepted = savestate_request_load(slot);
  } else {
    return debug_server_reply_error(id, "op must be save|load");
  }
  if (accepted == 0) {
    return debug_server_reply_error(id, "savestate request refused (LLE run cannot load states; check slot / configuration)");
  }
  // op can be echoed without escaping because only "save" and "load" get this far.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
}

// This and the three handlers below ignore their arguments and change nothing. A client that still
// sends the old commands gets an error that says why, mostly with the query to use instead.
void handle_pause(int id, const char*) {
  debug_server_reply_error(id,
              "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
              "synthesizing a snapshot");
}
void handle_continue(int id, const char*) { debug_server_reply_error(id, "continue is removed (pause is removed; nothing to resume)"); }
void handle_step(int id, const char*) {
  debug_server_reply_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N frames synchronously");
}
void handle_run_to_frame(int id, const char*) {
  debug_server_reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead");
}
