// A look at a UDP session's receive ring from outside its calls, for the interposer's
// readiness sweeps, which make it while no call of the program uses the session.
#pragma once
#include <cstdint>

#include "rx_dma_ring.h"

struct zorvsock_handle;

namespace kvel {

// Keeps *where at the first line of the ring slot that h's next receive reads, from now
// on and for as long as h's ring is mapped (null after): h must be a UDP session, and
// the caller must exclude h's other calls. *where is written inside h's calls only.
void udp_mirror_next_slot(zorvsock_handle* h, const uint8_t** where);

// Whether that slot is still empty: a plain load of its first line.
inline bool next_slot_empty(const uint8_t* slot) { return rx_dma_ring::slot_length(slot) == 0; }

}  // namespace kvel
