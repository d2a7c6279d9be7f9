// The pad protocol: digital (ID 0x41), analog (0x73) and configuration mode
// (0xF3). The port hands each pad byte here; the reply and its acknowledge
// are set at once. Mode requests from the host wait for an idle byte, so a
// pad never changes its kind in the middle of a reply.
#include <cstring>
#include <initializer_list>

#include "devices/sio.h"
#include "devices/sio_internal.h"

// Runs a pad exchange as a state machine over s_pad: pad_process_byte takes each byte from the
// console, build_reply fills the response buffer once the command is known, and later bytes step
// through that buffer while take_parameter applies mode changes. The slot comes from
// s_sio.selected_slot, and answers leave through sio_reply, whose acknowledge tells the console
// that the pad expects another byte. The host-side setters change the same s_pad, so new buttons
// or sticks show up when the next reply is built.
PadState s_pad = {
    {0xFFFF, 0xFFFF},
    {{0x80, 0x80, 0x80, 0x80}, {0x80, 0x80, 0x80, 0x80}},
    {0, 0},
    0,
    {1, 1},
    {0, 0},
    {0, 0},
    {-1, -1},
    0,
    0,
    {},
    0,
    0,
    0,
};

namespace {

// The low digit counts the halfwords after 0x5A: 0x41 has one, so its reply is 4 bytes long; 0x73
// and 0xF3 have three, so theirs are 8.
constexpr uint8_t kIdDigital = 0x41;
constexpr uint8_t kIdAnalog = 0x73;
constexpr uint8_t kIdConfig = 0xF3;
constexpr uint8_t kReady = 0x5A;

constexpr uint8_t kCmdRead = 0x42;
constexpr uint8_t kCmdConfig = 0x43;
constexpr uint8_t kCmdSetMode = 0x44;
constexpr uint8_t kCmdDeviceMode = 0x4D;
constexpr uint8_t kCmdVariable = 0x4F;

bool slot_ok(int slot) { return slot == 0 || slot == 1; }

uint8_t pad_id(int slot) {
  if (s_pad.in_config[slot]) return kIdConfig;
  return s_pad.analog[slot] ? kIdAnalog : kIdDigital;
}

// The list must fit the 8 bytes of response; callers here pass 4 or 8. response_idx is left to
// pad_process_byte.
void set_response(std::initializer_list<uint8_t> bytes) {
  std::memset(s_pad.response, 0, sizeof(s_pad.response));
  std::memcpy(s_pad.response, bytes.begin(), bytes.size());
  s_pad.response_len = static_cast<uint8_t>(bytes.size());
}

// The configuration-mode acknowledgement: 0xF3, 0x5A and six zeros.
void set_config_zeros() { set_response({kIdConfig, kReady, 0, 0, 0, 0, 0, 0}); }

void set_read(int slot, uint8_t id) {
  const uint8_t lo = static_cast<uint8_t>(s_pad.buttons[slot]);
  const uint8_t hi = static_cast<uint8_t>(s_pad.buttons[slot] >> 8);
  if (id == kIdDigital) {
    set_response({id, kReady, lo, hi});
  } else {
    const uint8_t* st = s_pad.stick[slot];
    // The right stick goes out before the left, while the stick array stores the left one first.
    // Configuration mode also takes this long form, even for a digital pad.
    set_response({id, kReady, lo, hi, st[2], st[3], st[0], st[1]});
  }
}

// The fixed replies of the configuration queries.
bool set_query(uint8_t cmd, int slot) {
  switch (cmd) {
    case 0x45:
      set_response({kIdConfig, kReady, 0x03, s_pad.analog[slot], 0x01, 0x02, 0x01, 0x00});
      return true;
    case 0x46: set_response({kIdConfig, kReady, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}); return true;
    case 0x47: set_response({kIdConfig, kReady, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}); return true;
    case 0x4C: set_response({kIdConfig, kReady, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}); return true;
    default: return false;
  }
}

// Builds the reply to a command byte; false when the pad refuses it.
bool build_reply(uint8_t cmd, int slot) {
  // Taken before any parameter arrives, so the 0x43 that enters configuration mode is still
  // answered with the old ID and the buttons.
  const uint8_t id = pad_id(slot);
  if (cmd == kCmdRead) {
    set_read(slot, id);
    return true;
  }
  if (!s_pad.supports_config[slot]) return false;
  const bool legacy = s_pad.legacy_cfg != 0;
  const bool config = s_pad.in_config[slot] != 0;
  if (cmd == kCmdConfig) {
    // With legacy_cfg set, 0x43 and the queries are answered outside configuration mode too, but
    // take_parameter then changes nothing and 0x44 and 0x4F are refused.
    if (legacy || config) {
      set_config_zeros();
    } else {
      set_read(slot, id);
    }
    return true;
  }
  if (legacy || config) {
    if (set_query(cmd, slot)) return true;
    if (cmd == kCmdDeviceMode) {
      set_config_zeros();
      return true;
    }
  }
  if (!legacy && config && (cmd == kCmdSetMode || cmd == kCmdVariable)) {
    set_config_zeros();
    return true;
  }
  return false;
}

void refuse() {
  pad_reset_transfer();
  sio_reply(0xFF, false);
}

void apply_mode_requests() {
  for (int slot = 0; slot < 2; ++slot) {
    // A request that meets configuration mode or a lock stays pending and is tried again at the
    // next idle byte.
    if (s_pad.type_req[slot] < 0 || s_pad.in_config[slot] || s_pad.analog_locked[slot]) continue;
    s_pad.analog[slot] = static_cast<uint8_t>(s_pad.type_req[slot]);
    s_pad.type_req[slot] = -1;
  }
}

// Parameter bytes of the mode commands take effect as they arrive.
void take_parameter(int slot, uint8_t index, uint8_t b) {
  if (s_pad.legacy_cfg) return;
  // Index 2 is the fourth byte of an exchange: after 0x01, 0x43 and 0x00, a 0x01 enters
  // configuration mode, and another value leaves it.
  if (s_pad.current_cmd == kCmdConfig && index == 2) s_pad.in_config[slot] = b == 0x01 ? 1 : 0;
  if (s_pad.current_cmd == kCmdSetMode && index == 2) {
    s_pad.analog[slot] = b == 0x01 ? 1 : 0;
    // The console's own choice replaces a host request that is still waiting.
    s_pad.type_req[slot] = -1;
  }
  if (s_pad.current_cmd == kCmdSetMode && index == 3) {
    if (b == 0x03) s_pad.analog_locked[slot] = 1;
    if (b == 0x02) s_pad.analog_locked[slot] = 0;
  }
}

}  // namespace

