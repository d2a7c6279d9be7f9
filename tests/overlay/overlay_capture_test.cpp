// The capture file: windows of modified pages, their addresses and bytes.
#include "overlay/overlay_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/temp_dir.h"

namespace {

struct Snapshot {
  std::vector<uint32_t> bitmap = std::vector<uint32_t>(16, 0);
  std::vector<DirtyPcRow> dispatch = std::vector<DirtyPcRow>(kDirtyPcRows);
  std::vector<ExecPcRow> executed = std::vector<ExecPcRow>(kExecPcRows);
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);

  void mark(uint32_t first_page, uint32_t pages) {
    for (uint32_t p = first_page; p < first_page + pages; ++p) bitmap[p / 32] |= 1u << (p % 32);
  }
  void entry(uint32_t row, uint32_t pc) { dispatch[row] = {pc, 1, 0, 0}; }
  void exec(uint32_t row, uint32_t pc) { executed[row] = {pc, 0, 1, {0, 0}}; }
  std::string write(const vtest::TempDir& dir) {
    const std::string path = (dir.path() / "overlay_captures.json").string();
    EXPECT_EQ(write_json_snapshot(path, 16, bitmap.data(), dispatch.data(), executed.data(), ram.data()), 1);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    return vtest::read_file(path);
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OverlayCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_floor_ = g_overlay_region_floor;
    g_overlay_region_floor = 0x98000;
  }
  void TearDown() override { g_overlay_region_floor = saved_floor_; }
  vtest::TempDir tmp_;
  uint32_t saved_floor_ = 0;
};

TEST_F(OverlayCapture, EmptyFileAndGoldenWindow) {
  Snapshot s;
  s.mark(0x100, 1);  // modified but never entered
  EXPECT_EQ(s.write(tmp_), "[\n\n]\n");

  s.ram[0x100000] = 0xFF;
  s.entry(5, 0x80100010);
  s.exec(7, 0x00100014);
  s.exec(8, 0x00101000);  // outside the window
  std::string expected =
      "[\n  {\n    \"schema\": \"vantrel overlay capture v2\",\n    \"load_addr\": \"0x80100000\",\n"
      "    \"size\": 4096,\n    \"bytes_b64\": \"/wAA";
  for (int i = 0; i < 1364; ++i) expected += "AAAA";
  expected +=
      "AA==\",\n    \"executed_pcs\": [\"0x80100014\"],\n    \"dispatch_entry_pcs\": [\"0x80100010\"],\n"
      "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x80100010\"]\n  }\n]\n";
  EXPECT_EQ(s.write(tmp_), expected);
}

TEST_F(OverlayCapture, WindowsFollowRunsOfPagesAndTheFloor) {
  struct Case {
    const char* what;
    uint32_t first, pages;  // a run of marked pages
    uint32_t gap_first, gap_pages;
    size_t elements;
    const char* b64_end;
  } cases[] = {
      {"one page", 0x100, 1, 0, 0, 1, "==\""},
      {"two pages", 0x100, 2, 0, 0, 1, "A=\""},
      {"three pages", 0x100, 3, 0, 0, 1, "AA\""},
      {"split by a clean page", 0x100, 3, 0x101, 1, 2, "==\""},
      {"across the floor", 0x96, 4, 0, 0, 2, "A=\""},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.mark(c.first, c.pages);
    for (uint32_t p = c.gap_first; p < c.gap_first + c.gap_pages; ++p) s.bitmap[p / 32] &= ~(1u << (p % 32));
    for (uint32_t p = 0; p < c.pages; ++p) s.entry(p, 0x80000000u | ((c.first + p) * 4096 + 8));
    const std::string text = s.write(tmp_);
    EXPECT_EQ(count(text, "\"schema\""), c.elements) << c.what;
    EXPECT_NE(text.find(c.b64_end), std::string::npos) << c.what;
  }
}

TEST_F(OverlayCapture, UnwritableFolderReportsFailure) {
  Snapshot s;
  EXPECT_EQ(write_json_snapshot((tmp_.path() / "missing" / "f.json").string(), 16, s.bitmap.data(),
                                s.dispatch.data(), s.executed.data(), s.ram.data()),
            0);
  EXPECT_EQ(overlay_capture_file_signature((tmp_.path() / "missing" / "f.json").string()), 0u);
  const auto f = tmp_.write_file("a", "abc");
  const auto g = tmp_.write_file("b", "abd");
  EXPECT_NE(overlay_capture_file_signature(f.string()), overlay_capture_file_signature(g.string()));
}

}  // namespace
