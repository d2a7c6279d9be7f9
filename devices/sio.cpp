// The serial port SIO0: registers, byte pacing, routing and interrupt 7.
//
// Model: a pad byte is exchanged the moment the guest writes it (the
// "immediate" path) and, when the pad acknowledges and JOY_CTRL enables the
// acknowledge interrupt, the interrupt follows 1258 cycles later. Every other
// byte (card traffic) shifts for 1088 cycles, takes effect at the end of the
// shift, and the card's acknowledge fires 170 cycles after that; one more byte
// may wait behind a running shift. A selection runs from DTR set to DTR
// cleared; its first byte decides which device owns it.
#include "devices/sio.h"

#include <algorithm>
#include <cstring>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/snapshot_bytes.h"
#include "debug/card_data_writes.h"
#include "debug/debug_server.h"
#include "debug/starvation_ring.h"
#include "devices/sio_internal.h"
#include "overlay/event_ring.h"

// Runs the emulated port as a state machine driven by register accesses and elapsed cycles. A data
// write goes through write_data to the immediate or the paced path, and both end in process_byte,
// which hands the byte to the pad or card code and leaves the reply in the shared port state.
// Acknowledges then wait on a timer until step_timers reaches fire_ack, which raises the
// interrupt. Control writes open, cancel or close the selection that decides the routing. Port,
// pad and card state live in s_sio, s_pad and s_mc, which a save state stores together; counters
// and trace rings are kept apart and survive sio_init.
SioState s_sio;

