// Value parsers of the configuration files. Plain fixed-width arithmetic:
// the results must not depend on the width of the host's `long`.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "config/config_loader.h"

namespace VantrelV4 {

static bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] static void hex_fail(const std::string& text, const std::string& label,
                                  const char* why) {
  throw std::runtime_error(
      fmt::format("config field '{}': expected hex string, got '{}' ({})", label, text, why));
}

uint32_t parse_hex(const std::string& text, const std::string& label) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && is_blank(text[i])) i++;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // "0x" counts as a prefix only when a digit follows; otherwise the '0' is
  // the number and the 'x' is what comes after it.
  if (i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      hex_digit(text[i + 2]) >= 0) {
    i += 2;
  }
  const size_t first_digit = i;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < n; i++) {
    const int d = hex_digit(text[i]);
    if (d < 0) break;
    value = (value << 4) | static_cast<uint64_t>(d);
    if (value > 0xFFFF'FFFFull) {
      overflow = true;
      value = 0xFFFF'FFFFull;  // keep consuming digits; the result is an error anyway
    }
  }
  if (i == first_digit || overflow) hex_fail(text, label, "stoul");
  // A blank ends the number and may start a comment; anything glued to the
  // digits (a letter O for a zero, a separator) is a typo that would otherwise
  // silently give a different address.
  if (i < n && !is_blank(text[i])) hex_fail(text, label, "trailing characters");
  uint32_t result = static_cast<uint32_t>(value);
  if (negative) result = 0u - result;
  return result;
}

int pad_mode_from_string(const std::string& text, int fallback) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "hybrid") return kPadModeHybrid;
  if (lower == "analog") return kPadModeAnalog;
  if (lower == "digital") return kPadModeDigital;
  return fallback;
}

const char* pad_mode_to_string(int mode) {
  switch (mode) {
    case kPadModeAnalog: return "analog";
    case kPadModeDigital: return "digital";
    default: return "hybrid";
  }
}

// A whole text as a decimal int the way std::stoi reads it (leading blanks
// and one sign allowed), and nothing else after it.
static bool whole_int(const std::string& text, int& out) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || *end != '\0' || errno == ERANGE) return false;
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_aspect_ratio(const std::string& text, int& width, int& height) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  int w = 0, h = 0;
  if (!whole_int(text.substr(0, colon), w) || !whole_int(text.substr(colon + 1), h)) return false;
  if (w < 1 || w > 99 || h < 1 || h > 99) return false;
  if (3 * w < 4 * h || 9 * w > 32 * h) return false;  // narrower than 4:3, wider than 32:9
  width = w;
  height = h;
  return true;
}

}  // namespace VantrelV4
