/*
 * Runs several call stacks on one thread by saving and restoring ucontext register sets. The
 * thread has to be converted first: creation is refused without that, and a switch needs a current
 * fiber whose context it can save into. A created fiber lives on its own mapped stack and enters
 * through a trampoline at its first switch. Thread-local pointers track the running fiber and the
 * thread's own, and the published stack range changes along with the current one.
 */
#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

struct PlatformFiber {
  ucontext_t context;
  FiberEntry entry;
  void* arg;
  void* mapping;        // whole mapping, guard page included; null for the thread's fiber
  size_t mapping_size;
  FiberStackBounds bounds;
  bool is_thread;
};

namespace {

constexpr size_t kDefaultStackSize = 1u << 20;

thread_local PlatformFiber* t_current = nullptr;
thread_local PlatformFiber* t_thread_fiber = nullptr;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

FiberStackBounds platform_thread_stack_bounds() {
  FiberStackBounds bounds{0, 0};
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    bounds.low = reinterpret_cast<uintptr_t>(addr);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attr);
  return bounds;
}

constinit thread_local FiberStackBounds g_fiber_running_stack = {0, 0};

namespace {

// makecontext passes int arguments only, so the fiber pointer travels in two halves.
void fiber_trampoline(unsigned lo, unsigned hi) {
  // Joins the halves made in fiber_create: 0x7F0012345678 arrives as lo 0x12345678 and hi 0x7F00.
  auto* fiber = reinterpret_cast<PlatformFiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
  fiber->entry(fiber->arg);
  // Returning would end the thread on other hosts; here there is nowhere to go.
  std::fputs("fiber: entry returned; a fiber must switch away instead\n", stderr);
  std::abort();
}

}  // namespace

// The context stays zeroed here; the first fiber_switch away from this fiber fills it.
PlatformFiber* fiber_convert_thread(void* arg) {
  if (t_thread_fiber) return t_thread_fiber;
  auto* fiber = new (std::nothrow) PlatformFiber{};
  if (!fiber) return nullptr;
  fiber->arg = arg;
  fiber->is_thread = true;
  fiber->bounds = platform_thread_stack_bounds();
  t_thread_fiber = fiber;
  t_current = fiber;
  g_fiber_running_stack = fiber->bounds;
  return fiber;
}

PlatformFiber* fiber_create(size_t stack_size, FiberEntry entry, void* arg) {
  if (!t_thread_fiber || !entry) return nullptr;
  const size_t page = page_size();
  if (stack_size == 0) stack_size = kDefaultStackSize;
  // Rounds up to whole pages, as mprotect and the bounds need: with 4,096-byte pages, 5,000
  // becomes 8,192 and the mapping 12,288.
  stack_size = (stack_size + page - 1) / page * page;
  const size_t mapping_size = stack_size + page;  // one guard page below the stack
  void* mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  mprotect(mapping, page, PROT_NONE);

  auto* fiber = new (std::nothrow) PlatformFiber{};
  if (!fiber) {
    munmap(mapping, mapping_size);
    return nullptr;
  }
  fiber->entry = entry;
  fiber->arg = arg;
  fiber->mapping = mapping;
  fiber->mapping_size = mapping_size;
  fiber->bounds.low = reinterpret_cast<uintptr_t>(mapping) + page;
  fiber->bounds.high = reinterpret_cast<uintptr_t>(mapping) + mapping_size;
  // makecontext only modifies a context that getcontext has already initialised, so this call has
  // to come first.
  getcontext(&fiber->context);
  fiber->context.uc_stack.ss_sp = reinterpret_cast<void*>(fiber->bounds.low);
  fiber->context.uc_stack.ss_size = stack_size;
  fiber->context.uc_link = nullptr;
  const auto self = reinterpret_cast<uintptr_t>(fiber);
  makecontext(&fiber->context, reinterpret_cast<void (*)()>(fiber_trampoline), 2,
              static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
  return fiber;
}

void fiber_switch(PlatformFiber* to) {
  PlatformFiber* from = t_current;
  if (!to || !from || to == from) return;
  // The bookkeeping comes before the swap because code after swapcontext runs only once another
  // fiber switches back to `from`.
  t_current = to;
  g_fiber_running_stack = to->bounds;
  swapcontext(&from->context, &to->context);
}

void fiber_delete(PlatformFiber* fiber) {
  if (!fiber || (fiber == t_current && !fiber->is_thread)) return;  // never free the running stack
  if (fiber->is_thread) {
    if (fiber == t_thread_fiber) t_thread_fiber = nullptr;
    // The converted fiber may be deleted while current, since it runs on the thread's own stack,
    // which is not unmapped here.
    if (fiber == t_current) {
      t_current = nullptr;
      g_fiber_running_stack = FiberStackBounds{0, 0};
    }
  } else {
    // Objects still living on this stack vanish without their destructors running.
    munmap(fiber->mapping, fiber->mapping_size);
  }
  delete fiber;
}

PlatformFiber* fiber_current() { return t_current; }

void* fiber_data(const PlatformFiber* fiber) { return fiber ? fiber->arg : nullptr; }

FiberStackBounds fiber_stack_bounds(const PlatformFiber* fiber) {
  return fiber ? fiber->bounds : FiberStackBounds{0, 0};
}
