#include "core/savestate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/boot_state.h"
#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_icache.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "tests/support/snapshot_machine.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCD;
constexpr uint32_t kEntry = 0x80010000;
constexpr uint32_t kResume = 0x80012340;

struct Section {
  uint64_t id;
  std::string data;
};

uint64_t read_u64(const std::string& s, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

std::vector<Section> split(const std::string& image) {
  std::vector<Section> out;
  size_t at = kSnapshotHeaderBytes;
  while (at < image.size()) {
    const uint64_t id = read_u64(image, at);
    const uint64_t len = read_u64(image, at + 8);
    out.push_back({id, image.substr(at + 16, len)});
    at += 16 + len;
  }
  return out;
}

std::string join(const std::string& header, const std::vector<Section>& sections) {
  std::string out = header.substr(0, kSnapshotHeaderBytes);
  for (const Section& s : sections) {
    const uint64_t len = s.data.size();
    out.append(reinterpret_cast<const char*>(&s.id), 8);
    out.append(reinterpret_cast<const char*>(&len), 8);
    out += s.data;
  }
  return out;
}

void set_u32(std::string* s, size_t at, uint32_t v) { std::memcpy(s->data() + at, &v, 4); }

class SaveState : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::reset_snapshot_machine();
    cpu = CPUState{};
  }

  // A machine state that differs everywhere with the seed.
  void scramble(uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (uint32_t& r : cpu.gpr) r = next();
    for (uint32_t& r : cpu.cop0) r = next();
    for (uint32_t& r : cpu.gte_data) r = next();
    for (uint32_t& r : cpu.gte_ctrl) r = next();
    cpu.hi = next();
    cpu.lo = next();
    cpu.pc = kResume + 4 * (seed & 0xFF);
    uint8_t* ram = memory_get_ram_ptr();
    for (uint32_t i = 0; i < 0x200000; i += 4096) ram[i + (seed & 0xFFF)] = static_cast<uint8_t>(next());
    memory_get_scratchpad_ptr()[seed & 0x3FF] = static_cast<uint8_t>(next() | 1);
    i_stat = next() & kIrqLineMask;
    i_mask = next() & kIrqLineMask;
    const uint16_t counts[3] = {uint16_t(next()), uint16_t(next()), uint16_t(next())};
    const uint32_t modes[3] = {next() & 0x3FF, next() & 0x3FF, next() & 0x3FF};
    const uint16_t targets[3] = {uint16_t(next()), uint16_t(next()), uint16_t(next())};
    const uint32_t toggles[3] = {next() & 1, next() & 1, next() & 1};
    const uint32_t fracs[3] = {next() & 7, next() & 7, next() & 7};
    timers_set_snapshot(counts, modes, targets, toggles, fracs);
    psx_cycles_restore_clock(&cpu, 1000000ull * seed + next() % 1000);
    std::vector<uint16_t> px(64 * 8);
    for (uint16_t& p : px) p = static_cast<uint16_t>(next());
    gr_vram_transfer_in(static_cast<int>(seed % 900), static_cast<int>(seed % 500), 64, 8, px.data());
    gpu_write_gp0(0xE3000000u | (seed & 0x3FF));
    gpu_write_gp0(0xE4000000u | 0x3FF | ((200 + seed % 50) << 10));
    gpu_write_gp0(0xE5000000u | (seed & 0x7FF));
    gpu_write_gp0(0xE2000000u | (seed & 0xFFFFF));
    gpu_write_gp0(0xE6000000u | (seed & 3));
    spu_get_ram_ptr()[(seed * 77) % spu_get_ram_bytes()] = static_cast<uint8_t>(next() | 1);
    uint32_t words[16];
    for (uint32_t& w : words) w = next();
    dirty_ram_set_bitmap_words(words, 16);
    // The timing state only has its snapshot readers to be set through
    // without moving the clock.
    uint8_t phase[4];
    const uint32_t since = next() % kVblankPeriodCycles;
    std::memcpy(phase, &since, 4);
    ASSERT_EQ(interrupts_vblank_snapshot_read(phase, 4), 1);
    std::vector<uint32_t> tags(1024, 1);
    for (int i = 0; i < 16; ++i) tags[next() % 1024] = 0x80010000u + 4 * (next() % 4096);
    ASSERT_EQ(psx_icache_snapshot_read(reinterpret_cast<const uint8_t*>(tags.data()), 4096), 1);
  }

  std::string capture() {
    std::string out;
    EXPECT_TRUE(boot_state_capture(&cpu, kBios, kEntry, &out));
    return out;
  }
  size_t hash() { return std::hash<std::string>{}(capture()); }
  int apply(const std::string& image) {
    return boot_state_apply(reinterpret_cast<const uint8_t*>(image.data()), image.size(), kBios, kEntry, &cpu);
  }

  CPUState cpu{};
};

