// A plain loopback client of the debug server, independent of the server's
// own socket layer: one request per connection, reply read to the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtest {

// A port on 127.0.0.1 that was free a moment ago; 0 when none was found.
uint16_t debug_free_port();
// Connects to 127.0.0.1:port; -1 on failure.
int debug_connect(uint16_t port);
// Sends all bytes; false on failure.
bool debug_send(int fd, std::string_view bytes);
// Reads until the server closes the connection or timeout_ms pass.
std::string debug_read_to_eof(int fd, int timeout_ms);
// Connects, sends the bytes as they are and reads the reply to the end;
// closes the connection.
std::string debug_exchange(uint16_t port, std::string_view bytes, int timeout_ms = 10000);
// One request line: the line and a line feed.
std::string debug_request(uint16_t port, std::string_view line, int timeout_ms = 10000);

}  // namespace vtest
