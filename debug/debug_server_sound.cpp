// Sound commands: SPU counters, registers and voices, raw sound RAM, the SPU
// and audio event rings, the audio statistics with the host output, and the
// WAV export of a PCM tap. Errors of this family use the member "err".
#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "app/audio_ring.h"
#include "app/run_settings.h"
#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"
#include "devices/audio_trace.h"
#include "devices/spu.h"

namespace {

// The budgets below size the reply buffers before any text is written. A field added to a voice or
// event object lengthens each entry of its list, so the matching constant has to grow with the
// format string.
constexpr size_t kVoicesReplyBytes = 8192;
constexpr int kSpuRamMaxLen = 4096;
constexpr int kSpuEventsMax = 4096;
constexpr size_t kSpuEventBytes = 256;
constexpr int kAudioEventsMax = 8192;
constexpr size_t kAudioEventBytes = 192;
constexpr size_t kReplyHeadBytes = 256;
// One text covers each failure of audio_wav after the path was found: an empty path, an export
// that yields no frames, and a file that cannot be opened or committed.
constexpr char kDumpFailed[] = "dump failed (bad tap/path or empty ring)";

// The text goes into the JSON string without escaping, so it must hold no quotes or backslashes.
void reply_err(int id, const char* err) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, err); }

// The bound 5 is the length of the table and must change with it. Kind 3 gives "END_STOP", while 5
// and above give "?" like kind 0.
const char* spu_event_kind(uint8_t kind) {
  static const char* const kNames[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP"};
  return kind < 5 ? kNames[kind] : "?";
}

// The kind is the index into the table, so the order of the names is part of the event format.
// Kind 7 gives "CD_PUSH"; 10 and above fall back to "?".
const char* audio_event_kind(uint16_t kind) {
  static const char* const kNames[] = {"?",        "REG",    "RENDER",  "SKIP", "UNDERRUN",
                                       "MUTE",     "UNMUTE", "CD_PUSH", "DMA",  "XA_ZERO"};
  return kind < 10 ? kNames[kind] : "?";
}

// "start" and "count" of audio_wav: text in any base (0x hex, leading 0
// octal), a bare negative number staying negative; `fallback` when absent.
long long wav_number(const char* line, const char* key, long long fallback) {
  char text[32];
  if (json_get_str(line, key, text) == nullptr) return fallback;
  // strtoll with base 0 reads "0x10" as 16 and "010" as 8. Text without a number yields 0, not the
  // fallback, and a value out of range stops at the limit of long long.
  return std::strtoll(text, nullptr, 0);
}

}  // namespace

// The reply has a fixed set of fields, so it is formatted in one call without a TraceText. The
// 64-bit counters are cast because %llu needs unsigned long long, which uint64_t need not be on
// each platform.
void handle_spu_status(int id, const char*) {
  SpuDebugInfo d{};
  spu_debug_info(&d);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
      "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
      "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
      "\"cd_underflow_frames\":%llu}",
      id, d.control, d.active_mask, d.main_vol_l, d.main_vol_r, d.cd_vol_l, d.cd_vol_r, d.key_on_count,
      static_cast<unsigned long long>(d.render_frames), static_cast<unsigned long long>(d.nonzero_frames), d.last_peak,
      d.peak, d.cd_frame_count, static_cast<unsigned long long>(d.cd_push_frames),
      static_cast<unsigned long long>(d.cd_overflow_frames), static_cast<unsigned long long>(d.cd_underflow_frames));
}

void handle_spu_voices(int id, const char*) {
  SpuGlobalState g{};
  spu_get_global_state(&g);
  // The voices are gathered in one buffer so that the reply leaves as a single line. The
  // allocation is checked before any text is put, so a failure can still be answered with an
  // error.
  TraceText t(kVoicesReplyBytes);
  if (!t.ok()) return reply_err(id, "alloc");
  t.put("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
        "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
        "\"active_mask\":\"0x%06X\",\"voices\":[",
        id, g.control, g.main_vol_l, g.main_vol_r, g.kon_latch, g.koff_latch, g.pmon, g.non, g.eon, g.endx,
        g.active_mask);
  for (int v = 0; v < kSpuVoiceCount; ++v) {
    SpuVoiceState s{};
    spu_get_voice_state(v, &s);
    // The start and loop registers count in units of 8 bytes and are multiplied to match the byte
    // addresses beside them: a start register of 0x0200 shows as 0x01000. current_addr and
    // repeat_addr are printed unscaled. The cast of env_level keeps a negative level to four hex
    // digits, so -1 reads 0xFFFF.
    t.put("%s{\"v\":%d,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
          "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
          "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%u,"
          "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%u}",
          v == 0 ? "" : ",", v, s.active, s.vol_l, s.vol_r, s.pitch, static_cast<uint32_t>(s.start_addr) * 8u,
          static_cast<uint32_t>(s.repeat_reg) * 8u, s.adsr_lo, s.adsr_hi, static_cast<uint32_t>(s.current_addr),
          static_cast<uint32_t>(s.repeat_addr), s.block_flags, s.sample_index, s.pitch_counter,
          static_cast<uint16_t>(s.env_level), s.env_phase);
  }
  t.put("]}");
  debug_server_send_line(t.data());
}