TEST_F(SaveState, FileHasTheHeaderAndSixteenSectionsInOrder) {
  scramble(1);
  const std::string img = capture();
  uint32_t head[9];
  std::memcpy(head, img.data(), sizeof head);
  EXPECT_EQ(std::string(img, 0, 4), "BXSP");
  EXPECT_EQ(head[1], 3u);
  EXPECT_EQ(head[2], kBios);
  EXPECT_EQ(head[3], kEntry);
  EXPECT_EQ(head[5], 12u);
  EXPECT_EQ(head[6], 5u);
  EXPECT_EQ(head[7], 16u);
  const std::vector<Section> s = split(img);
  ASSERT_EQ(s.size(), 16u);
  const size_t sizes[16] = {524, 2097152, 1024, 8, 52, 8, 280, 1048576, 2740, 524288, 4895, 236, 549, 64, 4, 4096};
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(s[i].id, i + 1);
    EXPECT_EQ(s[i].data.size(), sizes[i]) << "section " << i + 1;
  }
}

// The file layout stays byte for byte what it was when each unit took over
// its own section: a hash per section of a fixed machine state, so a change
// names the section it touched. (The GPU section grew by the rectangle flips,
// four zero bytes here, after its unchanged 276.)
TEST_F(SaveState, SectionBytesMatchTheGoldenLayout) {
  scramble(13);
  const uint64_t golden[16] = {0x9D1F907531322F4Cull, 0xA687A2CB6EA22325ull, 0x189F8A0DD981A1B0ull, 0x42A15FE358091874ull,
                                0x221353053107404Cull, 0x2C85E6BBB4B3C57Aull, 0xDF09D4F7D31D7EA9ull, 0xCAFA1C69883C0887ull,
                                0x75D266A3820515B5ull, 0x2085C3BE7EA73BFEull, 0x126392610FEADA13ull, 0x4333BA7B0677729Dull,
                                0xFB017A5F46C23621ull, 0x9A354F97D390E9F3ull, 0x87131285763760D9ull, 0x7B6E873D6A4CD3E3ull};
  const std::vector<Section> s = split(capture());
  ASSERT_EQ(s.size(), 16u);
  for (size_t i = 0; i < s.size(); ++i) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (char c : s[i].data) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    EXPECT_EQ(h, golden[i]) << "section " << s[i].id << std::hex << " hashes to 0x" << h;
  }
}

// Every section restores alone: a file made of state B with one section from
// state A reads back exactly as written.
TEST_F(SaveState, EverySectionRoundTripsAlone) {
  scramble(7);
  const std::string a = capture();
  scramble(3);
  const std::string b = capture();
  const std::vector<Section> sa = split(a);
  for (size_t i = 0; i < sa.size(); ++i) {
    std::vector<Section> mixed = split(b);
    mixed[i] = sa[i];
    const std::string img = join(b, mixed);
    ASSERT_EQ(apply(img), 1) << "section " << i + 1;
    EXPECT_EQ(capture(), img) << "section " << i + 1;
    ASSERT_EQ(apply(b), 1);
    EXPECT_EQ(capture(), b);
  }
  ASSERT_NE(a, b);
}