// Ends only the exchange: configuration mode, the analog setting and the lock last beyond it. Old
// response bytes stay, but a length of 0 puts them out of reach.
void pad_reset_transfer() {
  s_pad.state = 0;
  s_pad.response_len = 0;
  s_pad.response_idx = 0;
  s_pad.current_cmd = 0;
}

// Sticks, the analog setting, supports_config and legacy_cfg keep their values, while both slots
// end up disconnected.
void pad_init() {
  pad_reset_transfer();
  for (int slot = 0; slot < 2; ++slot) {
    s_pad.buttons[slot] = 0xFFFF;
    s_pad.in_config[slot] = 0;
    s_pad.analog_locked[slot] = 0;
    s_pad.type_req[slot] = -1;
  }
  s_pad.connected = 0;
}

void pad_process_byte(uint8_t b) {
  const int slot = s_sio.selected_slot & 1;
  switch (s_pad.state) {
    case 0:
      apply_mode_requests();
      // The connection is checked only here, so unplugging a pad in the middle of an exchange lets
      // that exchange finish.
      if (b == 0x01 && (s_pad.connected & (1u << slot))) {
        s_pad.state = 1;
        sio_reply(0xFF, true);
      } else {
        sio_reply(0xFF, false);
      }
      return;
    case 1:
      s_pad.current_cmd = b;
      // response[0] goes out with this call, so the next byte starts at index 1.
      s_pad.response_idx = 1;
      if (!build_reply(b, slot)) {
        refuse();
        return;
      }
      s_pad.state = 2;
      sio_reply(s_pad.response[0], true);
      return;
    default: {
      const uint8_t i = s_pad.response_idx;
      // Must come before the reset below, which clears current_cmd. The reply was built earlier,
      // so the parameter cannot alter it.
      take_parameter(slot, i, b);
      if (i >= s_pad.response_len || i >= sizeof(s_pad.response)) {
        refuse();
        return;
      }
      const uint8_t reply = s_pad.response[i];
      s_pad.response_idx = static_cast<uint8_t>(i + 1);
      // The last byte carries no acknowledge. In a 4-byte reply, i = 3 raises the index to 4,
      // which ends the exchange.
      const bool last = s_pad.response_idx >= s_pad.response_len;
      if (last) pad_reset_transfer();
      sio_reply(reply, !last);
      return;
    }
  }
}

