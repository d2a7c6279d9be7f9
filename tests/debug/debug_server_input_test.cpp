// The stored input override and turbo flag through the protocol and the
// getters a frame loop would read them through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/debug_server_devices.h"
#include "devices/sio.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Sets the override and the turbo flag by command, then checks them both in the status reply and
// through the getters. The two views are not equal in effect: reading the status changes nothing,
// while debug_server_get_input_override uses up a frame of a timed press, so the number and order
// of its calls matter in these tests. The state is global, which is why it is reset before the
// server starts and again after it stops.
class InputCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    sio_init();
    debug_device_commands_reset();
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    debug_device_commands_reset();
  }
  Json status() { return request_json(R"({"cmd":"pad_status","id":9})"); }
};

TEST_F(InputCommands, PadStatusAtStartIsExact) {
  sio_set_pad_connected(0, 1);
  // Active low: the cleared bit 4 is a held button. The status repeats this word as the top-level
  // pad value.
  sio_set_pad_state_slot(0, 0xFFEF);
  sio_set_pad_analog(1, 1, 1, 2, 3, 4);
  sio_set_pad_connected(1, 1);
  const std::string text = request(R"({"cmd":"pad_status","id":1})");
  // An override of -1 means none is stored, and 128 is a centred stick. The reply ends in two
  // newlines, unlike the others here, and the comparison covers that.
  EXPECT_EQ(text,
            "{\"id\":1,\"ok\":true,\"pad\":\"0xFFEF\","
            "\"slot0\":{\"buttons\":\"0xFFEF\",\"connected\":1,\"analog\":false,\"sticks\":[128,128,128,128]},"
            "\"slot1\":{\"buttons\":\"0xFFFF\",\"connected\":1,\"analog\":true,\"sticks\":[1,2,3,4]},"
            "\"override\":-1,\"override_frames\":0,\"override_axes\":[128,128,128,128],\"override_axes_valid\":false}"
            "\n\n");
}

