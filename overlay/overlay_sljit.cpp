// The compile loop of the native compile tier: scan, refusals, control
// transfers, and the tier's switch, self-test and counters.
#include "overlay/overlay_sljit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/cpu_state.h"
#include "core/psx_abi.h"
#include "gpu/gpu_ws.h"
#include "overlay/code_provider.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/overlay_sljit_emit.h"
#include "overlay/overlay_sljit_ops.h"

namespace {

constexpr int kMaxTargets = 512;
constexpr int kMaxJumps = 512;
constexpr int kMaxBackdrops = 16;

struct {
  std::atomic<uint64_t> compiles{0};
  std::atomic<uint64_t> declines{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> available{-1};
  std::atomic<int> selftest{-1};
  // The working tables are module-wide: one compilation at a time, whichever
  // thread asks.
  std::mutex lock;
  uint8_t is_target[kSljitMaxInstructions];
  uint8_t is_delay[kSljitMaxInstructions];
  uint32_t words[kSljitMaxInstructions];
  uint8_t bd_kind[kSljitMaxInstructions];
  int16_t bd_magnitude[kSljitMaxInstructions];
  uint8_t wide_bltz[kSljitMaxInstructions];
  int32_t targets[kMaxTargets];
} s_tier;

enum Pending { kNone, kReturn, kLocal, kCall, kIndirect };

uint32_t word_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// Records one compilation into `program`; false refuses.
bool record(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t window_start, SljitProgram* program) {
  const uint32_t phys = entry & 0x1FFFFFFF, wphys = window_start & 0x1FFFFFFF;
  if (bytes == nullptr || phys < wphys) return false;
  const uint32_t k = phys - wphys;
  std::memset(s_tier.is_target, 0, sizeof s_tier.is_target);
  std::memset(s_tier.is_delay, 0, sizeof s_tier.is_delay);
  int ntargets = 0;
  uint32_t n = 0;
  for (uint32_t i = 0;; ++i) {
    if (i >= kSljitMaxInstructions || k + 4 * i + 4 > length || k + 4 * i + 4 < k) return false;
    const uint32_t w = word_at(bytes + k + 4 * i);
    int32_t target = 0;
    const int c = classify_control(w, static_cast<int32_t>(4 * i), phys, &target);
    if (c == 0) continue;
    if (c == 6) return false;
    if (i == kSljitMaxInstructions - 1) return false;  // no room for the delay slot
    if (c == 1) {
      n = i + 2;
      break;
    }
    s_tier.is_delay[i + 1] = 1;
    if (c == 2 || c == 3) {
      if (ntargets == kMaxTargets) return false;
      s_tier.targets[ntargets++] = target;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = entry + 4 * i;
    if (psx_ws_is_cull_bias_site(at) || psx_ws_is_cull_slti_site(at)) return false;
  }
  if (length - k < 4 * n) return false;
  for (int t = 0; t < ntargets; ++t) {
    const int32_t off = s_tier.targets[t];
    if (off < 0 || off % 4 != 0 || static_cast<uint32_t>(off / 4) >= n || s_tier.is_delay[off / 4]) return false;
    s_tier.is_target[off / 4] = 1;
  }
  // Registers named, for the slot count.
  uint32_t mask = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = word_at(bytes + k + 4 * i), op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    const uint32_t rd = (w >> 11) & 31, fn = w & 0x3F;
    if ((op >= 4 && op <= 14) || op == 32 || op == 33 || op == 34 || op == 35 || op == 36 || op == 37 ||
        op == 40 || op == 41 || op == 43) {
      mask |= 1u << rs | 1u << rt;
    } else if (op == 0 && fn != 8 && fn != 9) {
      mask |= 1u << rs | 1u << rt | 1u << rd;
    } else if (op == 0 && fn == 8) {
      mask |= 1u << rs;
    } else if (op == 0) {
      mask |= 1u << rs | 1u << (rd != 0 ? rd : 31);
    } else if (op == 1) {
      mask |= 1u << rs | ((rt & 16) != 0 ? 1u << 31 : 0);
    } else if (op == 15) {
      mask |= 1u << rt;
    } else if (op == 3) {
      mask |= 1u << 31;
    }
  }
  mask &= ~1u;
  const int named = __builtin_popcount(mask);
  program->slots = std::min<uint32_t>(static_cast<uint32_t>(named), program->slots);
  program->instructions = n;
  for (uint32_t i = 0; i < n; ++i) {
    s_tier.words[i] = word_at(bytes + k + 4 * i);
    s_tier.bd_kind[i] = 0;
    s_tier.bd_magnitude[i] = 0;
    s_tier.wide_bltz[i] = 0;
  }
  bool ws_cull = false;
  if (psx_ws_auto_cull_on()) {
    ws_cull = psx_ws_func_has_screen_cull(s_tier.words, static_cast<int>(n));
    if (ws_cull) {
      for (uint32_t i = 0; i < n; ++i) {
        s_tier.wide_bltz[i] = psx_ws_cull_bltz_at(s_tier.words, static_cast<int>(n), static_cast<int>(i)) ? 1 : 0;
      }
    }
  }
  uint32_t sites[kMaxBackdrops];
  int kinds[kMaxBackdrops], magnitudes[kMaxBackdrops];
  const int found = psx_ws_backdrop_sites(s_tier.words, static_cast<int>(n), phys, kMaxBackdrops, sites, kinds,
                                          magnitudes);
  for (int f = 0; f < found; ++f) {
    const uint32_t i = (sites[f] - phys) / 4;
    if (sites[f] >= phys && i < n && (kinds[f] == 1 || kinds[f] == 2)) {
      s_tier.bd_kind[i] = static_cast<uint8_t>(kinds[f]);
      s_tier.bd_magnitude[i] = static_cast<int16_t>(magnitudes[f]);
    }
  }

  sljit_emit_begin(program, static_cast<int>(program->slots), ws_cull);
  // Code entered anywhere but its start must not run from the start.
  sljit_emit_op({kOpEntry, 0, 0, 0, entry, 0, 0});
  Pending pending = kNone;
  bool conditional = false;
  int32_t local_target = 0;
  uint32_t call_target = 0, call_check = 0, branch_at = 0;
  bool call_through_branch = false;
  int jumps = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = s_tier.words[i], pc = entry + 4 * i;
    if (s_tier.is_target[i]) {
      sljit_emit_write_back();
      sljit_emit_cache_empty();
      sljit_emit_op({kOpLabel, 0, 0, 0, i, 0, 0});
    }
    int32_t target = 0;
    const int c = classify_control(w, static_cast<int32_t>(4 * i), phys, &target);
    if (pending == kNone) {
      switch (c) {
        case 0:
          if (emit_one(w, s_tier.bd_kind[i], s_tier.bd_magnitude[i]) != 0) return false;
          break;
        case 1:
          pending = kReturn;
          break;
        case 2: {
          // The condition reads the registers before the delay slot and
          // before the link is written.
          sljit_emit_branch_condition(w, s_tier.wide_bltz[i] != 0);
          if ((w >> 26) == 1 && (((w >> 16) & 31) & 16) != 0) sljit_emit_set_constant(31, pc + 8);
          pending = kLocal;
          conditional = true;
          local_target = target / 4;
          branch_at = i;
          break;
        }
        case 3:
          pending = kLocal;
          conditional = false;
          local_target = target / 4;
          branch_at = i;
          break;
        case 5:
          sljit_emit_branch_register((w >> 21) & 31);
          pending = kIndirect;
          break;
        case 4:
          if (g_psx_cps_mode != 0) return false;
          if ((w >> 26) == 3) {
            sljit_emit_set_constant(31, pc + 8);
            call_target = ((pc + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2);
            call_through_branch = false;
            call_check = 1;
          } else {
            // JALR links into rd alone, as the console does: rd 0 writes no
            // link at all (no r31 in its place), so the call is a plain jump
            // with nothing to check on return. The target is read first, so
            // rd = rs jumps to the old value.
            const unsigned link = (w >> 11) & 31;
            sljit_emit_branch_register((w >> 21) & 31);
            if (link != 0) sljit_emit_set_constant(link, pc + 8);
            call_through_branch = true;
            call_check = link == 31 ? 1 : 0;
          }
          pending = kCall;
          break;
        default:
          return false;
      }
      continue;
    }
    if (c != 0 || emit_one(w, s_tier.bd_kind[i], s_tier.bd_magnitude[i]) != 0) return false;
    sljit_emit_write_back();
    switch (pending) {
      case kReturn:
        if (g_psx_cps_mode != 0) sljit_emit_op({kOpMov, kLocPc, 31, 0, 0, 0, 0});
        sljit_emit_op({kOpReturn, 0, 0, 0, 0, 0, 0});
        break;
      case kIndirect:
        sljit_emit_op({kOpMov, kLocPc, kLocBranch, 0, 0, 0, 0});
        sljit_emit_op({kOpReturn, 0, 0, 0, 0, 0, 0});
        break;
      case kLocal:
        if (++jumps > kMaxJumps) return false;
        if (static_cast<uint32_t>(local_target) <= branch_at) {
          // A loop: charge its instructions and let interrupts in before
          // the next pass, resuming at its head.
          sljit_emit_op({kOpBackJump, 0, 0, static_cast<uint8_t>(conditional ? 1 : 0),
                         static_cast<uint32_t>(local_target), entry + 4 * static_cast<uint32_t>(local_target),
                         i + 1 - static_cast<uint32_t>(local_target)});
        } else {
          sljit_emit_op({kOpJump, 0, 0, static_cast<uint8_t>(conditional ? 1 : 0),
                         static_cast<uint32_t>(local_target), 0, 0});
        }
        break;
      case kCall:
        sljit_emit_op({kOpCall, 0, static_cast<uint8_t>(call_through_branch ? kLocBranch : kLocImm), 0, call_target,
                       pc + 4, call_check});
        break;
      default:
        break;
    }
    sljit_emit_cache_empty();
    pending = kNone;
  }
  return pending == kNone && *sljit_program_check(*program) == '\0';
}

bool env_off(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

}  // namespace

int overlay_sljit_available() {
  int a = s_tier.available.load();
  if (a < 0) {
    a = env_off("PSX_NO_SLJIT") ? 0 : 1;
    s_tier.available.store(a);
  }
  return a;
}

int overlay_sljit_selftest() {
  int r = s_tier.selftest.load();
  if (r >= 0) return r;
  std::lock_guard<std::mutex> hold(s_tier.lock);
  if (s_tier.selftest.load() >= 0) return s_tier.selftest.load();
  // v0 = a0 + 1234 through a slot, a round trip of the body and lowering.
  SljitProgram p;
  p.slots = 1;
  p.instructions = 1;
  p.ops = {{kOpMov, kLocSlot0, 4, 0, 0, 0, 0},
           {kOpAdd, kLocSlot0, kLocSlot0, kLocImm, 1234, 0, 0},
           {kOpMov, 2, kLocSlot0, 0, 0, 0, 0},
           {kOpReturn, 0, 0, 0, 0, 0, 0}};
  const std::vector<uint8_t> body = sljit_body_write(p);
  SljitProgram back;
  r = 0;
  if (sljit_body_read(body.data(), static_cast<uint32_t>(body.size()), &back)) {
    SljitFunc fn = sljit_lower(back, nullptr);
    if (fn != nullptr) {
      CPUState cpu{};
      cpu.gpr[4] = 1000;
      fn(&cpu);
      r = cpu.gpr[2] == 2234 ? 1 : 0;
      sljit_free_code(fn);
    }
  }
  s_tier.selftest.store(r);
  return r;
}

int overlay_sljit_try_compile(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t window_start,
                              SljitCompileResult* out) {
  return overlay_sljit_try_compile_slots(entry, bytes, length, window_start, out, kSljitMaxSlots);
}

int overlay_sljit_try_compile_slots(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t window_start,
                                    SljitCompileResult* out, int max_slots) {
  *out = {};
  std::vector<uint8_t> body;
  SljitProgram program;
  program.slots = static_cast<uint32_t>(std::clamp(max_slots, 0, kSljitMaxSlots));
  {
    std::lock_guard<std::mutex> hold(s_tier.lock);
    if (!record(entry, bytes, length, window_start, &program)) {
      s_tier.declines.fetch_add(1);
      return 0;
    }
  }
  body = sljit_body_write(program);
  uint32_t size = 0;
  SljitFunc fn = sljit_lower(program, &size);
  if (fn == nullptr) {
    s_tier.declines.fetch_add(1);
    return 0;
  }
  out->serialized = static_cast<uint8_t*>(std::malloc(body.size()));
  if (out->serialized != nullptr) {
    std::memcpy(out->serialized, body.data(), body.size());
    out->body_length = static_cast<uint32_t>(body.size());
  }
  out->function = fn;
  out->region_start = entry & 0x1FFFFFFF;
  out->region_length = 4 * program.instructions;
  out->instruction_count = program.instructions;
  s_tier.compiles.fetch_add(1);
  s_tier.bytes.fetch_add(size);
  return 1;
}

void (*overlay_sljit_deserialize(const uint8_t* body, uint32_t length))(CPUState*) {
  if (body == nullptr || length == 0) return nullptr;
  SljitProgram program;
  if (!sljit_body_read(body, length, &program)) return nullptr;
  uint32_t size = 0;
  SljitFunc fn = sljit_lower(program, &size);
  if (fn != nullptr) s_tier.bytes.fetch_add(size);
  return fn;
}

uint32_t overlay_sljit_compile_fragment(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t base,
                                        CodeFragmentResult* result) {
  *result = {};
  SljitCompileResult r{};
  if (overlay_sljit_try_compile(entry, bytes, length, base, &r) == 0) return 0;
  *result = {r.function, r.region_start, r.region_length, r.serialized, r.body_length};
  return r.body_length;
}

void overlay_sljit_free_serialized(uint8_t* body) { std::free(body); }

void overlay_sljit_free_code(void (*function)(CPUState*)) { sljit_free_code(function); }

void overlay_sljit_get_status(int* available, int* selftest, uint64_t* compiles, uint64_t* declines,
                              uint64_t* bytes) {
  if (available != nullptr) *available = overlay_sljit_available();
  if (selftest != nullptr) *selftest = s_tier.selftest.load();
  if (compiles != nullptr) *compiles = s_tier.compiles.load();
  if (declines != nullptr) *declines = s_tier.declines.load();
  if (bytes != nullptr) *bytes = s_tier.bytes.load();
}

void overlay_sljit_reset() {
  s_tier.compiles.store(0);
  s_tier.declines.store(0);
  s_tier.bytes.store(0);
  s_tier.available.store(-1);
  s_tier.selftest.store(-1);
}
