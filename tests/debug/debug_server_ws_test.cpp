// The widescreen commands through the protocol: setters with their
// sentinels and errors, the values read back, and the census file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/gte.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// A reply without an error member yields an empty string, so an unexpected success shows up as a
// plain mismatch and not as an exception.
std::string error_of(const Json& j) { return j.value("error", std::string()); }

// Widescreen settings live in globals and the census writes relative paths, so each test gets
// fresh settings and a working directory of its own.
class WsCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    // The directory changes before the server starts, so a relative census path lands in the
    // temporary folder.
    cwd_ = std::make_unique<vtest::ScopedCwd>(dir_.path());
    gpu_ws_reset();
    gte_ws_reset();
    gpu_diag_reset_for_tests();
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    gpu_ws_reset();
    gte_ws_reset();
    // Leaving the temporary folder comes last, before dir_ is destroyed and the folder with it.
    cwd_.reset();
  }
  // Declared before cwd_ so that it is destroyed after it: the working directory is restored while
  // the folder still exists, even if TearDown did not get that far.
  vtest::TempDir dir_;
  std::unique_ptr<vtest::ScopedCwd> cwd_;
};

TEST_F(WsCommands, SettersAndErrors) {
  struct Case {
    const char* request;
    const char* error;
  };
  // A margin of -1 is a valid sentinel but -2 gets the same error as a missing value. The aspect
  // needs both parts above zero, and the census needs both bounds unless an action is given.
  const Case errors[] = {
      {R"({"cmd":"ws_margin"})", "missing value (>=0 to force, -1 to clear)"},
      {R"({"cmd":"ws_margin","value":-2})", "missing value (>=0 to force, -1 to clear)"},
      {R"({"cmd":"ws_hud_mode"})", "missing tag_rects (0|1)"},
      {R"({"cmd":"ws_aspect","num":16})", "need num>0 den>0 (4 3 = squash off)"},
      {R"({"cmd":"ws_aspect","num":0,"den":9})", "need num>0 den>0 (4 3 = squash off)"},
      {R"({"cmd":"ws_census"})", "missing start/end (or action on|off)"},
      {R"({"cmd":"ws_census","start":1})", "missing start/end (or action on|off)"},
  };
  for (const Case& c : errors) EXPECT_EQ(error_of(request_json(c.request)), c.error) << c.request;

  // Clearing with -1 is reported as the override value itself, so a reader can tell "not forced"
  // from a forced 0.
  const Json margin = request_json(R"({"cmd":"ws_margin","value":-1})");
  EXPECT_EQ(json_keys(margin), (std::vector<std::string>{"id", "ok", "override", "x_margin", "active"}));
  EXPECT_EQ(margin["override"], -1);
  // Switches are folded to 0 or 1, so 5 is stored as 1. Requests without an id are answered with
  // id 0.
  EXPECT_EQ(request(R"({"cmd":"ws_hud_mode","tag_rects":5})"), "{\"id\":0,\"ok\":true,\"tag_rects\":1}\n");
  EXPECT_EQ(request(R"({"cmd":"ws_aspect","num":16,"den":9})"), "{\"id\":0,\"ok\":true,\"num\":16,\"den\":9}\n");
  EXPECT_EQ(json_keys(request_json(R"({"cmd":"ws_nw"})")),
            (std::vector<std::string>{"id", "ok", "native_wide", "mode", "nw_extra"}));

  // The mode text follows the sign of the margin: 0 is off, -1 covers the whole row and a positive
  // number widens columns.
  EXPECT_EQ(request(R"({"cmd":"ws_backdrop_margin","m":0})"),
            "{\"id\":0,\"ok\":true,\"margin\":0,\"mode\":\"off\"}\n");
  EXPECT_EQ(request_json(R"({"cmd":"ws_backdrop_margin","m":-1})")["mode"], "whole-row");
  EXPECT_EQ(request_json(R"({"cmd":"ws_backdrop_margin"})")["margin"], -1) << "no m: nothing changes";
  EXPECT_EQ(request_json(R"({"cmd":"ws_backdrop_margin","m":12})")["mode"], "widen-cols");

  const Json stretch = request_json(R"({"cmd":"ws_backdrop_stretch","pct":40})");
  EXPECT_EQ(stretch["pct"], 40);
  EXPECT_EQ(json_keys(stretch["dbg"]), (std::vector<std::string>{"applied", "prims", "wide_cur", "base", "wide_w",
                                                                 "off", "bd_lo", "bd_hi", "src_lo", "src_hi"}));
  // The bounds in the debug block are eight hex digits with no prefix.
  EXPECT_EQ(stretch["dbg"]["bd_lo"].get<std::string>().size(), 8u);

  // Both globals are cleared first, so the values seen afterwards must come from the request's
  // mode 2.
  g_ws_bd_stretch_on = 0;
  g_ws_bd_phase_mode = 0;
  // The addresses lose their top bits, 0x80123456 becoming 00123456, and the clut keeps its low 16
  // bits, 0x12345 becoming 2345. The pct of 40 was left by the stretch command above, so these two
  // requests must stay in this order.
  const Json dbg = request_json(R"({"cmd":"ws_dbg_stretch","mode":2,"lo":"0x80123456","hi":"801FFFFF","clut":"0x12345"})");
  EXPECT_EQ(dbg.dump(),
            R"({"id":0,"ok":true,"mode":2,"on":1,"pct":40,"lo":"00123456","hi":"001fffff","clut":"2345",)"
            R"("matched":0,"matched_tagged":0,"applied":0})");
  EXPECT_EQ(g_ws_bd_phase_mode, 1);

  EXPECT_EQ(request(R"({"cmd":"ws_dome","on":3})"), "{\"id\":0,\"ok\":true,\"on\":1,\"num\":16,\"den\":9}\n");
  EXPECT_EQ(request(R"({"cmd":"ws_dome_probe"})"), "{\"id\":0,\"ok\":true,\"n\":0,\"funcs\":[]}\n");
  const Json far = request_json(R"({"cmd":"ws_far_threshold","t":777})");
  EXPECT_EQ(json_keys(far), (std::vector<std::string>{"id", "ok", "threshold", "sz_min", "sz_max", "sz_n", "sz_far"}));
  EXPECT_EQ(far["threshold"], 777);
  // Without t the command only reports, so the threshold set just before must still be there.
  EXPECT_EQ(request_json(R"({"cmd":"ws_far_threshold"})")["threshold"], 777);

  const Json fresh = request_json(R"({"cmd":"zorv_freshfix"})");
  EXPECT_EQ(fresh["validate_total"], 0);
  // With no validation run yet the total is 0, and -1 stands for no bad entry, since 0 could be
  // mistaken for a real position.
  EXPECT_EQ(fresh["validate_bad"], -1);
  EXPECT_EQ(json_keys(request_json(R"({"cmd":"zorv_reveal","on":0})")),
            (std::vector<std::string>{"id", "ok", "hostside", "active", "clut_cached", "last_emit_tiles",
                                      "emit_calls"}));
  EXPECT_EQ(request_json(R"({"cmd":"ws_backdrop_ring"})")["n"], 0);
}

