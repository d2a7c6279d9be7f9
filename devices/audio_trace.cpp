// Audio taps, the audio event ring, the queue statistics and the WAV dump.
//
// Each tap has exactly one writer thread (tap 2 the audio device's, the
// others the emulation thread's), but the statistics and the dump read every
// tap from the emulation thread. A tap's frame slots and counters are atomics
// so that this hand-over is defined: the writer stores the frames, then
// raises the total with release order; a reader loads the total with acquire
// order and only then the frames. Relaxed slot accesses compile to plain moves
// on x86-64, so appending costs what a copy costs.
#include "devices/audio_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/platform_paths.h"
#include "platform/file_replace.h"

namespace {

// Used for a tap whose rate was never set and for tap numbers out of range.
constexpr int kDefaultRate = 44100;
// The comparison is strict: a magnitude of 256 is not audible, 257 is.
constexpr uint32_t kAudibleAbove = 256;
// The largest 32-bit value, so the first render event's depth replaces it in the minimum; the
// statistics show it as 0.
constexpr uint32_t kNoLowWater = 0xFFFFFFFFu;
constexpr int kWavHeaderBytes = 44;

// A ring addressed by absolute frame number: frame k sits in slot k % kAudioTapFrames, so `total`
// gives both the write position and how much is held. The static storage starts at zero, and a
// rate of 0 means none was set.
struct Tap {
  std::atomic<uint32_t> frames[kAudioTapFrames];  // left in the low half
  std::atomic<uint64_t> total;
  std::atomic<uint64_t> nonzero;
  std::atomic<uint64_t> audible;
  // Ranges from 0 to 32768, one more than int16_t can hold.
  std::atomic<int32_t> peak;
  std::atomic<int> rate;
};

struct AudioTraceState {
  AudioEvent events[kAudioEventSlots];
  // Events ever recorded, which is also the next event's sequence number; it is reduced modulo the
  // ring size only when a slot is addressed.
  uint64_t event_head;
  uint32_t noted_frame;
  uint64_t pump_calls;
  uint64_t pump_skips;
  uint64_t underruns;
  uint64_t mute_events;
  uint64_t unmute_events;
  uint32_t queue_hiwater;
  uint32_t queue_lowater;
};

Tap s_taps[kAudioTapCount];
// The values are positional, so this list must follow the order of the fields; only the low-water
// mark starts at something other than zero.
AudioTraceState s_trace = {{}, 0, 0, 0, 0, 0, 0, 0, 0, kNoLowWater};

bool tap_ok(int tap) { return tap >= 0 && tap < kAudioTapCount; }

int tap_rate(const Tap& t) {
  const int r = t.rate.load(std::memory_order_relaxed);
  return r != 0 ? r : kDefaultRate;
}

// Widens before negating, because -32768 has no positive int16_t counterpart; it yields 32768.
uint32_t magnitude(int16_t s) { return s < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(s)) : static_cast<uint32_t>(s); }

// Writes byte by byte, low byte first, so WAV fields come out little-endian on any host.
void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v & 0xFFFFu);
  put_u16(p + 2, v >> 16);
}

void wav_header(uint8_t* h, uint32_t frames, uint32_t rate) {
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 + data - 8. For 100 frames that is 400 + 36
  // = 436.
  put_u32(h + 4, frames * 4 + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 2);  // stereo
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * 4);
  put_u16(h + 32, 4);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, frames * 4);
}

// `first` is an absolute frame number, and the modulo carries a range across the ring's end: two
// frames from 4194303 come from slots 4194303 and 0. Writing the packed word low half first gives
// the left-then-right order of WAV data.
void copy_frames(uint8_t* out, const Tap& t, uint64_t first, uint64_t frames) {
  for (uint64_t i = 0; i < frames; ++i) {
    put_u32(out + i * 4, t.frames[(first + i) % kAudioTapFrames].load(std::memory_order_relaxed));
  }
}

}  // namespace

// ---- Start-up
void audio_trace_init() {
  // The rates are left alone, so a rate set earlier survives this call.
  for (Tap& t : s_taps) {
    t.total.store(0, std::memory_order_release);
    t.nonzero.store(0, std::memory_order_relaxed);
    t.audible.store(0, std::memory_order_relaxed);
    t.peak.store(0, std::memory_order_relaxed);
  }
  s_trace.event_head = 0;
  s_trace.noted_frame = 0;
  s_trace.pump_calls = s_trace.pump_skips = s_trace.underruns = 0;
  s_trace.mute_events = s_trace.unmute_events = 0;
  s_trace.queue_hiwater = 0;
  s_trace.queue_lowater = kNoLowWater;
}

