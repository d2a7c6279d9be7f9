#include "platform/fiber.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Ring {
  PlatformFiber* main = nullptr;
  PlatformFiber* fibers[3] = {};
  std::string log;
  int rounds = 0;
};

Ring* g_ring = nullptr;

// Each fiber appends its letter and hands over to the next; the last one goes
// back to the main fiber. Fibers never return from their entry.
void ring_entry(void* arg) {
  const auto index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    g_ring->log += static_cast<char>('a' + index);
    // A local whose address must stay inside this fiber's own stack.
    volatile int probe = index;
    const auto bounds = fiber_stack_bounds(fiber_current());
    const auto where = reinterpret_cast<uintptr_t>(&probe);
    if (where < bounds.low || where >= bounds.high) g_ring->log += '!';
    if (index == 2) fiber_switch(g_ring->main);
    else fiber_switch(g_ring->fibers[index + 1]);
  }
}

TEST(Fiber, SwitchesAroundARingAndBackManyTimes) {
  Ring ring;
  g_ring = &ring;
  int tag = 7;
  ring.main = fiber_convert_thread(&tag);
  ASSERT_NE(ring.main, nullptr);
  EXPECT_EQ(fiber_convert_thread(nullptr), ring.main);  // idempotent
  EXPECT_EQ(fiber_current(), ring.main);
  EXPECT_EQ(fiber_data(ring.main), &tag);
  for (int i = 0; i < 3; ++i) {
    ring.fibers[i] = fiber_create(64 * 1024, ring_entry, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    ASSERT_NE(ring.fibers[i], nullptr);
    const auto b = fiber_stack_bounds(ring.fibers[i]);
    EXPECT_GE(b.high - b.low, 64u * 1024u);
  }
  for (int round = 0; round < 10000; ++round) fiber_switch(ring.fibers[0]);
  EXPECT_EQ(fiber_current(), ring.main);
  EXPECT_EQ(ring.log.size(), 30000u);
  EXPECT_EQ(ring.log.substr(0, 6), "abcabc");
  EXPECT_EQ(ring.log.find('!'), std::string::npos);

  // The thread's own fiber reports the thread's stack.
  volatile int local = 0;
  const auto main_bounds = fiber_stack_bounds(ring.main);
  EXPECT_GE(reinterpret_cast<uintptr_t>(&local), main_bounds.low);
  EXPECT_LT(reinterpret_cast<uintptr_t>(&local), main_bounds.high);

  for (auto* f : ring.fibers) fiber_delete(f);
  fiber_delete(ring.main);
  EXPECT_EQ(fiber_current(), nullptr);
}

TEST(Fiber, CreateNeedsAConvertedThread) {
  std::thread worker([] {
    EXPECT_EQ(fiber_current(), nullptr);
    EXPECT_EQ(fiber_create(0, ring_entry, nullptr), nullptr);
  });
  worker.join();
}

}  // namespace
