// The main of a harness in the default build: the empty input, then every
// file of the harness's seed corpus folder (or of the files and folders named
// on the command line, in name order) goes once through the harness. Each
// input that once made a parser crash stays in the corpus, so this run is the
// regression test; a crash ends the process and fails it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool collect(const fs::path& root, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    files.push_back(root);
    return true;
  }
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "%s: no such file or folder\n", root.c_str());
    return false;
  }
  std::vector<fs::path> found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file(ec)) found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> roots(argv + 1, argv + argc);
  if (roots.empty()) roots.push_back(VANTREL_FUZZ_CORPUS);
  std::vector<fs::path> files;
  for (const fs::path& root : roots) {
    if (!collect(root, files)) return 2;
  }
  static const uint8_t kNothing = 0;
  LLVMFuzzerTestOneInput(&kNothing, 0);
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "%s: cannot read\n", file.c_str());
      return 2;
    }
    std::fprintf(stderr, "input %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "%zu inputs ran without a crash\n", files.size() + 1);
  return 0;
}