void audio_trace_set_tap_rate(int tap, int rate) {
  if (!tap_ok(tap) || rate == 0) return;
  s_taps[tap].rate.store(rate, std::memory_order_relaxed);
}

int audio_trace_tap_rate(int tap) { return tap_ok(tap) ? tap_rate(s_taps[tap]) : kDefaultRate; }

// ---- Recording
void audio_trace_note_frame(uint32_t frame) { s_trace.noted_frame = frame; }

void audio_trace_pcm(int tap, const int16_t* frames, int n) {
  if (frames == nullptr || n <= 0 || !tap_ok(tap)) return;
  Tap& t = s_taps[tap];
  // Only this thread writes the tap, so relaxed loads of its own counters are
  // exact; the stores publish them to readers.
  const uint64_t total = t.total.load(std::memory_order_relaxed);
  uint64_t nonzero = 0;
  uint64_t audible = 0;
  // Starts from the stored peak, which is thus the maximum since the last init and not just of
  // this block.
  uint32_t peak = static_cast<uint32_t>(t.peak.load(std::memory_order_relaxed));
  for (int i = 0; i < n; ++i) {
    const int16_t l = frames[2 * i];
    const int16_t r = frames[2 * i + 1];
    // The casts to uint16_t stop a negative left sample from sign-extending over the right one:
    // left -1 and right 2 pack to 0x0002FFFF.
    const uint32_t packed = static_cast<uint16_t>(l) | (static_cast<uint32_t>(static_cast<uint16_t>(r)) << 16);
    t.frames[(total + static_cast<uint64_t>(i)) % kAudioTapFrames].store(packed, std::memory_order_relaxed);
    // The louder channel stands for the frame, so a frame counts once even when both channels
    // sound.
    const uint32_t m = std::max(magnitude(l), magnitude(r));
    if (m > 0) {
      ++nonzero;
      if (m > kAudibleAbove) ++audible;
    }
    peak = std::max(peak, m);
  }
  // A separate load and store suffices because a tap has a single writer; a second writer would
  // lose counts here.
  t.nonzero.store(t.nonzero.load(std::memory_order_relaxed) + nonzero, std::memory_order_relaxed);
  t.audible.store(t.audible.load(std::memory_order_relaxed) + audible, std::memory_order_relaxed);
  t.peak.store(static_cast<int32_t>(peak), std::memory_order_relaxed);
  t.total.store(total + static_cast<uint64_t>(n), std::memory_order_release);
}

void audio_trace_event(uint32_t kind, uint32_t a, uint32_t b) {
  // Once the ring is full this overwrites the oldest event. An event's slot is its seq %
  // kAudioEventSlots.
  AudioEvent& e = s_trace.events[s_trace.event_head % kAudioEventSlots];
  e.seq = s_trace.event_head;
  e.smp = s_taps[kAudioTapSpuOut].total.load(std::memory_order_relaxed);
  e.frame = s_trace.noted_frame;
  e.kind = static_cast<uint16_t>(kind);
  e.zero = 0;
  e.a = static_cast<int32_t>(a);
  e.b = b;
  ++s_trace.event_head;
  // These counters outlive the events that the ring overwrites. For a render event, b feeds both
  // water marks: depths 900, 300 and 700 leave a high of 900 and a low of 300. Kinds without a
  // case are only logged.
  switch (kind) {
    case kAudioEventRender:
      ++s_trace.pump_calls;
      s_trace.queue_hiwater = std::max(s_trace.queue_hiwater, b);
      s_trace.queue_lowater = std::min(s_trace.queue_lowater, b);
      break;
    case kAudioEventSkip: ++s_trace.pump_skips; break;
    case kAudioEventUnderrun: ++s_trace.underruns; break;
    case kAudioEventMute: ++s_trace.mute_events; break;
    case kAudioEventUnmute: ++s_trace.unmute_events; break;
    default: break;
  }
}

