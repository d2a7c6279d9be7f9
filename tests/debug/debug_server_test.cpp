// The debug server through its protocol on 127.0.0.1, its request readers
// and its command table. A test thread plays the emulation thread: it polls
// while a client thread waits for the reply.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/debug_client.h"
#include "tests/support/temp_dir.h"

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The exact bytes of the reply to a name that the table does not hold, line feed included, so the
// tests can compare whole replies. Such a request needs no machine state, which makes it the usual
// probe for framing, ids and timing below.
std::string unknown_reply(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"unknown command\"}\n";
}

using vtest::DebugServer;
using vtest::s_exit_code;
using vtest::json_keys;

// ---- Through the protocol

TEST_F(DebugServer, FastPingIsAnsweredWithoutTheEmulationThread) {
  // No poll at all: the I/O thread answers by itself.
  const std::string reply = vtest::debug_request(port_, R"({"cmd":"ping","id":5})");
  // The id is 0 although the request carries 5: this reply is a fixed text that does not echo the
  // request's id.
  EXPECT_EQ(reply, "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  EXPECT_EQ(reply.size(), 48u);
}

// The fast answer must depend on the value of "cmd", not on the word ping turning up somewhere in
// the line. Without a "cmd" member the request is still answered, as an unknown command, and a
// missing id counts as 0.
TEST_F(DebugServer, QuotedPingInAnotherMemberRunsTheNamedCommand) {
  EXPECT_EQ(request(R"({"cmd":"nosuch","note":"ping","id":3})"), unknown_reply(3));
  EXPECT_EQ(request(R"({"note":"ping"})"), unknown_reply(0));
}

// A bare word is not caught by the I/O thread's fast answer, so it runs at a poll and can report
// emulation state such as the frame count set here.
TEST_F(DebugServer, BarePingReachesTheCommand) {
  s_frame_count = 1234;
  const std::string reply = request("ping");
  const Json j = Json::parse(reply);
  // The ordered JSON type keeps members as they were written, so this checks their order as well
  // as their names.
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "frame", "dispatch_miss_total", "dispatch_miss_unique"}));
  EXPECT_EQ(j["frame"], 1234);
  EXPECT_EQ(j["ok"], true);
  // The first line feed is also the last byte, so the reply is exactly one line.
  EXPECT_EQ(reply.find('\n'), reply.size() - 1);
}

TEST_F(DebugServer, NamesAndIdsOfRequests) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // Ids are read like C integers: 010 gives 8, a quoted number counts as a number, and 99999999999
  // is held at the largest int, 2147483647. An empty expected reply means that the connection ends
  // with no bytes sent, as for an empty line or for "synth_recurse", which answers nothing.
  const std::vector<Case> cases = {
      {R"({"cmd":"nosuch","id":7})", unknown_reply(7)},
      {R"({"cmd":"PING","id":1})", unknown_reply(1)},            // case-sensitive
      {R"({"cmd":"synth_recurse ","id":2})", unknown_reply(2)},  // a blank inside "cmd" stays
      {R"({"cmd":"nosuch","id":010})", unknown_reply(8)},  // octal
      {R"({"cmd":"nosuch","id":"12"})", unknown_reply(12)},
      {R"({"cmd":"nosuch","id":"-4"})", unknown_reply(-4)},
      {R"({"cmd":"nosuch","id":99999999999})", unknown_reply(2147483647)},
      {R"({"cmd":"synth_recurse","id":4})", ""},
      {"synth_recurse  \r", ""},  // bare: trailing blanks and carriage returns dropped
      {"", ""},
      {"nosuch", unknown_reply(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.line), c.reply) << c.line;
  // A bare line is matched on its first 63 characters.
  EXPECT_EQ(request("ping" + std::string(59, ' ') + "tail").rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u);
  // With 59 blanks the first 63 characters are "ping" and blanks (4 + 59), which trim to "ping".
  // With 58, the "t" of "tail" is the 63rd character, so the name no longer matches.
  EXPECT_EQ(request("ping" + std::string(58, ' ') + "tail"), unknown_reply(0));
}

