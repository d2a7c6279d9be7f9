// Helpers of the trace-ring command tests: a handler run without a started
// server (as before the start-up) and a freeze dump section read back.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "debug/debug_server_internal.h"

namespace vtest {

// The reply of one handler run as the poll would run it, server or not.
inline std::string direct_reply(void (*handler)(int, const char*), const std::string& line) {
  if (!debug_reply_alloc()) return std::string();
  debug_reply_begin();
  handler(1, line.c_str());
  debug_reply_end(1);
  return std::string(debug_reply_data(), debug_reply_size());
}

// A freeze dump section writer's output as the array it is written into.
inline nlohmann::ordered_json section_json(void (*writer)(FILE*, uint32_t), uint32_t limit) {
  FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  writer(file, limit);
  std::string text = "[";
  std::rewind(file);
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return nlohmann::ordered_json::parse(text + "]");
}

// The "seq" members of a reply's entries, in order.
inline std::vector<uint64_t> seqs_of(const nlohmann::ordered_json& reply) {
  std::vector<uint64_t> out;
  for (const auto& e : reply["entries"]) out.push_back(e["seq"]);
  return out;
}

}  // namespace vtest
