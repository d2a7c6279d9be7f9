// GTE diagnostics: rings of projections, edge latches and INTPLs, per-frame
// counters, and their JSON dumps for the debug server.
//
// The rings are allocated zeroed on first use and then only overwritten, so
// recording costs one record copy per command. A failed allocation drops that
// command's record and is retried by the next one. Every dump checks the room
// left before each record and never writes past the caller's buffer.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/gte.h"
#include "core/gte_internal.h"
#include "debug/debug_server.h"

using Vantrel::GTE::GTEState;

namespace {

// Ring sizes must stay powers of two, because a slot is found by masking a sequence number with
// size - 1. With 0x2000 entries, record 0x2003 lands in slot 3 and overwrites record 3.
constexpr uint64_t kRtpRingSize = 0x40000;
constexpr uint64_t kLatchRingSize = 0x2000;
constexpr uint64_t kIntplRingSize = 0x20000;
constexpr uint32_t kFstatEntries = 512;
// Screen coordinates beyond this count as saturated (at or past the edge).
constexpr int32_t kEdge = 1022;
// Colour levels within this magnitude count as "tiny" after an INTPL.
constexpr int32_t kTiny = 47;

// Room that must be left before another record is started.
constexpr size_t kRtpRoom = 700;
constexpr size_t kIntplRoom = 400;
// This decides whether a row is started and does not bound its length. The fixed text with its
// comma takes 62 characters, so six numbers totalling 34 digits no longer fit in 96 bytes with the
// terminator, and append then refuses the row.
constexpr size_t kFstatRoom = 96;
// Smaller buffers get nothing from the frame-filtered dumps.
constexpr size_t kMinFilteredDump = 64;

// Shared by the projection ring and the latch ring. A latched record is a copy that keeps the seq
// it had in the projection ring, though the latch dump does not print it.
struct ProjectionRecord {
  uint32_t seq, frame, ra, cmd;
  int16_t V[3][3];
  int16_t RT[9];
  int32_t TR[3];
  uint16_t H;
  int32_t OFX, OFY;
  // Packed screen points, x in the low half and y in the high half, both signed; sx_of and sy_of
  // unpack them.
  uint32_t S[3];
  uint16_t SZ[3];
  uint32_t FLAG;
};

// ir0, in and fc come from the registers before the command; mac, out and flag come from those
// after it.
struct IntplRecord {
  uint32_t seq, frame, ra;
  int16_t ir0;
  int16_t in[3];
  int32_t fc[3];
  int32_t mac[3];
  int16_t out[3];
  uint32_t flag;
};

struct FrameStat {
  uint32_t frame, nproj, nsat, nflat, nintpl, nintpl_tiny;
};

// The seq fields count records since the last reset and are not wrapped at the ring size. Each is
// therefore both the total recorded and the number of the next record, so seq - 1 is the newest.
struct GteDiagState {
  ProjectionRecord* rtp_ring;
  uint64_t rtp_seq;
  ProjectionRecord* latch;
  uint64_t latch_seq;
  IntplRecord* intpl_ring;
  uint64_t intpl_seq;
  FrameStat fstat[kFstatEntries];
  // Index of the newest entry, not of the next free one; it means nothing until fstat_valid is
  // set.
  uint32_t fstat_head;
  bool fstat_valid;
};

GteDiagState s_diag;

template <typename T>
bool ensure_ring(T** ring, uint64_t entries) {
  if (!*ring) *ring = static_cast<T*>(std::calloc(entries, sizeof(T)));
  return *ring != nullptr;
}

uint32_t current_frame() { return static_cast<uint32_t>(s_frame_count); }

// Returns the counters of the current frame, opening a zeroed entry when the frame number differs
// from the newest entry's. Only that entry is compared, so a frame without noted commands gets no
// entry and a frame number that comes back later gets a second one.
FrameStat& frame_entry() {
  const uint32_t frame = current_frame();
  if (!(s_diag.fstat_valid && s_diag.fstat[s_diag.fstat_head].frame == frame)) {
    // The first entry goes to index 0; after that the head advances and wraps from 511 to 0,
    // overwriting the oldest frame.
    s_diag.fstat_head = s_diag.fstat_valid ? (s_diag.fstat_head + 1) % kFstatEntries : 0;
    s_diag.fstat[s_diag.fstat_head] = FrameStat{frame, 0, 0, 0, 0, 0};
    s_diag.fstat_valid = true;
  }
  return s_diag.fstat[s_diag.fstat_head];
}

// The narrowing cast restores the sign: 0x0010FFF0 unpacks to x = -16 and y = 16.
int32_t sx_of(uint32_t sxy) { return static_cast<int16_t>(sxy & 0xFFFF); }
int32_t sy_of(uint32_t sxy) { return static_cast<int16_t>(sxy >> 16); }
// The limit itself is inside: 1022 passes, while 1023 and -1023 do not. The GTE's clamp values,
// 1023 and -1024, therefore both count as saturated.
bool outside_edge(int32_t v) { return v < -kEdge || v > kEdge; }
bool outside_tiny(int32_t v) { return v < -kTiny || v > kTiny; }

// Appends formatted text at *pos if it fits with its terminator; otherwise
// leaves the buffer ending at *pos and reports failure.
bool append(char* buf, size_t size, size_t* pos, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf + *pos, size - *pos, fmt, args);
  va_end(args);
  // vsnprintf returns the length it wanted, without the terminator. With 10 bytes left, 9
  // characters fit, but a result of 10 means the last one was cut. Callers must keep *pos below
  // size, or the subtraction wraps.
  if (n < 0 || static_cast<size_t>(n) >= size - *pos) {
    buf[*pos] = '\0';
    return false;
  }
  *pos += static_cast<size_t>(n);
  return true;
}