// ---- Reading
void audio_trace_get_stats(AudioTraceStats* out) {
  if (out == nullptr) return;
  *out = AudioTraceStats{};
  for (int i = 0; i < kAudioTapCount; ++i) {
    const Tap& t = s_taps[i];
    // The total is loaded first: the level counters read after it cover at least those frames, and
    // may already include a newer block if the writer is appending.
    out->frames[i] = t.total.load(std::memory_order_acquire);
    out->nonzero[i] = t.nonzero.load(std::memory_order_relaxed);
    out->audible[i] = t.audible.load(std::memory_order_relaxed);
    out->peak[i] = t.peak.load(std::memory_order_relaxed);
  }
  out->pump_calls = s_trace.pump_calls;
  out->pump_skips = s_trace.pump_skips;
  out->underruns = s_trace.underruns;
  out->queue_hiwater = s_trace.queue_hiwater;
  out->queue_lowater = s_trace.queue_lowater == kNoLowWater ? 0 : s_trace.queue_lowater;
  out->mutes = s_trace.mute_events;
  out->unmutes = s_trace.unmute_events;
  out->events_total = s_trace.event_head;
}

uint64_t audio_trace_tap_total(int tap) {
  return tap_ok(tap) ? s_taps[tap].total.load(std::memory_order_acquire) : 0;
}

uint64_t audio_trace_events_total() { return s_trace.event_head; }

int audio_trace_events_get(AudioEvent* out, int n) {
  if (out == nullptr || n <= 0 || s_trace.event_head == 0) return 0;
  // With n = 10 and 3 events recorded, 3 are copied. With n = 4 and 524290 recorded, the copy
  // starts at event 524286 and reads slots 524286, 524287, 0 and 1.
  const uint64_t count = std::min<uint64_t>({static_cast<uint64_t>(n), s_trace.event_head, kAudioEventSlots});
  const uint64_t first = s_trace.event_head - count;
  for (uint64_t i = 0; i < count; ++i) out[i] = s_trace.events[(first + i) % kAudioEventSlots];
  return static_cast<int>(count);
}

// The WAV is built completely in memory before the target is written, so an empty tap or a bad
// start returns -1 without touching a file already there.
int64_t audio_trace_dump_wav(int tap, const char* name, int64_t start, uint64_t count) {
  if (!tap_ok(tap) || name == nullptr || name[0] == '\0') return -1;
  // The caller names only a file: a dump never lands outside the runtime's
  // own folder, whatever the name tries.
  if (!PSXRuntime::is_plain_file_name(name)) {
    std::fprintf(stderr, "audio_trace: WAV dump refused: \"%s\" is not a plain file name\n", name);
    return -1;
  }
  const std::filesystem::path target = PSXRuntime::diagnostic_file_path(name);
  if (target.empty()) return -1;
  std::string file;
  const int64_t frames = audio_trace_wav_bytes(tap, start, count, &file);
  if (frames < 0) return -1;
  std::string error;
  if (!file_replace_contents(target, file, &error)) {
    std::fprintf(stderr, "audio_trace: WAV dump failed: %s\n", error.c_str());
    return -1;
  }
  return frames;
}

int64_t audio_trace_wav_bytes(int tap, int64_t start, uint64_t count, std::string* out) {
  if (!tap_ok(tap) || out == nullptr) return -1;
  const Tap& t = s_taps[tap];
  // Loaded once, so the range is worked out from one fixed total even if the tap grows meanwhile.
  const uint64_t total = t.total.load(std::memory_order_acquire);
  if (total == 0) return -1;
  const uint64_t held = std::min<uint64_t>(total, kAudioTapFrames);
  uint64_t first = 0;
  uint64_t frames = 0;
  if (start < 0) {
    // With a total of 5,000,000 the oldest held frame is 805,696. A count shorter than what is
    // held takes frames from that oldest end, not the newest.
    first = total - held;
    frames = (count >= 1 && count <= held) ? count : held;
  } else {
    // A start that the ring has already overwritten moves up to the oldest held frame, and the
    // count then runs from there; the caller sees only the number of frames, not the shift.
    first = std::max(static_cast<uint64_t>(start), total - held);
    if (first >= total) return -1;
    // Comparing count with the remainder, instead of adding it to `first`, cannot overflow for a
    // huge count.
    frames = (count >= 1 && count <= total - first) ? count : total - first;
  }
  // Caps the file at 16,777,260 bytes, so the header's 32-bit sizes cannot overflow.
  frames = std::min<uint64_t>(frames, kAudioTapFrames);
  // The first change to `out`, placed after every refusal; the string must have its full size
  // before the header and frames are written through the raw pointer.
  out->assign(kWavHeaderBytes + frames * 4, '\0');
  uint8_t* bytes = reinterpret_cast<uint8_t*>(out->data());
  wav_header(bytes, static_cast<uint32_t>(frames), static_cast<uint32_t>(tap_rate(t)));
  copy_frames(bytes + kWavHeaderBytes, t, first, frames);
  return static_cast<int64_t>(frames);
}