// A file of the first fourteen sections (written before the timing sections
// existed) is a whole machine: it loads, and the timing stays as it was.
TEST_F(SaveState, AFileWithoutTheTimingSectionsLoads) {
  scramble(21);
  std::vector<Section> old = split(capture());
  old.resize(14);
  std::string img = join(capture(), old);
  set_u32(&img, 28, 14);
  scramble(22);
  std::vector<Section> expect = split(capture());
  std::copy(old.begin(), old.end(), expect.begin());
  ASSERT_EQ(apply(img), 1);
  const std::string now = capture();
  EXPECT_EQ(now, join(now, expect));
}

// A GPU section of 276 bytes (written before the rectangle flips were kept)
// loads with both flips off; no other short size does.
TEST_F(SaveState, AGpuSectionWithoutTheRectangleFlipsLoads) {
  scramble(31);
  gpu_write_gp0(0xE1000000u | 3u << 12);
  std::vector<Section> old = split(capture());
  ASSERT_EQ(old[6].id, 7u);
  ASSERT_EQ(old[6].data.size(), 280u);
  old[6].data.resize(276);
  const std::string img = join(capture(), old);
  scramble(32);
  ASSERT_EQ(apply(img), 1);
  const std::vector<Section> now = split(capture());
  EXPECT_EQ(now[6].data, old[6].data + std::string(4, '\0'));
  old[6].data.resize(278);
  const size_t before = hash();
  EXPECT_EQ(apply(join(capture(), old)), 0);
  EXPECT_EQ(hash(), before);
}

TEST_F(SaveState, SectionsInAnotherOrderOrRepeatedLoad) {
  scramble(5);
  const std::string a = capture();
  scramble(6);
  std::vector<Section> s = split(a);
  std::reverse(s.begin(), s.end());
  s.push_back(s.front());
  std::string img = join(a, s);
  set_u32(&img, 28, static_cast<uint32_t>(s.size()));
  ASSERT_EQ(apply(img), 1);
  EXPECT_EQ(capture(), a);
}