// True when at least `room` bytes remain after pos.
bool has_room(size_t size, size_t pos, size_t room) { return size >= pos && size - pos >= room; }

int empty_dump(char* buf, size_t size) {
  if (buf && size) buf[0] = '\0';
  return 0;
}

// Writes one record in two appends, all or nothing. The latch form leaves out seq and puts the
// matrix ahead of the vectors.
bool write_projection(char* buf, size_t size, size_t* pos, const ProjectionRecord& r, bool latch) {
  const size_t start = *pos;
  // A non-zero start means a record already precedes this one. The dumps are bare comma-separated
  // objects, so the reader has to supply the enclosing brackets.
  const char* sep = start ? "," : "";
  bool ok;
  if (!latch) {
    ok = append(buf, size, pos,
                "%s{\"seq\":%u,\"frame\":%u,\"ra\":\"0x%08X\",\"cmd\":\"0x%08X\","
                "\"V0\":[%d,%d,%d],\"V1\":[%d,%d,%d],\"V2\":[%d,%d,%d],"
                "\"RT\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],\"TR\":[%d,%d,%d],\"H\":%u,"
                "\"OFX\":%d,\"OFY\":%d,",
                sep, r.seq, r.frame, r.ra, r.cmd, r.V[0][0], r.V[0][1], r.V[0][2], r.V[1][0],
                r.V[1][1], r.V[1][2], r.V[2][0], r.V[2][1], r.V[2][2], r.RT[0], r.RT[1], r.RT[2],
                r.RT[3], r.RT[4], r.RT[5], r.RT[6], r.RT[7], r.RT[8], r.TR[0], r.TR[1], r.TR[2],
                unsigned{r.H}, r.OFX, r.OFY);
  } else {
    ok = append(buf, size, pos,
                "%s{\"frame\":%u,\"ra\":\"0x%08X\",\"cmd\":\"0x%08X\","
                "\"RT\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],\"TR\":[%d,%d,%d],\"H\":%u,"
                "\"V0\":[%d,%d,%d],\"V1\":[%d,%d,%d],\"V2\":[%d,%d,%d],",
                sep, r.frame, r.ra, r.cmd, r.RT[0], r.RT[1], r.RT[2], r.RT[3], r.RT[4], r.RT[5],
                r.RT[6], r.RT[7], r.RT[8], r.TR[0], r.TR[1], r.TR[2], unsigned{r.H}, r.V[0][0],
                r.V[0][1], r.V[0][2], r.V[1][0], r.V[1][1], r.V[1][2], r.V[2][0], r.V[2][1],
                r.V[2][2]);
  }
  ok = ok && append(buf, size, pos,
                    "\"S0\":[%d,%d],\"S1\":[%d,%d],\"S2\":[%d,%d],\"SZ\":[%u,%u,%u],"
                    "\"FLAG\":\"0x%08X\"}",
                    sx_of(r.S[0]), sy_of(r.S[0]), sx_of(r.S[1]), sy_of(r.S[1]), sx_of(r.S[2]),
                    sy_of(r.S[2]), unsigned{r.SZ[0]}, unsigned{r.SZ[1]}, unsigned{r.SZ[2]},
                    r.FLAG);
  // If only the second append failed, the first half is already in the buffer and *pos has moved
  // past it. Going back to start removes that half, so the text ends after the last complete
  // record.
  if (!ok) {
    *pos = start;
    buf[start] = '\0';
  }
  return ok;
}