namespace {

constexpr uint32_t kJoyData = 0x1F801040;
constexpr uint32_t kJoyStat = 0x1F801044;
constexpr uint32_t kJoyMode = 0x1F801048;
constexpr uint32_t kJoyCtrl = 0x1F80104A;
constexpr uint32_t kJoyBaud = 0x1F80104E;

constexpr int32_t kShiftCycles = 1088;
constexpr int32_t kCardAckCycles = 170;
constexpr int32_t kPadAckCycles = 1258;
constexpr int kMaxEventsPerAdvance = 8;
constexpr uint32_t kDebugPollEvery = 1024;
constexpr uint32_t kGuestByteAddr = 0x00007514;  // watched by the byte trace
// The largest unsigned value, so std::min against it lets a real deadline win.
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
constexpr uint32_t kIrqMaskSio = 1u << kIrqSio0;

// The sum of the fields sio_snapshot_write emits, two 148-byte slot records among them. The reader
// refuses any other length, so a field added or widened there must change this number and the
// reader too.
constexpr int kSnapshotBytes = 549;

// Tallies for bytes sent on the immediate path, filed under the device that owns the selection
// after the byte. Paced card bytes do not pass through update_audit and are not counted here.
struct CardArmAudit {
  uint32_t writes, armed, no_ack, ack_irq_disabled;
  uint16_t last_ctrl, last_stat_before, last_stat_after;
  uint32_t countdown_after;
};

struct SioDiag {
  uint32_t poll_counter;
  uint32_t tx_writes, tx_gated;
  uint16_t last_ctrl_on_tx;
  uint64_t advance_called, advance_with_work, ack_fires, shift_completes;
  uint64_t tx_buffered, tx_dropped_busy, tx_promoted, tx_promoted_during_card, pad_byte_in_card_data;
  CardArmAudit audit[3];  // none, pad, card
  uint32_t trace_seq, trace_idx;
  uint32_t irq_seq, irq_idx;
};

SioDiag s_diag;
SioTraceEntry s_trace[kSioTraceSize];
SioIrqEntry s_irq_ring[kSioIrqRingSize];
// JOY_STAT as the last recorded status read returned it: a poll loop that
// keeps reading the same value adds one record, not thousands.
uint16_t s_last_stat_observed = 0xFFFF;

// One event of the port for the starvation watchdog's ring, with the
// pacing, routing and protocol state as they stand after the step.
void record_event(StarvationEventKind kind, uint8_t byte) {
  starvation_ring_record(kind, byte, s_sio.rx_data, s_sio.ctrl, s_sio.stat,
                         static_cast<uint8_t>(s_sio.shift_active), s_sio.shift_remaining,
                         static_cast<uint8_t>(s_sio.tx_buffered), static_cast<uint8_t>(s_sio.pending_ack),
                         s_sio.ack_remaining, static_cast<uint8_t>(s_sio.bus_owner),
                         static_cast<uint32_t>(s_sio.bus_byte_index), static_cast<uint8_t>(s_sio.active_device),
                         static_cast<uint8_t>(s_mc.live.state), static_cast<uint8_t>(s_pad.state),
                         static_cast<uint8_t>(s_sio.selected_slot), static_cast<uint8_t>(s_sio.timing_active));
}

uint8_t guest_watch_byte() {
  const uint8_t* ram = memory_get_ram_ptr();
  return ram != nullptr ? ram[kGuestByteAddr] : 0;
}

// Drops the running shift, the waiting byte and the pending acknowledge together, so no timer can
// fire for a cancelled byte. The status bits, timing_active and the bus owner are left to the
// caller, because each caller needs them in a different state.
void cancel_pacing() {
  s_sio.shift_active = 0;
  s_sio.shift_remaining = 0;
  s_sio.shift_byte = 0;
  s_sio.tx_buffered = 0;
  s_sio.tx_buffer = 0;
  s_sio.shift_ack_irq_en = 0;
  s_sio.tx_buffer_ack_irq_en = 0;
  s_sio.pending_ack = 0;
  s_sio.ack_remaining = 0;
  s_sio.pending_ack_irq_en = 0;
}

bool in_flight() { return s_sio.shift_active || s_sio.tx_buffered || s_sio.pending_ack; }

// Saves the circumstances of the byte now, because the interrupt it leads to is logged many cycles
// later, when the live state may have moved on. process_byte has already advanced the trace
// counter, so a byte traced as number 41 is noted here as 42.
void annotate_irq(uint8_t source) {
  s_sio.irq_pending_source = source;
  s_sio.irq_pending_slot = static_cast<uint8_t>(s_sio.selected_slot);
  s_sio.irq_pending_delay = kCardAckCycles;
  s_sio.irq_pending_mc_state = static_cast<uint8_t>(s_mc.live.state);
  s_sio.irq_pending_byte_seq = s_diag.trace_seq;
}

// Overwrites the oldest entry once the ring is full. The index wraps while the sequence number
// keeps counting, so a reader can tell how many entries were lost.
void record_irq(uint32_t istat_before) {
  SioIrqEntry& e = s_irq_ring[s_diag.irq_idx];
  e = {};
  e.seq = s_diag.irq_seq++;
  e.byte_seq = s_sio.irq_pending_byte_seq;
  e.istat_before = istat_before;
  e.istat_after = i_stat;
  e.card_state = s_sio.irq_pending_mc_state;
  e.active_device = static_cast<uint32_t>(s_sio.active_device);
  e.ctrl = s_sio.ctrl;
  e.guest_func = g_debug_current_func_addr;
  e.guest_byte = guest_watch_byte();
  e.source = s_sio.irq_pending_source;
  e.slot = s_sio.irq_pending_slot;
  e.delay = s_sio.irq_pending_delay;
  s_diag.irq_idx = (s_diag.irq_idx + 1) % kSioIrqRingSize;
}

void raise_irq(int detail) {
  // Must be read before the raise, or the ring entry could not show whether the interrupt was
  // already pending.
  const uint32_t before = i_stat;
  psx_irq_raise(kIrqSio0, detail);
  event_ring_record_aux(10, 28, static_cast<uint32_t>(detail));
  record_irq(before);
}

// Runs after the device has handled the byte; the caller sampled the earlier states and the abort
// count beforehand. A changed abort count marks this byte as the one that broke off a card
// transfer.
void record_trace(uint8_t tx, uint8_t card_before, uint8_t dev_before, uint32_t aborts_before) {
  SioTraceEntry& e = s_trace[s_diag.trace_idx];
  e.seq = s_diag.trace_seq++;
  e.tx = tx;
  e.rx = s_sio.rx_data;
  e.card_state_before = card_before;
  e.card_state_after = static_cast<uint8_t>(s_mc.live.state);
  e.device_before = dev_before;
  e.device_after = static_cast<uint8_t>(s_sio.active_device);
  e.ctrl = s_sio.ctrl;
  e.guest_func = g_debug_current_func_addr;
  e.abort = mc_abort_count() != aborts_before ? 1 : 0;
  // Clamped to fit one byte: 300 is stored as 255 and a negative count as 0.
  e.countdown = static_cast<uint8_t>(std::clamp(s_sio.irq_countdown, 0, 255));
  e.in_exception = static_cast<uint8_t>(psx_get_in_exception());
  e.guest_byte = guest_watch_byte();
  e.sr = memory_get_sr();
  e.slot_state[0] = static_cast<uint8_t>(s_mc.slots[0].state);
  e.slot_state[1] = static_cast<uint8_t>(s_mc.slots[1].state);
  s_diag.trace_idx = (s_diag.trace_idx + 1) % kSioTraceSize;
}

int32_t ctrl_port() { return (s_sio.ctrl >> kCtrlPortShift) & 1; }

// Hands one byte to the device that owns the selection.
void process_byte(uint8_t tx) {
  const auto card_before = static_cast<uint8_t>(s_mc.live.state);
  const auto dev_before = static_cast<uint8_t>(s_sio.active_device);
  const uint32_t aborts_before = mc_abort_count();
  switch (s_sio.active_device) {
    case kDevNone:
      // The slot is taken from JOY_CTRL when a device is being chosen. Changing the port bit in
      // the middle of a pad or card transfer does not redirect the bytes that follow.
      s_sio.selected_slot = ctrl_port();
      if (tx == 0x01) {
        if (s_mc.live.state != 0) mc_park();
        s_sio.active_device = kDevPad;
        pad_process_byte(tx);
      } else if (tx == 0x81) {
        mc_select(tx, true);
      } else {
        mc_first_other_byte(tx);
      }
      break;
    case kDevPad:
      pad_process_byte(tx);
      break;
    default:
      // Ownership outlasts the protocol: a card whose state is back at 0 still owns the selection
      // until the next byte. That byte may be another 0x81, which starts a new card command
      // without a new selection.
      if (s_mc.live.state != 0) {
        mc_process_byte(tx);
      } else if (tx == 0x81) {
        mc_select(tx, false);
      } else {
        // The card has finished: the selection is free for another device.
        s_sio.active_device = kDevNone;
        s_sio.selected_slot = ctrl_port();
        if (tx == 0x01) {
          s_sio.active_device = kDevPad;
          pad_process_byte(tx);
        } else {
          sio_reply_none();
        }
      }
      break;
  }
  record_trace(tx, card_before, dev_before, aborts_before);
}

// Ends one paced byte. The device runs first because its reply sets the ACK bit that decides
// whether an acknowledge timer starts; after that the waiting byte, if there is one, takes over
// the shifter.
void handle_shift_complete() {
  record_event(kStarveShiftDone, s_sio.shift_byte);
  if (s_sio.shift_byte == 0x01 && s_mc.live.state >= 10 && s_mc.live.state <= 12) {
    ++s_diag.pad_byte_in_card_data;
  }
  process_byte(s_sio.shift_byte);
  ++s_diag.shift_completes;
  s_sio.shift_active = 0;
  // Comes after process_byte because that call may change the owner; source 1 means card, 2
  // anything else.
  annotate_irq(s_sio.active_device == kDevCard ? 1 : 2);
  if (s_sio.stat & kStatAck) {
    s_sio.pending_ack = 1;
    s_sio.ack_remaining = kCardAckCycles;
    // Uses the enable bit as it stood when this byte was written. It must be copied before a
    // waiting byte replaces shift_ack_irq_en below.
    s_sio.pending_ack_irq_en = s_sio.shift_ack_irq_en;
  }
  // The ACK bit shows only once the acknowledge itself arrives.
  s_sio.stat &= static_cast<uint16_t>(~kStatAck);
  // The next shift starts at once and overlaps the acknowledge of the byte just finished: with
  // 1088 and 170 cycles loaded together, the acknowledge fires while 918 cycles of the new shift
  // remain. kStatTxReady is not set here, since the shifter is busy again.
  if (s_sio.tx_buffered) {
    s_sio.stat |= kStatRxPresent | kStatTxDone;
    s_sio.shift_byte = s_sio.tx_buffer;
    s_sio.shift_remaining = kShiftCycles;
    s_sio.shift_active = 1;
    s_sio.shift_ack_irq_en = s_sio.tx_buffer_ack_irq_en;
    s_sio.tx_buffered = 0;
    s_sio.tx_buffer = 0;
    s_sio.tx_buffer_ack_irq_en = 0;
    ++s_sio.bus_byte_index;
    ++s_diag.tx_promoted;
    if (s_sio.bus_owner == 1) ++s_diag.tx_promoted_during_card;
  } else {
    s_sio.stat |= kStatTxReady | kStatRxPresent | kStatTxDone;
    // With an acknowledge still pending the flag has to stay set, or sio_advance would return
    // early and the acknowledge would not arrive through it.
    if (!s_sio.pending_ack) s_sio.timing_active = 0;
  }
}

// Callers clear pending_ack first; otherwise in_flight would still count this acknowledge and
// timing_active would stay set.
void fire_ack() {
  s_sio.ack_visible_reads = 2;
  s_sio.stat |= kStatAck;
  record_event(kStarveAckFire, s_sio.tx_data);
  // Either enable is enough: the one latched with the byte, or the one in JOY_CTRL now. A guest
  // that turns the interrupt on after writing the byte therefore still gets it.
  const bool irq = s_sio.pending_ack_irq_en || (s_sio.ctrl & kCtrlAckIrqEnable);
  s_sio.pending_ack_irq_en = 0;
  if (!irq) return;
  s_sio.stat |= kStatIrq;
  raise_irq(0);
  ++s_diag.ack_fires;
  if (!in_flight()) s_sio.timing_active = 0;
}

// Runs the shift and acknowledge timers over `budget` cycles.
void step_timers(int32_t budget) {
  // Each pass handles at most one expiry and spends the cycles leading up to it. With 1300 cycles
  // and a fresh shift of 1088, the shift ends with 212 left, its acknowledge takes 170 of those,
  // and the last 42 find nothing running. The cap bounds the work of one call.
  for (int events = 0; events < kMaxEventsPerAdvance && budget > 0; ++events) {
    if (!s_sio.shift_active && !s_sio.pending_ack) return;
    if (s_sio.shift_active && s_sio.shift_remaining <= 0) {
      handle_shift_complete();
      continue;
    }
    if (s_sio.pending_ack && s_sio.ack_remaining <= 0) {
      s_sio.pending_ack = 0;
      fire_ack();
      continue;
    }
    // An idle timer counts as infinitely far away, so the minimum picks the one that is running.
    const int32_t shift = s_sio.shift_active ? s_sio.shift_remaining : INT32_MAX;
    const int32_t ack = s_sio.pending_ack ? s_sio.ack_remaining : INT32_MAX;
    const int32_t next = std::min(shift, ack);
    if (next >= budget) {
      // Nothing expires strictly inside the budget; a timer that lands on 0
      // fires at the start of the next step.
      if (s_sio.shift_active) s_sio.shift_remaining -= budget;
      if (s_sio.pending_ack) s_sio.ack_remaining -= budget;
      return;
    }
    if (s_sio.shift_active) s_sio.shift_remaining -= next;
    if (s_sio.pending_ack) s_sio.ack_remaining -= next;
    budget -= next;
    if (shift <= ack) {
      handle_shift_complete();
    } else {
      s_sio.pending_ack = 0;
      fire_ack();
    }
  }
}

// The access-counted interrupt: only a restored section can arm it.
void countdown_step() {
  // Counts calls, not cycles. From a countdown of 2, the first call only lowers it to 1 and the
  // second raises the interrupt; clearing irq_pending then keeps it from firing again.
  if (!s_sio.irq_pending || s_sio.irq_countdown <= 0) return;
  if (--s_sio.irq_countdown > 0) return;
  s_sio.stat |= kStatTxReady | kStatTxDone | kStatAck | kStatIrq;
  s_sio.irq_pending = 0;
  s_sio.ack_visible_reads = 2;
  raise_irq(1);
}

// Services the debug server once every 1024 register accesses, so it still gets a turn while the
// guest spins on the status register.
void count_access() {
  if (++s_diag.poll_counter % kDebugPollEvery == 0) debug_server_poll();
}

void update_audit(uint16_t stat_before, int outcome) {
  const int which = s_sio.active_device == kDevPad ? 1 : s_sio.active_device == kDevCard ? 2 : 0;
  CardArmAudit& a = s_diag.audit[which];
  ++a.writes;
  if (outcome == 0) ++a.armed;
  if (outcome == 1) ++a.ack_irq_disabled;
  if (outcome == 2) ++a.no_ack;
  a.last_ctrl = s_sio.ctrl;
  a.last_stat_before = stat_before;
  a.last_stat_after = s_sio.stat;
  a.countdown_after = static_cast<uint32_t>(s_sio.irq_countdown);
}

void write_data_immediate(uint8_t b) {
  s_sio.timing_active = 0;
  ++s_sio.bus_byte_index;
  // Has to precede process_byte and the arming below, since it would otherwise wipe the
  // acknowledge this byte is about to start.
  cancel_pacing();
  // Keeps later bytes of the selection on the immediate path even if the pad gives up ownership,
  // because write_data tests for this value.
  s_sio.bus_owner = 2;
  record_event(kStarveTxWrite, b);
  const uint16_t stat_before = s_sio.stat;
  process_byte(b);
  const bool acked = (s_sio.stat & kStatAck) != 0;
  int outcome = 2;
  if (acked && (s_sio.ctrl & kCtrlAckIrqEnable)) {
    // The pad has already answered, but its ACK bit is hidden until fire_ack puts it back 1258
    // cycles later, so the guest sees the acknowledge after a delay.
    s_sio.stat &= static_cast<uint16_t>(~(kStatTxIdle | kStatAck));
    s_sio.pending_ack = 1;
    s_sio.ack_remaining = kPadAckCycles;
    s_sio.pending_ack_irq_en = 1;
    s_sio.timing_active = 1;
    event_ring_record_aux(9, 28, kPadAckCycles);
    annotate_irq(2);
    outcome = 0;
  } else {
    // No acknowledge timer is needed, so the transfer counts as finished at once. If the pad did
    // acknowledge, its ACK bit simply stays in the status for the guest to poll.
    s_sio.stat |= kStatTxIdle;
    if (acked) outcome = 1;
  }
  update_audit(stat_before, outcome);
}

void write_data_paced(uint8_t b) {
  // The first byte labels the bus for the whole selection: 1 for a card, 2 for a pad, 3 for any
  // other address. The label goes back to 0 when the selection ends.
  if (s_sio.bus_byte_index == 0) s_sio.bus_owner = b == 0x81 ? 1 : b == 0x01 ? 2 : 3;
  ++s_sio.bus_byte_index;
  record_event(kStarveTxWrite, b);
  // Latched per byte, because JOY_CTRL may change before the shift ends. A waiting byte carries
  // its own copy along until it is promoted.
  const int32_t irq_en = (s_sio.ctrl & kCtrlAckIrqEnable) ? 1 : 0;
  // Three quick writes show the cases: the first starts shifting, the second waits in the buffer,
  // and the third is counted and lost without disturbing the other two.
  if (!s_sio.shift_active) {
    s_sio.stat &= static_cast<uint16_t>(~kStatTxIdle);
    s_sio.shift_byte = b;
    s_sio.shift_remaining = kShiftCycles;
    s_sio.shift_active = 1;
    s_sio.shift_ack_irq_en = irq_en;
    s_sio.timing_active = 1;
    record_event(kStarveShiftStart, b);
  } else if (!s_sio.tx_buffered) {
    s_sio.stat &= static_cast<uint16_t>(~kStatTxDone);
    s_sio.tx_buffer = b;
    s_sio.tx_buffer_ack_irq_en = irq_en;
    s_sio.tx_buffered = 1;
    ++s_diag.tx_buffered;
    record_event(kStarveBufferLoad, b);
  } else {
    ++s_diag.tx_dropped_busy;
    record_event(kStarveTxDropped, b);
  }
}

void write_data(uint8_t b) {
  ++s_diag.tx_writes;
  s_sio.tx_data = b;
  s_diag.last_ctrl_on_tx = s_sio.ctrl;
  // With the transmitter off, the byte is remembered in tx_data and logged but reaches no device
  // and starts no timer.
  if (!(s_sio.ctrl & kCtrlTxEnable)) {
    ++s_diag.tx_gated;
    record_event(kStarveTxWrite, b);
    return;
  }
  // A first byte of 0x01 is immediate, and so is the command after it, because the pad owns the
  // selection by then. A first byte of 0x81 is paced, and once the card owns the selection even
  // 0x01 is paced.
  const bool immediate = s_sio.active_device == kDevPad ||
                         (s_sio.active_device == kDevNone && (b == 0x01 || s_sio.bus_owner == 2));
  if (immediate) {
    write_data_immediate(b);
  } else {
    write_data_paced(b);
  }
}

// Shared by deselection and port reset. Zeroing the byte index makes the next paced byte count as
// a first byte, which chooses the bus owner afresh. The status register is left alone, since the
// two callers want different values in it.
void end_selection() {
  s_sio.timing_active = 0;
  pad_reset_transfer();
  s_sio.active_device = kDevNone;
  cancel_pacing();
  s_sio.bus_owner = 0;
  s_sio.bus_byte_index = 0;
}

void deselect() {
  // Must come before end_selection, which clears the owner this argument is computed from.
  mc_deselect(s_sio.active_device == kDevCard);
  end_selection();
  record_event(kStarveSelectDeassert, s_sio.tx_data);
}

void reset_port(uint16_t value) {
  mc_reset(value);
  s_sio.ctrl = 0;
  s_sio.mode = 0;
  s_sio.baud = 0;
  s_sio.stat = kStatInit;
  s_sio.irq_pending = 0;
  s_sio.irq_countdown = 0;
  s_sio.ack_visible_reads = 0;
  end_selection();
  record_event(kStarveReset, s_sio.tx_data);
}

void write_ctrl(uint16_t value) {
  const uint16_t old = s_sio.ctrl;
  s_sio.ctrl = value;
  record_event(kStarveCtrlWrite, s_sio.tx_data);
  // The visible-read count goes together with the ACK bit, so a stale count cannot cut short the
  // display of a later acknowledge.
  if (value & kCtrlAck) {
    s_sio.stat &= static_cast<uint16_t>(~(kStatAck | kStatIrq));
    s_sio.ack_visible_reads = 0;
  }
  // Leaves JOY_CTRL at 0 whatever else was written, while the edge tests below still use the
  // written value. It also empties the shifter, so a reset is not treated below as a transmission
  // being stopped.
  if (value & kCtrlReset) reset_port(value);

  const bool old_dtr = old & kCtrlSelect, new_dtr = value & kCtrlSelect;
  // Dropping TXEN stops whatever is still on the wire.
  const bool tx_stopped = (old & kCtrlTxEnable) && !(value & kCtrlTxEnable) && in_flight();
  if (old_dtr) {
    // Turning off the transmitter alone loses the bytes in flight but keeps the selection and its
    // device; the selection ends only if DTR drops in the same write.
    if (tx_stopped) {
      cancel_pacing();
      s_sio.timing_active = 0;
      s_sio.stat |= kStatTxIdle;
      if (!new_dtr) {
        s_sio.bus_owner = 0;
        s_sio.bus_byte_index = 0;
        deselect();
      }
    } else if (!new_dtr) {
      s_sio.stat |= kStatTxIdle;
      deselect();
    }
  } else {
    // A new selection starts with no bus owner and byte index 0, so its first byte decides the
    // routing.
    if (new_dtr) {
      s_sio.bus_owner = 0;
      s_sio.bus_byte_index = 0;
      record_event(kStarveSelectAssert, s_sio.tx_data);
    }
    // Bytes can be in flight without a selection, because write_data checks the transmit enable
    // but not DTR.
    if (tx_stopped) {
      cancel_pacing();
      if (!new_dtr) {
        s_sio.bus_owner = 0;
        s_sio.bus_byte_index = 0;
      }
      s_sio.stat |= kStatTxIdle;
      s_sio.timing_active = 0;
    }
  }
}

}  // namespace