TEST_F(InputCommands, ButtonsArgumentForms) {
  struct Case {
    std::string request;
    int stored;
  };
  // A string is read as hex with or without the prefix, so "10" is 16, while a bare number is
  // taken as it is. A mask of 0 is a valid override and must not be mistaken for a missing
  // argument.
  const Case cases[] = {
      {R"({"cmd":"set_input","id":1,"buttons":"0x0010"})", 16},
      {R"({"cmd":"set_input","id":1,"buttons":16})", 16},
      {R"({"cmd":"set_input","id":1,"buttons":"10"})", 16},
      {R"({"cmd":"set_input","id":1,"buttons":"0XFFFF"})", 0xFFFF},
      {R"({"cmd":"press","id":1,"buttons":16})", 16},
      {R"({"cmd":"press","id":1,"buttons":"0x10"})", 16},
      {R"({"cmd":"press","id":1,"buttons":0})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.request), "{\"id\":1,\"ok\":true}\n") << c.request;
    EXPECT_EQ(status()["override"], c.stored) << c.request;
  }
  const char* missing[] = {R"({"cmd":"set_input","id":2})", R"({"cmd":"press","id":2})",
                           R"({"cmd":"press","id":2,"buttons":-1})"};
  // A known value to start from, so that a failed command which cleared or replaced the override
  // would show.
  request(R"({"cmd":"set_input","id":1,"buttons":"0x20"})");
  for (const char* r : missing) {
    EXPECT_EQ(request(r), "{\"id\":2,\"ok\":false,\"error\":\"missing buttons\"}\n") << r;
    EXPECT_EQ(status()["override"], 0x20) << "an error changes nothing: " << r;
  }
}

TEST_F(InputCommands, PressEndsOnTheReadThatExhaustsItsFrames) {
  // The getter lowers the frame count first and clears the override when it reaches zero. Three
  // frames therefore give two reads: 3 to 2 and 2 to 1 return 0x40, and 1 to 0 returns -1.
  request(R"({"cmd":"press","id":1,"buttons":"0x40","frames":3})");
  EXPECT_EQ(status()["override_frames"], 3);
  EXPECT_EQ(debug_server_get_input_override(), 0x40);
  EXPECT_EQ(debug_server_get_input_override(), 0x40);
  EXPECT_EQ(debug_server_get_input_override(), -1);
  EXPECT_EQ(debug_server_get_input_override(), -1);

  // A single frame is used up by the first read, so the mask is never returned.
  request(R"({"cmd":"press","id":2,"buttons":8,"frames":1})");
  EXPECT_EQ(debug_server_get_input_override(), -1);

  request(R"({"cmd":"press","id":3,"buttons":8})");  // two frames: one read
  EXPECT_EQ(debug_server_get_input_override(), 8);
  EXPECT_EQ(debug_server_get_input_override(), -1);

  // set_input has no frame count, so reads do not wear it down; it lasts until it is cleared or
  // replaced.
  request(R"({"cmd":"set_input","id":4,"buttons":"4"})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(debug_server_get_input_override(), 4);
  request(R"({"cmd":"clear_input","id":5})");
  EXPECT_EQ(debug_server_get_input_override(), -1);
}

TEST_F(InputCommands, SticksForceAllFourWhenAnyIsGiven) {
  uint8_t axes[4] = {};
  EXPECT_EQ(debug_server_get_axis_override(axes), 0);
  // 300 is clamped to 255. The sticks not named are forced to the centre, 128, and do not keep the
  // pad's own position.
  request(R"({"cmd":"set_input","id":1,"buttons":"0","lx":300})");
  Json j = status();
  EXPECT_EQ(j["override_axes"], Json::parse("[255,128,128,128]"));
  EXPECT_EQ(j["override_axes_valid"], true);
  ASSERT_EQ(debug_server_get_axis_override(axes), 1);
  EXPECT_EQ(axes[0], 255);
  EXPECT_EQ(axes[3], 128);

  // -1 counts as not given, so ly is centred. The 255 left in lx by the previous command is not
  // carried over.
  request(R"({"cmd":"press","id":2,"buttons":1,"ry":"0x10","ly":-1})");
  EXPECT_EQ(status()["override_axes"], Json::parse("[128,128,128,16]"));
  // With -1 as its one stick argument the command names no stick at all, and the stick override
  // from the press before is dropped.
  request(R"({"cmd":"press","id":3,"buttons":1,"lx":-1})");
  EXPECT_EQ(status()["override_axes_valid"], false);
  request(R"({"cmd":"press","id":4,"buttons":1,"rx":7})");
  request(R"({"cmd":"clear_input","id":5})");
  j = status();
  EXPECT_EQ(j["override"], -1);
  EXPECT_EQ(j["override_axes"], Json::parse("[128,128,128,128]"));
  EXPECT_EQ(j["override_axes_valid"], false);
}

TEST_F(InputCommands, TurboTakesEnabledBeforeOn) {
  struct Case {
    const char* request;
    const char* reply;
    int state;
  };
  // A nonzero value is stored as 1. When both are given, enabled decides, but -1 counts as absent
  // and lets on decide. The last case has neither and must leave the 1 set by the case before it,
  // so the order of the rows matters.
  const Case cases[] = {
      {R"({"cmd":"turbo","id":1,"on":5})", "{\"id\":1,\"ok\":true,\"enabled\":1}\n", 1},
      {R"({"cmd":"turbo","id":1,"enabled":0,"on":1})", "{\"id\":1,\"ok\":true,\"enabled\":0}\n", 0},
      {R"({"cmd":"turbo","id":1,"enabled":-1,"on":1})", "{\"id\":1,\"ok\":true,\"enabled\":1}\n", 1},
      {R"({"cmd":"turbo","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"missing enabled\"}\n", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.request), c.reply) << c.request;
    EXPECT_EQ(debug_server_turbo_enabled(), c.state) << c.request;
    EXPECT_EQ(request(R"({"cmd":"turbo_state","id":2})"),
              "{\"id\":2,\"ok\":true,\"enabled\":" + std::to_string(c.state) + "}\n");
  }
  request(R"({"cmd":"clear_input","id":3})");
  EXPECT_EQ(debug_server_turbo_enabled(), 1) << "clear_input leaves turbo alone";
}

TEST_F(InputCommands, ConnectedWhileAClientIsServed) {
  // No request is in progress at this point, so no client counts as connected.
  EXPECT_EQ(debug_server_is_connected(), 0);
  // The handler runs while the client waits for its reply.
  EXPECT_EQ(request_json(R"({"cmd":"freeze_check","id":1})")["client_connected"], 1);
}

}  // namespace
