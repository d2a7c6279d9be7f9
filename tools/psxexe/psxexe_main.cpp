// vantrel_psxexe: wraps a flat guest binary as a PS-X EXE.
//
//   vantrel_psxexe --bin PROGRAM.bin --nm PROGRAM.nm --load 0x80010000
//                  --out PROGRAM.exe [--sp 0x801FFF00]
//
// The entry point is the symbol `_start` and the cleared area runs from
// `__bss_start` to `_end`, all read from `nm` output of the linked program.
// The payload is padded to whole 2048-byte sectors as discs store it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static constexpr size_t kHeaderSize = 2048;
static constexpr size_t kSectorSize = 2048;
static constexpr uint32_t kDefaultStack = 0x801FFF00;
static constexpr size_t kMaxPayload = 0x200000;  // the console's RAM

static bool parse_u32(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

static int fail(const std::string& what) {
  std::fprintf(stderr, "vantrel_psxexe: %s\n", what.c_str());
  return 1;
}

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !opt.count("--bin") || !opt.count("--nm") || !opt.count("--out") ||
      !opt.count("--load"))
    return fail("usage: --bin FILE --nm FILE --load ADDR --out FILE [--sp ADDR]");

  uint32_t load = 0, sp = kDefaultStack;
  if (!parse_u32(opt["--load"], load)) return fail("bad --load value " + opt["--load"]);
  if (opt.count("--sp") && !parse_u32(opt["--sp"], sp)) return fail("bad --sp value " + opt["--sp"]);

  std::ifstream bin(opt["--bin"], std::ios::binary);
  if (!bin) return fail("cannot read " + opt["--bin"]);
  std::vector<uint8_t> payload((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  if (payload.empty()) return fail(opt["--bin"] + ": empty program");
  if (payload.size() > kMaxPayload) return fail(opt["--bin"] + ": program larger than 2 MiB");
  payload.resize((payload.size() + kSectorSize - 1) / kSectorSize * kSectorSize, 0);

  std::ifstream nm(opt["--nm"]);
  if (!nm) return fail("cannot read " + opt["--nm"]);
  std::map<std::string, uint32_t> symbols;
  for (std::string line; std::getline(nm, line);) {
    std::istringstream in(line);
    std::vector<std::string> tok{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    uint32_t addr = 0;
    if (tok.size() < 3) continue;
    // A 64-bit nm prints 32-bit addresses sign-extended to 16 digits.
    std::string a = tok[0].size() == 16 ? tok[0].substr(8) : tok[0];
    if (parse_u32("0x" + a, addr)) symbols[tok.back()] = addr;
  }
  if (!symbols.count("_start")) return fail(opt["--nm"] + ": no _start symbol");
  uint32_t bss = symbols.count("__bss_start") ? symbols["__bss_start"] : 0;
  uint32_t end = symbols.count("_end") ? symbols["_end"] : bss;

  std::vector<uint8_t> file(kHeaderSize, 0);
  std::memcpy(file.data(), "PS-X EXE", 8);
  put32(file, 0x10, symbols["_start"]);
  put32(file, 0x18, load);
  put32(file, 0x1C, static_cast<uint32_t>(payload.size()));
  // The BSS starts at the end of the linked program; sector padding of the
  // payload may cover its first bytes, which are zero either way.
  uint32_t payload_end = load + static_cast<uint32_t>(payload.size());
  if (bss < payload_end) bss = payload_end < end ? payload_end : end;
  put32(file, 0x28, end > bss ? bss : 0);
  put32(file, 0x2C, end > bss ? end - bss : 0);
  put32(file, 0x30, sp);
  put32(file, 0x38, sp);
  static const char kMarker[] = "vantrel guest program";
  std::memcpy(file.data() + 0x4C, kMarker, sizeof kMarker - 1);
  file.insert(file.end(), payload.begin(), payload.end());

  fs::path out = opt["--out"];
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!o) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) return fail("cannot rename " + tmp.string() + " to " + out.string() + ": " + ec.message());
  return 0;
}