uint32_t sio_trace_seq_now() { return s_diag.trace_seq; }

void sio_init() {
  // Clears the port but not the counters or trace rings, so a log covers several restarts until
  // sio_diagnostics_reset is called.
  s_sio = {};
  // A fresh port's first status read is always recorded.
  s_last_stat_observed = 0xFFFF;
  s_sio.stat = kStatInit;
  s_sio.rx_data = 0xFF;
  pad_init();
  mc_init();
}

void sio_diagnostics_reset() {
  s_diag = {};
  for (SioTraceEntry& e : s_trace) e = {};
  for (SioIrqEntry& e : s_irq_ring) e = {};
  mc_diagnostics_reset();
}

uint32_t sio_read(uint32_t address) {
  count_access();
  // Steps before the register is read, so a status read that uses up the count already returns the
  // new bits.
  countdown_step();
  switch (address) {
    case kJoyData:
      // Only the status bit is consumed. The byte stays in rx_data, and a second read returns it
      // again until another transfer replaces it.
      s_sio.stat &= static_cast<uint16_t>(~kStatRxPresent);
      record_event(kStarveRxRead, s_sio.tx_data);
      if (s_mc.live.state >= 10 && s_mc.live.state <= 12) {
        card_data_writes_arm(s_sio.rx_data, static_cast<uint16_t>(s_mc.live.state),
                             static_cast<uint8_t>(s_mc.live.data_idx), static_cast<uint8_t>(s_mc.slot));
      }
      return s_sio.rx_data;
    case kJoyStat: {
      // Copied before the ACK count goes down: with a count of 2, the first and second reads both
      // return the bit and the third does not.
      const uint16_t v = s_sio.stat;
      if (v != s_last_stat_observed) {
        record_event(kStarveStatRead, s_sio.tx_data);
        s_last_stat_observed = v;
      }
      // The ACK bit stays visible to exactly two status reads.
      if (s_sio.ack_visible_reads > 0 && --s_sio.ack_visible_reads == 0) {
        s_sio.stat &= static_cast<uint16_t>(~kStatAck);
      }
      return v;
    }
    case kJoyMode: return s_sio.mode;
    case kJoyCtrl: return s_sio.ctrl;
    case kJoyBaud: return s_sio.baud;
    default: return 0;
  }
}

