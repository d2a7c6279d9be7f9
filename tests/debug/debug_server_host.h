// A debug server on a free loopback port for fixtures that already derive
// from another test base (a guest machine): the test thread polls as the
// emulation thread while a client thread waits for the reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "tests/support/debug_client.h"

namespace vtest {

class DebugServerHost {
 public:
  using Json = nlohmann::ordered_json;

  // False when no port could be bound.
  bool start() {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const uint16_t port = debug_free_port();
      if (port != 0 && debug_server_init(port) == 0) port_ = port;
    }
    return port_ != 0;
  }
  void stop() {
    debug_server_shutdown();
    port_ = 0;
  }
  std::string request(const std::string& line) {
    using namespace std::chrono_literals;
    auto reply = std::async(std::launch::async, [this, line] { return debug_exchange(port_, line + "\n"); });
    while (reply.wait_for(1ms) != std::future_status::ready) debug_server_poll();
    return reply.get();
  }
  Json request_json(const std::string& line) { return Json::parse(request(line)); }

  static std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

 private:
  uint16_t port_ = 0;
};

}  // namespace vtest
