// The stored input override and turbo flag. The commands only store and
// report them beside the real pads of the serial port; the getters are the
// interface a frame loop would read them through.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_devices.h"
#include "debug/debug_server_internal.h"
#include "devices/sio.h"

namespace {

// An axis runs from 0 to 255, so 128 is its rest position.
constexpr uint8_t kStickCentre = 0x80;

struct InputState {
  int32_t override_buttons = -1;  // -1: none
  int32_t frames = 0;             // reads left; 0 or less: no limit
  int32_t axis_override = 0;
  uint8_t axes[4] = {kStickCentre, kStickCentre, kStickCentre, kStickCentre};
  int32_t turbo = 0;
};
InputState s_input;

// The four stick arguments: any one present and not negative forces all
// four, the missing ones to the centre.
void read_sticks(const char* line) {
  static const char* const kKeys[] = {"lx", "ly", "rx", "ry"};
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    // The default of -1 makes an absent member look like a negative one, so one test covers both.
    const int v = json_get_int(line, kKeys[i], -1);
    any = any || v >= 0;
    // The value is capped before the cast, because the cast alone would wrap 300 to 44 instead of
    // storing 255.
    s_input.axes[i] = v < 0 ? kStickCentre : static_cast<uint8_t>(std::min(v, 255));
  }
  // Without any stick argument this also drops an earlier stick override. With only lx = 0 the
  // axes become 0, 128, 128, 128 and the flag is set.
  s_input.axis_override = any ? 1 : 0;
}

// Slot `slot` of the serial port as the "slotN" member.
void format_slot(char (&out)[160], int slot) {
  uint8_t sticks[4] = {};
  sio_get_pad_sticks(slot, sticks);
  std::snprintf(out, sizeof out,
                "\"slot%d\":{\"buttons\":\"0x%04X\",\"connected\":%d,\"analog\":%s,\"sticks\":[%u,%u,%u,%u]}", slot,
                sio_get_pad_buttons_slot(slot) & 0xFFFF, sio_get_pad_connected(slot),
                sio_get_pad_analog(slot) != 0 ? "true" : "false", sticks[0], sticks[1], sticks[2], sticks[3]);
}

}  // namespace

int32_t debug_server_get_input_override() {
  if (s_input.override_buttons == -1) return -1;
  // Each read spends one count, and the read that finds 1 ends the override. With frames = 2 the
  // first read returns the buttons and leaves 1, and the second returns -1. A count of 0 or less
  // skips the countdown, so the buttons stay until they are replaced or cleared.
  if (s_input.frames > 0 && s_input.frames-- == 1) {
    s_input.override_buttons = -1;
    return -1;
  }
  return s_input.override_buttons;
}

int debug_server_get_axis_override(uint8_t out[4]) {
  // When this returns 0, out is left untouched, so the caller must test the result first. Reading
  // the axes does not spend the frame count.
  if (s_input.axis_override == 0) return 0;
  std::memcpy(out, s_input.axes, sizeof s_input.axes);
  return 1;
}

int debug_server_turbo_enabled() { return s_input.turbo != 0 ? 1 : 0; }

int debug_server_is_connected() { return s_dbg.client_open.load(std::memory_order_relaxed) != 0 ? 1 : 0; }

void debug_input_override_reset() { s_input = InputState{}; }

void handle_set_input(int id, const char* line) {
  uint32_t buttons = 0;
  // The request is refused before any field changes, so a running override survives it.
  if (!debug_hex_arg(line, "buttons", &buttons)) return debug_server_reply_error(id, "missing buttons");
  s_input.override_buttons = static_cast<int32_t>(buttons);
  s_input.frames = 0;
  read_sticks(line);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_press(int id, const char* line) {
  const int buttons = json_get_int(line, "buttons", -1);
  if (buttons < 0) return debug_server_reply_error(id, "missing buttons");
  s_input.override_buttons = buttons;
  s_input.frames = json_get_int(line, "frames", 2);
  read_sticks(line);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_clear_input(int id, const char*) {
  // Turbo is carried over the reset, which is meant for the buttons, the count and the axes.
  // debug_input_override_reset clears turbo too.
  const int32_t turbo = s_input.turbo;
  s_input = InputState{};
  s_input.turbo = turbo;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_pad_status(int id, const char*) {
  char slot0[160];
  char slot1[160];
  format_slot(slot0, 0);
  format_slot(slot1, 1);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",%s,%s,\"override\":%d,\"override_frames\":%d,"
      "\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s}\n",
      id, sio_get_pad_buttons(), slot0, slot1, s_input.override_buttons, s_input.frames, s_input.axes[0],
      s_input.axes[1], s_input.axes[2], s_input.axes[3], s_input.axis_override != 0 ? "true" : "false");
}

void handle_turbo(int id, const char* line) {
  int value = json_get_int(line, "enabled", -1);
  // "on" is a second name for the flag, read only when "enabled" is absent or negative.
  if (value < 0) value = json_get_int(line, "on", -1);
  if (value < 0) return debug_server_reply_error(id, "missing enabled");
  s_input.turbo = value != 0 ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_input.turbo);
}

void handle_turbo_state(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_input.turbo);
}