// Broken files are refused as a whole: the machine's state hashes the same.
TEST_F(SaveState, BrokenFilesChangeNothing) {
  scramble(11);
  const std::string good = capture();
  scramble(12);
  const size_t before = hash();
  std::map<std::string, std::string> cases;
  // Truncated at every section boundary and inside the header.
  size_t at = kSnapshotHeaderBytes;
  cases["header cut"] = good.substr(0, 20);
  for (const Section& s : split(good)) {
    cases["cut before " + std::to_string(s.id)] = good.substr(0, at);
    cases["cut inside " + std::to_string(s.id)] = good.substr(0, at + 16 + s.data.size() / 2);
    at += 16 + s.data.size();
  }
  const char* header_names[] = {"magic", "version", "bios", "entry", "build stamp", "overlay iface", "codegen"};
  for (int i = 0; i < 7; ++i) {
    std::string bad = good;
    bad[4 * i] ^= 1;
    cases[std::string("header ") + header_names[i]] = bad;
  }
  {
    std::string bad = good;
    set_u32(&bad, 28, 13);
    cases["section count short"] = bad;
  }
  const std::vector<Section> sections = split(good);
  for (size_t i = 0; i < sections.size(); ++i) {
    for (int delta : {-1, 1}) {
      std::vector<Section> s = sections;
      const size_t step = s[i].id == 14 ? 4 : 1;  // the bitmap: whole words, another count
      s[i].data.resize(delta < 0 ? s[i].data.size() - step : s[i].data.size() + step);
      cases["size " + std::to_string(s[i].id) + (delta < 0 ? "-1" : "+1")] = join(good, s);
    }
  }
  {
    std::vector<Section> s = sections;
    s[3].id = 99;
    cases["unknown id"] = join(good, s);
  }
  // Device sections with indexes out of range: filled with 0xFF. The DMA
  // section has no index; a transfer with more words left than it started
  // with stands in for it.
  {
    std::vector<Section> s = sections;
    set_u32(&s[11].data, 96, 1);      // first MDEC transfer: total
    set_u32(&s[11].data, 100, 5);     // remaining
    cases["device 12 remaining above total"] = join(good, s);
  }
  // Counts the DMA controller can never hold; the first one would have moved
  // four billion words at the first step.
  struct Poke {
    const char* name;
    std::vector<std::pair<size_t, uint32_t>> words;
  };
  const Poke dma_pokes[] = {
      {"mdec credit beyond the words left", {{92, 1}, {96, 0x100}, {100, 0x100}, {104, 0xFFFFFFFFu}}},
      {"mdec out credit one past 14 a word", {{112, 1}, {116, 2}, {120, 2}, {124, 29}}},
      {"mdec transfer larger than RAM", {{92, 1}, {96, 0x80001}, {100, 0x80001}}},
      {"mdec counts on an idle channel", {{96, 4}, {100, 4}}},
      {"cdrom credit beyond the words left", {{132, 1}, {136, 0x200}, {140, 0x10}, {144, 0x11}}},
      {"cdrom transfer larger than RAM", {{132, 1}, {136, 0x80001}}},
      {"cdrom counts on an idle channel", {{136, 8}}},
      {"completion delay longer than its words", {{152 + 12 * 2, 1}, {156 + 12 * 2, 10}, {160 + 12 * 2, 11}}},
      {"completion delay on a channel that arms none", {{152, 1}, {156, 10}, {160, 10}}},
      {"completion counts while idle", {{156 + 12 * 4, 3}}},
      {"dicr bits the register does not keep", {{88, 1u << 8}}},
  };
  for (const Poke& p : dma_pokes) {
    std::vector<Section> s = sections;
    for (const auto& [at, v] : p.words) set_u32(&s[11].data, at, v);
    cases[std::string("device 12 ") + p.name] = join(good, s);
  }
  // CD-ROM values outside what the controller holds: XA histories beyond 16
  // bits (the decoder multiplies them), a presentation delay above its start,
  // a flag that is neither 0 nor 1.
  for (const auto& [at, v] : std::vector<std::pair<size_t, uint32_t>>{
           {4814, 32768}, {4826, static_cast<uint32_t>(-32769)}, {17, 5001}, {17, 0xFFFFFFFFu}, {4833, 2}}) {
    std::vector<Section> s = sections;
    set_u32(&s[10].data, at, v);
    cases["device 11 value " + std::to_string(v) + " at " + std::to_string(at)] = join(good, s);
  }
  // GPU registers with bits their commands never set.
  for (const auto& [at, v] : std::vector<std::pair<size_t, uint32_t>>{
           {0, 16}, {16, 2}, {28, 0x100000}, {56, 1024}, {64, 1024}, {68, static_cast<uint32_t>(-1025)}}) {
    std::vector<Section> s = sections;
    set_u32(&s[6].data, at, v);
    cases["device 7 value " + std::to_string(v) + " at " + std::to_string(at)] = join(good, s);
  }
  // Serial-port timers beyond their start or below 0, a flag of 2.
  const Poke sio_pokes[] = {
      {"shift timer above its start", {{487, 1}, {492, 1089}}},
      {"acknowledge timer below 0", {{509, 1}, {513, 0xFFFFFFFFu}}},
      {"shift flag 2", {{487, 2}}},
  };
  for (const Poke& p : sio_pokes) {
    std::vector<Section> s = sections;
    for (const auto& [at, v] : p.words) set_u32(&s[12].data, at, v);
    cases[std::string("device 13 ") + p.name] = join(good, s);
  }
  for (uint64_t id : {7u, 9u, 11u, 13u}) {
    std::vector<Section> s = sections;
    std::fill(s[id - 1].data.begin(), s[id - 1].data.end(), '\xFF');
    cases["device " + std::to_string(id) + " garbage"] = join(good, s);
  }
  for (uint32_t pc : {0u, kPsxSentinelEpc, kResume + 2}) {
    std::vector<Section> s = sections;
    std::memcpy(s[0].data.data() + 32 * 4, &pc, 4);
    cases["resume pc " + std::to_string(pc)] = join(good, s);
  }
  for (const auto& [name, img] : cases) {
    testing::internal::CaptureStdout();
    const int loaded = apply(img);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded, 0) << name;
    if (name != "header cut") {
      EXPECT_NE(said.find("normal boot + recapture"), std::string::npos) << name;
    }
    EXPECT_EQ(hash(), before) << name;
  }
  ASSERT_EQ(apply(good), 1);
}

