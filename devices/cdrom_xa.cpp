// XA audio: real-time audio sectors the drive plays itself instead of
// handing them over as data. Each sector carries 18 sound groups of 4-bit
// ADPCM (eight units of 28 samples per group, each unit with its own range
// and prediction filter); they are decoded with a history that carries on
// across the sectors of one stream, stretched to 44,100 Hz by linear
// interpolation, passed through the CD volume matrix and pushed into the
// SPU's CD-audio ring.
#include <algorithm>
#include <cstring>

#include "devices/audio_trace.h"
#include "devices/cdrom_internal.h"
#include "devices/spu.h"

using namespace cdrom_detail;

namespace {

constexpr int kGroups = 18;
constexpr int kGroupBytes = 128;
constexpr int kAudioOffset = 24;     // first sound group in the raw sector
constexpr int kParamOffset = 4;      // unit u's parameter byte at 4 + u
constexpr int kDataOffset = 16;      // 28 words of 4 bytes
constexpr int kUnitSamples = 28;
constexpr int kBlocks = 4;
constexpr int kMaxDecoded = kXaMaxDecodedFrames;
constexpr int kMaxOut = kXaMaxOutFrames;
constexpr int kOutRate = 44100;
constexpr int kZeroRunMin = 64;
constexpr uint32_t kZeroRunCap = 16383;
constexpr uint32_t kZeroRunFinal = 0x10000000;

constexpr uint8_t kCodingStereo = 0x01;
constexpr uint8_t kCodingRateMask = 0x0C;
constexpr uint8_t kCodingBitsMask = 0x30;

constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};
constexpr uint8_t kUnity[4] = {0x80, 0x00, 0x00, 0x80};

struct XaScratch {
  int16_t decoded[kMaxDecoded * 2];
  int16_t out[kMaxOut * 2];
};
XaScratch s_xa;

int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// 28 samples of one unit; `high` picks the high nibbles. Each sample is
// written to dst[i * stride].
void decode_unit(const uint8_t* group, int block, int unit, bool high, int32_t* hist, int16_t* dst, int stride) {
  const uint8_t p = group[kParamOffset + unit];
  const int range = p & 0x0F;
  const int shift = range < 13 ? 12 - range : 0;
  const int f = (p >> 4) & 3;
  int32_t s1 = hist[0];
  int32_t s2 = hist[1];
  for (int i = 0; i < kUnitSamples; ++i) {
    const uint8_t byte = group[kDataOffset + 4 * i + block];
    const int32_t nibble = static_cast<int8_t>(static_cast<uint8_t>((high ? byte >> 4 : byte) << 4)) >> 4;
    const int32_t s = (nibble << shift) + ((s1 * kK0[f] + s2 * kK1[f] + 32) >> 6);
    const int16_t c = clamp16(s);
    s2 = s1;
    s1 = c;
    dst[i * stride] = c;
  }
  hist[0] = s1;
  hist[1] = s2;
}

}  // namespace

int cdrom_detail::xa_decode_sector(const uint8_t* raw, bool stereo, int16_t* frames) {
  int n = 0;
  for (int g = 0; g < kGroups; ++g) {
    const uint8_t* group = raw + kAudioOffset + g * kGroupBytes;
    for (int k = 0; k < kBlocks; ++k) {
      int16_t* dst = frames + 2 * n;
      if (stereo) {
        decode_unit(group, k, 2 * k, false, s_cd.xa_hist_l, dst, 2);
        decode_unit(group, k, 2 * k + 1, true, s_cd.xa_hist_r, dst + 1, 2);
        n += kUnitSamples;
      } else {
        decode_unit(group, k, 2 * k, false, s_cd.xa_hist_l, dst, 2);
        decode_unit(group, k, 2 * k + 1, true, s_cd.xa_hist_l, dst + 2 * kUnitSamples, 2);
        for (int i = 0; i < 2 * kUnitSamples; ++i) dst[2 * i + 1] = dst[2 * i];
        n += 2 * kUnitSamples;
      }
    }
  }
  if (!stereo) std::memcpy(s_cd.xa_hist_r, s_cd.xa_hist_l, sizeof s_cd.xa_hist_r);
  return n;
}

int cdrom_detail::xa_resample(const int16_t* in, int count, int rate, int16_t* out) {
  int j = 0;
  int phase = 0;
  int n = 0;
  while (j < count && n < kMaxOut) {
    const int next = j + 1 < count ? j + 1 : j;
    for (int c = 0; c < 2; ++c) {
      const int32_t a = in[2 * j + c];
      const int32_t b = in[2 * next + c];
      // |b - a| x phase stays below 2^16 x 2^16: int64 keeps it exact.
      const int64_t d = static_cast<int64_t>(b - a) * phase / kOutRate;
      out[2 * n + c] = static_cast<int16_t>(a + d);
    }
    ++n;
    phase += rate;
    if (phase >= kOutRate) {
      ++j;
      phase -= kOutRate;
    }
  }
  return n;
}

