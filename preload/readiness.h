// What a managed descriptor is ready for, in the terms of poll's events, for the select
// and poll waits (and the epoll wait after them).
#pragma once
#include <poll.h>

#include "rx_look.h"
#include "socket_record.h"

namespace kvel {

// A record without a hardware session (a socket not yet bound or connected to the card)
// is answered by its kernel socket, which stands in for it until then: an unconnected
// UDP socket is writable there, an unconnected TCP socket reports POLLOUT|POLLHUP.
inline bool kernel_answers(const socket_record* r) {
  return r->handle == nullptr && r->kind <= RECORD_INET;
}

// The events that hold now for a record with a hardware session, read with its slot
// claimed: POLLIN, POLLOUT, POLLRDHUP, POLLHUP and POLLERR as the kernel reports them
// for its own sockets. The readable tests only look at the next segment or datagram, so
// the application's next receive gets it.
short record_events(socket_record* r);

// Whether r has none of `wanted` (poll's events) for certain, read without its slot by
// a sweep's peek (fd_lock.h): a UDP session asked for no output, shut for nothing and
// not inherited, whose ring holds nothing for the next receive (once record_events has
// had it, the record keeps where that is). Such a member costs the record's first two
// lines and the ring's next slot. False for any other, ready or not: the sweep then claims its
// slot and tests it fully.
// Inline: a sweep makes this test for every idle member.
inline bool surely_idle(const socket_record* r, short wanted) {
  return r->kind == RECORD_UDP && (wanted & POLLOUT) == 0 && r->inherited == 0 &&
         r->shut_rd == 0 && r->rx_next != nullptr && next_slot_empty(r->rx_next);
}

}  // namespace kvel