// The limits themselves are states the devices can hold.
TEST_F(SaveState, CountsAtTheirLimitsLoad) {
  scramble(14);
  std::vector<Section> s = split(capture());
  for (const auto& [at, v] : std::vector<std::pair<size_t, uint32_t>>{
           {92, 1}, {96, 0x80000}, {100, 0x100}, {104, 0x100}, {112, 1}, {116, 2}, {120, 2}, {124, 28},
           {132, 1}, {136, 0x10}, {140, 0x10}, {144, 0x10}, {152 + 12 * 4, 1}, {156 + 12 * 4, 5},
           {160 + 12 * 4, 5 * 48}}) {
    set_u32(&s[11].data, at, v);
  }
  for (const auto& [at, v] : std::vector<std::pair<size_t, uint32_t>>{
           {4814, 32767}, {4818, static_cast<uint32_t>(-32768)}, {4822, 0}, {4826, static_cast<uint32_t>(-1)}, {17, 5000}}) {
    set_u32(&s[10].data, at, v);
  }
  for (const auto& [at, v] : std::vector<std::pair<size_t, uint32_t>>{{487, 1}, {492, 1088}, {509, 1}, {513, 1258}})
    set_u32(&s[12].data, at, v);
  for (const auto& [at, v] : std::vector<std::pair<size_t, uint32_t>>{
           {0, 15}, {28, 0xFFFFF}, {56, 1023}, {64, static_cast<uint32_t>(-1024)}, {68, 1023}})
    set_u32(&s[6].data, at, v);
  const std::string img = join(capture(), s);
  ASSERT_EQ(apply(img), 1) << boot_state_last_refusal();
  EXPECT_EQ(capture(), img);
}

TEST_F(SaveState, InterruptRegistersComeBackAsTheRegistersHoldThem) {
  scramble(2);
  std::vector<Section> s = split(capture());
  const uint32_t all = 0xFFFFFFFFu;
  std::memcpy(s[3].data.data(), &all, 4);
  std::memcpy(s[3].data.data() + 4, &all, 4);
  ASSERT_EQ(apply(join(capture(), s)), 1);
  EXPECT_EQ(i_stat, kIrqLineMask);
  EXPECT_EQ(i_mask, kIrqLineMask);
}

TEST_F(SaveState, RendererFollowsTheRestoredDrawingState) {
  scramble(4);
  const std::string a = capture();
  int l0, t0, r0, b0;
  gr_get_draw_area(&l0, &t0, &r0, &b0);
  scramble(9);
  ASSERT_EQ(apply(a), 1);
  int l, t, r, b;
  gr_get_draw_area(&l, &t, &r, &b);
  EXPECT_EQ(l, l0);
  EXPECT_EQ(t, t0);
  EXPECT_EQ(r, r0);
  EXPECT_EQ(b, b0);
}