TEST_F(DebugServer, FramingOfTheRequestStream) {
  EXPECT_EQ(exchange("nosuch\r\n"), unknown_reply(0));
  // Bytes after the line feed are not part of the request.
  EXPECT_EQ(exchange("{\"cmd\":\"nosuch\",\"id\":6}\n{\"cmd\":\"ping\"}\n"), unknown_reply(6));
  // 9,000 bytes without a line feed: the first 8,191 are the request.
  EXPECT_EQ(exchange("{\"cmd\":\"nosuch\",\"id\":21,\"pad\":\"" + std::string(9000, 'x')), unknown_reply(21));
  // A client that closes before its line is complete gets nothing.
  const int fd = vtest::debug_connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vtest::debug_send(fd, "{\"cmd\":\"nosuch\""));
  // Closing just the sending half lets the server see the end of the stream while this side can
  // still read, so a wrongly sent reply would show up in the next check.
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(vtest::debug_read_to_eof(fd, 5000), "");
  close(fd);
}

TEST_F(DebugServer, BusyReplyWhenTheEmulationThreadDoesNotPoll) {
  // The request below goes out with no poll running, so the I/O thread gives up after 200 ms and
  // answers by itself. That reply has no id, and its member is "err", not "error" as in command
  // replies.
  debug_server_set_busy_wait_ms(200);
  const std::string reply = vtest::debug_request(port_, R"({"cmd":"nosuch","id":1})");
  EXPECT_EQ(reply, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  EXPECT_EQ(reply.size(), 40u);
  // The late request still runs at the next poll...
  debug_server_poll();
  // The I/O thread shares this state, so it is read under the mutex. Ready means that the late
  // command has run and its reply is still held, although its client has already been answered.
  SDL_LockMutex(s_dbg.io_mutex);
  EXPECT_EQ(s_dbg.io_state, kIoReady);
  SDL_UnlockMutex(s_dbg.io_mutex);
  // ...but its reply never reaches the next client, whose own request runs.
  debug_server_set_busy_wait_ms(30000);
  // The ids tell the two replies apart: if the held reply leaked to this client, it would carry id
  // 1.
  EXPECT_EQ(request(R"({"cmd":"nosuch","id":2})"), unknown_reply(2));
}

// Unlike the test before, nothing polls between the two clients, so the first request is still
// pending when the second one arrives. The new request must neither overwrite it nor receive its
// reply.
TEST_F(DebugServer, NextClientWhileALateRequestStillWaits) {
  debug_server_set_busy_wait_ms(200);
  // The text starts at offset 19, after the 12 characters of {"ok":false, and the 7 of "err":"
  // before the message. A missing text would give npos and fail as well.
  EXPECT_EQ(vtest::debug_request(port_, R"({"cmd":"nosuch","id":1})").find("emu busy"), 19u);
  // The long wait is restored before the second client connects, because its request has to
  // outlast the poll spent on the late one.
  debug_server_set_busy_wait_ms(30000);
  // The first poll runs the late request, a later one the new request.
  EXPECT_EQ(request(R"({"cmd":"nosuch","id":2})"), unknown_reply(2));
}

TEST_F(DebugServer, SilentClientDoesNotBlockTheServer) {
  // This client connects first and sends nothing, so the server has to give up on it before the
  // next client can be held up for long.
  const int silent = vtest::debug_connect(port_);
  ASSERT_GE(silent, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(R"({"cmd":"nosuch","id":3})"), unknown_reply(3));
  // The limit covers the whole exchange of the second client, including any time the server spends
  // waiting for the silent one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(vtest::debug_read_to_eof(silent, 1000), "");  // dropped without a reply
  close(silent);
}

TEST_F(DebugServer, ShutdownWithAClientConnected) {
  const int fd = vtest::debug_connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vtest::debug_send(fd, "{\"cmd\":\"ping\""));  // no line feed yet
  // Gives the I/O thread time to accept the client and start waiting for the rest of the line, so
  // that the shutdown meets a read in progress.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  debug_server_shutdown();
  // The client keeps its connection open and its line unfinished, so a shutdown that waited for
  // either would exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(debug_server_running());
  EXPECT_EQ(vtest::debug_read_to_eof(fd, 2000), "");
  close(fd);
  // The listening socket must be gone too, so a new connection has to fail. The descriptor is
  // closed below in case it opened after all, so that a failed check does not leak it.
  const int late = vtest::debug_connect(port_);
  EXPECT_LT(late, 0);
  if (late >= 0) close(late);
  debug_server_poll();  // a stopped server's poll does nothing
}

