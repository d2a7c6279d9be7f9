// Widescreen adjustment of projected X.
//
// When the 4:3 picture is stretched across a wider display, each projected X
// (IR1 * q, before the screen offset) is narrowed by 4*den : 3*num so that 3D
// geometry keeps its proportions. Listed call sites (the game's sky dome) are
// exempt; dome expansion can instead widen far geometry so it fills the
// margins. Depth statistics and a probe of far-projecting call sites help
// find those sites while the game runs.
#include <cstdint>
#include <numeric>

#include "core/gte.h"
#include "core/gte_internal.h"
#include "gpu/gpu.h"

namespace {

constexpr int kMaxDomeSites = 32;
constexpr int kProbeEntries = 48;
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
// The call instruction sits two words before the return address.
constexpr uint32_t kCallToReturn = 8;

struct ProbeEntry {
  uint32_t site;
  uint32_t hits;  // 0: free
  int32_t max;
};

struct WsState {
  int32_t xnum, xden;
  uint32_t dome_call_sites[kMaxDomeSites];
  int32_t dome_call_sites_n;
  int32_t dome_on;
  int32_t dome_num, dome_den;
  int32_t suppress;
  int32_t far_threshold;
  int32_t sz_min, sz_max, sz_n, sz_far;
  int32_t probe_on;
  int32_t probe_thr;
  ProbeEntry probe[kProbeEntries];
};

constexpr WsState kWsInitial = [] {
  WsState s{};
  s.xnum = s.xden = 1;
  s.dome_num = s.dome_den = 1;
  s.far_threshold = 900;
  s.sz_min = INT32_MAX;
  s.probe_thr = 4000;
  return s;
}();

WsState s_ws = kWsInitial;

void record_depth(int32_t sz3) {
  if (sz3 < s_ws.sz_min) s_ws.sz_min = sz3;
  if (sz3 > s_ws.sz_max) s_ws.sz_max = sz3;
  ++s_ws.sz_n;
}

bool is_dome_site(uint32_t caller_ra) {
  const uint32_t site = (caller_ra - kCallToReturn) & kPhysicalMask;
  for (int i = 0; i < s_ws.dome_call_sites_n; ++i) {
    if (s_ws.dome_call_sites[i] == site) return true;
  }
  return false;
}

void probe_record(uint32_t caller_ra, int32_t sz3) {
  ProbeEntry* slot = nullptr;
  for (ProbeEntry& e : s_ws.probe) {
    if (e.hits != 0 && e.site == caller_ra) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    for (ProbeEntry& e : s_ws.probe) {
      if (e.hits == 0) {
        slot = &e;
        break;
      }
    }
  }
  if (!slot) return;  // every entry belongs to another site
  slot->site = caller_ra;
  ++slot->hits;
  if (sz3 > slot->max) slot->max = sz3;
}

// Stores a positive ratio that fits the 32-bit settings, else 1:1.
void set_ratio(int64_t a, int64_t b, int32_t* num, int32_t* den) {
  if (a <= 0 || b <= 0 || a > INT32_MAX || b > INT32_MAX) {
    *num = *den = 1;
    return;
  }
  *num = static_cast<int32_t>(a);
  *den = static_cast<int32_t>(b);
}

}  // namespace

namespace Vantrel::GTE {

int64_t ws_adjust_x(int64_t x, uint16_t sz3_in, uint32_t caller_ra) {
  const int32_t sz3 = sz3_in;
  const bool narrow = s_ws.xnum != s_ws.xden && !gpu_ws_present_native_43();
  const bool dome = s_ws.dome_call_sites_n > 0 && is_dome_site(caller_ra);

  bool expand = true;
  if (!dome && narrow) {
    bool far_kept = false;
    if (s_ws.suppress) {
      record_depth(sz3);
      if (sz3 >= s_ws.far_threshold) {
        ++s_ws.sz_far;
        far_kept = true;
      }
    }
    if (!far_kept) {
      x = x * s_ws.xnum / s_ws.xden;
      expand = false;
    }
  }
  if (expand && s_ws.dome_on && s_ws.dome_num != s_ws.dome_den && !gpu_ws_present_native_43()) {
    record_depth(sz3);
    if (sz3 >= s_ws.far_threshold) {
      ++s_ws.sz_far;
      x = x * s_ws.dome_num / s_ws.dome_den;
    }
  }
  if (s_ws.probe_on && sz3 >= s_ws.probe_thr) probe_record(caller_ra, sz3);
  return x;
}

}  // namespace Vantrel::GTE

void gte_set_display_aspect(int32_t num, int32_t den) {
  if (num <= 0 || den <= 0) {
    s_ws.xnum = s_ws.xden = 1;
    return;
  }
  const int64_t a = int64_t{4} * den, b = int64_t{3} * num;
  const int64_t g = std::gcd(a, b);
  set_ratio(a / g, b / g, &s_ws.xnum, &s_ws.xden);
}

void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t n) {
  int32_t count = n < 0 ? 0 : n > kMaxDomeSites ? kMaxDomeSites : n;
  if (!sites) count = 0;
  for (int32_t i = 0; i < count; ++i) s_ws.dome_call_sites[i] = sites[i] & kPhysicalMask;
  s_ws.dome_call_sites_n = count;
}

void gte_ws_set_dome_expand(int32_t on, int32_t num, int32_t den) {
  s_ws.dome_on = on != 0;
  const int64_t wide = int64_t{3} * num, tall = int64_t{4} * den;
  if (0 < tall && tall < wide) {
    set_ratio(wide, tall, &s_ws.dome_num, &s_ws.dome_den);
  } else {
    s_ws.dome_num = s_ws.dome_den = 1;
  }
}

void gte_ws_set_far_threshold(int32_t v) { s_ws.far_threshold = v; }
int32_t gte_ws_get_far_threshold() { return s_ws.far_threshold; }

void gte_ws_get_sz_stats(int32_t* min, int32_t* max, int32_t* n, int32_t* far) {
  if (min) *min = s_ws.sz_n == 0 ? 0 : s_ws.sz_min;
  if (max) *max = s_ws.sz_max;
  if (n) *n = s_ws.sz_n;
  if (far) *far = s_ws.sz_far;
  s_ws.sz_min = INT32_MAX;
  s_ws.sz_max = s_ws.sz_n = s_ws.sz_far = 0;
}

int32_t gte_ws_set_suppress(int32_t on) {
  s_ws.suppress = on != 0;
  return s_ws.suppress;
}

void gte_dome_probe(int32_t on, int32_t thr) {
  s_ws.probe_on = on != 0;
  if (thr > 0) s_ws.probe_thr = thr;
  if (on) {
    for (ProbeEntry& e : s_ws.probe) e = ProbeEntry{};
  }
}

int32_t gte_dome_probe_dump(uint32_t* sites, uint32_t* hits, int32_t* maxes, int32_t count) {
  int32_t copied = 0;
  for (const ProbeEntry& e : s_ws.probe) {
    if (copied >= count) break;
    if (e.hits == 0) continue;
    if (sites) sites[copied] = e.site;
    if (hits) hits[copied] = e.hits;
    if (maxes) maxes[copied] = e.max;
    ++copied;
  }
  return copied;
}

void gte_ws_reset() { s_ws = kWsInitial; }