TEST_F(SaveState, SaveRefusesAResumeAddressThatCannotBeDispatched) {
  vtest::TempDir dir;
  const std::string path = (dir.path() / "s.pst").string();
  scramble(1);
  ASSERT_NE(boot_state_save(&cpu, kBios, kEntry, path.c_str()), 0);
  const std::string old = vtest::read_file(path);
  testing::internal::CaptureStderr();
  for (uint32_t pc : {0u, kPsxSentinelEpc, kResume + 1}) {
    cpu.pc = pc;
    EXPECT_EQ(boot_state_save(&cpu, kBios, kEntry, path.c_str()), 0) << pc;
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot resume"), std::string::npos);
  EXPECT_EQ(vtest::read_file(path), old);
  // A save that cannot be written reports it and leaves no file.
  const std::string missing = (dir.path() / "no" / "s.pst").string();
  cpu.pc = kResume;
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_save(&cpu, kBios, kEntry, missing.c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("save failed"), std::string::npos);
}

TEST_F(SaveState, FileRoundTripAndBootCaptureOnce) {
  vtest::TempDir dir;
  const std::string path = (dir.path() / "boot.pst").string();
  scramble(8);
  const std::string a = capture();
  ASSERT_EQ(boot_state_set_capture(path.c_str(), kBios, kEntry), 1);
  testing::internal::CaptureStdout();
  boot_state_trigger_capture(&cpu);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boot_state: complete snapshot saved -> " + path + "\n");
  EXPECT_EQ(vtest::read_file(path), a);
  std::filesystem::remove(path);
  boot_state_trigger_capture(&cpu);  // disarmed
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry, path.c_str()), 1);
  scramble(10);
  ASSERT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &cpu), 1);
  EXPECT_EQ(capture(), a);
  EXPECT_EQ(boot_state_load((dir.path() / "none").c_str(), kBios, kEntry, &cpu), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(boot_state_load(path.c_str(), kBios, kEntry + 4, &cpu), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boot_state: snapshot absent/stale -> normal boot + recapture\n");
  // A capture path that does not fit is refused, not cut.
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_set_capture(std::string(600, 'x').c_str(), kBios, kEntry), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("capture path longer"), std::string::npos);
}

TEST_F(SaveState, SlotsSaveAtThePollAndReportLoadFailures) {
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), kBios, kEntry);
  scramble(3);
  const std::string a = capture();
  EXPECT_EQ(savestate_request_save(12), 0);
  EXPECT_EQ(savestate_request_save(4), 1);
  EXPECT_EQ(savestate_request_save(11), 1);  // replaces slot 4
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, kResume + 8);
  savestate_drain();
  const std::string slot11 = (dir.path() / "state_80010000_slot11.pst").string();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestate: SAVED slot 11 @ pc=0x80012348 -> " + slot11 + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state_80010000_slot04.pst"));
  // The live record keeps its pc; the file holds the resume address.
  std::string expect = a;
  const uint32_t resume = kResume + 8;
  set_u32(&expect, kSnapshotHeaderBytes + 16 + 32 * 4, resume);
  EXPECT_EQ(vtest::read_file(slot11), expect);
  EXPECT_EQ(capture(), a);

  EXPECT_EQ(savestate_request_load(2), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, kResume);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("savestate: LOAD FAILED slot 2 (missing/mismatched)"),
            std::string::npos);
  EXPECT_EQ(capture(), a);
}

TEST_F(SaveState, ALoadedSlotResumesAtItsSavedAddress) {
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), kBios, kEntry);
  scramble(3);
  ASSERT_EQ(savestate_request_save(0), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, kResume + 12);
  savestate_drain();  // no writer thread across the death test's fork
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(savestate_request_load(0), 1);
  // Outside the run loop the resume ends the run; the LOADED line comes first.
  EXPECT_DEATH(savestate_poll(&cpu, kResume), "LOADED slot 0 -> resuming pc=0x8001234C");
}