void handle_spu_ram(int id, const char* line) {
  const int addr = json_get_int(line, "addr", 0);
  // The clamp keeps the length within both stack buffers below; a zero or negative length becomes
  // 1.
  const int len = std::clamp(json_get_int(line, "len", 16), 1, kSpuRamMaxLen);
  uint8_t bytes[kSpuRamMaxLen];
  // An address outside sound RAM is no error: the reply stays ok with len 0 and an empty hex
  // string. The reported len is the number of bytes copied, which can be below the number asked
  // for.
  const int copied = (addr >= 0 && static_cast<uint32_t>(addr) < kSpuRamBytes) ? spu_ram_peek(static_cast<uint32_t>(addr), bytes, len) : 0;
  char hex[kSpuRamMaxLen * 2 + 1] = {};
  // Each byte takes two digits, and the size 3 leaves room for the terminator that the next byte
  // overwrites. Byte 1 lands in hex[2] and hex[3]. The last terminator fits in the extra element
  // of the array.
  for (int i = 0; i < copied; ++i) std::snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%d,\"hex\":\"%s\"}", id,
                        static_cast<uint32_t>(addr), copied, hex);
}

void handle_spu_events(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 256), 1, kSpuEventsMax);
  std::unique_ptr<SpuEvent[]> events(new (std::nothrow) SpuEvent[count]);
  // One slot more than the events leaves room for the head and tail of the reply: the default
  // count of 256 gives 257 x 256 = 65792 bytes.
  TraceText t((static_cast<size_t>(count) + 1) * kSpuEventBytes);
  // Both allocations are tested here, before the event array is filled or any text is put.
  if (!events || !t.ok()) return reply_err(id, "alloc");
  const int n = spu_event_get(events.get(), count);
  // "total" is the ring's running total, while "count" is the number of events in this reply, so a
  // client can tell that older events were left out.
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"events\":[", id,
        static_cast<unsigned long long>(spu_event_total()), n);
  for (int i = 0; i < n; ++i) {
    const SpuEvent& e = events[i];
    t.put("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
          "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
          i == 0 ? "" : ",", static_cast<unsigned long long>(e.seq), e.frame, spu_event_kind(e.kind), e.voice, e.pitch,
          e.address, e.adsr_lo, e.adsr_hi, e.vol_l, e.vol_r);
  }
  t.put("]}");
  debug_server_send_line(t.data());
}

