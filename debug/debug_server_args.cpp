// Reading a request line: the framing, the command name and the argument
// readers. Requests come from outside, so every reader stays inside the line
// and inside its output buffer whatever the line holds.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/debug_server_internal.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The position just after the name `key` of a member of the line's outermost
// object; null when the line has none. Names are only taken where a member
// name can stand (after "{" or "," of that object), never inside a value.
const char* find_member(const char* line, const char* key) {
  const size_t key_len = std::strlen(key);
  int depth = 0;
  bool name_expected = false;
  const char* p = line;
  while (*p != '\0') {
    const char c = *p;
    if (c == '"') {
      const char* start = p + 1;
      const char* end = start;
      while (*end != '\0' && *end != '"') end += (end[0] == '\\' && end[1] != '\0') ? 2 : 1;
      if (*end == '"' && name_expected && depth == 1 && static_cast<size_t>(end - start) == key_len &&
          std::memcmp(start, key, key_len) == 0) {
        return end + 1;
      }
      name_expected = false;
      p = *end == '"' ? end + 1 : end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      name_expected = c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
      name_expected = false;
    } else if (c == ',') {
      name_expected = true;
    } else if (!is_blank(c) && c != '\r' && c != '\n') {
      name_expected = false;
    }
    ++p;
  }
  return nullptr;
}

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

const char* json_get_str(const char* line, const char* key, char* out, size_t capacity) {
  if (line == nullptr || key == nullptr || out == nullptr || capacity == 0) return nullptr;
  const char* p = find_member(line, key);
  if (p == nullptr) return nullptr;
  while (is_blank(*p) || *p == ':') ++p;
  size_t n = 0;
  if (*p == '"') {
    ++p;
    while (p[n] != '\0' && p[n] != '"' && n < capacity - 1) {
      out[n] = p[n];
      ++n;
    }
    out[n] = '\0';
    return out;
  }
  while (p[n] != '\0' && p[n] != ',' && p[n] != '}' && p[n] != ' ' && n < capacity - 1) {
    out[n] = p[n];
    ++n;
  }
  out[n] = '\0';
  // Addresses may come as JSON numbers; commands read them as hexadecimal.
  if (all_digits(out)) {
    const unsigned long long value = std::strtoull(out, nullptr, 10);
    std::snprintf(out, capacity, "0x%llX", value);
  }
  return out;
}

int json_get_int(const char* line, const char* key, int fallback) {
  if (line == nullptr || key == nullptr) return fallback;
  const char* p = find_member(line, key);
  if (p == nullptr) return fallback;
  while (is_blank(*p) || *p == ':') ++p;
  if (*p == '"') ++p;
  if (!((*p >= '0' && *p <= '9') || *p == '-')) return fallback;
  const long long value = std::strtoll(p, nullptr, 0);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void json_escape_string(char (&out)[kJsonEscapeSize], const char* text) {
  size_t n = 0;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    char piece[8];
    size_t len = 0;
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(c);
      len = 2;
    } else if (c < 0x20) {
      std::snprintf(piece, sizeof piece, "\\u00%02X", c);
      len = 6;
    } else {
      piece[0] = static_cast<char>(c);
      len = 1;
    }
    if (n + len > kJsonEscapeSize - 1) break;
    std::memcpy(out + n, piece, len);
    n += len;
  }
  out[n] = '\0';
}

void append_word_array(char* buffer, size_t size, size_t* pos, const uint32_t* words, size_t count) {
  // Room for "[" and "]" and the zero; each word needs 13 bytes with its comma.
  if (buffer == nullptr || pos == nullptr || *pos + 3 > size) return;
  buffer[(*pos)++] = '[';
  for (size_t i = 0; i < count && words != nullptr && size >= 16 && *pos < size - 16; ++i) {
    const int n = std::snprintf(buffer + *pos, size - *pos, "%s\"0x%08X\"", i == 0 ? "" : ",", words[i]);
    if (n > 0) *pos += static_cast<size_t>(n);
  }
  buffer[(*pos)++] = ']';
  buffer[*pos] = '\0';
}

bool debug_request_frame(const char* data, size_t held, char (&line)[kDebugRequestSize]) {
  const void* feed = std::memchr(data, '\n', held);
  size_t len = 0;
  if (feed != nullptr) {
    len = static_cast<size_t>(static_cast<const char*>(feed) - data);
  } else if (held >= kDebugRequestSize - 1) {
    len = kDebugRequestSize - 1;
  } else {
    return false;
  }
  if (len > kDebugRequestSize - 1) len = kDebugRequestSize - 1;
  if (len > 0 && data[len - 1] == '\r') --len;
  std::memcpy(line, data, len);
  line[len] = '\0';
  return true;
}

void debug_request_command_name(const char* line, char (&name)[64]) {
  if (json_get_str(line, "cmd", name) != nullptr) return;
  size_t n = 0;
  while (line[n] != '\0' && n < sizeof name - 1) {
    name[n] = line[n];
    ++n;
  }
  while (n > 0 && (name[n - 1] == '\r' || name[n - 1] == ' ')) --n;
  name[n] = '\0';
}

bool debug_request_is_fast_ping(const char* line) {
  char name[64];
  return json_get_str(line, "cmd", name) != nullptr && std::strcmp(name, "ping") == 0;
}
