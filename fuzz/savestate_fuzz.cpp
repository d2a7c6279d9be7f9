// Save-state files and slots. An input that begins with the snapshot magic is
// a whole slot file; any other input edits a fresh machine's snapshot, so the
// mutations reach the sections behind the header: a byte of flags (bit 0: cut
// the image at the next u32, modulo its size), then edits of a section id (0
// for the whole image), a u32 offset inside it (modulo its length), a length
// byte and that many bytes.
//
// A refused file must leave the machine exactly as it was, through the file
// reader and through a slot's load alike. A loaded one must save through a
// slot and load back the same, and the devices must then run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/boot_state.h"
#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "core/savestate.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/snapshot_machine.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCD;
constexpr uint32_t kEntry = 0x80010000;
constexpr uint32_t kResume = 0x80012340;

CPUState s_cpu;

void fresh_machine() {
  vtest::reset_snapshot_machine();
  s_cpu = CPUState{};
  s_cpu.pc = kResume;
}

// The whole machine as a snapshot would hold it, with the pc the record has
// now (the image's resume address when that cannot be dispatched).
std::string machine() {
  std::string out;
  CPUState copy = s_cpu;
  if (!boot_state_capture(&copy, kBios, kEntry, &out)) {
    copy.pc = kResume;
    boot_state_capture(&copy, kBios, kEntry, &out);
    out += "unresumable";
  }
  return out;
}

uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }

// Where a section's data start in a well-formed image, and how long they are.
bool find_section(const std::string& img, uint8_t id, size_t* start, size_t* length) {
  if (id == 0) {
    *start = 0;
    *length = img.size();
    return true;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(img.data());
  for (size_t at = kSnapshotHeaderBytes; at + 16 <= img.size();) {
    const uint64_t len = get_u64(p + at + 8);
    if (len > img.size() - at - 16) return false;
    if (get_u64(p + at) == id) {
      *start = at + 16;
      *length = static_cast<size_t>(len);
      return len > 0;
    }
    at += 16 + static_cast<size_t>(len);
  }
  return false;
}

std::string edited(const std::string& base, const uint8_t* data, size_t size) {
  std::string img = base;
  if (size == 0) return img;
  const bool cut = (data[0] & 1) != 0 && size >= 5;
  size_t at = cut ? 5 : 1;
  std::vector<std::pair<size_t, std::string>> edits;
  while (at + 6 <= size) {
    size_t start = 0;
    size_t length = 0;
    const bool found = find_section(base, data[at], &start, &length);
    const size_t offset = found ? start + get_u32(data + at + 1) % length : 0;
    const size_t len = data[at + 5];
    at += 6;
    std::string bytes;
    for (size_t i = 0; i < len && at < size; ++i) bytes.push_back(static_cast<char>(data[at++]));
    if (found) edits.emplace_back(offset, bytes);
  }
  for (const auto& [offset, bytes] : edits)
    for (size_t i = 0; i < bytes.size() && offset + i < img.size(); ++i) img[offset + i] = bytes[i];
  if (cut) img.resize(get_u32(data + 1) % img.size());
  return img;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "savestate_fuzz: %s (%s)\n", what, boot_state_last_refusal());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    fresh_machine();
    return machine();
  }();
  const bool whole = size >= 4 && std::memcmp(data, "BXSP", 4) == 0;
  const std::string img = whole ? std::string(reinterpret_cast<const char*>(data), size) : edited(base, data, size);
  const std::string path = vfuzz::write_temp("state_80010000_slot00.pst", img.data(), img.size()).string();

  fresh_machine();
  const std::string before = machine();
  if (boot_state_load(path.c_str(), kBios, kEntry, &s_cpu) == 0) {
    if (boot_state_last_refusal()[0] == '\0') fail("a refused load gives no reason");
    if (machine() != before) fail("a refused file changed the machine");
    savestate_configure(vfuzz::temp_folder().c_str(), kBios, kEntry);
    savestate_request_load(0);
    savestate_poll(&s_cpu, kResume);
    if (machine() != before) fail("a refused slot changed the machine");
    return 0;
  }
  // Loaded: the slot round trip holds the same machine.
  psx_cycles_resync_after_restore();
  savestate_configure(vfuzz::temp_folder().c_str(), kBios, kEntry);
  savestate_request_save(1);
  savestate_poll(&s_cpu, s_cpu.pc);
  savestate_drain();
  const std::string saved = machine();
  fresh_machine();
  const std::string slot1 = (vfuzz::temp_folder() / "state_80010000_slot01.pst").string();
  if (boot_state_load(slot1.c_str(), kBios, kEntry, &s_cpu) == 0) fail("a saved slot does not load");
  if (machine() != saved) fail("a slot loads back another machine");
  // The devices run from the loaded state without hanging.
  psx_cycles_resync_after_restore();
  for (int i = 0; i < 4; ++i) psx_advance_cycles(16384);
  return 0;
}
