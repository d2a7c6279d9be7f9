// Fake devices for tests of the cycle clock and the DMA controller.
//
// FakeClockDevices stands in for everything the clock steps: each device logs
// the cycles it is stepped by, keeps its own time, and reports an event
// programmed at an absolute cycle of that time (optionally periodic).
//
// FakeDmaDevices stands in for the device side of the DMA channels: a GPU that
// records GP0 words with their sources, a CD-ROM that hands out a queue of
// words, an MDEC with input and output queues, and an SPU with a word queue.
//
// Each installs itself on construction and restores the machine's devices on
// destruction. One of each at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vtest {

class FakeClockDevices {
 public:
  enum Source { kVblank = 0, kTimers, kCdrom, kDma, kSio, kSourceCount };

  struct Step {
    char device;      // 's' sio, 'c' cdrom, 'd' dma, 't' timers, 'i' interrupts, 'e' scheduled events
    uint32_t cycles;  // 0 for 'e'
    uint64_t clock;   // psx_cycle_count when the step ran
  };

  FakeClockDevices();
  ~FakeClockDevices();
  FakeClockDevices(const FakeClockDevices&) = delete;
  FakeClockDevices& operator=(const FakeClockDevices&) = delete;

  // The source's next event at device time `at`, repeating every `period`
  // cycles when period is non-zero.
  void set_event(Source source, uint64_t at, uint64_t period = 0);
  // Cycles a device charges to the clock from inside its step (re-entry test).
  void set_charge_inside_step(char device, uint32_t cycles);

  // The device letters of the log in order, e.g. "scdtie".
  std::string order() const;
  // The cycles of every step of one device.
  std::vector<uint32_t> steps_of(char device) const;
  uint64_t device_time() const { return time_; }
  std::vector<Step> log;

  // Hooks for the free functions the clock calls.
  void on_advance(char device, uint32_t cycles);
  void on_scheduled_events();
  uint32_t cycles_to(Source source) const;

 private:
  uint64_t time_ = 0;  // the interrupt controller's time (every device sees the same)
  uint64_t next_at_[kSourceCount];
  uint64_t period_[kSourceCount];
  char charge_device_ = 0;
  uint32_t charge_cycles_ = 0;
};

class FakeDmaDevices {
 public:
  FakeDmaDevices();
  ~FakeDmaDevices();
  FakeDmaDevices(const FakeDmaDevices&) = delete;
  FakeDmaDevices& operator=(const FakeDmaDevices&) = delete;

  // GPU: words written to GP0 and the source given for each.
  std::vector<uint32_t> gp0_words;
  std::vector<uint32_t> gp0_sources;
  std::deque<uint32_t> gpuread_words;  // GPUREAD answers (0 when empty)
  int linked_list_starts = 0;

  // CD-ROM: words the data buffer still holds; ready while non-empty.
  std::deque<uint32_t> cdrom_words;
  uint32_t cdrom_sector_words = 512;

  // MDEC: input taken from channel 0 while accepting; output for channel 1.
  bool mdec_accepting = true;
  std::vector<uint32_t> mdec_in;
  std::deque<uint32_t> mdec_out;

  // SPU: words written by channel 4, and the sound RAM words it reads back.
  std::vector<uint32_t> spu_written;
  std::deque<uint32_t> spu_ram_words;

  // The DMA globals as the last device call saw them.
  int32_t seen_exec_depth = 0;
  int32_t seen_cur_ch = -1;
};

}  // namespace vtest
