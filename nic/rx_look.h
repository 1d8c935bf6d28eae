// A look at a session's receive ring from outside its calls, for the interposer's
// readiness sweeps, which make it while no call of the program uses the session.
#pragma once

struct zorvsock_handle;

namespace kvel {

// True when h is a UDP session and the ring slot its next receive reads is still empty:
// plain loads of the session's ring pointers and of that slot's first line, no store.
bool udp_ring_empty(const zorvsock_handle* h);

}  // namespace kvel
