// The TCP sessions' ACK doorbells: the device-access layer puts each write of the
// register in the session's event queue (kvel_sim_events.h); the datapath takes them in
// order, each one pure ACK, as it polls the session.
#pragma once
#include "sim_session.h"

namespace zsim {

// A TCP session's queue, empty; false when memory runs out.
bool doorbell_create(sim_session& s);
// Sends the ACK of every write waiting in the session's queue; the number of writes.
// The caller holds the session table's mutex.
int doorbell_drain(sim_session& s);

}  // namespace zsim
