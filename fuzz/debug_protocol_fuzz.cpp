// The debug server's request side: the input arrives as a byte stream in
// pieces (sized by its first byte), is framed into a request line, and the
// line goes through every reader the commands use: the command name and its
// lookup, the fast-ping check, the id, the string reader at each capacity,
// the integer reader, the hex-text reader, the file path rule, escaping and
// the word-array writer. Each reader must
// stay inside its buffer and keep its output terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_internal.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <size_t N>
void read_string(const char* line, const char* key) {
  char out[N];
  std::memset(out, 'Z', sizeof out);
  const char* got = json_get_str(line, key, out);
  if (got != nullptr) {
    require(got == out);
    require(std::memchr(out, '\0', N) != nullptr);
  }
}

void read_all(const char* line, const char* key) {
  read_string<16>(line, key);
  read_string<32>(line, key);
  read_string<40>(line, key);
  read_string<64>(line, key);
  read_string<256>(line, key);
  read_string<512>(line, key);
  json_get_int(line, key, 0);
}

char s_stream[kDebugRequestSize];
char s_line[kDebugRequestSize];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t total = size - 1;

  // Framing as the I/O thread receives: pieces into a request-sized buffer.
  size_t held = 0;
  size_t used = 0;
  bool framed = debug_request_frame(s_stream, held, s_line);
  while (!framed && used < total) {
    size_t n = total - used < piece ? total - used : piece;
    if (n > kDebugRequestSize - 1 - held) n = kDebugRequestSize - 1 - held;
    std::memcpy(s_stream + held, bytes + used, n);
    held += n;
    used += n;
    framed = debug_request_frame(s_stream, held, s_line);
  }
  if (!framed) return 0;
  require(std::strlen(s_line) < kDebugRequestSize);

  debug_request_is_fast_ping(s_line);
  char name[64];
  debug_request_command_name(s_line, name);
  require(std::strlen(name) < sizeof name);
  const DebugCommand* command = debug_server_find_command(name);
  require(command == nullptr || std::strcmp(command->name, name) == 0);

  read_all(s_line, "cmd");
  read_all(s_line, "id");
  read_all(s_line, "addr");
  read_all(s_line, "path");
  // A key taken from the line itself: its first word up to a quote.
  char key[32] = {};
  for (size_t i = 0; i < sizeof key - 1 && s_line[i] != '\0' && s_line[i] != '"'; ++i) key[i] = s_line[i];
  read_all(s_line, key);

  uint32_t address = 0;
  debug_hex_arg(s_line, "addr", &address);

  // An accepted path is relative and never climbs out of the folder.
  static const bool folder_set = (debug_files_set_folder_to_cwd(), true);
  require(folder_set);
  char path[kDebugPathMax + 1];
  if (debug_out_path(s_line, "default.png", path) == nullptr) {
    require(path[0] != '/' && std::strlen(path) <= kDebugPathMax);
    require(std::strcmp(path, "..") != 0 && std::strncmp(path, "../", 3) != 0 && std::strstr(path, "/../") == nullptr);
  }

  char escaped[kJsonEscapeSize];
  json_escape_string(escaped, s_line);
  require(std::strlen(escaped) < kJsonEscapeSize);

  uint32_t words[16];
  const size_t count = total / 4 < 16 ? total / 4 : 16;
  std::memcpy(words, bytes, count * 4);
  char array[96];
  size_t pos = data[0] % 8;
  append_word_array(array, sizeof array, &pos, words, count);
  require(pos < sizeof array);
  return 0;
}