void sio_write(uint32_t address, uint32_t value) {
  count_access();
  switch (address) {
    case kJoyData: write_data(static_cast<uint8_t>(value)); break;
    case kJoyCtrl: write_ctrl(static_cast<uint16_t>(value)); break;
    case kJoyMode:
      s_sio.mode = static_cast<uint16_t>(value);
      record_event(kStarveModeWrite, s_sio.tx_data);
      break;
    case kJoyBaud:
      s_sio.baud = static_cast<uint16_t>(value);
      record_event(kStarveBaudWrite, s_sio.tx_data);
      break;
    default: break;
  }
  // Runs after the write has taken effect, so a port reset that clears the countdown also prevents
  // the interrupt it was about to raise.
  countdown_step();
}

void sio_tick(uint32_t cycles) {
  // A count above INT32_MAX turns negative here and skips the timers, whereas sio_advance clamps
  // such a count. The access countdown moves one step per call, however many cycles are passed.
  const auto n = static_cast<int32_t>(cycles);
  if (n > 0) step_timers(n);
  countdown_step();
}

void sio_advance(uint32_t cycles) {
  if (cycles == 0) return;
  ++s_diag.advance_called;
  // A cheap way out for an idle port. Any code that starts a timer must set timing_active, or this
  // path will not run it.
  if (!s_sio.timing_active) return;
  ++s_diag.advance_with_work;
  step_timers(static_cast<int32_t>(std::min<uint32_t>(cycles, INT32_MAX)));
}