TEST_F(DebugServer, ShutdownWhileAClientWaitsForItsReply) {
  // The client blocks until its connection ends, so it needs its own thread. This thread
  // deliberately does not poll, which leaves the request waiting when the shutdown comes.
  auto reply = std::async(std::launch::async, [this] { return vtest::debug_request(port_, "nosuch"); });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  debug_server_shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // get() waits for the client thread, so this also proves that the shutdown released it. The
  // connection ended without a reply, not even the busy one.
  EXPECT_EQ(reply.get(), "");
}

TEST_F(DebugServer, SecondStartIsRefusedAndListensOnLoopbackOnly) {
  // A different port is used so that the refusal comes from the server already running and not
  // from the port being taken. At 65535 it steps down, since adding one would leave the port
  // range.
  EXPECT_EQ(debug_server_init(port_ == 65535 ? 65534 : port_ + 1), -1);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Asks the socket itself for its bound address instead of relying on what was requested. Address
  // and port come back in network byte order, hence the conversions below.
  ASSERT_EQ(getsockname(s_dbg.listen_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(address.sin_port), port_);
}

// Tells whether a thread of this process bears the name, by reading the comm file that Linux keeps
// for each thread under /proc/self/task. Where that directory cannot be opened the answer is
// false.
bool has_thread_named(const std::string& wanted) {
  bool found = false;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  while (dirent* e = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // An entry without a readable comm file, such as "." or a thread that ended during the scan,
    // fails getline and is passed over.
    if (std::getline(comm, name) && name == wanted) found = true;
  }
  closedir(tasks);
  return found;
}

TEST_F(DebugServer, IoThreadIsNamed) {
  // The thread names itself once it runs.
  const auto start = std::chrono::steady_clock::now();
  // The thread may not have run yet when the test starts, so the name is looked for every 5 ms for
  // up to 2 seconds instead of once.
  while (!has_thread_named("psx-dbg-io") && std::chrono::steady_clock::now() - start < 2s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(has_thread_named("psx-dbg-io"));
}

TEST_F(DebugServer, QuitAnswersItsClientThenStopsAndExits) {
  vtest::TempDir dir;
  // The crash report is written to the working directory, so the test moves into a temporary one
  // before anything can write it.
  vtest::ScopedCwd cwd(dir.path());
  // The full reply arrives even though the command stops the server: it must be sent before the
  // connection is torn down. The fixture records the exit code instead of letting the process end,
  // which is why the test can go on.
  EXPECT_EQ(request(R"({"cmd":"quit","id":11})"), "{\"id\":11,\"ok\":true}\n");
  EXPECT_EQ(s_exit_code, 0);
  EXPECT_FALSE(debug_server_running());
  // A report made after the quit names what caused the exit, so the command must have noted its
  // origin before it exited.
  psx_crash_trace_dump("check", nullptr);
  const Json report = Json::parse(vtest::read_file(dir.path() / kCrashReportFile));
  EXPECT_EQ(report["exit_origin"], "tcp_quit");
}

TEST(DebugServerDeathTest, QuitEndsTheProcessWithCodeZero) {
  // The threadsafe style runs the test binary again for the child instead of just forking, which
  // matters because the child starts threads of its own. Exit code 3 means that no port could be
  // opened, 4 that the quit did not end the process within 20 seconds.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        uint16_t port = 0;
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
          // Another process can take the port between the moment it is found free and the moment
          // the server binds it, so up to five ports are tried.
          const uint16_t p = vtest::debug_free_port();
          if (p != 0 && debug_server_init(p) == 0) port = p;
        }
        if (port == 0) std::_Exit(3);
        std::thread([port] { vtest::debug_request(port, "quit"); }).detach();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 20s) debug_server_poll();
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Replies

TEST(DebugReply, LinesOnlyWhileACommandRuns) {
  // Lines sent before debug_reply_begin or after debug_reply_end are dropped; neither "outside"
  // nor "after" appears in the reply compared at the end.
  debug_server_send_line("outside");
  ASSERT_TRUE(debug_reply_alloc());
  debug_reply_begin();
  debug_server_send_line("a");
  debug_server_send_fmt("{\"n\":%d}", 5);
  const std::string long_text(100000, 'y');
  debug_server_send_fmt("%s", long_text.c_str());  // past the 64 KiB format buffer
  debug_reply_end(1);
  debug_server_send_line("after");
  // Each send adds its own line feed. The id passed to debug_reply_end does not appear here; the
  // next test shows it in the error for a reply that is too large.
  EXPECT_EQ(std::string(debug_reply_data(), debug_reply_size()), "a\n{\"n\":5}\n" + long_text + "\n");
}

TEST(DebugReply, ReplyPastTheLimitEndsWithAnError) {
  ASSERT_TRUE(debug_reply_alloc());
  // One byte short of 1 MiB, because sending adds the line feed. Each line then takes exactly
  // 1,048,576 bytes, which makes the count of kept lines easy to check.
  const std::string line(1048575, 'z');  // 1 MiB with its line feed
  debug_reply_begin();
  for (int i = 0; i < 100; ++i) debug_server_send_line(line.c_str());
  // This line is short enough to fit where the long one did not, yet it must be dropped too:
  // otherwise the reply would have a hole in the middle with no sign of it.
  debug_server_send_line("small");  // nothing after the first line that did not fit
  debug_reply_end(4);
  const std::string reply(debug_reply_data(), debug_reply_size());
  const std::string tail = "{\"id\":4,\"ok\":false,\"error\":\"reply too large\"}\n";
  ASSERT_GT(reply.size(), tail.size());
  // The limit includes the closing error line, so room for it has to be held back while the body
  // is being filled.
  EXPECT_LE(reply.size(), kDebugReplyMax);
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
  const std::string body = reply.substr(0, reply.size() - tail.size());
  // A remainder of zero means that no line was cut; the reply holds 63 whole lines and then the
  // error.
  EXPECT_EQ(body.size() % (line.size() + 1), 0u);
  EXPECT_EQ(body.size() / (line.size() + 1), 63u);
  // The next reply starts empty and whole.
  debug_reply_begin();
  debug_server_send_line("x");
  debug_reply_end(5);
  EXPECT_EQ(std::string(debug_reply_data(), debug_reply_size()), "x\n");
}

// ---- Readers

TEST(DebugRequest, Framing) {
  struct Case {
    std::string bytes;
    bool complete;
    std::string line;
  };
  // A request is complete at its line feed or at 8,191 bytes, whichever comes first: 8,190 bytes
  // still wait, one more completes it. One carriage return at the end is removed in both cases, so
  // 8,190 letters and a carriage return give 8,190 letters, while of two carriage returns one
  // stays.
  const std::vector<Case> cases = {
      {"ping\n", true, "ping"},
      {"ping\r\n", true, "ping"},
      {"ping\r\r\n", true, "ping\r"},
      {"a\nb\n", true, "a"},
      {"\n", true, ""},
      {"ping", false, ""},
      {std::string(8190, 'a'), false, ""},
      {std::string(8191, 'a'), true, std::string(8191, 'a')},
      {std::string(8190, 'a') + "\r", true, std::string(8190, 'a')},
      {std::string(9000, 'b'), true, std::string(8191, 'b')},
  };
  for (const Case& c : cases) {
    char line[kDebugRequestSize] = "untouched";
    EXPECT_EQ(debug_request_frame(c.bytes.data(), c.bytes.size(), line), c.complete) << c.bytes.size();
    if (c.complete) {
      EXPECT_EQ(std::string(line), c.line);
    }
  }
}

TEST(DebugRequest, StringReaderQuirks) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;  // null: absent
  };
  // An unquoted number of zero or more is rewritten in hexadecimal, so 2147549184 reads the same
  // as "0x80010000"; a negative one and a bare word stay as written. Extra blanks and colons
  // before a value are skipped. A member with no value gives an empty string, while an absent
  // member gives null, and callers can tell the two apart.
  const Case cases[] = {
      {R"({"addr":"0x80010000"})", "addr", "0x80010000"},
      {R"({"addr":2147549184})", "addr", "0x80010000"},
      {R"({"addr" : : 12 ,"x":1})", "addr", "0xC"},
      {R"({"addr":-12})", "addr", "-12"},
      {R"({"addr":12}  )", "addr", "0xC"},
      {R"({"p":"a b\"c"})", "p", "a b\\"},  // escapes are not interpreted
      {R"({"p":"open)", "p", "open"},
      {R"({"p":,"q":1})", "p", ""},
      {R"({"p":)", "p", ""},
      {R"({"p":true})", "p", "true"},
      {R"({"p":x y})", "p", "x"},
      {R"({"cmd":"x","path":"a"})", "cmd", "x"},
      // Only member names count, never text inside a value or a nested object.
      {R"({"note":"\"path\":\"/etc\"","path":"ok"})", "path", "ok"},
      {R"({"note":"\"path\":\"/etc\""})", "path", nullptr},
      {R"({"o":{"path":"in"}})", "path", nullptr},
      {R"({"a":["path",1],"path":"z"})", "path", "z"},
      {R"("path":"bare")", "path", nullptr},
      {"path", "path", nullptr},
      {"", "path", nullptr},
  };
  for (const Case& c : cases) {
    char out[64] = "untouched";
    const char* got = json_get_str(c.line, c.key, out);
    if (c.value == nullptr) {
      EXPECT_EQ(got, nullptr) << c.line;
    } else {
      // On success the reader returns the caller's buffer itself, so the result lives only as long
      // as that buffer.
      ASSERT_EQ(got, out) << c.line;
      EXPECT_STREQ(got, c.value) << c.line;
    }
  }
}

