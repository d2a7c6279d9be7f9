// The external compile step: the command, its output tail, the rescan.
#include "overlay/autocompile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "overlay/overlay_loader.h"
#include "tests/support/temp_dir.h"

namespace {

class Autocompile : public ::testing::Test {
 protected:
  void SetUp() override {
    autocompile_reset();
    overlay_loader_reset();
  }
  void TearDown() override {
    autocompile_reset();
    overlay_loader_reset();
  }
  // Waits for the command and collects it as the frame loop does.
  void finish() {
    for (int i = 0; i < 2000 && autocompile_busy() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    autocompile_poll_main();
  }
  std::string status() {
    char buf[4096];
    autocompile_status_json(buf, sizeof buf);
    return buf;
  }
  vtest::TempDir tmp_;
};

TEST_F(Autocompile, TailKeepsTheLastBytesAndStatusShowsNineHundred) {
  // 20,000 bytes: a line number pattern that tells where the tail starts.
  autocompile_configure("i=0; while [ $i -lt 2000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; exit 3", nullptr);
  ASSERT_EQ(autocompile_request(), 1);
  EXPECT_EQ(autocompile_request(), 0);  // one at a time
  finish();
  const std::string s = status();
  EXPECT_NE(s.find("\"state\":\"idle\",\"runs\":1,\"fails\":1,\"rescans\":0,\"last_exit\":3"), std::string::npos) << s;
  // The last 900 bytes are 90 lines of 10: lines 1910..1999, newlines escaped.
  EXPECT_NE(s.find("\"output_tail\":\"000001910\\n"), std::string::npos) << s.substr(0, 200);
  EXPECT_NE(s.find("000001999\\n\"}"), std::string::npos);
}

TEST_F(Autocompile, EscapesAndNoCutEscape) {
  autocompile_configure("printf 'a\"b\\\\c\\td\\r\\ne\\351'", nullptr);
  ASSERT_EQ(autocompile_request(), 1);
  finish();
  EXPECT_NE(status().find("\"output_tail\":\"a\\\"b\\\\c\\td\\ne\\u00e9\"}"), std::string::npos) << status();

  // 900 bytes that each need six characters: the text stops before the
  // escape that would pass 2,040, so it stays valid.
  autocompile_reset();
  autocompile_configure("head -c 900 /dev/zero", nullptr);
  ASSERT_EQ(autocompile_request(), 1);
  finish();
  const std::string s = status();
  const size_t at = s.find("\"output_tail\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string tail = s.substr(at + 15, s.size() - at - 15 - 2);
  EXPECT_EQ(tail.size(), 2040u / 6 * 6);
  EXPECT_EQ(tail.substr(tail.size() - 6), "\\u0000");
}

TEST_F(Autocompile, VariablesInTheChildOnlyAndPathsIntact) {
  const std::string dir = (tmp_.path() / "a b & c").string();
  autocompile_set_cache_paths((dir + "/cache").c_str(), (dir + "/captures.json").c_str());
  // The argument vector form: a path with blanks and '&' stays one argument.
  autocompile_configure_argv({"/bin/sh", "-c", "mkdir -p \"$1\" && printf '%s|%s' \"$PSX_OVERLAY_CACHE_DIR\" "
                                              "\"$PSX_OVERLAY_CAPTURES\" > \"$1/out\"",
                              "sh", dir},
                             tmp_.path().c_str());
  ASSERT_EQ(autocompile_request(), 1);
  finish();
  EXPECT_EQ(vtest::read_file(dir + "/out"), dir + "/cache|" + dir + "/captures.json");
  EXPECT_EQ(std::getenv("PSX_OVERLAY_CACHE_DIR"), nullptr);
  EXPECT_EQ(std::getenv("PSX_OVERLAY_CAPTURES"), nullptr);
}

TEST_F(Autocompile, SuccessRescansOnceAtTheNextPoll) {
  overlay_loader_init(tmp_.path().c_str(), "game");
  autocompile_configure("exit 0", nullptr);
  ASSERT_EQ(autocompile_request(), 1);
  for (int i = 0; i < 2000 && autocompile_busy() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(status().find("\"rescans\":0"), std::string::npos);
  autocompile_poll_main();
  autocompile_poll_main();
  EXPECT_NE(status().find("\"fails\":0,\"rescans\":1,\"last_exit\":0"), std::string::npos) << status();

  // A program that cannot start counts a failure and leaves the step idle.
  autocompile_configure_argv({(tmp_.path() / "missing").string()}, nullptr);
  EXPECT_EQ(autocompile_request(), 0);
  EXPECT_NE(status().find("\"state\":\"idle\",\"runs\":1,\"fails\":1"), std::string::npos) << status();
}

TEST_F(Autocompile, ToolchainProbeSplitsPathAtColons) {
  vtest::TempDir bin;
  const auto cc = bin.write_file("clang", "#!/bin/sh\n");
  chmod(cc.c_str(), 0755);
  {
    vtest::ScopedEnv env("PATH", (std::string("::/nonexistent:") + bin.path().string()).c_str());
    EXPECT_EQ(autocompile_toolchain_available(), 1);
  }
  autocompile_reset();
  {
    vtest::ScopedEnv env("PATH", (std::string(tmp_.path().string()) + ":/nonexistent").c_str());
    EXPECT_EQ(autocompile_toolchain_available(), 0);
  }
}

}  // namespace
