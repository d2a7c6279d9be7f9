/*
 * Starts and joins one worker thread, whose record is only changed under the owner's mutex.
 */
#include "platform/writer_thread.h"

#include <cstdlib>

void writer_thread_start(WriterThread& t, void (*main)(), void (*drain_at_exit)()) {
  if (t.running) return;
  t.stop = false;
  t.thread = std::thread(main);
  t.running = true;
  if (!t.exit_hook) t.exit_hook = std::atexit(drain_at_exit) == 0;
}

void writer_thread_stop(WriterThread& t, std::unique_lock<std::mutex>& lock, std::condition_variable& wake) {
  if (!t.running) return;
  t.stop = true;
  wake.notify_one();
  std::thread thread = std::move(t.thread);
  t.running = false;
  // The thread needs this mutex to see `stop`, so joining with it held would deadlock.
  lock.unlock();
  thread.join();
}
