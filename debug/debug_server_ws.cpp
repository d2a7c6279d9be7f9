// Widescreen commands: tune and inspect the widescreen settings of the GPU,
// the GTE and the presenter while the game runs. Each changes only what the
// request asks for and answers with the values in force; nothing is written
// to the configuration.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/frame_loop.h"
#include "core/gte.h"
#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_trace_text.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_ws.h"

namespace {

// The argument value that stands for "absent" where 0 and -1 are meaningful.
constexpr int kAbsent = -123456789;
// Sizes the three probe arrays and is the capacity passed to the probe dump, so the two cannot
// drift apart.
constexpr int kDomeProbeMax = 48;

// The structure is zeroed first, so a field the GPU side does not fill reads as 0. Handlers call
// this after their setter, so that the reply shows the state the change led to.
GpuWsDebugInfo ws_info() {
  GpuWsDebugInfo info{};
  gpu_ws_get_debug(&info);
  return info;
}

// A hexadecimal text argument of up to 39 characters; false when absent.
bool hex40_arg(const char* line, const char* key, uint32_t* out) {
  // The parse is 64 bits wide and the cast keeps the low 32, so "180010000" gives 0x80010000. Text
  // without hex digits gives 0 and still returns true.
  char text[40];
  if (json_get_str(line, key, text) == nullptr) return false;
  *out = static_cast<uint32_t>(std::strtoull(text, nullptr, 16));
  return true;
}

}  // namespace

void handle_ws_margin(int id, const char* line) {
  // The default of -2 lies outside the accepted values, so an absent argument and one below -1
  // take the same error path, while -1 still gets through to clear the override.
  const int value = json_get_int(line, "value", -2);
  if (value < -1) return debug_server_reply_error(id, "missing value (>=0 to force, -1 to clear)");
  gpu_ws_set_margin_override(value);
  const GpuWsDebugInfo info = ws_info();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"active\":%d}", id, value,
                        info.x_margin, info.active);
}

// The setter receives the number as given; only the reply folds nonzero values to 1, so tag_rects
// 5 is answered with 1.
void handle_ws_hud_mode(int id, const char* line) {
  const int value = json_get_int(line, "tag_rects", -1);
  if (value < 0) return debug_server_reply_error(id, "missing tag_rects (0|1)");
  gpu_ws_set_nw_hud_tag_rects(value);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, value != 0 ? 1 : 0);
}

// Both numbers are required, and there is no query form. A request with num 16 and no den leaves
// den at -1 and is refused before anything changes.
void handle_ws_aspect(int id, const char* line) {
  const int num = json_get_int(line, "num", -1);
  const int den = json_get_int(line, "den", -1);
  if (num <= 0 || den <= 0) return debug_server_reply_error(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_display_aspect(num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void handle_ws_nw(int id, const char* line) {
  const int on = json_get_int(line, "on", -1);
  // Without "on", or with a negative one, the request is a plain query. The values below are read
  // back after the setter, not echoed from the request.
  if (on >= 0) psx_ws_set_native_wide(on);
  const GpuWsDebugInfo info = ws_info();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
                        psx_ws_get_native_wide(), info.mode, info.nw_extra);
}

// The ring text is set bare behind "ok":true, so the writer must supply object members without
// enclosing braces.
void handle_ws_backdrop_ring(int id, const char*) {
  constexpr int kSize = 65536;
  // The nothrow form makes a failed allocation a null pointer, which becomes an error reply
  // instead of an exception.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSize]);
  if (!buffer) return debug_server_reply_error(id, "alloc failed");
  buffer[0] = '\0';
  psx_ws_backdrop_ring_json(buffer.get(), kSize);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buffer.get());
}

void handle_ws_backdrop_margin(int id, const char* line) {
  const int m = json_get_int(line, "m", kAbsent);
  // Zero and negative margins are settings here, which is why the test is against kAbsent. A
  // margin of -1 is reported as whole-row, 0 as off and 24 as widen-cols.
  if (m != kAbsent) g_ws_bd_margin = m;
  const int margin = g_ws_bd_margin;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, margin,
                        margin < 0 ? "whole-row" : (margin == 0 ? "off" : "widen-cols"));
}

