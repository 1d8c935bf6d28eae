/*
 * Handles a descriptor's own state: its teardown, the card's count of time-module users, the port
 * it acts on, regions made on first need, SYN frames popped from its listener under the session
 * table's lock, and register accesses routed to the side-effect callbacks of a mapping that lists
 * the register.
 */
#include "sim_conn.h"

#include <algorithm>
#include <cerrno>

namespace zsim {

// Session and listener leave the table before the block is reset to BLOCK_NONE, which gives back
// this descriptor's share of time_users.
sim_conn::~sim_conn() {
  conn_release_session(*this);
  conn_release_listener(*this);
  conn_set_block(*this, BLOCK_NONE);
}

void conn_set_block(sim_conn& conn, block_kind kind) {
  sim_card& card = *conn.card;
  if (conn.block == BLOCK_TIME) --card.time_users;
  // Only the step from zero users wakes the clock's waiter, since the post-increment compares the
  // old count; setting BLOCK_TIME again on a time descriptor decrements, then increments, so the
  // count stays right.
  if (kind == BLOCK_TIME && card.time_users++ == 0) {
    std::lock_guard<std::mutex> lock(card.clock_mutex);
    card.clock_wake.notify_one();
  }
  conn.block = kind;
}

sim_port* conn_port(const sim_conn& conn) {
  // The session's port wins, then the last fiber used, then port 0; an index past the device's
  // ports gives null.
  int index = conn.session ? conn.session->port : conn.last_fiber >= 0 ? conn.last_fiber : 0;
  if (size_t(index) >= conn.dev->ports.size()) return nullptr;
  return conn.dev->ports[size_t(index)].get();
}

sim_region* conn_own_region(std::unique_ptr<sim_region>& slot, const char* name, size_t size) {
  if (!slot) {
    auto region = std::make_unique<sim_region>();
    if (!region->create(name, size, true)) return nullptr;
    slot = std::move(region);
  }
  return slot.get();
}

// A listener's oldest SYN frame; nothing waits on other descriptors.
void conn_read(sim_conn& conn, uint64_t count, sim_outcome* out) {
  if (count > kvel::SIM_MAX_DATA) return out->fail(EINVAL);
  out->result = 0;
  // Without a listener the read succeeds with 0 bytes.
  if (!conn.listener) return;
  auto lock = conn.card->sessions.lock_for_request();
  out->len = uint32_t(listener_pop(*conn.listener, out->data, count, monotonic_ms()));
  out->result = out->len;
}

// The registers of the mapping `token` when they list `listed` as a side-effect register;
// else null.
static const side_effect_regs* listing(const sim_conn& conn, uint64_t token, uint64_t listed) {
  auto it = conn.tokens.find(token);
  if (it == conn.tokens.end()) return nullptr;
  const std::vector<uint32_t>& offsets = it->second->offsets;
  return std::find(offsets.begin(), offsets.end(), listed) != offsets.end() ? it->second : nullptr;
}

void conn_reg_access(sim_conn& conn, uint32_t op, uint64_t token, uint64_t offset, uint64_t value,
                     sim_outcome* out) {
  const side_effect_regs* regs = listing(conn, token, offset);
  if (!regs) return out->fail(EINVAL);
  if (op == kvel::SIM_OP_REG_READ)
    out->value = regs->read(regs->owner, uint32_t(offset));
  else
    regs->write(regs->owner, uint32_t(offset), value);
  out->result = 0;
}

}  // namespace zsim