namespace {

void apply_volume(int n) {
  const uint8_t* v = s_cd.cd_decode_vol;
  if (std::memcmp(v, kUnity, sizeof kUnity) == 0) return;
  const int32_t ll = v[0], lr = v[1], rl = v[2], rr = v[3];
  for (int i = 0; i < n; ++i) {
    const int32_t l = s_xa.out[2 * i];
    const int32_t r = s_xa.out[2 * i + 1];
    s_xa.out[2 * i] = clamp16(((ll * l) >> 7) + ((rl * r) >> 7));
    s_xa.out[2 * i + 1] = clamp16(((rr * r) >> 7) + ((lr * l) >> 7));
  }
}

// Diagnostics: each run of at least 64 silent frames becomes an "XA_ZERO"
// audio event.
void report_zero_runs(const int16_t* frames, int n, int32_t lba, uint32_t flag) {
  int start = -1;
  for (int i = 0; i <= n; ++i) {
    const bool zero = i < n && frames[2 * i] == 0 && frames[2 * i + 1] == 0;
    if (zero && start < 0) start = i;
    if (!zero && start >= 0) {
      const int len = i - start;
      if (len >= kZeroRunMin) {
        const uint32_t value = std::min<uint32_t>(static_cast<uint32_t>(len), kZeroRunCap) |
                               (static_cast<uint32_t>(start) << 14) | flag;
        audio_trace_event(kAudioEventXaZero, static_cast<uint32_t>(lba), value);
      }
      start = -1;
    }
  }
}

}  // namespace

int maybe_deliver_xa_audio(const uint8_t* raw_sector, int32_t lba, const CdromXaHeader& header) {
  if (raw_sector == nullptr) return 0;
  if (!(s_cd.mode_reg & kModeXaAdpcm) || s_cd.cd_muted != 0 || header.mode != kXaHeaderMode ||
      !(header.submode & kSubmodeRealTime) || !(header.submode & kSubmodeAudio)) {
    return 0;
  }
  const uint32_t ident = static_cast<uint32_t>(header.file) << 16 | static_cast<uint32_t>(header.channel) << 8 |
                         header.coding;
  if ((s_cd.mode_reg & kModeXaFilter) &&
      (header.file != s_cd.filter_file || header.channel != s_cd.filter_channel)) {
    trace_cdrom(kTraceXaSkip, 0, ident, 0);
    return 0;
  }
  const int rate_code = (header.coding & kCodingRateMask) >> 2;
  if (rate_code > 1 || (header.coding & kCodingBitsMask) != 0) {
    trace_cdrom(kTraceXaUnsupported, 0, ident, 0);
    return 0;
  }
  const int rate = rate_code == 0 ? 37800 : 18900;
  const bool stereo = (header.coding & kCodingStereo) != 0;

  if (!(s_cd.xa_stream_active && s_cd.xa_stream_file == header.file &&
        s_cd.xa_stream_channel == header.channel && s_cd.xa_stream_coding == header.coding)) {
    s_cd.xa_hist_l[0] = s_cd.xa_hist_l[1] = 0;
    s_cd.xa_hist_r[0] = s_cd.xa_hist_r[1] = 0;
    s_cd.xa_stream_active = 1;
    s_cd.xa_stream_file = header.file;
    s_cd.xa_stream_channel = header.channel;
    s_cd.xa_stream_coding = header.coding;
  }

  const int decoded = xa_decode_sector(raw_sector, stereo, s_xa.decoded);
  report_zero_runs(s_xa.decoded, decoded, lba, 0);
  const int n = xa_resample(s_xa.decoded, decoded, rate, s_xa.out);
  apply_volume(n);
  report_zero_runs(s_xa.out, n, lba, kZeroRunFinal);
  spu_cd_audio_push(s_xa.out, n);
  // 9408 frames / 32 does not fit the low byte: it keeps its low 8 bits so
  // the identity fields stay intact.
  trace_cdrom(kTraceXaAudio, 0,
              static_cast<uint32_t>(header.file) << 24 | static_cast<uint32_t>(header.channel) << 16 |
                  static_cast<uint32_t>(header.coding) << 8 | ((static_cast<uint32_t>(n) / 32) & 0xFF),
              0);
  return 1;
}