uint32_t sio_cycles_to_irq(uint32_t mask) {
  if (!(mask & kIrqMaskSio)) return kNoEvent;
  uint32_t d = kNoEvent;
  if (s_sio.irq_pending && s_sio.irq_countdown > 0) d = std::min(d, static_cast<uint32_t>(s_sio.irq_countdown));
  if (s_sio.timing_active) {
    // A timer that has run down to 0 fires at the start of the next step:
    // ask for that step one cycle ahead rather than at some later deadline.
    if (s_sio.pending_ack) d = std::min(d, static_cast<uint32_t>(std::max(s_sio.ack_remaining, 1)));
    // The end of a shift raises no interrupt itself but may start the acknowledge that does, so
    // the caller has to stop there and ask again.
    if (s_sio.shift_active) d = std::min(d, static_cast<uint32_t>(std::max(s_sio.shift_remaining, 1)));
  }
  return d;
}

uint32_t sio_get_seq() { return s_diag.trace_seq; }
int sio_get_timing_active() { return s_sio.timing_active != 0 ? 1 : 0; }

int sio_card_protocol_active() {
  // The stored slot records count as well as the live one, so a card transfer set aside in either
  // slot still reports as active.
  return (s_mc.live.state != 0 || s_mc.slots[0].state != 0 || s_mc.slots[1].state != 0) ? 1 : 0;
}

