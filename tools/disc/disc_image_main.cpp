// vantrel_disc_image IN.iso OUT.bin OUT.cue [--raw-file NAME=SECTORS ...]
// The cooked ISO 9660 image as a raw 2352-byte-sector image with its cue
// sheet; each named root-directory file is replaced by the raw sectors of
// SECTORS (e.g. XA audio made by vantrel_xa_write), whose count must match
// the file's extent. Outputs are written beside their names and renamed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/audio/audio_io.h"
#include "tools/disc/disc_image.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "vantrel_disc_image: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::vector<disc_image::RawFile> files;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--raw-file" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == spec.size()) return fail("bad --raw-file " + spec);
      disc_image::RawFile f{spec.substr(0, eq), {}};
      if (!read_file(spec.substr(eq + 1), f.sectors, error)) return fail(error);
      files.push_back(std::move(f));
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 3) {
    std::fprintf(stderr, "usage: vantrel_disc_image IN.iso OUT.bin OUT.cue [--raw-file NAME=SECTORS ...]\n");
    return 2;
  }
  // The cue sheet names the image by its file name alone: a name the sheet
  // cannot quote is refused.
  const std::string bin_name = std::filesystem::path(paths[1]).filename().string();
  if (bin_name.empty() || bin_name.find_first_of("\"\r\n") != std::string::npos) {
    return fail("the image's file name cannot go into a cue sheet: " + paths[1]);
  }
  std::vector<uint8_t> iso;
  if (!read_file(paths[0], iso, error)) return fail(error);
  const std::vector<uint8_t> raw = disc_image::raw_from_cooked(iso, files, error);
  if (raw.empty()) return fail(paths[0] + ": " + error);
  const std::string cue = disc_image::cue_sheet(bin_name);
  if (!audio_encode::write_file_replacing(paths[1], raw, error) ||
      !audio_encode::write_file_replacing(paths[2], std::vector<uint8_t>(cue.begin(), cue.end()), error)) {
    return fail(error);
  }
  return 0;
}