bool write_intpl(char* buf, size_t size, size_t* pos, const IntplRecord& r) {
  const size_t start = *pos;
  const bool ok = append(buf, size, pos,
                         "%s{\"seq\":%u,\"frame\":%u,\"ra\":\"0x%08X\",\"ir0\":%d,"
                         "\"in\":[%d,%d,%d],\"fc\":[%d,%d,%d],\"mac\":[%d,%d,%d],"
                         "\"out\":[%d,%d,%d],\"flag\":\"0x%08X\"}",
                         start ? "," : "", r.seq, r.frame, r.ra, r.ir0, r.in[0], r.in[1], r.in[2],
                         r.fc[0], r.fc[1], r.fc[2], r.mac[0], r.mac[1], r.mac[2], r.out[0],
                         r.out[1], r.out[2], r.flag);
  if (!ok) *pos = start;
  return ok;
}

// Retained range [first, total) of a ring of `entries` records.
uint64_t oldest_retained(uint64_t total, uint64_t entries) {
  // With 0x40005 records written to a ring of 0x40000, the oldest still held is number 5; a ring
  // that is not yet full starts at 0.
  return total > entries ? total - entries : 0;
}

// Sequence number of the i-th visited record.
uint64_t visit(uint64_t first, uint64_t total, uint64_t i, bool newest_first) {
  // Callers keep i below total - first, so neither direction leaves the retained range.
  return newest_first ? total - 1 - i : first + i;
}

}  // namespace