// ---- Save-state section

namespace {

// The slot record in its in-memory form: 148 bytes with the padding zeroed.
void write_slot(SnapshotWriter& w, const McSlotState& s) {
  w.i32(s.state);
  w.u8(s.cmd);
  // Stands in for alignment padding: cmd is at offset 4, so sector lands at 6. Written as zero, it
  // makes equal states give equal bytes.
  w.zeros(1);
  w.u16(s.sector);
  w.u8(s.sector_msb);
  w.u8(s.sector_lsb);
  w.bytes(s.data, kCardFrameBytes);
  w.zeros(2);
  w.i32(s.data_idx);
  w.u8(s.checksum);
  w.u8(s.flag);
  w.zeros(2);
}

// Must mirror write_slot field by field, skips included; the bytes carry no tags that would reveal
// a shift.
void read_slot(SnapshotReader& r, McSlotState& s) {
  s.state = r.i32();
  s.cmd = r.u8();
  r.skip(1);
  s.sector = r.u16();
  s.sector_msb = r.u8();
  s.sector_lsb = r.u8();
  r.bytes(s.data, kCardFrameBytes);
  r.skip(2);
  s.data_idx = r.i32();
  s.checksum = r.u8();
  s.flag = r.u8();
  r.skip(2);
}

constexpr int32_t kCardLastState = 22;

bool card_record_ok(const McSlotState& s) {
  // An index equal to the frame size is accepted: it is one past the last byte, the position of a
  // completed frame.
  return s.state >= 0 && s.state <= kCardLastState && s.data_idx >= 0 && s.data_idx <= kCardFrameBytes;
}

bool slot_ok(int32_t slot) { return slot == 0 || slot == 1; }

}  // namespace

int sio_snapshot_bytes() { return kSnapshotBytes; }