// The four settings are independent: one that is absent or negative keeps its value, so an empty
// request only reads. The dbg members and the backdrop bounds are report only.
void handle_ws_backdrop_stretch(int id, const char* line) {
  const int on = json_get_int(line, "on", -1);
  const int pct = json_get_int(line, "pct", -1);
  const int thresh = json_get_int(line, "thresh", -1);
  const int mode = json_get_int(line, "mode", -1);
  if (on >= 0) g_ws_bd_stretch_on = on;
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  if (thresh >= 0) g_ws_bd_phase_thresh = thresh;
  if (mode >= 0) g_ws_bd_phase_mode = mode;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,\"prims\":%d,"
      "\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\","
      "\"src_hi\":\"%08x\"}}",
      id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode, g_bdg_applied,
      g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off, g_ws_backdrop_lo, g_ws_backdrop_hi, g_bdg_src_lo,
      g_bdg_src_hi);
}

void handle_ws_dbg_stretch(int id, const char* line) {
  const int mode = json_get_int(line, "mode", -1);
  const int pct = json_get_int(line, "pct", -1);
  // Any mode from 0 up also turns the stretch on and selects phase mode 1. This handler never
  // undoes those two; handle_ws_backdrop_stretch can.
  if (mode >= 0) {
    g_dbg_mode = mode;
    g_ws_bd_stretch_on = 1;
    g_ws_bd_phase_mode = 1;
  }
  if (pct >= 0) g_ws_bd_stretch_pct = pct;
  uint32_t value = 0;
  // The bounds are kept without segment bits, so 8001F000 is stored as 0x0001F000.
  if (hex40_arg(line, "lo", &value)) g_dbg_lo = value & 0x1FFFFFFFu;
  if (hex40_arg(line, "hi", &value)) g_dbg_hi = value & 0x1FFFFFFFu;
  // Stored as a signed 16-bit value, so ffff becomes -1. The reply casts it back through uint16_t,
  // without which it would print as ffffffff.
  if (hex40_arg(line, "clut", &value)) g_dbg_clut = static_cast<int16_t>(value & 0xFFFFu);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
      "\"matched\":%u,\"matched_tagged\":%u,\"applied\":%d}",
      id, g_dbg_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_dbg_lo, g_dbg_hi,
      static_cast<unsigned>(static_cast<uint16_t>(g_dbg_clut)), g_dbg_match_n, g_dbg_match_tagged, g_bdg_applied);
}

void handle_ws_far_threshold(int id, const char* line) {
  const int t = json_get_int(line, "t", kAbsent);
  // Negative thresholds are passed on too; only the absent value leaves the setting alone.
  if (t != kAbsent) gte_ws_set_far_threshold(t);
  int32_t sz_min = 0, sz_max = 0, sz_n = 0, sz_far = 0;
  gte_ws_get_sz_stats(&sz_min, &sz_max, &sz_n, &sz_far);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%d,\"sz_far\":%d}",
                        id, gte_ws_get_far_threshold(), sz_min, sz_max, sz_n, sz_far);
}

// Unlike its neighbours, a bare request changes state: it turns the expansion on with 16 and 9.
// The reply repeats the arguments and does not read the setting back.
void handle_ws_dome(int id, const char* line) {
  const int on = json_get_int(line, "on", 1);
  const int num = json_get_int(line, "num", 16);
  const int den = json_get_int(line, "den", 9);
  gte_ws_set_dome_expand(on, num, den);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0, num, den);
}