TEST_F(WsCommands, CensusFile) {
  // Before any census row: rows 0 and no file.
  EXPECT_EQ(request(R"({"cmd":"ws_census","start":0,"end":10})"),
            "{\"id\":0,\"ok\":true,\"rows\":0,\"path\":\"psx_census.csv\",\"seq\":0}\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "psx_census.csv"));

  // With an action present the start member is not treated as a dump request, and the reply
  // carries just the switch and the sequence.
  EXPECT_EQ(request(R"({"cmd":"ws_census","action":"on","start":5})"), "{\"id\":0,\"ok\":true,\"on\":1,\"seq\":0}\n");
  // The recorder takes the frame from this global, so the two rows belong to frames 3 and 12.
  s_frame_count = 3;
  gpu_census_record(0x64000000u, 10, 20, 5, 30, 1);
  s_frame_count = 12;
  gpu_census_record(0x2C000000u, 1, 2, 0, 4, 0);
  // Frames 0 to 10 take in the first row and leave out the second, while seq still counts both
  // recorded rows.
  const Json dump = request_json(R"({"cmd":"ws_census","start":0,"end":10,"out":"c.csv"})");
  EXPECT_EQ(dump["rows"], 1);
  EXPECT_EQ(dump["path"], "c.csv");
  EXPECT_EQ(dump["seq"], 2);
  std::ifstream file(dir_.path() / "c.csv");
  std::string header;
  std::getline(file, header);
  EXPECT_EQ(header, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
  std::string row;
  std::getline(file, row);
  // The first column is the frame, which shows that the right one of the two rows was written.
  EXPECT_EQ(row.substr(0, 2), "3,");

  // A name that climbs out of the folder, an absolute one and one in a folder that does not exist
  // all get the same refusal.
  for (const char* out : {"../c.csv", "/tmp/c.csv", "no/such/dir.csv", ""}) {
    const Json refused = request_json(std::string(R"({"cmd":"ws_census","start":0,"end":10,"out":")") + out + "\"}");
    EXPECT_FALSE(refused["ok"].get<bool>()) << out;
    EXPECT_EQ(error_of(refused), "path not allowed") << out;
  }
  // The folder has to exist beforehand, or the nested name below would be refused like the missing
  // one above.
  std::filesystem::create_directory(dir_.path() / "sub");
  // The name is cut at the quote; its backslash comes back escaped.
  const Json odd = request_json(R"({"cmd":"ws_census","start":0,"end":20,"out":"sub/a\"b.csv"})");
  // The wider range to frame 20 now takes in both rows.
  EXPECT_EQ(odd["rows"], 2);
  EXPECT_EQ(odd["path"], "sub/a\\");
  EXPECT_EQ(request_json(R"({"cmd":"ws_census","action":"off"})")["on"], 0);
  // Nothing but the finished files in the folder: no temporary left over.
  int files = 0;
  // The bool adds 0 or 1. The two files are c.csv and the one in sub, as the empty dump and the
  // refused names left nothing behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

}  // namespace