void sio_snapshot_write(uint8_t* out) {
  if (out == nullptr) return;
  // The writer gets no length, so the caller must supply room for sio_snapshot_bytes() bytes.
  SnapshotWriter w{out};
  w.u8(s_sio.tx_data);
  w.u8(s_sio.rx_data);
  w.u16(s_sio.stat);
  w.u16(s_sio.mode);
  w.u16(s_sio.ctrl);
  w.u16(s_sio.baud);
  w.bytes(s_pad.analog, 2);
  w.u8(s_pad.connected);
  w.i32(s_pad.state);
  w.i32(s_sio.selected_slot);
  w.bytes(s_pad.response, 8);
  w.u8(s_pad.response_len);
  w.u8(s_pad.response_idx);
  w.u8(s_pad.current_cmd);
  w.bytes(s_pad.in_config, 2);
  w.u8(static_cast<uint8_t>(s_pad.type_req[0]));
  w.u8(static_cast<uint8_t>(s_pad.type_req[1]));
  // The live record is packed without padding and has the slot number in its middle, so write_slot
  // cannot be used for it.
  const McSlotState& mc = s_mc.live;
  w.i32(mc.state);
  w.i32(s_mc.slot);
  w.u8(mc.cmd);
  w.u16(mc.sector);
  w.u8(mc.sector_msb);
  w.u8(mc.sector_lsb);
  w.bytes(mc.data, kCardFrameBytes);
  w.i32(mc.data_idx);
  w.u8(mc.checksum);
  w.u8(mc.flag);
  write_slot(w, s_mc.slots[0]);
  write_slot(w, s_mc.slots[1]);
  w.i32(s_sio.active_device);
  w.i32(s_sio.timing_active);
  w.i32(s_sio.shift_active);
  w.u8(s_sio.shift_byte);
  w.i32(s_sio.shift_remaining);
  w.i32(s_sio.tx_buffered);
  w.u8(s_sio.tx_buffer);
  w.i32(s_sio.shift_ack_irq_en);
  w.i32(s_sio.tx_buffer_ack_irq_en);
  w.i32(s_sio.pending_ack);
  w.i32(s_sio.ack_remaining);
  w.i32(s_sio.pending_ack_irq_en);
  w.i32(s_sio.bus_owner);
  w.i32(s_sio.bus_byte_index);
  w.i32(s_sio.irq_pending);
  w.i32(s_sio.irq_countdown);
  w.i32(s_sio.ack_visible_reads);
  w.u8(s_sio.irq_pending_source);
  w.u8(s_sio.irq_pending_slot);
  w.u8(s_sio.irq_pending_delay);
  w.u8(s_sio.irq_pending_mc_state);
  w.u32(s_sio.irq_pending_byte_seq);
}

// The shift and acknowledge timers count down from their start and fire at
// 0, so a running one never holds more than its start or less than 0.
static bool timers_ok(const SioState& sio) {
  auto flag = [](int32_t v) { return v == 0 || v == 1; };
  auto within = [](int32_t v, int32_t start) { return v >= 0 && v <= start; };
  // The remaining time is checked only for a running timer. The section does not tell a pad
  // acknowledge from a card one, so the longer limit, 1258, applies to both.
  return flag(sio.shift_active) && flag(sio.pending_ack) &&
         (!sio.shift_active || within(sio.shift_remaining, kShiftCycles)) &&
         (!sio.pending_ack || within(sio.ack_remaining, std::max(kCardAckCycles, kPadAckCycles)));
}

int sio_snapshot_read(const uint8_t* in, int length) {
  if (in == nullptr || length != kSnapshotBytes) return 0;
  // Decodes into copies, so a rejected section leaves the running port untouched. Starting from
  // the live state also keeps the current value of any field the section does not carry.
  SioState sio = s_sio;
  PadState pad = s_pad;
  McState mc = s_mc;
  SnapshotReader r{in};
  sio.tx_data = r.u8();
  sio.rx_data = r.u8();
  sio.stat = r.u16();
  sio.mode = r.u16();
  sio.ctrl = r.u16();
  sio.baud = r.u16();
  r.bytes(pad.analog, 2);
  pad.connected = r.u8();
  pad.state = r.i32();
  sio.selected_slot = r.i32();
  r.bytes(pad.response, 8);
  pad.response_len = r.u8();
  pad.response_idx = r.u8();
  pad.current_cmd = r.u8();
  r.bytes(pad.in_config, 2);
  // The writer stored these signed values as raw bytes, so the cast turns 0xFF back into -1 before
  // the range check.
  pad.type_req[0] = static_cast<int8_t>(r.u8());
  pad.type_req[1] = static_cast<int8_t>(r.u8());
  mc.live.state = r.i32();
  mc.slot = r.i32();
  mc.live.cmd = r.u8();
  mc.live.sector = r.u16();
  mc.live.sector_msb = r.u8();
  mc.live.sector_lsb = r.u8();
  r.bytes(mc.live.data, kCardFrameBytes);
  mc.live.data_idx = r.i32();
  mc.live.checksum = r.u8();
  mc.live.flag = r.u8();
  read_slot(r, mc.slots[0]);
  read_slot(r, mc.slots[1]);
  sio.active_device = r.i32();
  sio.timing_active = r.i32();
  sio.shift_active = r.i32();
  sio.shift_byte = r.u8();
  sio.shift_remaining = r.i32();
  sio.tx_buffered = r.i32();
  sio.tx_buffer = r.u8();
  sio.shift_ack_irq_en = r.i32();
  sio.tx_buffer_ack_irq_en = r.i32();
  sio.pending_ack = r.i32();
  sio.ack_remaining = r.i32();
  sio.pending_ack_irq_en = r.i32();
  sio.bus_owner = r.i32();
  sio.bus_byte_index = r.i32();
  sio.irq_pending = r.i32();
  sio.irq_countdown = r.i32();
  sio.ack_visible_reads = r.i32();
  sio.irq_pending_source = r.u8();
  sio.irq_pending_slot = r.u8();
  sio.irq_pending_delay = r.u8();
  sio.irq_pending_mc_state = r.u8();
  sio.irq_pending_byte_seq = r.u32();

  // Every value that later picks an array element or bounds a copy.
  const bool ok = slot_ok(sio.selected_slot) && slot_ok(mc.slot) && sio.active_device >= kDevNone &&
                  sio.active_device <= kDevCard && pad.state >= 0 && pad.state <= 2 &&
                  pad.response_len <= sizeof(pad.response) && pad.response_idx <= sizeof(pad.response) &&
                  pad.type_req[0] >= -1 && pad.type_req[0] <= 1 && pad.type_req[1] >= -1 &&
                  pad.type_req[1] <= 1 && card_record_ok(mc.live) && card_record_ok(mc.slots[0]) &&
                  card_record_ok(mc.slots[1]) && timers_ok(sio);
  if (!ok) return 0;
  s_sio = sio;
  s_pad = pad;
  s_mc = mc;
  return 1;
}

