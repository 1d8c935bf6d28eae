#include "process_end.h"

#include <sched.h>
#include <ctime>

#include "close_release.h"
#include "fd_lock.h"
#include "process_ending.h"
#include "wait_deadline.h"

namespace kvel {

namespace {

// The end of a process waits this long at most, for all its connections together: long
// enough for a peer that answers to acknowledge what is in flight, the card's resends of
// a lost segment (from 200 ms on, doubling) and our resend of a lost FIN (after 1 s)
// included; a peer that has not answered by then (gone, or cut off) would hardly answer
// later, and a program's end must stay prompt however many connections it holds.
constexpr int64_t end_bound_ns = 3'000'000'000;
constexpr timespec poll_pause{0, 1'000'000};

int64_t now_ns() { return int64_t(wait_deadline::now_ns()); }

// Another thread's call holds a descriptor only between its polls; one that holds it
// past the bound costs that connection its clean end, not the process its end.
bool claim_before(int fd, int64_t until) {
  for (;;) {
    const slot_claim claim = try_claim_slot(fd);
    if (claim != slot_claim::busy) return claim == slot_claim::claimed;
    if (now_ns() >= until) return false;
    sched_yield();
  }
}

}  // namespace

void end_connections_at_exit() {
  begin_process_end();
  const int64_t until = now_ns() + end_bound_ns;
  for (int fd = 0, end = fd_table_end(); fd < end; ++fd) {
    if (lookup_socket_record(fd) == nullptr || !claim_before(fd, until)) continue;
    end_with_process(fd, until);
    release_slot(fd);
  }
  while (release_closed_connections(until)) nanosleep(&poll_pause, nullptr);
}

}  // namespace kvel
