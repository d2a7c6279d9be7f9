// The game-text image guard: generated game functions are valid only while RAM
// holds the text they were generated from, so the code guard needs the
// executable's loaded bytes (the file after its 2048-byte PS-X EXE header) as
// its reference. They come from the configured executable on the local disk,
// else from the disc: a file of the configured name, else SYSTEM.CNF's boot file.
#include "app/text_image_guard.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "core/code_guard.h"
#include "devices/iso_reader.h"

namespace {

constexpr uint64_t kExeHeaderBytes = 2048;
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr size_t kSystemCnfBytes = 2048;
// The longest boot path taken from SYSTEM.CNF: more than 64 characters stops the copy.
constexpr size_t kBootNameMax = 64;
// A PS-X EXE never loads more than the 2 MiB of RAM; anything larger is not an
// executable we could compare with, and a file or directory entry that claims
// it is not trusted with an allocation.
constexpr uint64_t kMaxExeBytes = kExeHeaderBytes + (2u << 20);

// The image the code guard refers to. It stays here for the rest of the run
// (the guard keeps only the pointer) and is replaced only once the guard has
// taken a new one: an image the guard refuses leaves the guard on the old one.
std::unique_ptr<uint8_t[]> s_image;

bool register_image(uint32_t load_address, std::unique_ptr<uint8_t[]> image, uint32_t length, const char* source,
                    const char* name) {
  if (!dirty_ram_register_text_image(load_address & kPhysMask, image.get(), length)) return false;
  s_image = std::move(image);
  if (name == nullptr) {
    std::printf("vantrel: text image guard armed (0x%08X..0x%08X, %s)\n", load_address, load_address + length,
                source);
  } else {
    std::printf("vantrel: text image guard armed (0x%08X..0x%08X, %s %s)\n", load_address, load_address + length,
                source, name);
  }
  return true;
}

// A file larger than any executable is refused before it is read, with a line
// that says which one, so the warning that follows has its reason.
bool refuse_oversized(uint64_t bytes, const char* source, const char* name) {
  if (bytes <= kMaxExeBytes) return false;
  std::printf("vantrel: text image guard: %s %s is %llu bytes, more than a PS-X EXE can hold (%llu); not used\n",
              source, name, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(kMaxExeBytes));
  return true;
}

bool arm_from_local(const char* exe_path, uint32_t load_address) {
  if (exe_path == nullptr || exe_path[0] == '\0') return false;
  // A folder opens as a stream on this host, with a meaningless size.
  std::error_code ec;
  if (std::filesystem::is_directory(exe_path, ec)) return false;
  std::ifstream in(exe_path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return false;
  const std::streamoff end = in.tellg();
  if (end <= static_cast<std::streamoff>(kExeHeaderBytes)) return false;
  if (refuse_oversized(static_cast<uint64_t>(end), "local EXE", exe_path)) return false;
  const uint64_t length = static_cast<uint64_t>(end) - kExeHeaderBytes;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[length]);
  if (image == nullptr) return false;
  in.seekg(static_cast<std::streamoff>(kExeHeaderBytes), std::ios::beg);
  in.read(reinterpret_cast<char*>(image.get()), static_cast<std::streamsize>(length));
  if (!in || in.gcount() != static_cast<std::streamsize>(length)) return false;
  return register_image(load_address, std::move(image), static_cast<uint32_t>(length), "local EXE", nullptr);
}

std::string last_component(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The boot file named by SYSTEM.CNF's first "cdrom:" path, without folder and
// version suffix; empty when there is none.
std::string boot_name_from_system_cnf(PS1::ISOReader& disc) {
  char cnf[kSystemCnfBytes] = {};
  const uint64_t got = disc.ReadFile("SYSTEM.CNF", reinterpret_cast<uint8_t*>(cnf), kSystemCnfBytes - 1);
  if (got == 0) return "";
  const std::string text(cnf, static_cast<size_t>(got));
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t at = lower.find("cdrom:");
  if (at == std::string::npos) return "";
  size_t i = at + 6;
  while (i < text.size() && (text[i] == '\\' || text[i] == '/')) ++i;
  std::string taken;
  while (i < text.size() && taken.size() <= kBootNameMax) {
    const char c = text[i];
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
    taken.push_back(c);
    ++i;
  }
  return last_component(taken);
}

bool arm_from_disc(PS1::ISOReader& disc, const char* exe_path, uint32_t load_address) {
  std::string candidate = exe_path != nullptr ? last_component(exe_path) : std::string();
  PS1::ISOFileEntry entry;
  if (candidate.empty() || !disc.FindFile(candidate, entry)) {
    const std::string boot = boot_name_from_system_cnf(disc);
    if (!boot.empty() && disc.FindFile(boot, entry)) candidate = boot;
  }
  if (candidate.empty() || !disc.FindFile(candidate, entry)) return false;
  if (entry.data_length <= kExeHeaderBytes) return false;
  if (refuse_oversized(entry.data_length, "disc", candidate.c_str())) return false;
  // The directory entry's size is the disc's word: bound it by what the image
  // holds behind the extent as well.
  const uint64_t sectors = disc.GetSectorCount();
  const uint64_t available = entry.extent_lba < sectors ? (sectors - entry.extent_lba) * PS1::kSectorBytes : 0;
  if (entry.data_length > available) return false;

  std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[entry.data_length]);
  if (whole == nullptr) return false;
  const uint64_t got = disc.ReadFile(candidate, whole.get(), entry.data_length);
  if (got <= kExeHeaderBytes) return false;
  const uint64_t length = got - kExeHeaderBytes;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[length]);
  if (image == nullptr) return false;
  std::memcpy(image.get(), whole.get() + kExeHeaderBytes, static_cast<size_t>(length));
  return register_image(load_address, std::move(image), static_cast<uint32_t>(length), "disc", candidate.c_str());
}

}  // namespace

void arm_text_image_guard(const char* exe_path, uint32_t load_address, const char* disc_path) {
  if (arm_from_local(exe_path, load_address)) return;
  if (disc_path != nullptr && disc_path[0] != '\0') {
    PS1::ISOReader disc;
    if (disc.Open(disc_path) && arm_from_disc(disc, exe_path, load_address)) return;
  }
  std::printf(
      "vantrel: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch will "
      "be conservative\n");
}