// ---- Debug view

uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* next_index) {
  // The index names the entry to be written next, which is also the oldest once the ring has
  // filled. The returned total tells whether that has happened.
  if (ring != nullptr) *ring = s_trace;
  if (next_index != nullptr) *next_index = s_diag.trace_idx;
  return s_diag.trace_seq;
}

uint32_t sio_get_irq_ring(const SioIrqEntry** ring, uint32_t* next_index) {
  if (ring != nullptr) *ring = s_irq_ring;
  if (next_index != nullptr) *next_index = s_diag.irq_idx;
  return s_diag.irq_seq;
}

uint16_t sio_peek_stat() { return s_sio.stat; }
uint16_t sio_peek_ctrl() { return s_sio.ctrl; }
uint8_t sio_peek_rx_data() { return s_sio.rx_data; }
uint32_t sio_get_tx_writes() { return s_diag.tx_writes; }
uint32_t sio_get_tx_gated() { return s_diag.tx_gated; }
uint32_t sio_get_last_ctrl_on_tx() { return s_diag.last_ctrl_on_tx; }
uint64_t sio_get_advance_called() { return s_diag.advance_called; }
uint64_t sio_get_advance_with_work() { return s_diag.advance_with_work; }

void sio_get_card_arm_audit(uint32_t out[21]) {
  if (out == nullptr) return;
  // Reported as card, pad, none, the reverse of the storage order, with seven words each: the
  // pad's figures start at out[7]. countdown_after is not among them; the card's has its own
  // getter.
  const CardArmAudit* order[3] = {&s_diag.audit[2], &s_diag.audit[1], &s_diag.audit[0]};
  for (int i = 0; i < 3; ++i) {
    const CardArmAudit& a = *order[i];
    uint32_t* o = out + i * 7;
    o[0] = a.writes, o[1] = a.armed, o[2] = a.no_ack, o[3] = a.ack_irq_disabled;
    o[4] = a.last_ctrl, o[5] = a.last_stat_before, o[6] = a.last_stat_after;
  }
}

uint32_t sio_get_card_arm_countdown_after() { return s_diag.audit[2].countdown_after; }

void sio_get_pace_state(SioPaceState* out) {
  if (out == nullptr) return;
  *out = {};
  out->model = 1;
  // Matches the step sio_tick_quantum uses; the two must change together.
  out->quantum_cycles = 64;
  out->shift_active = s_sio.shift_active;
  out->shift_remaining = s_sio.shift_remaining;
  out->tx_buffered = s_sio.tx_buffered;
  out->ack_active = s_sio.pending_ack;
  out->ack_remaining = s_sio.ack_remaining;
  out->bus_owner = s_sio.bus_owner;
  out->bus_byte_index = s_sio.bus_byte_index;
  out->tx_writes_buffered = static_cast<int64_t>(s_diag.tx_buffered);
  out->tx_writes_dropped_busy = static_cast<int64_t>(s_diag.tx_dropped_busy);
  out->tx_buffer_promoted = static_cast<int64_t>(s_diag.tx_promoted);
  out->tx_buffer_promoted_during_card = static_cast<int64_t>(s_diag.tx_promoted_during_card);
  out->pad_byte_processed_in_card_data = static_cast<int64_t>(s_diag.pad_byte_in_card_data);
}

void sio_get_burst_stats(SioBurstStats* out) {
  if (out != nullptr) *out = {};
}

void sio_get_freeze_diag(int* pending, int* countdown, uint16_t* stat, uint16_t* ctrl, int* card_active) {
  if (pending != nullptr) *pending = s_sio.irq_pending;
  if (countdown != nullptr) *countdown = s_sio.irq_countdown;
  if (stat != nullptr) *stat = s_sio.stat;
  if (ctrl != nullptr) *ctrl = s_sio.ctrl;
  if (card_active != nullptr) *card_active = sio_card_protocol_active();
}

// Seventeen of these steps make 1088 cycles and bring a fresh shift exactly to 0; the byte then
// completes at the start of the eighteenth.
void sio_tick_quantum() { sio_tick(64); }