// The file is written off the emulation thread: a load of the same slot at
// the same poll still finds the save on disk, and a write that fails says so.
TEST_F(SaveState, ALoadWaitsForItsSlotsWriteAndFailedWritesAreReported) {
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), kBios, kEntry);
  scramble(3);
  EXPECT_DEATH(
      {
        savestate_request_save(5);
        savestate_request_load(5);
        savestate_poll(&cpu, kResume + 16);
      },
      "SAVED slot 5 @ pc=0x80012350[^\n]*\n(.*\n)*savestate: LOADED slot 5 -> resuming pc=0x80012350");
  savestate_configure((dir.path() / "gone").c_str(), kBios, kEntry);
  ASSERT_EQ(savestate_request_save(1), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, kResume);
  savestate_drain();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("boot_state: save failed -> "), std::string::npos) << said;
  EXPECT_NE(said.find("savestate: SAVE FAILED slot 1 @ pc=0x80012340"), std::string::npos) << said;
}

// The devices trail the clock between services; a slot holds them as of the
// saved count, since a load declares them synchronised there.
TEST_F(SaveState, ASlotHoldsTheDevicesAtTheSavedCount) {
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), kBios, kEntry);
  psx_advance_cycles(1);  // a service: the next one is a while away
  const uint16_t before = static_cast<uint16_t>(timers_read(kTimersBase));
  psx_advance_cycles(1000);
  ASSERT_EQ(savestate_request_save(0), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, kResume);
  savestate_drain();
  testing::internal::GetCapturedStderr();
  const std::vector<Section> s = split(vtest::read_file((dir.path() / "state_80010000_slot00.pst").string()));
  ASSERT_EQ(s.size(), 16u);
  uint16_t counted;
  std::memcpy(&counted, s[4].data.data(), 2);  // timer 0 counts the system clock
  EXPECT_EQ(counted, static_cast<uint16_t>(before + 1000));
}