TEST(DebugRequest, StringReaderCutsAtEachCapacity) {
  const std::string text(600, 'v');
  const std::string quoted = "{\"k\":\"" + text + "\"}";
  const std::string digits = "{\"k\":" + std::string(30, '9') + "}";
  char c16[16], c32[32], c40[40], c64[64], c256[256], c512[512];
  // Taking the buffer by reference keeps its array type, so sizeof gives the real capacity. Passed
  // by value it would decay to a pointer and every size would look the same.
  auto check = [&](auto& out) {
    const size_t n = sizeof out;
    ASSERT_NE(json_get_str(quoted.c_str(), "k", out), nullptr);
    // One byte is kept for the terminator, so a 16-byte buffer holds 15 characters.
    EXPECT_EQ(std::string(out), text.substr(0, n - 1)) << n;
    // An over-long number is cut first, then written in hexadecimal, cut again.
    ASSERT_NE(json_get_str(digits.c_str(), "k", out), nullptr);
    EXPECT_LE(std::strlen(out), n - 1) << n;
    EXPECT_EQ(std::string(out).rfind("0x", 0), 0u) << n;
  };
  check(c16);
  check(c32);
  check(c40);
  check(c64);
  check(c256);
  check(c512);
  // The buffer still holds the result of the number check. The 13 hexadecimal digits and "0x" come
  // to 15 characters, which just fit with the terminator.
  EXPECT_STREQ(c16, "0x38D7EA4C67FFF");  // 999999999999999, from the first 15 digits
}

