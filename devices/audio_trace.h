// Audio taps and the audio trace ring: the diagnostic record of the sound
// path. Four PCM taps keep the newest frames seen at four points of the path
// with level statistics, an event ring logs what happened to the audio, and
// a tap can be written out as a WAV file.
//
// Threads: tap 2 ("host") is appended on the audio device's thread; the other
// taps, the events and the queue statistics belong to the emulation thread.
// Every tap publishes its frames before raising its total (release/acquire),
// so a reader on another thread never sees a total ahead of its frames.
#pragma once

#include <cstdint>
#include <string>

// Tap numbers.
constexpr int kAudioTapSpuOut = 0;  // "spu_out": each render call's output
constexpr int kAudioTapCdIn = 1;    // "cd_in": frames entering the CD ring
constexpr int kAudioTapHost = 2;    // "host": frames handed to the device
constexpr int kAudioTapVoices = 3;  // the voice sum before CD audio and volume
constexpr int kAudioTapCount = 4;
constexpr uint32_t kAudioTapFrames = 4194304;  // frames held per tap
constexpr uint32_t kAudioEventSlots = 524288;

// Event kinds.
enum : uint32_t {
  kAudioEventReg = 1,
  kAudioEventRender = 2,
  kAudioEventSkip = 3,
  kAudioEventUnderrun = 4,
  kAudioEventMute = 5,
  kAudioEventUnmute = 6,
  kAudioEventCdPush = 7,
  kAudioEventDma = 8,
  kAudioEventXaZero = 9,
};

struct AudioEvent {
  uint64_t seq;
  uint64_t smp;    // tap 0's total when recorded
  uint32_t frame;  // last frame noted with audio_trace_note_frame
  uint16_t kind;
  uint16_t zero;
  int32_t a;
  uint32_t b;
};
static_assert(sizeof(AudioEvent) == 32);

struct AudioTraceStats {
  uint64_t frames[kAudioTapCount];
  uint64_t nonzero[kAudioTapCount];
  uint64_t audible[kAudioTapCount];
  int32_t peak[kAudioTapCount];
  uint64_t pump_calls;
  uint64_t pump_skips;
  uint64_t underruns;
  uint32_t queue_hiwater;
  uint32_t queue_lowater;  // 0 until the first "RENDER" event
  uint64_t mutes;
  uint64_t unmutes;
  uint64_t events_total;
};

// ---- Start-up
// Zeroes the taps' counters, the events, the noted frame and the queue
// statistics (the frames themselves stay; the totals say what is held).
void audio_trace_init();
// Sample rate of a tap (start-up sets tap 2 to the audio device's rate); a
// tap above 3 or a rate of 0 is ignored.
void audio_trace_set_tap_rate(int tap, int rate);
// The tap's rate; 44,100 for a tap above 3.
int audio_trace_tap_rate(int tap);

// ---- Recording
// The frame number stamped on later events.
void audio_trace_note_frame(uint32_t frame);
// Appends n stereo frames (left, right interleaved) to a tap.
void audio_trace_pcm(int tap, const int16_t* frames, int n);
// Appends an event; DMA uses kind 8 (SPU DMA) with the word count and the
// start address.
void audio_trace_event(uint32_t kind, uint32_t a, uint32_t b);

// ---- Reading
// Fills `out` (nothing for null).
void audio_trace_get_stats(AudioTraceStats* out);
// Frames ever appended to a tap; 0 for a tap above 3.
uint64_t audio_trace_tap_total(int tap);
uint64_t audio_trace_events_total();
// Copies the newest min(n, total, ring size) events, oldest of them first.
int audio_trace_events_get(AudioEvent* out, int n);
// Writes frames of a tap as a 16-bit stereo WAV file named `name`, a plain
// file name created in the runtime's diagnostics folder (a name with a
// folder in it is refused). start < 0: the held frames from the oldest; else
// from frame `start`. count 0 (or too many): all there are. Returns the frames
// written, or -1.
int64_t audio_trace_dump_wav(int tap, const char* name, int64_t start, uint64_t count);
// The same frames as a whole WAV file in `out` (replaced), for a caller that
// writes the file itself; the frames held in it, or -1 (out untouched) for a
// tap above 3, an empty tap or a start at or past its total. Safe for tap 2
// while the audio thread appends: only frames published before the call are
// copied.
int64_t audio_trace_wav_bytes(int tap, int64_t start, uint64_t count, std::string* out);
