// The profile and status commands through the protocol: the phase sampler's
// buckets and hot table, the idle skip and the wrapped status texts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/psx_cycles.h"
#include "debug/debug_server_profile.h"
#include "debug/phase_sampler.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Installed producers live in process-wide state, so the teardown clears the one WrappedTexts may
// have left. Without that, a lambda from one test would answer the xlate command in the next. The
// base teardown runs first.
class ProfileCommands : public vtest::DebugServer {
 protected:
  void TearDown() override {
    DebugServer::TearDown();
    debug_xlate_set_producer(nullptr);
  }
};

TEST_F(ProfileCommands, PhaseProfile) {
  const std::string text = request(R"({"cmd":"phase_profile","window":100})");
  const Json j = Json::parse(text);
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "window_s", "samples", "interp_samples",
                                                    "interp_share", "native_samples", "native_share",
                                                    "static_samples", "static_share", "gpu_samples", "gpu_share",
                                                    "other_samples", "other_share", "exc_samples", "exc_share",
                                                    "samples_total", "interp_total"}));
  // The reply carries the window after clamping, not the one asked for: 100 comes back as 62 here,
  // and 0 comes back as 1 at the end of the test.
  EXPECT_EQ(j["window_s"], 62);
  // Five buckets must add up to the window's samples. exc_samples is left out on purpose, because
  // it is reported beside this split and not as a part of it.
  const uint64_t sum = j["interp_samples"].get<uint64_t>() + j["native_samples"].get<uint64_t>() +
                       j["static_samples"].get<uint64_t>() + j["gpu_samples"].get<uint64_t>() +
                       j["other_samples"].get<uint64_t>();
  EXPECT_EQ(sum, j["samples"].get<uint64_t>());
  // Checked on the raw text, since parsing to a number would lose the fixed four decimals.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("interp_share":\d\.\d{4},)"))) << text;
  EXPECT_EQ(request_json(R"({"cmd":"phase_profile","window":0})")["window_s"], 1);
}

TEST_F(ProfileCommands, PhaseHot) {
  // Five samples against three give the two addresses a known order. The counts are checked as
  // lower bounds, because this test does not empty the hot table itself.
  for (int i = 0; i < 5; ++i) phase_sampler_sample(1000, 2, 0, 0x80030000u);
  for (int i = 0; i < 3; ++i) phase_sampler_sample(1000, 2, 0, 0x80040000u);
  // A top of 0 still yields one entry, the hottest address.
  const std::string text = request(R"({"cmd":"phase_hot","top":0})");
  const Json j = Json::parse(text);
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "native_samples_total", "hash_drops", "top"}));
  ASSERT_EQ(j["top"].size(), 1u);
  EXPECT_EQ(j["top"][0]["addr"], "0x80030000");
  EXPECT_GE(j["top"][0]["samples"].get<uint64_t>(), 5u);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("share":\d\.\d{4}\})"))) << text;
  const Json two = request_json(R"({"cmd":"phase_hot","top":2})");
  ASSERT_GE(two["top"].size(), 2u);
  EXPECT_GE(two["top"][0]["samples"].get<uint64_t>(), two["top"][1]["samples"].get<uint64_t>());
}

TEST_F(ProfileCommands, IdleSkip) {
  // Starting from -1 shows that an enable of 5 is ignored: the value stays -1, while 0 and 1 are
  // taken over.
  g_idle_skip_enabled = -1;
  EXPECT_EQ(request_json(R"({"cmd":"idle_skip","enable":5})")["enabled"], -1);
  const Json j = request_json(R"({"cmd":"idle_skip","enable":0})");
  EXPECT_EQ(json_keys(j),
            (std::vector<std::string>{"id", "ok", "enabled", "skips", "cycles_skipped", "last_pc", "last_quantum"}));
  EXPECT_EQ(j["enabled"], 0);
  EXPECT_EQ(request_json(R"({"cmd":"idle_skip","enable":1})")["enabled"], 1);
  // The switch is a global that outlives the test, so it goes back to -1 for whatever runs next.
  g_idle_skip_enabled = -1;
}

TEST_F(ProfileCommands, WrappedTexts) {
  EXPECT_EQ(request(R"({"cmd":"vk_perf","id":9})"), "{\"id\":9,\"ok\":true,\"vk_perf\":[]}\n");
  // The last name in keys must be the wrapped member, because the loop uses keys.back() to check
  // that its value is an object or array and not a quoted string.
  struct Case {
    const char* request;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {R"({"cmd":"xlate"})", {"id", "ok", "xlate"}},
      {R"({"cmd":"xlate","sub":"glyph"})", {"id", "ok", "xlate"}},
      {R"({"cmd":"latency"})", {"id", "ok", "summary"}},
      {R"({"cmd":"latency","raw":1,"count":5})", {"id", "ok", "summary", "frames"}},
      {R"({"cmd":"game_options"})", {"id", "ok", "go"}},
      {R"({"cmd":"stack_profile"})", {"id", "ok", "sp"}},
      {R"({"cmd":"ce_profile"})", {"id", "ok", "ce"}},
  };
  for (const Case& c : cases) {
    const Json j = request_json(c.request);
    EXPECT_EQ(json_keys(j), c.keys) << c.request;
    EXPECT_TRUE(j[c.keys.back()].is_object() || j[c.keys.back()].is_array()) << c.request;
  }
  // A layer that writes nothing (or reports only the length it would have
  // needed) gives null, never a member without a value.
  debug_xlate_set_producer([](const char*, char* out, int) {
    out[0] = '\0';
    return 0;
  });
  EXPECT_EQ(request(R"({"cmd":"xlate"})"), "{\"id\":0,\"ok\":true,\"xlate\":null}\n");
  debug_xlate_set_producer([](const char*, char* out, int size) {
    out[0] = '\0';
    // The result exceeds the buffer while the text is empty, so the reply cannot be built from the
    // returned length alone.
    return size + 10;
  });
  EXPECT_EQ(request(R"({"cmd":"xlate"})"), "{\"id\":0,\"ok\":true,\"xlate\":null}\n");
  debug_xlate_set_producer([](const char* request, char* out, int size) {
    return std::snprintf(out, static_cast<size_t>(size), "{\"sub\":\"%s\"}", request);
  });
  EXPECT_EQ(request(R"({"cmd":"xlate","sub":"todo"})"), "{\"id\":0,\"ok\":true,\"xlate\":{\"sub\":\"todo\"}}\n");
}

}  // namespace
