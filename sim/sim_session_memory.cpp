#include "sim_reaper.h"

#include "sim_session.h"

namespace zsim {

sim_reaper::~sim_reaper() = default;

void sim_reaper::bury(std::unique_ptr<sim_session> session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buried_.push_back(std::move(session));
  }
  wake_.notify_one();
}

void sim_reaper::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !buried_.empty(); });
    if (stopping_) return;
    std::vector<std::unique_ptr<sim_session>> batch;
    batch.swap(buried_);
    lock.unlock();
    batch.clear();
    lock.lock();
  }
}

void sim_reaper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
}

}  // namespace zsim
