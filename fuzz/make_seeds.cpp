// Writes the binary seed inputs of the fuzz corpora (executables, disc images,
// recompiler inputs) into the corpus folder given as the only argument; the
// text seeds are kept by hand. Run by hand when a seed changes:
//   cmake --build build --target fuzz_make_seeds && build/fuzz/fuzz_make_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/devices/iso_image.h"

namespace fs = std::filesystem;

namespace {

using vtest::IsoBuilder;
using vtest::iso_file;
using vtest::iso_folder;

constexpr uint32_t kLoad = 0x80010000;

fs::path s_root;

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

void write(const std::string& folder, const std::string& name, const std::string& bytes) {
  const fs::path path = s_root / folder / name;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string words(const std::vector<uint32_t>& code) {
  std::string out(4 * code.size(), '\0');
  for (size_t i = 0; i < code.size(); ++i) put32(out, 4 * i, code[i]);
  return out;
}

// Two functions: main calls helper through a JAL, loops on a branch and
// returns; helper returns 1.
std::string sample_code(uint32_t base) {
  const uint32_t helper = base + 0x20;
  return words({
      0x27BDFFE8,                               // addiu sp, sp, -24
      0xAFBF0010,                               // sw ra, 16(sp)
      0x0C000000 | ((helper >> 2) & 0x3FFFFFF), // jal helper
      0x00000000,                               // nop
      0x1440FFFE,                               // bnez v0, -2 words
      0x8FBF0010,                               // lw ra, 16(sp)
      0x03E00008,                               // jr ra
      0x27BD0018,                               // addiu sp, sp, 24
      0x03E00008,                               // helper: jr ra
      0x24020001,                               // addiu v0, zero, 1
  });
}

std::string exe_with(uint32_t load, const std::string& payload) {
  std::string exe = vfuzz::tiny_ps1_exe(load, 0);
  put32(exe, 0x1C, static_cast<uint32_t>(payload.size()));
  return exe + payload;
}

// The recompiler harness's input: mode byte, entry list, NUL, image.
std::string rc_input(uint8_t mode, const std::string& entries, const std::string& image) {
  return std::string(1, static_cast<char>(mode)) + entries + std::string(1, '\0') + image;
}

void ps1_exe_seeds() {
  const std::string valid = exe_with(kLoad, sample_code(kLoad));
  write("ps1_exe", "seed-valid.exe", valid);
  write("ps1_exe", "seed-header-only.exe", valid.substr(0, 2048));
  write("ps1_exe", "seed-truncated-header.exe", valid.substr(0, 100));
  std::string short_payload = valid;
  put32(short_payload, 0x1C, 0x1000);
  write("ps1_exe", "seed-size-past-file.exe", short_payload);
  std::string kuseg = exe_with(0x00010000, sample_code(0x00010000));
  put32(kuseg, 0x30, 0x001FFF00);
  write("ps1_exe", "seed-kuseg-addresses.exe", kuseg);
  std::string bss = valid;
  put32(bss, 0x28, 0x801FFFF0);  // bss address
  put32(bss, 0x2C, 0x100);       // bss size: past the end of RAM
  write("ps1_exe", "seed-bss-past-ram.exe", bss);
  write("ps1_exe", "unaligned-load-address.exe", exe_with(kLoad + 2, sample_code(kLoad + 2)));
  std::string entry = valid;
  put32(entry, 0x10, kLoad + 6);
  write("ps1_exe", "unaligned-entry-point.exe", entry);
}

void recompiler_seeds() {
  write("recompiler", "seed-exe", rc_input(0, "80010000 main\n80010020 helper # leaf\n",
                                           exe_with(kLoad, sample_code(kLoad))));
  write("recompiler", "seed-raw", rc_input(1, "0x80010000\n", sample_code(kLoad)));
  write("recompiler", "seed-bios", rc_input(2, "bfc00000 reset\n", sample_code(0xBFC00000)));
  // Not strict: a word no R3000 decodes, and a branch out of the image.
  std::string odd = sample_code(kLoad);
  put32(odd, 12, 0xFC000000);
  put32(odd, 16, 0x1000FFFF - 0x100);
  write("recompiler", "seed-untranslatable", rc_input(4, "80010000\n", exe_with(kLoad, odd)));
  write("recompiler", "seed-entry-outside", rc_input(0, "80020000\n", exe_with(kLoad, sample_code(kLoad))));
  // Code at a load address that is not a multiple of 4, falling through to
  // the end of an image whose size is not either.
  const std::string fall_through = std::string(2, '\0') + words({0, 0, 0}) + std::string(2, '\0');
  write("recompiler", "unaligned-load-address", rc_input(4, "80010004\n", exe_with(kLoad + 2, fall_through)));
}

const char* kSystemCnf = "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n";

std::string sample_disc() {
  const std::string exe = exe_with(kLoad, sample_code(kLoad));
  return IsoBuilder::build("SAMPLE", {iso_file("SYSTEM.CNF", kSystemCnf), iso_file("SLUS_000.01", exe),
                                      iso_folder("DATA", {iso_file("MOVIE.STR", std::string(100, 'M'))})});
}

// The root directory fills its sector exactly, and its last record is 33
// bytes long with a 1-byte identifier: the identifier lies past the record.
std::string short_last_record_disc() {
  std::string image = IsoBuilder::build("SHORT", {});
  const size_t root = IsoBuilder::kRootLba * IsoBuilder::kSector;
  size_t pos = 68;  // after "." and ".."
  for (int i = 0; pos + 33 < IsoBuilder::kSector; ++i) {
    const size_t left = IsoBuilder::kSector - 33 - pos;
    const size_t len = left > 255 ? 255 : left;
    const std::string id = "FILLER" + std::to_string(i) + ";1";
    std::string rec = IsoBuilder::record(id.data(), id.size(), IsoBuilder::kRootLba, 0, false);
    rec.resize(len, '\0');
    rec[0] = static_cast<char>(len);
    image.replace(root + pos, len, rec);
    pos += len;
  }
  std::string last = IsoBuilder::record("X", 1, IsoBuilder::kRootLba, 0, false).substr(0, 33);
  last[0] = 33;
  image.replace(root + pos, 33, last);
  return image;
}

// The root directory claims 1 GiB on a disc of a few sectors.
std::string huge_root_disc() {
  std::string image = IsoBuilder::build("HUGE", {iso_file("SYSTEM.CNF", kSystemCnf)});
  IsoBuilder::put_both(image, 16 * IsoBuilder::kSector + 156 + 10, 0x40000000);
  return image;
}

void disc_seeds() {
  const std::string disc = sample_disc();
  write("iso9660", "seed-cooked.iso", disc);
  write("iso9660", "seed-raw.bin", IsoBuilder::to_raw(IsoBuilder::build("RAW", {iso_file("A.TXT", "a")})));
  write("iso9660", "short-last-record.iso", short_last_record_disc());
  write("iso9660", "root-size-past-image.iso", huge_root_disc());

  write("disc_identity", "seed-serial.iso", disc);
  write("disc_identity", "seed-no-header.bin", std::string(1000, 'x') + "cdrom:\\SCES_123.45;1");
  write("disc_identity", "seed-cue-names-itself.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n");

  const std::string game = exe_with(kLoad, sample_code(kLoad));
  write("text_guard", "seed-local.exe", game);
  write("text_guard", "seed-disc-game-exe.iso", IsoBuilder::build("GUARD", {iso_file("GAME.EXE", game)}));
  write("text_guard", "seed-disc-system-cnf.iso", disc);
  write("text_guard", "short-last-record.iso", short_last_record_disc());
}

// The disc-image tool's input: a cooked image with a file for XA sectors,
// and copies whose extents wrap at 2^32.
void disc_tool_seeds() {
  const std::string xa = IsoBuilder::build(
      "XA", {iso_file("DATA.BIN", std::string(3000, 'd')), iso_file("SOUND.XA", std::string(3 * 2048, 'x'))});
  write("disc_image", "seed-with-xa.iso", xa);
  std::string wrapped = xa;
  IsoBuilder::put_both(wrapped, wrapped.find("SOUND.XA;1") - 33 + 2, 0xFFFFFFFEu);
  write("disc_image", "regress_file_extent_wraps.iso", wrapped);
  std::string root = xa;
  IsoBuilder::put_both(root, 16 * IsoBuilder::kSector + 156 + 2, 0xFFFFFFFFu);
  write("disc_image", "root-extent-wraps.iso", root);
}

// ---- Save-state slots and snapshot sections: edits of a fresh machine's
// sections (see savestate_fuzz.cpp and snapshot_sections_fuzz.cpp).

struct SectionEdit {
  uint8_t id;
  uint32_t offset;
  uint32_t value;
};

std::string le32(uint32_t v) {
  std::string out(4, '\0');
  put32(out, 0, v);
  return out;
}

// A slot edit list: flags 0, then per edit the section id, the offset and
// four bytes.
std::string slot_edits(const std::vector<SectionEdit>& edits) {
  std::string out(1, '\0');
  for (const SectionEdit& e : edits) out += std::string(1, static_cast<char>(e.id)) + le32(e.offset) + '\4' + le32(e.value);
  return out;
}

// A section edit list: the section, no change of length, then per edit a
// u16 offset and four bytes.
std::string section_edits(uint8_t id, const std::vector<SectionEdit>& edits) {
  std::string out{static_cast<char>(id - 1), '\0'};
  for (const SectionEdit& e : edits) {
    out += static_cast<char>(e.offset & 0xFF);
    out += static_cast<char>(e.offset >> 8);
    out += '\4' + le32(e.value);
  }
  return out;
}

void snapshot_seeds() {
  // An MDEC input transfer of four billion words with as many cycles of
  // credit on an enabled, busy channel; XA histories and a serial-port timer
  // beyond what the devices hold; a transfer with the counts it could have.
  const std::vector<SectionEdit> mdec_credit = {{12, 8, 0x01000201},  {12, 84, 0x0765432B},
                                                {12, 92, 1},          {12, 96, 0xFFFFFFFFu},
                                                {12, 100, 0xFFFFFFFFu}, {12, 104, 0xFFFFFFFFu}};
  const std::vector<SectionEdit> mdec_running = {{12, 8, 0x01000201}, {12, 84, 0x0765432B}, {12, 92, 1},
                                                 {12, 96, 0x100},     {12, 100, 0x100},     {12, 104, 0x40}};
  const std::vector<SectionEdit> xa_history = {{11, 4814, 0x7FFFFFFF}, {11, 4822, 0x80000000u}};
  const std::vector<SectionEdit> sio_timer = {{13, 487, 1}, {13, 492, 0x7FFFFFFF}};
  const struct {
    const char* name;
    std::vector<SectionEdit> edits;
  } cases[] = {
      {"dma-mdec-credit", mdec_credit}, {"dma-mdec-running", mdec_running},
      {"cdrom-xa-history", xa_history}, {"sio-shift-timer", sio_timer}};
  for (const auto& c : cases) {
    write("savestate", "seed-" + std::string(c.name), slot_edits(c.edits));
    write("snapshot_sections", "seed-" + std::string(c.name), section_edits(c.edits.front().id, c.edits));
  }
  write("savestate", "seed-unedited", std::string(1, '\0'));
  write("savestate", "seed-cut-inside-cpu", std::string(1, '\1') + le32(36 + 16 + 262));
  write("savestate", "seed-stale-build", slot_edits({{0, 16, 0x56544E31u}}));
  write("savestate", "seed-count-17", slot_edits({{0, 28, 17}}));
  write("savestate", "seed-section-64mib", slot_edits({{0, 36 + 8, 64u << 20}}));
  write("savestate", "seed-whole-header-only", "BXSP" + le32(3) + std::string(28, '\0'));
  for (uint8_t id = 1; id <= 16; ++id) {
    write("snapshot_sections", "seed-section-" + std::to_string(id), section_edits(id, {}));
  }
  write("snapshot_sections", "seed-gpu-one-byte-short", std::string{6, '\xFF'});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_FOLDER\n");
    return 2;
  }
  s_root = argv[1];
  ps1_exe_seeds();
  recompiler_seeds();
  disc_seeds();
  disc_tool_seeds();
  snapshot_seeds();
  return 0;
}
