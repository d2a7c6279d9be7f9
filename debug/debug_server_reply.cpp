// The reply buffer. Handlers append lines while their command runs; the I/O
// thread sends the buffer once the emulation thread has handed it over. A
// reply that would outgrow its limit keeps the lines before the first one
// that did not fit and ends with an error line, so a client can tell a cut
// reply from a whole one.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"

namespace {

constexpr size_t kReplyStartSize = 65536;
// Kept free below the limit for the closing error line.
constexpr size_t kReplyReserve = 128;
constexpr size_t kFormatSize = 65536;

struct ReplyState {
  char* buffer;
  size_t capacity;
  size_t length;
  int in_command;
  int overflow;  // a line was dropped; later lines are dropped too
  char format[kFormatSize];
};
ReplyState s_reply;

bool append(const char* text, size_t size, size_t limit) {
  const size_t need = s_reply.length + size + 2;
  if (need > limit) return false;
  if (need > s_reply.capacity) {
    size_t capacity = s_reply.capacity != 0 ? s_reply.capacity : kReplyStartSize;
    while (capacity < need) capacity *= 2;
    if (capacity > kDebugReplyMax) capacity = kDebugReplyMax;
    char* grown = static_cast<char*>(std::realloc(s_reply.buffer, capacity));
    if (grown == nullptr) return false;
    s_reply.buffer = grown;
    s_reply.capacity = capacity;
  }
  std::memcpy(s_reply.buffer + s_reply.length, text, size);
  s_reply.length += size;
  s_reply.buffer[s_reply.length++] = '\n';
  s_reply.buffer[s_reply.length] = '\0';
  return true;
}

}  // namespace

bool debug_reply_alloc() {
  if (s_reply.buffer == nullptr) {
    s_reply.buffer = static_cast<char*>(std::malloc(kReplyStartSize));
    if (s_reply.buffer == nullptr) return false;
    s_reply.capacity = kReplyStartSize;
    s_reply.buffer[0] = '\0';
  }
  return true;
}

void debug_reply_begin() {
  s_reply.length = 0;
  if (s_reply.buffer != nullptr) s_reply.buffer[0] = '\0';
  s_reply.overflow = 0;
  s_reply.in_command = 1;
}

void debug_reply_end(int id) {
  if (s_reply.overflow != 0) {
    char line[96];
    const int n = std::snprintf(line, sizeof line, "{\"id\":%d,\"ok\":false,\"error\":\"reply too large\"}", id);
    append(line, static_cast<size_t>(n), kDebugReplyMax);
  }
  s_reply.in_command = 0;
}

bool debug_reply_in_command() { return s_reply.in_command != 0; }
const char* debug_reply_data() { return s_reply.buffer; }
size_t debug_reply_size() { return s_reply.length; }

void debug_put(char* buffer, size_t size, size_t* pos, const char* format, ...) {
  if (*pos >= size) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer + *pos, size - *pos, format, args);
  va_end(args);
  if (n > 0) *pos = std::min(size - 1, *pos + static_cast<size_t>(n));
}

void debug_server_send_line(const char* line) {
  if (s_reply.in_command == 0 || s_reply.overflow != 0 || line == nullptr) return;
  if (!append(line, std::strlen(line), kDebugReplyMax - kReplyReserve)) s_reply.overflow = 1;
}

void debug_server_send_fmt(const char* format, ...) {
  if (s_reply.in_command == 0 || s_reply.overflow != 0) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(s_reply.format, sizeof s_reply.format, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof s_reply.format) {
    debug_server_send_line(s_reply.format);
  } else if (n >= 0) {
    char* long_line = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (long_line != nullptr && std::vsnprintf(long_line, static_cast<size_t>(n) + 1, format, again) == n) {
      debug_server_send_line(long_line);
    }
    std::free(long_line);
  }
  va_end(again);
}

void debug_server_reply_unknown(int id) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"unknown command\"}", id);
}

void debug_server_reply_error(int id, const char* error) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, error);
}

void debug_server_reply_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }
