// The SPU's save-state section: the register file, the 24 voice records and
// the transfer address with the latches, little-endian in a fixed order.
// Sound RAM travels in a section of its own; the CD ring, the counters, the
// event ring and the tap are not saved.
#include <cstring>

#include "devices/spu_internal.h"

namespace {

constexpr int kVoiceBytes = 92;
// A voice that is playing has at most one pitch step beyond a whole sample
// pending when its block runs out.
constexpr int32_t kPitchCounterLimit = kPitchOne + 0x4000;
constexpr int32_t kEnvCounterLimit = 0x8000;
static_assert(kSpuSnapshotBytes == kSpuRegCount * 2 + kSpuVoiceCount * kVoiceBytes + 5 * 4);

// Visits a voice's fields in section order; `pad` stands for the zero bytes.
template <class V, class F>
void visit_voice(V& v, F&& f) {
  f(&v.active);
  f(&v.current_addr);
  f(&v.repeat_addr);
  for (auto& s : v.decoded) f(&s);
  f(&v.sample_index);
  f(&v.pitch_counter);
  f(&v.s1);
  f(&v.s2);
  f(&v.flags);
  f(&v.zero_a);
  f(&v.env_level);
  f(&v.env_counter);
  f(&v.env_phase);
  for (auto& z : v.zero_b) f(&z);
}

template <class S, class F>
void visit_tail(S& s, F&& f) {
  f(&s.transfer_addr);
  f(&s.key_on_count);
  f(&s.endx_latch);
  f(&s.kon_latch);
  f(&s.koff_latch);
}

bool address_ok(int32_t a) { return a >= 0 && static_cast<uint32_t>(a) <= kSpuAddrMask; }

// Every value that later indexes the decoded block or sound RAM, or selects
// an envelope phase.
bool voice_ok(const SpuVoice& v) {
  return (v.active == 0 || v.active == 1) && address_ok(v.current_addr) && address_ok(v.repeat_addr) &&
         v.sample_index >= 0 && v.sample_index <= kBlockSamples && v.pitch_counter >= 0 &&
         v.pitch_counter < kPitchCounterLimit && v.env_level >= 0 && v.env_counter >= 0 &&
         v.env_counter < kEnvCounterLimit && v.env_phase <= kEnvRelease;
}

}  // namespace

int spu_snapshot_bytes() { return kSpuSnapshotBytes; }

void spu_snapshot_write(uint8_t* out) {
  if (out == nullptr) return;
  int at = 0;
  auto put = [&](const auto* field) {
    std::memcpy(out + at, field, sizeof(*field));
    at += static_cast<int>(sizeof(*field));
  };
  for (const uint16_t& r : s_spu.regs) put(&r);
  for (SpuVoice v : s_spu.voices) {
    v.zero_a = 0;
    std::memset(v.zero_b, 0, sizeof v.zero_b);
    visit_voice(v, put);
  }
  visit_tail(s_spu, put);
}

int spu_snapshot_read(const uint8_t* in, int size) {
  if (in == nullptr || size != kSpuSnapshotBytes) return 0;
  SpuState s = s_spu;
  int at = 0;
  auto get = [&](auto* field) {
    std::memcpy(field, in + at, sizeof(*field));
    at += static_cast<int>(sizeof(*field));
  };
  for (uint16_t& r : s.regs) get(&r);
  for (SpuVoice& v : s.voices) {
    visit_voice(v, get);
    if (!voice_ok(v)) return 0;
  }
  visit_tail(s, get);
  if (s.transfer_addr > kSpuAddrMask) return 0;
  s_spu = s;
  return 1;
}

uint32_t spu_ram_snapshot_bytes() { return kSpuRamBytes; }

void spu_ram_snapshot_write(uint8_t* out) { std::memcpy(out, s_spu_ram, kSpuRamBytes); }

int spu_ram_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kSpuRamBytes) return 0;
  std::memcpy(s_spu_ram, in, kSpuRamBytes);
  return 1;
}
