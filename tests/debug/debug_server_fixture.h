// A debug server started on a free loopback port for one test; the test
// thread plays the emulation thread and polls while a client thread waits
// for the reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/debug_server_internal.h"
#include "tests/support/debug_client.h"

namespace vtest {

using Json = nlohmann::ordered_json;

inline std::vector<std::string> json_keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

inline int s_exit_code = -1;
inline void record_exit(int code) { s_exit_code = code; }

class DebugServer : public ::testing::Test {
 protected:
  void SetUp() override {
    crash_trace_reset();
    s_frame_count = 0;
    s_exit_code = -1;
    debug_server_set_exit(record_exit);
    debug_server_set_busy_wait_ms(30000);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const uint16_t port = debug_free_port();
      if (port != 0 && debug_server_init(port) == 0) port_ = port;
    }
    ASSERT_NE(port_, 0) << "no loopback port to listen on";
  }
  void TearDown() override {
    debug_server_shutdown();
    debug_server_set_exit(nullptr);
    debug_server_set_busy_wait_ms(30000);
  }

  // Polls as the emulation thread would until the client has its reply.
  std::string request(const std::string& line) { return exchange(line + "\n"); }
  std::string exchange(const std::string& bytes) {
    using namespace std::chrono_literals;
    auto reply = std::async(std::launch::async, [this, bytes] { return debug_exchange(port_, bytes); });
    while (reply.wait_for(1ms) != std::future_status::ready) debug_server_poll();
    return reply.get();
  }
  Json request_json(const std::string& line) { return Json::parse(request(line)); }

  uint16_t port_ = 0;
};

}  // namespace vtest
