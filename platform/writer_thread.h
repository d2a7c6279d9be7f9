// The thread behind a background file writer (memory cards, save-state
// slots): started with the first job, told to stop once its owner has
// drained it, and drained once more when the process exits. The owner keeps
// the jobs, the mutex that guards them and this record, and the condition
// variable that wakes the thread; its thread function returns once `stop` is
// set and no job is left.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

struct WriterThread {
  std::thread thread;
  bool running = false;
  bool stop = false;
  bool exit_hook = false;  // the drain at exit is registered
};

// With the owner's mutex held: starts `main` unless it runs, and registers
// `drain_at_exit` with atexit the first time.
void writer_thread_start(WriterThread& t, void (*main)(), void (*drain_at_exit)());

// With the owner's mutex held through `lock`: tells a running thread to stop,
// wakes it, releases the lock and waits for the thread to end.
void writer_thread_stop(WriterThread& t, std::unique_lock<std::mutex>& lock, std::condition_variable& wake);