void handle_spu_events_reset(int id, const char*) {
  spu_event_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_audio_stats(int id, const char*) {
  // Tap 2 is appended by the audio thread; the stats read each tap's total
  // with acquire order, after the frames it counts were published.
  AudioTraceStats s{};
  audio_trace_get_stats(&s);
  // The values start at zero so that the reply is defined even where the call below leaves one
  // unwritten.
  double fill_ms = 0.0;
  double correction = 0.0;
  uint64_t underruns = 0;
  uint64_t overflows = 0;
  int legacy = 0;
  int host_rate = 0;
  // Holding the device lock keeps the SDL audio callback from running while the output state is
  // read. Device 0 means that none is open, so there is nothing to lock. The lock is released
  // before the text is built, so formatting does not hold up the callback.
  if (sdl_audio_device != 0) SDL_LockAudioDevice(sdl_audio_device);
  const int active = psx_audio_out_stats(&fill_ms, &underruns, &overflows, &correction, &legacy, &host_rate);
  if (sdl_audio_device != 0) SDL_UnlockAudioDevice(sdl_audio_device);
  TraceText t(2048);
  if (!t.ok()) return reply_err(id, "alloc");
  t.put("{\"id\":%d,\"ok\":true,\"taps\":[", id);
  // The position in this table is the tap number, the same one that indexes the stats arrays and
  // audio_trace_tap_rate.
  static const char* const kTapNames[] = {"spu_out", "cd_in", "host"};
  for (int tap = 0; tap < 3; ++tap) {
    t.put("%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%d}",
          tap == 0 ? "" : ",", kTapNames[tap], static_cast<unsigned long long>(s.frames[tap]),
          static_cast<unsigned long long>(s.nonzero[tap]), static_cast<unsigned long long>(s.audible[tap]),
          s.peak[tap], audio_trace_tap_rate(tap));
  }
  t.put("],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,\"queue_lowater\":%u,"
        "\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,",
        static_cast<unsigned long long>(s.pump_calls), static_cast<unsigned long long>(s.pump_skips),
        static_cast<unsigned long long>(s.underruns), s.queue_hiwater, s.queue_lowater,
        static_cast<unsigned long long>(s.mutes), static_cast<unsigned long long>(s.unmutes),
        static_cast<unsigned long long>(s.events_total));
  // This "underruns" comes from the host output and is separate from the member of the same name
  // above, which comes from the trace statistics. The nested object keeps the two apart.
  t.put("\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"underruns\":%llu,"
        "\"overflow_drops\":%llu,\"correction\":%.5f}}",
        active, legacy != 0 ? "legacy-push" : "bridge-pull", host_rate, fill_ms,
        static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(overflows), correction);
  debug_server_send_line(t.data());
}

void handle_audio_wav(int id, const char* line) {
  char requested[512];
  // The copied path only serves to tell a missing argument from an empty one; debug_out_path reads
  // the request line itself.
  if (json_get_str(line, "path", requested) == nullptr) return reply_err(id, "missing path");
  const int tap = json_get_int(line, "tap", 0);
  const long long start = wav_number(line, "start", -1);
  const long long count = wav_number(line, "count", 0);
  // The file lands only inside the diagnostics folder, under a temporary
  // name until it is whole: a failed write leaves no partial file.
  char path[kDebugPathMax + 1];
  if (requested[0] == '\0') return reply_err(id, kDumpFailed);
  if (const char* error = debug_out_path(line, "", path)) return reply_err(id, error);
  std::string file;
  // The whole WAV is built in memory before a file is opened, so a bad tap or an empty range
  // creates nothing on disk. A negative count becomes 0 first, since the cast to unsigned would
  // turn -1 into a huge number.
  const int64_t frames = audio_trace_wav_bytes(tap, start, count < 0 ? 0 : static_cast<uint64_t>(count), &file);
  if (frames < 0) return reply_err(id, kDumpFailed);
  DebugOutFile out;
  if (!debug_out_open(path, &out)) return reply_err(id, kDumpFailed);
  std::fwrite(file.data(), 1, file.size(), out.file);
  // Success is reported only after the commit, the step that ends the temporary state of the file.
  if (!debug_out_commit(&out)) return reply_err(id, kDumpFailed);
  // "frames" is the length of this export. "tap_total" is read afterwards, so it can already
  // include frames that arrived after the export.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%d,\"tap_total\":%llu}", id, tap,
                        static_cast<long long>(frames), audio_trace_tap_rate(tap),
                        static_cast<unsigned long long>(audio_trace_tap_total(tap)));
}

void handle_audio_events(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 256), 1, kAudioEventsMax);
  std::unique_ptr<AudioEvent[]> events(new (std::nothrow) AudioEvent[count]);
  // The default count of 256 gives 256 x 192 + 256 = 49408 bytes, the last 256 being for the head
  // and tail of the reply.
  TraceText t(static_cast<size_t>(count) * kAudioEventBytes + kReplyHeadBytes);
  if (!events || !t.ok()) return reply_err(id, "alloc");
  const int n = audio_trace_events_get(events.get(), count);
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"events\":[", id,
        static_cast<unsigned long long>(audio_trace_events_total()), n);
  for (int i = 0; i < n; ++i) {
    const AudioEvent& e = events[i];
    // The cast prints "a" as a 32-bit pattern, so a value of -1 reads 0xFFFFFFFF.
    t.put("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
          i == 0 ? "" : ",", static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.smp), e.frame,
          audio_event_kind(e.kind), static_cast<uint32_t>(e.a), e.b);
  }
  t.put("]}");
  debug_server_send_line(t.data());
}
