#include "setup_keep.h"

#include <atomic>
#include <mutex>

#include "host_cache.h"
#include "process_locks.h"
#include "ts_adjust.h"

namespace kvel {
namespace {

// One change of the count at a time, with its forgetting, under setup_holders_lock.
std::atomic<long> holders{0};  // written under that lock, read by the keepers

}  // namespace

void setup_keep_hold() {
  const std::lock_guard<std::mutex> hold(setup_holders_lock);
  holders.fetch_add(1);
}

void setup_keep_release() {
  const std::lock_guard<std::mutex> hold(setup_holders_lock);
  if (holders.fetch_sub(1) > 1) return;
  host_cache_forget();
  port_pages_forget();
}

bool setup_keep_held() { return holders.load() > 0; }

}  // namespace kvel
