/*
 * Routes the clock's and the DMA controller's plain function pointers to whichever fake object is
 * alive, through g_clock and g_dma. A constructor sets its pointer before it installs its table,
 * and the destructor takes the table out before it clears the pointer, so an installed function
 * does not meet a null one. On the clock side, steps are logged and move one shared time, from
 * which the cycles to the next event are answered. On the DMA side, writes are appended to vectors
 * and reads drain queues the test fills beforehand.
 */
#include "tests/support/fake_devices.h"

#include "core/dma.h"
#include "core/psx_cycles.h"

namespace vtest {

namespace {

constexpr uint64_t kNever = ~0ull;

FakeClockDevices* g_clock = nullptr;
FakeDmaDevices* g_dma = nullptr;

void sio_adv(uint32_t c) { g_clock->on_advance('s', c); }
void cdrom_adv(uint32_t c) { g_clock->on_advance('c', c); }
void dma_adv(uint32_t c) { g_clock->on_advance('d', c); }
void timers_adv(uint32_t c) { g_clock->on_advance('t', c); }
void irq_adv(uint32_t c) { g_clock->on_advance('i', c); }
void scheduled() { g_clock->on_scheduled_events(); }
uint32_t to_vblank() { return g_clock->cycles_to(FakeClockDevices::kVblank); }
uint32_t to_timers(uint32_t) { return g_clock->cycles_to(FakeClockDevices::kTimers); }
uint32_t to_cdrom(uint32_t) { return g_clock->cycles_to(FakeClockDevices::kCdrom); }
uint32_t to_dma(uint32_t) { return g_clock->cycles_to(FakeClockDevices::kDma); }
uint32_t to_sio(uint32_t) { return g_clock->cycles_to(FakeClockDevices::kSio); }

// Called by the GP0 write, the CD-ROM read and the MDEC read only; other device calls leave the
// last snapshot as it was. The two reads take it before looking at their queue, so a read that
// finds nothing still updates it.
void seen() {
  g_dma->seen_exec_depth = g_dma_exec_depth;
  g_dma->seen_cur_ch = g_dma_cur_ch;
}
void gp0_source(uint32_t a) { g_dma->gp0_sources.push_back(a); }
void gp0_write(uint32_t w) {
  seen();
  g_dma->gp0_words.push_back(w);
}
uint32_t gpuread() {
  if (g_dma->gpuread_words.empty()) return 0;
  const uint32_t w = g_dma->gpuread_words.front();
  g_dma->gpuread_words.pop_front();
  return w;
}
void ll_begin() { ++g_dma->linked_list_starts; }
int cd_ready() { return g_dma->cdrom_words.empty() ? 0 : 1; }
uint32_t cd_read() {
  seen();
  if (g_dma->cdrom_words.empty()) return 0;
  const uint32_t w = g_dma->cdrom_words.front();
  g_dma->cdrom_words.pop_front();
  return w;
}
uint32_t cd_sector_words() { return g_dma->cdrom_sector_words; }
int mdec_w_ready() { return g_dma->mdec_accepting ? 1 : 0; }
void mdec_w(uint32_t w) { g_dma->mdec_in.push_back(w); }
int mdec_r_ready() { return g_dma->mdec_out.empty() ? 0 : 1; }
uint32_t mdec_r() {
  seen();
  if (g_dma->mdec_out.empty()) return 0;
  const uint32_t w = g_dma->mdec_out.front();
  g_dma->mdec_out.pop_front();
  return w;
}
void spu_w(uint32_t w) { g_dma->spu_written.push_back(w); }
uint32_t spu_r() {
  if (g_dma->spu_ram_words.empty()) return 0;
  const uint32_t w = g_dma->spu_ram_words.front();
  g_dma->spu_ram_words.pop_front();
  return w;
}

}  // namespace

FakeClockDevices::FakeClockDevices() {
  for (int i = 0; i < kSourceCount; ++i) {
    next_at_[i] = kNever;
    period_[i] = 0;
  }
  g_clock = this;
  // to_dma fills two slots, so one kDma event answers both queries.
  const PsxClockDevices fake = {sio_adv,   cdrom_adv, dma_adv,  timers_adv, irq_adv,  scheduled,
                                to_vblank, to_timers, to_cdrom, to_dma,     to_dma,   to_sio};
  psx_cycles_set_devices(&fake);
}

FakeClockDevices::~FakeClockDevices() {
  psx_cycles_set_devices(nullptr);
  g_clock = nullptr;
}

void FakeClockDevices::set_event(Source source, uint64_t at, uint64_t period) {
  next_at_[source] = at;
  period_[source] = period;
}

void FakeClockDevices::set_charge_inside_step(char device, uint32_t cycles) {
  charge_device_ = device;
  charge_cycles_ = cycles;
}

void FakeClockDevices::on_advance(char device, uint32_t cycles) {
  log.push_back(Step{device, cycles, psx_cycle_count});
  // Only the interrupt step moves time_, so a round that steps all five devices counts its cycles
  // once.
  if (device == 'i') {
    time_ += cycles;
    for (int i = 0; i < kSourceCount; ++i) {
      // Events due by now are passed over, however many periods the step spans: at 100 with period
      // 50, a step from 0 to 230 leaves the next at 250. A one-shot event becomes kNever.
      while (next_at_[i] != kNever && next_at_[i] <= time_) {
        next_at_[i] = period_[i] != 0 ? next_at_[i] + period_[i] : kNever;
      }
    }
  }
  // Comes last, so that a nested step finds this one already logged and its time counted.
  if (device == charge_device_ && charge_cycles_ != 0) psx_advance_cycles(charge_cycles_);
}

void FakeClockDevices::on_scheduled_events() { log.push_back(Step{'e', 0, psx_cycle_count}); }

uint32_t FakeClockDevices::cycles_to(Source source) const {
  if (next_at_[source] == kNever) return 0xFFFFFFFFu;
  // Needs an event no earlier than time_, or the unsigned difference wraps; on_advance keeps this
  // for events it has passed. 0xFFFFFFFF is kept for no event, so longer distances are cut to
  // 0xFFFFFFFE.
  const uint64_t d = next_at_[source] - time_;
  return d > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(d);
}

std::string FakeClockDevices::order() const {
  std::string s;
  for (const Step& st : log) s.push_back(st.device);
  return s;
}

std::vector<uint32_t> FakeClockDevices::steps_of(char device) const {
  std::vector<uint32_t> v;
  for (const Step& st : log) {
    if (st.device == device) v.push_back(st.cycles);
  }
  return v;
}

FakeDmaDevices::FakeDmaDevices() {
  g_dma = this;
  const DmaDevices fake = {gp0_source,   gp0_write, gpuread, ll_begin, cd_ready, cd_read, cd_sector_words,
                           mdec_w_ready, mdec_w,    mdec_r_ready, mdec_r, spu_w, spu_r};
  dma_set_devices(&fake);
}

FakeDmaDevices::~FakeDmaDevices() {
  dma_set_devices(nullptr);
  g_dma = nullptr;
}

}  // namespace vtest
