#include "process_ending.h"

#include <atomic>
#include <unistd.h>

namespace kvel {

namespace {

std::atomic<pid_t> ending_thread{0};  // set once by the ending thread, read by any

}  // namespace

void begin_process_end() { ending_thread.store(gettid()); }

bool process_ending() { return ending_thread.load() != 0; }

void park_if_another_thread_ends() {
  const pid_t ender = ending_thread.load(std::memory_order_relaxed);
  if (ender == 0 || ender == gettid()) return;
  for (;;) pause();
}

}  // namespace kvel