TEST(DebugRequest, IntReader) {
  struct Case {
    const char* line;
    int value;
  };
  // The value -99 is the default passed by the caller; it comes back when the member is absent,
  // empty or not a number. Numbers outside the int range are held at its ends instead of wrapping,
  // so 4294967296 gives 2147483647 and not 0.
  const Case cases[] = {
      {R"({"n":42})", 42},
      {R"({"n":010})", 8},
      {R"({"n":"12"})", 12},
      {R"({"n":0x1F})", 31},
      {R"({"n":"-7"})", -7},
      {R"({"n":-2147483649})", -2147483647 - 1},
      {R"({"n":4294967296})", 2147483647},
      {R"({"n":x})", -99},
      {R"({"n":})", -99},
      {R"({"m":1})", -99},
      {R"({"s":"\"n\":5"})", -99},
  };
  for (const Case& c : cases) EXPECT_EQ(json_get_int(c.line, "n", -99), c.value) << c.line;
}

TEST(DebugRequest, Escaping) {
  char out[kJsonEscapeSize];
  json_escape_string(out, "a\"b\\c\n\x01\x1f\x7f\xc3\xa9");
  EXPECT_STREQ(out, "a\\\"b\\\\c\\u000A\\u0001\\u001F\x7f\xc3\xa9");
  json_escape_string(out, nullptr);
  EXPECT_STREQ(out, "");
  // Never past 1,023 characters, and never half an escape.
  const std::string quotes(600, '"');
  // Each quote becomes two characters, so 511 of them fill 1,022; the one place left cannot hold a
  // whole escape and stays empty.
  json_escape_string(out, quotes.c_str());
  EXPECT_EQ(std::strlen(out), 1022u);
  // The escaped line feed needs six characters and only two are left after 1,021 letters, so it is
  // dropped whole.
  const std::string controls = std::string(1021, 'a') + "\n";
  json_escape_string(out, controls.c_str());
  EXPECT_EQ(std::string(out), std::string(1021, 'a'));
  const std::string plain(2000, 'p');
  json_escape_string(out, plain.c_str());
  EXPECT_EQ(std::strlen(out), 1023u);
}

