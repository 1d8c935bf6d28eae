// A sweep's run of peeks (fd_lock.h): opened at the first member the sweep looks at,
// closed before the sweep claims any member's slot (a run never waits, and a claim may
// wait for another thread's run) and at the sweep's end.
#pragma once
#include "fd_lock.h"
#include "readiness.h"

namespace kvel {

struct idle_peeks {
  bool able = true;   // this thread may peek in this sweep
  bool open = false;  // a run is open

  // True when a peek shows fd surely idle for `wanted` (poll's events).
  bool idle(int fd, short wanted) {
    if (!open && able) open = able = begin_peeks();
    if (!open) return false;
    const socket_record* r = peek_record(fd);
    return r != nullptr && surely_idle(r, wanted);
  }
  void close() {
    if (open) end_peeks();
    open = false;
  }
  ~idle_peeks() { close(); }
};

// A sweep's claim of a member that no peek passed: try_claim_slot, or with `patient` (the
// last look at a wait's deadline) a claim that waits for another call's hold to end.
inline slot_claim claim_member(int fd, bool patient) {
  if (!patient) return try_claim_slot(fd);
  return claim_slot(fd) ? slot_claim::claimed : slot_claim::empty;
}

}  // namespace kvel
