// The worker's sleep between passes, which the release of its connection cuts short:
// a release then joins the worker at once instead of waiting out its sleep (up to 5 ms,
// inside a server's close or event loop).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vyxtcp {

struct tcp_worker_pause {
  std::mutex lock;  // held by the worker going to sleep and by stop, never across a pass
  std::condition_variable wake;

  // The worker sleeps up to `us` while `running` is set; false once it is cleared.
  bool sleep(const std::atomic<uint8_t>& running, std::chrono::microseconds us) {
    std::unique_lock<std::mutex> hold(lock);
    return !wake.wait_for(hold, us, [&running] { return running.load() == 0; });
  }

  // Clears `running` and wakes the sleeping worker. Cleared under the lock: a worker
  // between its test of the flag and its sleep cannot miss the wake.
  void stop(std::atomic<uint8_t>& running) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      running.exchange(0);
    }
    wake.notify_all();
  }
};

}  // namespace vyxtcp