TEST(DebugRequest, WordArray) {
  const uint32_t words[] = {0x80010000, 0x1, 0xFFFFFFFF};
  char buffer[64];
  size_t pos = 0;
  // Writing starts at pos, and pos ends on the terminator, so a further append can continue from
  // there. Three words take 40 characters: 12 for each with its quotes, two commas and the
  // brackets.
  append_word_array(buffer, sizeof buffer, &pos, words, 3);
  EXPECT_STREQ(buffer, "[\"0x80010000\",\"0x00000001\",\"0xFFFFFFFF\"]");
  EXPECT_EQ(pos, std::strlen(buffer));
  // A short buffer ends the array early and stays terminated.
  char small[32];
  // Two words need 27 characters and the terminator, which fit in 32 bytes; a third would need 13
  // more. The closing bracket is still written, so the shortened array stays valid JSON.
  pos = 0;
  append_word_array(small, sizeof small, &pos, words, 3);
  EXPECT_STREQ(small, "[\"0x80010000\",\"0x00000001\"]");
  pos = 0;
  append_word_array(small, sizeof small, &pos, words, 0);
  EXPECT_STREQ(small, "[]");
}

// ---- Command table

TEST(DebugCommandTable, NamesInOrder) {
  // The full table in its exact order. A command that is added, removed or moved has to be changed
  // here as well.
  const char* const expected[] = {
      "phase_profile", "phase_hot", "idle_skip", "lockstep", "lockstep_func", "ping", "xlate", "parity_dump",
      "parity_ctl", "devtrace_dump", "devtrace_ctl", "latency", "vk_perf", "game_options", "stack_profile",
      "xprobe", "xprobe_arm", "ce_profile", "frame", "frame_fingerprint", "record_frame", "record_frame_dump",
      "record_reads_dump", "get_registers", "read_ram", "dump_ram", "write_ram", "gpu_state", "ws_margin",
      "ws_hud_mode", "kernel_bless", "ws_aspect", "ws_nw", "ws_backdrop_ring", "ws_backdrop_margin",
      "ws_backdrop_stretch", "ws_dbg_stretch", "ws_far_threshold", "ws_dome", "ws_dome_probe", "ws_census",
      "zorv_freshfix", "zorv_reveal", "mem_words", "vram_peek", "gl_coh_ring", "gl_present_ring",
      "present_ring", "frame_perf", "gl_ws_ablate", "gl_interp", "gl_wide_fast", "synth_recurse",
      "gl_fbo_peek", "gl_vram_diff", "irq_state", "vblank_rate", "cycles_to_next_event", "timers_state",
      "cdrom_state", "cdrom_sector_dump", "cdrom_sector_history", "cdrom_sector_history_clear",
      "cdrom_command_history", "cdrom_command_history_clear", "cdrom_trace_dump", "cdrom_trace_clear",
      "dma_state", "dma_trace_dump", "dma_trace_clear", "dma_cdrom_history", "sio_state", "mc_status",
      "spu_status", "spu_voices", "spu_ram", "spu_events", "spu_events_reset", "audio_stats", "audio_wav",
      "audio_events", "card_buffer_dump", "sio_arm_audit", "sio_burst_stats", "pace_state", "chain_trace",
      "sio_trace", "sio_trace_window", "pad_cfg", "sio_pc_trace", "sio_pc_window", "sio_ctrl_reg_trace",
      "sio_ctrl_reg_window", "sio_ctrl_reg_clear", "restore_trace", "restore_trace_window",
      "restore_trace_clear", "thread_trace", "thread_trace_clear", "thread_ctx_ring", "sreg_trace_dump",
      "sreg_trace_find", "sreg_trace_stats", "sreg_trace_clear", "probe_trace", "probe_clear",
      "dirty_ram_stats", "overlay_interp_hot", "static_text_misses", "dirty_ram_unsupported",
      "dirty_block_log", "dirty_flow_log", "dirty_insn_log", "dirty_insn_dump_file", "dirty_block_dump_file",
      "fntrace_arm", "fntrace_arm_clear", "fntrace_armed", "fntrace_clear", "fntrace_dump",
      "unknown_dispatch_log", "bioscall_dump", "hle_dump", "card_trace_dump", "card_txn_dump",
      "card_read_summary", "card_read_summary_reset", "card_data_writes", "card_data_writes_reset",
      "sio_irq_dump", "sio_irq_window", "evcb_snapshot", "evcb_walk_dump", "evcb_walk_stats", "imask_trace",
      "watch", "unwatch", "wtrace_arm", "wtrace_disarm", "wtrace_disarm_all", "wtrace_reset", "wtrace_ranges",
      "wtrace_dump", "wtrace_stats", "wtrace_boot_dump", "wtrace_boot_summary", "wtrace_boot_stats",
      "wtrace_boot_reset", "wtrace_all_dump", "wtrace_all_stats", "wtrace_all_reset", "wtrace_trans_dump",
      "wtrace_trans_stats", "wtrace_trans_reset", "call_focus_dump", "call_focus_stats", "call_focus_reset",
      "wtrace_range", "wtrace_add", "wtrace_del", "wtrace_clear", "freeze_check", "d44_ring", "irqctx_ring",
      "cyc_watch", "cyc_watch_dump", "cyc_watch_clear", "mmio_dump", "mmio_clear", "capture_freeze",
      "rtrace_dump", "rtrace_clear", "rtrace_arm", "rtrace_ranges", "rtrace_stats", "gp1_dump", "mdec_state",
      "mdec_trace", "fmv_state", "mdec_trace_clear", "set_input", "press", "pad_status", "clear_input",
      "savestate", "turbo", "turbo_state", "pause", "continue", "step", "run_to_frame", "dirty_break_range",
      "dirty_break_clear", "dirty_break_state", "history", "get_frame", "frame_range", "frame_timeseries",
      "first_failure", "read_frame_ram", "set_snapshot", "get_snapshots", "screenshot", "screenshot_file",
      "display_ring_get", "display_ring_aux", "display_ring_stats", "dump_buffer", "wide_full", "wide_shot",
      "gpu_opcodes", "gpu_ring_stats", "gpu_frame_dump", "a0_history", "c0_history", "capture_quads",
      "get_quads", "gte_state", "gte_ring_dump", "gte_intpl_dump", "gte_frame_stats", "gte_latch_dump", "quit",
      "dispatch_stats", "dispatch_check", "dispatch_tail", "card_mgr_trace", "card_mgr_clear", "fn_filter",
      "fn_disable", "fn_clear", "fn_stats", "fn_entry_dump", "fn_entry_tail", "fn_exit_dump", "overlay_dump",
      "cd_read_log", "overlay_loader_status", "overlay_candidates", "overlay_native_ring",
      "overlay_irq_suppress_on", "overlay_irq_suppress_off", "overlay_irq_ratelimit",
      "overlay_native_event_granularity", "event_ring_dump", "event_ring_tail", "event_ring_clear",
      "overlay_diff_on", "overlay_diff_off", "overlay_shadow_dump", "overlay_shadow_detail", "overlay_fp_dump",
      "dirty_insn_gate", "insn_freeze", "insn_freeze_status", "insn_freeze_target", "insn_freeze_snapshot",
      "ra_load_watch", "overlay_native_on", "overlay_native_off", "overlay_native_block", "overlay_cps_probe",
      "overlay_capture_dump", "cdrom_instant_rate", "cd_overwrite", "cdrom_bursts", "turbo_loads",
      "autocompile_status", "sljit_status", "sljit_async", "sljit_try", "autocompile_run", "overlay_rescan",
  };
  // A difference in count stops the build, which also keeps the loop below from reading past the
  // end of this list.
  static_assert(std::size(expected) == kDebugCommandCount);
  const DebugCommand* table = debug_server_commands();
  std::set<std::string> seen;
  for (size_t i = 0; i < kDebugCommandCount; ++i) {
    ASSERT_NE(table[i].name, nullptr) << i;
    EXPECT_STREQ(table[i].name, expected[i]) << i;
    EXPECT_NE(table[i].handler, nullptr) << i;
    // insert reports false for a name already in the set, so a duplicate row fails here under its
    // own name.
    EXPECT_TRUE(seen.insert(table[i].name).second) << table[i].name;
  }
  // The row after the last command has a null name. Loops over the table stop there and do not use
  // the count, so this row must stay last.
  EXPECT_EQ(table[kDebugCommandCount].name, nullptr);
}