void handle_ws_dome_probe(int id, const char* line) {
  const int on = json_get_int(line, "on", -1);
  const int thr = json_get_int(line, "thr", -1);
  // thr takes effect only together with "on"; if it is missing then, -1 is passed. Without "on",
  // the probe is only dumped.
  if (on >= 0) gte_dome_probe(on, thr);
  uint32_t sites[kDomeProbeMax] = {};
  uint32_t hits[kDomeProbeMax] = {};
  int32_t maxes[kDomeProbeMax] = {};
  // The clamp keeps the sort and the output loop inside the arrays whatever count comes back.
  const int n = std::clamp(gte_dome_probe_dump(sites, hits, maxes, kDomeProbeMax), 0, kDomeProbeMax);
  // Most hits first; equal hits keep their order.
  for (int i = 1; i < n; ++i) {
    // Insertion sort over three parallel arrays, which must move together or a site would get
    // another site's counts.
    const uint32_t site = sites[i], hit = hits[i];
    const int32_t max = maxes[i];
    int j = i;
    // The strict comparison is what keeps ties in order: hits 3, 7, 7 become 7, 7, 3 with the two
    // sevens unswapped.
    for (; j > 0 && hits[j - 1] < hit; --j) {
      sites[j] = sites[j - 1];
      hits[j] = hits[j - 1];
      maxes[j] = maxes[j - 1];
    }
    sites[j] = site;
    hits[j] = hit;
    maxes[j] = max;
  }
  TraceText text(4096);
  if (!text.ok()) return debug_server_reply_error(id, "alloc failed");
  text.put("{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
  // An entry takes at most 56 bytes, so 48 of them need 2688 and stay below the limit. The 80
  // bytes above it hold one more entry and the closing brackets.
  for (int i = 0; i < n && text.used() < 4016; ++i) {
    text.put("%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}", i == 0 ? "" : ",", sites[i], hits[i], maxes[i]);
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

// Two requests in one: action "on" or "off" switches the census and returns, while any other or
// missing action falls through to the CSV dump.
void handle_ws_census(int id, const char* line) {
  char action[16] = {};
  json_get_str(line, "action", action);
  if (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0) {
    // The second letter tells the two accepted words apart.
    const int on = gpu_ws_census_set(action[1] == 'n' ? 1 : 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                          static_cast<unsigned long long>(gpu_ws_census_seq()));
    return;
  }
  const int start = json_get_int(line, "start", -1);
  const int end = json_get_int(line, "end", -1);
  if (start < 0 || end < 0) return debug_server_reply_error(id, "missing start/end (or action on|off)");
  char path[kDebugPathMax + 1];
  // A null result means the path is ready; otherwise the text returned is the error to send.
  if (const char* error = debug_out_path(line, "out", "psx_census.csv", path)) {
    return debug_server_reply_error(id, error);
  }
  std::string csv;
  int rows = gpu_ws_census_csv(static_cast<uint32_t>(start), static_cast<uint32_t>(end), &csv);
  // Negative and zero differ: a census without matching rows still writes its file, while a
  // negative result skips the file and answers rows 0 with the path.
  if (rows < 0) {
    rows = 0;  // no census was ever taken: no file
  } else {
    DebugOutFile out;
    if (!debug_out_open(path, &out)) return debug_server_reply_error(id, "census dump: cannot open file");
    std::fwrite(csv.data(), 1, csv.size(), out.file);
    // Success is reported only after the commit, and a failed commit gives the same error text as
    // a failed open.
    if (!debug_out_commit(&out)) return debug_server_reply_error(id, "census dump: cannot open file");
  }
  char escaped[kJsonEscapeSize];
  // A quote or backslash in the path would otherwise break the JSON string.
  json_escape_string(escaped, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id, rows, escaped,
                        static_cast<unsigned long long>(gpu_ws_census_seq()));
}

void handle_zorv_freshfix(int id, const char* line) {
  const int on = json_get_int(line, "on", -1);
  const int validate = json_get_int(line, "validate", 0);
  if (on >= 0) gpu_ws_zorv_set_freshfix(on);
  int total = 0;
  // Stays -1 when no validation ran, so the reply can tell that from a run that found 0 bad. The
  // setter comes first, so a validation in the same request sees the new setting.
  int bad = -1;
  if (validate > 0) total = gpu_ws_zorv_validate(&bad);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%d,\"validate_total\":%d,\"validate_bad\":%d}", id,
      gpu_ws_zorv_freshfix_get(), gpu_ws_zorv_refill_cols(), total, bad);
}

// The two settings are changed separately, and a negative or missing value leaves its setting
// alone. The reply reads back hostside but carries no reloc value.
void handle_zorv_reveal(int id, const char* line) {
  const int on = json_get_int(line, "on", -1);
  const int reloc = json_get_int(line, "reloc", -1);
  if (on >= 0) gpu_ws_zorv_set_hostside(on);
  if (reloc >= 0) gpu_ws_zorv_set_reloc(reloc);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"hostside\":%d,\"active\":%d,\"clut_cached\":%d,\"last_emit_tiles\":%d,"
      "\"emit_calls\":%d}",
      id, gpu_ws_zorv_hostside_get(), gpu_ws_zorv_reveal_is_active(), gpu_ws_zorv_clut_count(),
      gpu_ws_zorv_emit_tiles(), gpu_ws_zorv_emit_calls());
}