// ---- Host side

void sio_set_pad_connected(int slot, int connected) {
  if (!slot_ok(slot)) return;
  if (connected) {
    s_pad.connected = static_cast<uint8_t>(s_pad.connected | (1u << slot));
  } else {
    s_pad.connected = static_cast<uint8_t>(s_pad.connected & ~(1u << slot));
  }
}

void sio_connect_pad(int slot) { sio_set_pad_connected(slot, 1); }

void sio_set_pad_config_capable(int slot, int capable) {
  if (!slot_ok(slot)) return;
  s_pad.supports_config[slot] = capable != 0 ? 1 : 0;
  // Without support, 0x43 is refused, so a pad left in configuration mode could not be taken out
  // of it by the console.
  if (!capable) s_pad.in_config[slot] = 0;
}

void sio_set_pad_state_slot(int slot, uint16_t buttons) {
  if (slot_ok(slot)) s_pad.buttons[slot] = buttons;
}

void sio_set_pad_state(uint16_t buttons) { s_pad.buttons[0] = buttons; }

void sio_set_pad_sticks(int slot, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (!slot_ok(slot)) return;
  uint8_t* st = s_pad.stick[slot];
  st[0] = lx, st[1] = ly, st[2] = rx, st[3] = ry;
}

void sio_set_pad_analog(int slot, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (!slot_ok(slot)) return;
  s_pad.analog[slot] = analog != 0 ? 1 : 0;
  // Sets the kind at once, even during a reply or under a lock, and drops a waiting request;
  // sio_request_pad_type is the path that waits.
  s_pad.type_req[slot] = -1;
  sio_set_pad_sticks(slot, lx, ly, rx, ry);
}

void sio_request_pad_type(int slot, int analog) {
  if (!slot_ok(slot)) return;
  const int8_t want = analog != 0 ? 1 : 0;
  // Asking for the present kind cancels a waiting request: on a digital pad, 1 followed by 0
  // leaves -1.
  s_pad.type_req[slot] = want == s_pad.analog[slot] ? int8_t{-1} : want;
}

void sio_set_legacy_cfg(int on) {
  s_pad.legacy_cfg = on != 0 ? 1 : 0;
  s_pad.in_config[0] = 0;
  s_pad.in_config[1] = 0;
}

int sio_get_legacy_cfg() { return s_pad.legacy_cfg; }
uint16_t sio_get_pad_buttons() { return s_pad.buttons[0]; }
// The int result keeps -1 for a bad slot apart from 0xFFFF, the value with no button pressed.
int sio_get_pad_buttons_slot(int slot) { return slot_ok(slot) ? s_pad.buttons[slot] : -1; }
int sio_get_pad_connected(int slot) { return slot_ok(slot) ? (s_pad.connected >> slot) & 1 : 0; }
int sio_get_pad_analog(int slot) { return slot_ok(slot) ? s_pad.analog[slot] : 0; }

void sio_get_pad_sticks(int slot, uint8_t out[4]) {
  if (out == nullptr) return;
  if (!slot_ok(slot)) {
    std::memset(out, 0x80, 4);
    return;
  }
  std::memcpy(out, s_pad.stick[slot], 4);
}
