// MDEC: ports, command stream, output buffer, status word and trace.
//
// Every word written to 0x1F801820 (or delivered by DMA channel 0) is either
// a parameter of the command collecting them or a new command. Bits 29-31
// of a command select decode (1), set quantisation tables (2) or set the
// IDCT matrix (3); anything else, and a decode of no words, ends at once.
// Parameters are collected as halfwords; the command runs when the last one
// arrives, so a decode's pixels are all in the output buffer before the
// first read. DMA channel 0 waits while undelivered output remains, which
// keeps a stream from overwriting a picture that has not been read.
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "devices/mdec_internal.h"

namespace mdec_detail {
// One record shared by the port, DMA and decode code. It owns the input and output buffers, which
// grow() allocates and mdec_init frees.
MdecState s_mdec;
int32_t g_mdec_decode_count = 0;
// Stays signed and 64-bit so that the subtraction in mdec_recently_active works with this start:
// at frame 0 the distance is 1000, so any n below that answers 0.
int64_t mdec_last_color_decode_frame = -1000;  // long before the first frame
}  // namespace mdec_detail

using namespace mdec_detail;

namespace {

enum Command : uint32_t { kCmdDecode = 1, kCmdSetQuant = 2, kCmdSetScale = 3 };

constexpr uint32_t kCommandShift = 29;
constexpr uint32_t kCmdBit15 = 1u << 25;
constexpr uint32_t kCmdSigned = 1u << 26;
constexpr uint32_t kCmdDepthShift = 27;
constexpr uint32_t kCmdWordsMask = 0xFFFF;   // decode: parameter words
constexpr uint32_t kCmdQuantColour = 1u << 0;  // set quantisation: both tables

constexpr uint32_t kCtrlReset = 1u << 31;
constexpr uint32_t kCtrlDmaIn = 1u << 30;
constexpr uint32_t kCtrlDmaOut = 1u << 29;

// Cannot be mistaken for a real count: the longest decode has 65535 words, and the field then
// starts at 65534.
constexpr uint32_t kStatNoWordsLeft = 0xFFFF;
constexpr uint32_t kStatBlockShift = 16;
constexpr uint32_t kStatBit15Shift = 23;
constexpr uint32_t kStatSignedShift = 24;
constexpr uint32_t kStatDepthShift = 25;
constexpr uint32_t kStatDmaOutRequest = 1u << 27;
constexpr uint32_t kStatDmaInRequest = 1u << 28;
constexpr uint32_t kStatBusy = 1u << 29;
constexpr uint32_t kStatInputFull = 1u << 30;
constexpr uint32_t kStatOutputEmpty = 1u << 31;

constexpr uint8_t kFirstBlock = 4;  // the block number the status word reports
constexpr uint32_t kInputFirstCapacity = 256;    // halfwords
constexpr uint32_t kOutputFirstCapacity = 4096;  // bytes
constexpr uint32_t kQuantHalfwords = 32;         // one 64-byte table
constexpr uint32_t kScaleHalfwords = 64;

MdecEvent mdec_trace[kMdecTraceSize];
uint64_t mdec_trace_seq = 0;
// Equals mdec_trace_seq modulo kMdecTraceSize. mdec_debug_copy_events finds an event by its
// number, so the two must advance and be cleared together.
uint32_t mdec_trace_head = 0;

bool output_remains() { return s_mdec.output_pos < s_mdec.output_size; }

// Grows a buffer to hold at least `need` elements: from `first` on, doubling.
template <typename T>
bool grow(T*& buffer, uint32_t& capacity, uint32_t need, uint32_t first) {
  if (need <= capacity) return true;
  // Held in 64 bits so that doubling cannot wrap to 0 and loop forever. An empty input buffer
  // asked for 600 halfwords goes 256, 512, 1024.
  uint64_t cap = capacity == 0 ? first : capacity;
  while (cap < need) cap *= 2;
  if (cap > 0xFFFFFFFFull / sizeof(T)) return false;
  T* grown = static_cast<T*>(std::realloc(buffer, static_cast<size_t>(cap) * sizeof(T)));
  // After a failed realloc the old block is still valid and owned, so buffer and capacity stay as
  // they were.
  if (grown == nullptr) return false;
  buffer = grown;
  capacity = static_cast<uint32_t>(cap);
  return true;
}

// Called for every command word, not just decodes, so a table command also replaces the depth,
// sign and bit-15 settings.
void set_format(uint32_t word) {
  s_mdec.bit15 = (word & kCmdBit15) ? 1 : 0;
  s_mdec.is_signed = (word & kCmdSigned) ? 1 : 0;
  s_mdec.depth = static_cast<uint8_t>((word >> kCmdDepthShift) & 3);
}

void end_command() {
  s_mdec.busy = 0;
  // The counts are cleared before the event, so its snapshot shows 0 of 0; the command word itself
  // is kept.
  s_mdec.expected = s_mdec.received = 0;
  record_event(kMdecEvCmdDone, s_mdec.command);
}

void set_quant() {
  const uint16_t* in = s_mdec.input;
  for (uint32_t i = 0; i < kQuantHalfwords; ++i) {
    // Low byte first: a halfword of 0x0201 gives the entries 1 and then 2.
    s_mdec.quant_y[2 * i] = static_cast<uint8_t>(in[i]);
    s_mdec.quant_y[2 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
  }
  // begin_command chose the parameter count from this same bit, so the second 32 halfwords are
  // read only when they were collected.
  if (s_mdec.command & kCmdQuantColour) {
    for (uint32_t i = 0; i < kQuantHalfwords; ++i) {
      s_mdec.quant_c[2 * i] = static_cast<uint8_t>(in[kQuantHalfwords + i]);
      s_mdec.quant_c[2 * i + 1] = static_cast<uint8_t>(in[kQuantHalfwords + i] >> 8);
    }
  } else {
    std::memcpy(s_mdec.quant_c, s_mdec.quant_y, sizeof s_mdec.quant_c);
  }
}

void set_scale() {
  for (uint32_t j = 0; j < kScaleHalfwords; ++j) {
    // The signed shift rounds down: 23170 becomes 2896, and -23170 becomes -2897.
    const int16_t entry = static_cast<int16_t>(static_cast<int16_t>(s_mdec.input[j]) >> 3);
    // The matrix is stored twice: scale is transposed, so entry 1 lands at index 8, while
    // idct_rows keeps the order of arrival, which execute_decode hands to idct_block.
    s_mdec.scale[(j & 7) * 8 + j / 8] = entry;
    s_mdec.idct_rows[j] = entry;
  }
}

void begin_command(uint32_t word) {
  MdecState& s = s_mdec;
  s.command = word;
  s.current_block = kFirstBlock;
  s.busy = 1;
  s.received = 0;
  set_format(word);
  switch (word >> kCommandShift) {
    // Counted in halfwords, two per parameter word: 0x20 words make 64.
    case kCmdDecode: s.expected = 2 * (word & kCmdWordsMask); break;
    case kCmdSetQuant: s.expected = (word & kCmdQuantColour) ? 2 * kQuantHalfwords : kQuantHalfwords; break;
    case kCmdSetScale: s.expected = kScaleHalfwords; break;
    default: s.expected = 0; break;  // no such command: nothing is collected
  }
  // A buffer that cannot grow ends the command as well. Nothing is collected then, so the next
  // word is taken as a new command, and the trace shows a done event with no begin event.
  if (s.expected == 0 || !grow(s.input, s.input_capacity, s.expected, kInputFirstCapacity)) {
    end_command();
    return;
  }
  record_event(kMdecEvCmdBegin, word);
}

void write_data(uint32_t word) {
  MdecState& s = s_mdec;
  // A word is a parameter only while a command is still collecting; in any other state it starts a
  // new command.
  if (!(s.busy && s.received < s.expected)) {
    begin_command(word);
    return;
  }
  s.input[s.received++] = static_cast<uint16_t>(word);
  // The low halfword goes in before the high one. Each command expects an even count, so its last
  // word fills the last two places.
  if (s.received < s.expected) s.input[s.received++] = static_cast<uint16_t>(word >> 16);
  if (s.received < s.expected) return;
  // begin_command collects parameters for three commands only, so the default case can only be a
  // decode.
  switch (s.command >> kCommandShift) {
    case kCmdSetQuant: set_quant(); break;
    case kCmdSetScale: set_scale(); break;
    default: execute_decode(); break;
  }
  // Has to follow the command's work: execute_decode takes its input length from received, which
  // end_command sets to 0.
  end_command();
}

// The record back to its start values, keeping the buffers and the tables.
void reset_record() {
  // A shallow copy, enough to carry the buffer pointers across the assignment below. Each capacity
  // must travel with its pointer, or grow() would misjudge the block.
  MdecState kept = s_mdec;
  s_mdec = MdecState{};
  s_mdec.input = kept.input;
  s_mdec.input_capacity = kept.input_capacity;
  s_mdec.output = kept.output;
  s_mdec.output_capacity = kept.output_capacity;
  std::memcpy(s_mdec.quant_y, kept.quant_y, sizeof kept.quant_y);
  std::memcpy(s_mdec.quant_c, kept.quant_c, sizeof kept.quant_c);
  std::memcpy(s_mdec.scale, kept.scale, sizeof kept.scale);
  std::memcpy(s_mdec.idct_rows, kept.idct_rows, sizeof kept.idct_rows);
  s_mdec.depth = kDepth15;
  s_mdec.current_block = kFirstBlock;
}

void write_control(uint32_t value) {
  // The reset comes first, so the enable bits of the same word still take effect: 0xE0000000
  // resets and leaves both DMA directions on. Such a write records two events.
  if (value & kCtrlReset) {
    reset_record();
    record_event(kMdecEvReset, value);
  }
  s_mdec.dma_in_enable = (value & kCtrlDmaIn) ? 1 : 0;
  s_mdec.dma_out_enable = (value & kCtrlDmaOut) ? 1 : 0;
  record_event(kMdecEvCtrlWrite, value);
}

uint32_t status_word() {
  const MdecState& s = s_mdec;
  const bool wants_params = s.busy && s.received < s.expected;
  // Words still wanted, less one. With 64 halfwords expected and 2 received, 62 remain, which is
  // 31 words, so the field reads 30; 0 means one last word.
  uint32_t st = wants_params ? (((s.expected - s.received + 1) >> 1) - 1) & 0xFFFF : kStatNoWordsLeft;
  st |= static_cast<uint32_t>(s.current_block & 7) << kStatBlockShift;
  st |= static_cast<uint32_t>(s.bit15) << kStatBit15Shift;
  st |= static_cast<uint32_t>(s.is_signed) << kStatSignedShift;
  st |= static_cast<uint32_t>(s.depth & 3) << kStatDepthShift;
  // Undelivered output takes priority over the other states: the input reads as full and no input
  // request is raised, in step with mdec_dma_write_ready.
  if (output_remains()) {
    st |= kStatInputFull;
    if (s.busy) st |= kStatBusy;
    if (s.dma_out_enable) st |= kStatDmaOutRequest;
  } else if (!s.busy) {
    st |= kStatOutputEmpty;
    if (s.dma_in_enable) st |= kStatDmaInRequest;
  } else if (!wants_params) {
    st |= kStatOutputEmpty | kStatInputFull | kStatBusy;
  } else {
    st |= kStatOutputEmpty | kStatBusy;
    if (s.dma_in_enable) st |= kStatDmaInRequest;
  }
  return st;
}

}  // namespace

namespace mdec_detail {

void record_event(uint32_t kind, uint32_t value) {
  const MdecState& s = s_mdec;
  MdecEvent& e = mdec_trace[mdec_trace_head];
  // Numbers are not reused until mdec_debug_clear, so a reader can tell which events the ring has
  // overwritten.
  e.seq = mdec_trace_seq++;
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.kind = kind;
  e.value = value;
  e.command = s.command;
  e.received = s.received;
  e.expected = s.expected;
  e.output_size = s.output_size;
  e.output_pos = s.output_pos;
  e.macroblocks = s.macroblocks;
  e.blocks = s.blocks;
  e.stop_reason = s.stop_reason;
  e.read_underflows = s.read_underflows;
  mdec_trace_head = (mdec_trace_head + 1) % kMdecTraceSize;
}

void output_append(const uint8_t* bytes, uint32_t n) {
  MdecState& s = s_mdec;
  // The sum is formed in 64 bits because two 32-bit sizes could wrap and look small enough to fit.
  const uint64_t need = static_cast<uint64_t>(s.output_size) + n;
  if (need > 0xFFFFFFFFull || !grow(s.output, s.output_capacity, static_cast<uint32_t>(need), kOutputFirstCapacity)) {
    n = s.output_capacity - s.output_size;  // what still fits; the rest is dropped
  }
  if (n == 0) return;
  std::memcpy(s.output + s.output_size, bytes, n);
  s.output_size += n;
}

}  // namespace mdec_detail

// ---- Ports ------------------------------------------------------------------

uint32_t mdec_read(uint32_t address) {
  // The low three address bits pick the port: 0x1F801820 gives 0 and 0x1F801824 gives 4. A CPU
  // read of the data port takes the DMA path, and so counts in dma_out_words too.
  if ((address & 7) == 0) return mdec_dma_read_word();
  s_mdec.last_status = status_word();
  return s_mdec.last_status;
}

void mdec_write(uint32_t address, uint32_t value) {
  if ((address & 7) == 0) {
    write_data(value);
  } else {
    write_control(value);
  }
}

// ---- DMA --------------------------------------------------------------------

int mdec_dma_write_ready() {
  // Idle or collecting parameters, the decoder takes words; pending output
  // has to be read first.
  return output_remains() ? 0 : 1;
}

void mdec_dma_write_word(uint32_t word) { write_data(word); }

int mdec_dma_read_ready() { return output_remains() ? 1 : 0; }

uint32_t mdec_dma_read_word() {
  MdecState& s = s_mdec;
  // Counts empty reads as well; execute_decode sets it back to 0.
  ++s.dma_out_words;
  if (output_remains()) {
    // Decoded output grows by 64, 512 or 768 bytes, so fewer than 4 are left only after
    // output_append has dropped some. The missing bytes read as 0.
    const uint32_t n = s.output_size - s.output_pos < 4 ? s.output_size - s.output_pos : 4;
    uint32_t word = 0;
    // The first byte goes lowest: 11 22 33 44 in hex is read as 0x44332211.
    for (uint32_t i = 0; i < n; ++i) word |= static_cast<uint32_t>(s.output[s.output_pos + i]) << (8 * i);
    s.output_pos += n;
    if (s.output_pos == s.output_size) {
      // Recorded before the sizes are cleared, so the event still carries the full size of the
      // picture.
      record_event(kMdecEvOutputDrained, s.output_size);
      s.output_size = s.output_pos = 0;
    }
    return word;
  }
  ++s.read_underflows;
  if (s.read_underflows == 1) record_event(kMdecEvReadUnderflow, s.dma_out_words);
  record_event(kMdecEvOutputDrained, s.output_size);
  return 0;
}

void mdec_debug_dma_in_start(uint32_t, uint32_t words) { record_event(kMdecEvDmaInStart, words); }

void mdec_debug_dma_in_end(uint32_t, uint32_t words) {
  s_mdec.dma_in_words += words;
  record_event(kMdecEvDmaInEnd, words);
}

void mdec_debug_dma_out_start(uint32_t, uint32_t words) { record_event(kMdecEvDmaOutStart, words); }

void mdec_debug_dma_out_end(uint32_t, uint32_t words) { record_event(kMdecEvDmaOutEnd, words); }

// ---- Start-up and queries ---------------------------------------------------

void mdec_init() {
  // Unlike reset_record, this gives the buffers up. They must be freed before the assignment
  // overwrites the only pointers to them.
  std::free(s_mdec.input);
  std::free(s_mdec.output);
  s_mdec = MdecState{};
  s_mdec.depth = kDepth15;
  s_mdec.current_block = kFirstBlock;
  // Ones, not zeros: a zero entry would send decode_rle_block down its unquantised path, where the
  // value is just multiplied by 32.
  std::memset(s_mdec.quant_y, 1, sizeof s_mdec.quant_y);
  std::memset(s_mdec.quant_c, 1, sizeof s_mdec.quant_c);
  mdec_debug_clear();
}

int mdec_get_decode_count() { return g_mdec_decode_count; }

int mdec_recently_active(uint32_t n) {
  // With n = 3 and the last colour decode at frame 97, frame 100 still answers 1 and frame 101
  // answers 0. Decodes at 4 or 8 bits do not count.
  return static_cast<int64_t>(s_frame_count) - mdec_last_color_decode_frame <= static_cast<int64_t>(n) ? 1 : 0;
}

// ---- Debug view -------------------------------------------------------------

void mdec_debug_get_state(MdecDebugState* out) {
  if (out == nullptr) return;
  // The initialiser below is positional, so its order must follow the fields of MdecDebugState; a
  // swapped pair of values would go unnoticed.
  const MdecState& s = s_mdec;
  *out = MdecDebugState{s.command,       s.expected,        s.received,       s.output_size,   s.output_pos,
                        s.depth,         s.is_signed,       s.bit15,          s.busy,          s.input_full,
                        s.dma_in_enable, s.dma_out_enable,  s.last_status,    s.macroblocks,   s.blocks,
                        s.stop_reason,   s.input_pos,       s.input_end,      s.dma_in_words,  s.dma_out_words,
                        s.read_underflows};
}

// Also the number the next event will get, so it serves directly as the exclusive upper bound of a
// copy.
uint64_t mdec_debug_get_event_total() { return mdec_trace_seq; }

uint32_t mdec_debug_copy_events(uint64_t lo, uint64_t hi, MdecEvent* out, uint32_t max) {
  if (out == nullptr || max == 0) return 0;
  const uint64_t total = mdec_trace_seq;
  // With 5000 events recorded, the ring holds numbers 904 to 4999, and a lower lo is raised to
  // 904.
  const uint64_t oldest = total > kMdecTraceSize ? total - kMdecTraceSize : 0;
  const uint64_t first = lo > oldest ? lo : oldest;
  const uint64_t last = hi < total ? hi : total;
  uint32_t n = 0;
  // When max cuts the range short, the newest events are left out; a caller can go on from the
  // number after the last one copied.
  for (uint64_t seq = first; seq < last && n < max; ++seq) out[n++] = mdec_trace[seq % kMdecTraceSize];
  return n;
}

void mdec_debug_clear() {
  std::memset(mdec_trace, 0, sizeof mdec_trace);
  // Numbering starts again at 0, so a lower bound remembered from before the clear may copy
  // nothing until the count passes it.
  mdec_trace_seq = 0;
  mdec_trace_head = 0;
}
