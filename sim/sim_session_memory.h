// Gives back the memory of released sessions on a thread of its own. Unmapping a
// session's ring, window and pages and closing their memory takes longer than serving
// a request (most of it the TLB shootdowns of the unmapping), and every request of every
// connection waits behind it on the protocol server's thread: connections closing made
// the ones opening wait. A buried session is no longer in the session table: nothing
// else can reach it.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zsim {

struct sim_session;

class sim_reaper {
 public:
  sim_reaper() = default;
  sim_reaper(const sim_reaper&) = delete;
  sim_reaper& operator=(const sim_reaper&) = delete;
  ~sim_reaper();  // frees what is still buried

  // Hands a released session over to be freed.
  void bury(std::unique_ptr<sim_session> session);
  // Frees buried sessions until stop(); the reaper thread's body.
  void run();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<sim_session>> buried_;  // under mutex_
  bool stopping_ = false;                            // under mutex_
};

}  // namespace zsim
