// Cooperative fibers on the calling thread (the host side of BIOS threads in
// fiber mode). A thread first converts itself into a fiber; fibers created
// afterwards run only when switched to, on stacks of their own.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformFiber;

using FiberEntry = void (*)(void* arg);

struct FiberStackBounds {
  uintptr_t low;   // lowest usable address
  uintptr_t high;  // one past the highest usable address
};

// Makes the calling thread a fiber and returns it; a second call returns the
// same fiber. `arg` is what fiber_data() reports for it.
PlatformFiber* fiber_convert_thread(void* arg);

// A new fiber that will run `entry(arg)` on a stack of `stack_size` bytes (0
// picks a default) when first switched to. An entry must never return: it
// switches away for the last time instead. Returns null when out of memory or
// when the thread was not converted.
PlatformFiber* fiber_create(size_t stack_size, FiberEntry entry, void* arg);

// Suspends the current fiber and resumes `to`.
void fiber_switch(PlatformFiber* to);

// Frees a fiber that is not running. Deleting the thread's converted fiber
// turns the thread back into a plain thread.
void fiber_delete(PlatformFiber* fiber);

// The running fiber, or null when the thread was not converted.
PlatformFiber* fiber_current();

void* fiber_data(const PlatformFiber* fiber);

// Stack range of a fiber: its own stack, or the thread's for the converted one.
FiberStackBounds fiber_stack_bounds(const PlatformFiber* fiber);

// Stack range of the fiber running on this thread, published at every switch
// so a probe can read it without a call; {0, 0} while the thread is not
// converted.
extern constinit thread_local FiberStackBounds g_fiber_running_stack;

// The calling thread's own stack range (pthread attributes); {0, 0} when the
// system cannot tell. A system call: read it once and keep it.
FiberStackBounds platform_thread_stack_bounds();
