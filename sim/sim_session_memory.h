// A session's memory, made ahead and given back on a thread of its own. Making a TCP
// session's pages and its receive ring (memfds, their sizes, seals and the simulator's
// own mappings) and giving them back (unmapping, with its TLB shootdowns) take longer
// than serving a request, and every request of every connection waits behind them on
// the protocol server's thread. The thread keeps a few TCP session bodies and rings of
// the size last asked for ready, never mapped by any client, and frees what released
// sessions leave behind: nothing else can reach a session once it is out of the table.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_region.h"

namespace zsim {

struct sim_session;

class sim_session_memory {
 public:
  sim_session_memory() = default;
  sim_session_memory(const sim_session_memory&) = delete;
  sim_session_memory& operator=(const sim_session_memory&) = delete;
  ~sim_session_memory();  // frees what is still kept

  // A fresh TCP session body (session_body), or null when none is ready.
  std::unique_ptr<sim_session> take_tcp_body();
  // A fresh TCP receive ring of len bytes, or null when none of that size is ready;
  // rings of this size are kept ready from now on.
  std::unique_ptr<sim_region> take_tcp_ring(size_t len);
  // Hands a released session over to be freed.
  void bury(std::unique_ptr<sim_session> session);

  // Makes and frees until stop(); the thread's body.
  void run();
  void stop();

 private:
  bool has_work() const;  // under mutex_
  void restock();

  std::mutex mutex_;
  std::condition_variable wake_;
  // All under mutex_.
  std::vector<std::unique_ptr<sim_session>> bodies_;
  std::vector<std::unique_ptr<sim_region>> rings_;
  size_t ring_len_ = 0;  // 0 until a ring was asked for
  // Memory could not be made: nothing more is tried until the next take.
  bool short_of_memory_ = false;
  std::vector<std::unique_ptr<sim_session>> buried_;
  std::vector<std::unique_ptr<sim_region>> stale_rings_;
  bool stopping_ = false;
};

}  // namespace zsim