namespace Vantrel::GTE {

void diag_note_projection(const GTEState& s, uint32_t command, uint32_t caller_ra) {
  // Without the ring the whole note is skipped, including the frame counters and the latch.
  if (!ensure_ring(&s_diag.rtp_ring, kRtpRingSize)) return;

  ProjectionRecord r{};
  r.seq = static_cast<uint32_t>(s_diag.rtp_seq);
  r.frame = current_frame();
  r.ra = caller_ra;
  r.cmd = command;
  const int16_t v[3][3] = {{s.VX0, s.VY0, s.VZ0}, {s.VX1, s.VY1, s.VZ1}, {s.VX2, s.VY2, s.VZ2}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.V[i][j] = v[i][j];
  const int16_t rt[9] = {s.RT11, s.RT12, s.RT13, s.RT21, s.RT22, s.RT23, s.RT31, s.RT32, s.RT33};
  for (int i = 0; i < 9; ++i) r.RT[i] = rt[i];
  r.TR[0] = s.TRX;
  r.TR[1] = s.TRY;
  r.TR[2] = s.TRZ;
  r.H = s.H;
  r.OFX = s.OFX;
  r.OFY = s.OFY;
  r.S[0] = s.SXY0;
  r.S[1] = s.SXY1;
  r.S[2] = s.SXY2;
  // The depth queue has four entries and the screen queue three, so SZ1 to SZ3 are the ones that
  // pair with SXY0 to SXY2.
  r.SZ[0] = s.SZ1;
  r.SZ[1] = s.SZ2;
  r.SZ[2] = s.SZ3;
  r.FLAG = s.FLAG;
  s_diag.rtp_ring[s_diag.rtp_seq & (kRtpRingSize - 1)] = r;
  ++s_diag.rtp_seq;

  FrameStat& fs = frame_entry();
  ++fs.nproj;
  const int64_t x0 = sx_of(s.SXY0), y0 = sy_of(s.SXY0);
  const int64_t x1 = sx_of(s.SXY1), y1 = sy_of(s.SXY1);
  const int64_t x2 = sx_of(s.SXY2), y2 = sy_of(s.SXY2);
  // Compares the two cross products, so equality means the three points lie on one line or
  // coincide: (0,0), (10,10), (20,20) gives 20 * 10 on both sides. Differences can reach 65535,
  // whose product overflows 32 bits, hence the 64-bit operands.
  if ((y2 - y0) * (x1 - x0) == (x2 - x0) * (y1 - y0)) ++fs.nflat;
  // Only the newest point, SXY2, is tested. The saturation count is raised before the latch ring
  // is needed, so it stays right even if that allocation fails.
  if (!(outside_edge(static_cast<int32_t>(x2)) || outside_edge(static_cast<int32_t>(y2)))) return;
  ++fs.nsat;

  if (!ensure_ring(&s_diag.latch, kLatchRingSize)) return;
  s_diag.latch[s_diag.latch_seq & (kLatchRingSize - 1)] = r;
  ++s_diag.latch_seq;
}

// The caller must copy the state before running the command, since INTPL overwrites IR1 to IR3
// with its results.
void diag_note_intpl(const GTEState& before, const GTEState& after, uint32_t caller_ra) {
  if (!ensure_ring(&s_diag.intpl_ring, kIntplRingSize)) return;

  IntplRecord r{};
  r.seq = static_cast<uint32_t>(s_diag.intpl_seq);
  r.frame = current_frame();
  r.ra = caller_ra;
  r.ir0 = before.IR0;
  r.in[0] = before.IR1;
  r.in[1] = before.IR2;
  r.in[2] = before.IR3;
  r.fc[0] = before.RFC;
  r.fc[1] = before.GFC;
  r.fc[2] = before.BFC;
  r.mac[0] = after.MAC1;
  r.mac[1] = after.MAC2;
  r.mac[2] = after.MAC3;
  r.out[0] = after.IR1;
  r.out[1] = after.IR2;
  r.out[2] = after.IR3;
  r.flag = after.FLAG;
  s_diag.intpl_ring[s_diag.intpl_seq & (kIntplRingSize - 1)] = r;
  ++s_diag.intpl_seq;

  FrameStat& fs = frame_entry();
  ++fs.nintpl;
  bool out_tiny = true, in_large = false;
  for (int k = 0; k < 3; ++k) {
    out_tiny = out_tiny && !outside_tiny(r.out[k]);
    in_large = in_large || outside_tiny(r.in[k]) || outside_tiny(r.fc[k]);
  }
  // Counts a colour that collapsed: all three outputs within 47 although some input or far colour
  // component was beyond it. Inputs {100,0,0} with outputs {12,0,-3} count; if inputs and far
  // colour were small too, they do not.
  if (out_tiny && in_large) ++fs.nintpl_tiny;
}

}  // namespace Vantrel::GTE

// These totals keep growing after a ring is full, so they can exceed the number of records a dump
// can reach.
uint64_t gte_rtp_ring_total() { return s_diag.rtp_seq; }
uint64_t gte_latch_total() { return s_diag.latch_seq; }
uint64_t gte_intpl_ring_total() { return s_diag.intpl_seq; }

int gte_rtp_ring_dump_json(char* buf, size_t size, int count, int newest_first, int64_t frame) {
  const uint64_t total = s_diag.rtp_seq;
  if (!buf || !s_diag.rtp_ring || total == 0 || size < kMinFilteredDump) return empty_dump(buf, size);
  buf[0] = '\0';
  const uint64_t first = oldest_retained(total, kRtpRingSize);
  size_t pos = 0;
  int written = 0;
  for (uint64_t i = 0; i < total - first && written < count; ++i) {
    const ProjectionRecord& r =
        s_diag.rtp_ring[visit(first, total, i, newest_first != 0) & (kRtpRingSize - 1)];
    // A negative frame turns the filter off. Records of other frames are passed over before the
    // room check and do not use up count.
    if (frame >= 0 && int64_t{r.frame} != frame) continue;
    if (!has_room(size, pos, kRtpRoom)) break;
    if (!write_projection(buf, size, &pos, r, false)) break;
    ++written;
  }
  return written;
}

// Visits the newest latch first. There is no minimum size beyond one byte, but a buffer under
// kRtpRoom still yields an empty string.
int gte_latch_dump_json(char* buf, size_t size, int count) {
  const uint64_t total = s_diag.latch_seq;
  if (!buf || size == 0 || !s_diag.latch || total == 0) return empty_dump(buf, size);
  buf[0] = '\0';
  const uint64_t first = oldest_retained(total, kLatchRingSize);
  size_t pos = 0;
  int written = 0;
  for (uint64_t i = 0; i < total - first && written < count; ++i) {
    if (!has_room(size, pos, kRtpRoom)) break;
    const ProjectionRecord& r = s_diag.latch[visit(first, total, i, true) & (kLatchRingSize - 1)];
    if (!write_projection(buf, size, &pos, r, true)) break;
    ++written;
  }
  return written;
}

int gte_intpl_ring_dump_json(char* buf, size_t size, int count, int newest_first, int64_t frame,
                             int skip) {
  const uint64_t total = s_diag.intpl_seq;
  if (!buf || !s_diag.intpl_ring || total == 0 || size < kMinFilteredDump) {
    return empty_dump(buf, size);
  }
  buf[0] = '\0';
  const uint64_t first = oldest_retained(total, kIntplRingSize);
  size_t pos = 0;
  int written = 0, skipped = 0;
  for (uint64_t i = 0; i < total - first && written < count; ++i) {
    const IntplRecord& r =
        s_diag.intpl_ring[visit(first, total, i, newest_first != 0) & (kIntplRingSize - 1)];
    if (frame >= 0 && int64_t{r.frame} != frame) continue;
    // Skipping comes after the frame filter, so it pages through matching records: skip 200 with
    // count 100 returns matches 201 to 300 in the chosen order.
    if (skipped < skip) {
      ++skipped;
      continue;
    }
    if (!has_room(size, pos, kIntplRoom)) break;
    if (!write_intpl(buf, size, &pos, r)) break;
    ++written;
  }
  return written;
}

int gte_fstat_dump_json(char* buf, size_t size, int count) {
  if (!buf || size == 0 || !s_diag.fstat_valid) return empty_dump(buf, size);
  buf[0] = '\0';
  size_t pos = 0;
  int written = 0;
  for (uint32_t i = 0; i < kFstatEntries && written < count; ++i) {
    // Walks back from the newest entry; adding the size first keeps the index from going below
    // zero. With head 2 and i = 3 this gives 511.
    const FrameStat& e = s_diag.fstat[(s_diag.fstat_head + kFstatEntries - i) % kFstatEntries];
    // Drops entries never used, and also older frames that had INTPLs but no projections. The
    // newest entry is printed either way.
    if (i != 0 && e.nproj == 0) continue;
    if (!has_room(size, pos, kFstatRoom)) break;
    if (!append(buf, size, &pos,
                "%s{\"frame\":%u,\"nproj\":%u,\"nsat\":%u,\"nflat\":%u,\"nintpl\":%u,"
                "\"nintpl_tiny\":%u}",
                pos ? "," : "", e.frame, e.nproj, e.nsat, e.nflat, e.nintpl, e.nintpl_tiny)) {
      break;
    }
    ++written;
  }
  return written;
}

void gte_diag_reset() {
  std::free(s_diag.rtp_ring);
  std::free(s_diag.latch);
  std::free(s_diag.intpl_ring);
  // Clearing after the frees leaves the ring pointers null, so the next noted command allocates
  // again and numbering restarts at 0.
  s_diag = GteDiagState{};
}
