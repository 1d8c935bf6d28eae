/*
 * Keeps a stock of ready TCP session bodies and receive rings, and frees released sessions, on a
 * thread that runs run(). The take calls and bury only move items into or out of the lists under
 * mutex_ and then wake the thread. restock does the slow making and freeing with the mutex
 * released, making at most one body and one ring per pass. A failure to make memory stops further
 * attempts until the next take clears the flag.
 */
#include "sim_session_memory.h"

#include "sim_rxring.h"
#include "sim_session.h"

namespace zsim {
namespace {

// Enough for the clients of a burst of connections to find theirs ready while the
// thread makes more.
constexpr size_t KEPT_READY = 16;

}  // namespace

sim_session_memory::~sim_session_memory() = default;

std::unique_ptr<sim_session> sim_session_memory::take_tcp_body() {
  std::unique_ptr<sim_session> body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A take clears the shortage so the thread tries again.
    short_of_memory_ = false;
    if (!bodies_.empty()) {
      body = std::move(bodies_.back());
      bodies_.pop_back();
    }
  }
  wake_.notify_one();
  return body;
}

std::unique_ptr<sim_region> sim_session_memory::take_tcp_ring(size_t len) {
  std::unique_ptr<sim_region> ring;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    short_of_memory_ = false;
    // A new size retires every kept ring to be freed on the thread and returns null; later takes
    // of this size find rings made for it.
    if (len != ring_len_) {
      for (auto& old : rings_) stale_rings_.push_back(std::move(old));
      rings_.clear();
      ring_len_ = len;
    } else if (!rings_.empty()) {
      ring = std::move(rings_.back());
      rings_.pop_back();
    }
  }
  wake_.notify_one();
  return ring;
}

void sim_session_memory::bury(std::unique_ptr<sim_session> session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buried_.push_back(std::move(session));
  }
  wake_.notify_one();
}

bool sim_session_memory::has_work() const {
  if (!buried_.empty() || !stale_rings_.empty()) return true;
  return !short_of_memory_ &&
         (bodies_.size() < KEPT_READY || (ring_len_ != 0 && rings_.size() < KEPT_READY));
}

// Frees what waits to be freed, then makes one of what runs short; the mutex is not held
// while memory is made or freed.
void sim_session_memory::restock() {
  std::vector<std::unique_ptr<sim_session>> buried;
  std::vector<std::unique_ptr<sim_region>> stale;
  size_t ring_len;
  bool body_short, ring_short;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queues are swapped out under the lock so that the frees below run without it.
    buried.swap(buried_);
    stale.swap(stale_rings_);
    ring_len = ring_len_;
    body_short = bodies_.size() < KEPT_READY;
    ring_short = ring_len != 0 && rings_.size() < KEPT_READY;
  }
  buried.clear();
  stale.clear();
  std::unique_ptr<sim_session> body = body_short ? session_body(SESSION_TCP) : nullptr;
  std::unique_ptr<sim_region> ring = ring_short ? rx_ring_region(ring_len) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if ((body_short && !body) || (ring_short && !ring)) short_of_memory_ = true;
  if (body) bodies_.push_back(std::move(body));
  // A ring made for a size that has since been replaced is freed here instead of kept.
  if (ring && ring_len == ring_len_) rings_.push_back(std::move(ring));
}

void sim_session_memory::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || has_work(); });
      if (stopping_) return;
    }
    restock();
  }
}

void sim_session_memory::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
}

}  // namespace zsim