// A folder is refused when configured unless every slot path in it fits, so
// no poll can fail on the path.
TEST_F(SaveState, SlotPathsThatDoNotFitAreRefused) {
  const size_t longest = 511 - std::strlen("/state_80010000_slot00.pst");
  testing::internal::CaptureStderr();
  savestate_configure(std::string(longest + 1, 'd').c_str(), kBios, kEntry);
  EXPECT_EQ(savestate_request_save(0), 0);
  EXPECT_EQ(savestate_request_load(0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "savestate: folder longer than " + std::to_string(longest) +
                " characters, save states off\nsavestate: not configured\nsavestate: not configured\n");
  // The longest folder that fits: the slot's path is whole, so the failure
  // is the missing folder's, and a load says why it failed.
  const std::string folder(longest, 'd');
  savestate_configure(folder.c_str(), kBios, kEntry);
  ASSERT_EQ(savestate_request_save(11), 1);
  ASSERT_EQ(savestate_request_load(11), 1);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  savestate_poll(&cpu, kResume);
  savestate_drain();
  testing::internal::GetCapturedStdout();
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string path = folder + "/state_80010000_slot11.pst";
  EXPECT_EQ(path.size(), 511u);
  EXPECT_NE(said.find("savestate: SAVE FAILED slot 11 @ pc=0x80012340 -> " + path), std::string::npos) << said;
  EXPECT_NE(said.find("savestate: LOAD FAILED slot 11 (missing/mismatched) " + path + ": cannot be opened: "),
            std::string::npos)
      << said;
}

// Every refused slot says so with the reason; the reader never reads more
// than a snapshot can hold, whatever length the file claims.
TEST_F(SaveState, EveryFailedLoadSaysWhy) {
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), kBios, kEntry);
  const std::string name = "state_80010000_slot03.pst";
  const std::string slot = (dir.path() / name).string();
  scramble(4);
  const std::string good = capture();
  scramble(5);
  const size_t before = hash();
  auto with_u32 = [&](size_t at, uint32_t v) {
    std::string img = good;
    set_u32(&img, at, v);
    return img;
  };
  struct Case {
    const char* name;
    std::function<void()> make;  // writes the slot file (or leaves it absent)
    const char* reason;
  };
  auto write = [&](const std::string& img) { return [&, img] { dir.write_file(name, img); }; };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(slot); }, "cannot be opened: "},
      {"short header", write(good.substr(0, 35)), "shorter than a snapshot header"},
      {"another build", write(with_u32(16, kSnapshotBuildStamp ^ 0x00010000u)), "written by another build"},
      {"another bios", write(with_u32(8, kBios + 1)), "written with another BIOS"},
      {"another game", write(with_u32(12, kEntry + 4)), "written for another game"},
      {"one byte too long", write(good + '\0'), "longer than a whole snapshot"},
      {"sparse terabyte",
       [&] {
         dir.write_file(name, good);
         std::error_code ec;
         std::filesystem::resize_file(slot, 1ull << 40, ec);
         if (ec) std::filesystem::resize_file(slot, 1ull << 33);
       },
       "longer than a whole snapshot"},
      {"a folder", [&] { std::filesystem::create_directory(slot); }, "not a regular file"},
      {"a pipe",
       [&] {
         std::filesystem::remove(slot);
         ASSERT_EQ(mkfifo(slot.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"section past the end", write(good.substr(0, good.size() - 1)), "runs past the end"},
      {"section claims 64 MiB", write(with_u32(kSnapshotHeaderBytes + 8, 64u << 20)), "runs past the end"},
      {"count beyond the sections", write(with_u32(28, 17)), "cut short after 16 of 17 sections"},
      {"unknown section", write(with_u32(kSnapshotHeaderBytes, 99)), "unknown section 99"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(slot);
    c.make();
    ASSERT_EQ(savestate_request_load(3), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    savestate_poll(&cpu, kResume);
    const std::string said = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.rfind("savestate: LOAD FAILED slot 3 (missing/mismatched) " + slot + ": ", 0), 0u)
        << c.name << ": " << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << c.name << ": " << said;
    EXPECT_EQ(hash(), before) << c.name;
  }
  std::filesystem::remove(slot);
}

// The stamp in the header names the build of the generated code, as the
// overlay cache's build folder does.
TEST_F(SaveState, TheBuildStampIsTheOverlayCacheHash) {
  scramble(1);
  const std::string img = capture();
  uint32_t stamp;
  std::memcpy(&stamp, img.data() + 16, 4);
  EXPECT_EQ(stamp, kOverlayCodegenHash);
  std::string other = img;
  set_u32(&other, 16, kOverlayCodegenHash + 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(apply(other), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boot_state: snapshot absent/stale -> normal boot + recapture\n");
  EXPECT_NE(std::string(boot_state_last_refusal()).find("another build"), std::string::npos);
}

// A save asked for while a guest call runs nested (an event handler that a
// BIOS hook called) waits for the outermost dispatch; a load asked for with
// it waits too, so the save still comes first.
TEST_F(SaveState, ASaveInsideANestedCallWaitsForTheOutermostDispatch) {
  vtest::TempDir dir;
  savestate_configure(dir.path().c_str(), kBios, kEntry);
  const std::string slot = (dir.path() / "state_80010000_slot07.pst").string();
  scramble(6);
  ASSERT_EQ(savestate_request_save(7), 1);
  ASSERT_EQ(savestate_request_load(8), 1);
  testing::internal::CaptureStderr();
  g_psx_dispatch_depth = 2;
  savestate_poll(&cpu, kResume + 4);
  savestate_drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(slot));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  g_psx_dispatch_depth = 1;
  savestate_poll(&cpu, kResume + 8);
  savestate_drain();
  g_psx_dispatch_depth = 0;
  testing::internal::GetCapturedStdout();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("savestate: SAVED slot 7 @ pc=0x80012348"), std::string::npos) << said;
  EXPECT_NE(said.find("savestate: LOAD FAILED slot 8"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(slot));
}

}  // namespace