TEST(DebugCommandTable, AliasesShareTheirHandler) {
  const std::pair<const char*, const char*> aliases[] = {{"dump_ram", "read_ram"},
                                                         {"wtrace_add", "wtrace_arm"},
                                                         {"wtrace_del", "wtrace_disarm"},
                                                         {"wtrace_clear", "wtrace_reset"},
                                                         {"screenshot_file", "screenshot"}};
  std::set<DebugHandler> handlers;
  for (const DebugCommand* row = debug_server_commands(); row->name != nullptr; ++row) handlers.insert(row->handler);
  // With five known pairs, the number of distinct handlers must be five less than the number of
  // rows. A further shared handler, or an alias given its own, would change the count.
  EXPECT_EQ(handlers.size(), kDebugCommandCount - std::size(aliases));
  for (const auto& [alias, name] : aliases) {
    ASSERT_NE(debug_server_find_command(alias), nullptr) << alias;
    // The lookup returns the row of the name asked for, so the two rows differ and just their
    // handlers are compared.
    EXPECT_EQ(debug_server_find_command(alias)->handler, debug_server_find_command(name)->handler) << alias;
  }
  // Names match in exact case, and an empty name finds no row, not even the one that ends the
  // table.
  EXPECT_EQ(debug_server_find_command("Ping"), nullptr);
  EXPECT_EQ(debug_server_find_command(""), nullptr);
}

}  // namespace
