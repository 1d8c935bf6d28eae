#include "sim_doorbell.h"

#include "kvel_sim_events.h"

#include "sim_session_page.h"
#include "sim_tcp_path.h"

namespace zsim {

bool doorbell_create(sim_session& s) {
  return s.events.create("zorvnic-tcp-doorbell", kvel::SIM_EVENT_QUEUE_BYTES, false);
}

int doorbell_drain(sim_session& s) {
  auto* q = reinterpret_cast<kvel::sim_event_queue*>(s.events.bytes());
  return kvel::sim_event_drain(q, [&s](uint32_t offset, uint64_t value) {
    if (offset == REG_ACK_DOORBELL) tcp_doorbell(s, value);
  });
}

}  // namespace zsim
