/*
 * Queues pure SYN frames for matching listeners and hands them out one at a time. listener_offer
 * matches a SYN to the first listener that fits its port, TCP port, address and VLAN. It drops the
 * SYN on a bad checksum, a resend or a full queue, and otherwise stores a copy and publishes the
 * queue length. listener_pop copies the oldest frame out and moves the SYN's source and sequence
 * to the taken list. resent checks that list until TAKEN_SYN_MS have passed.
 */
#include "sim_listen.h"

#include <algorithm>
#include <cstring>

#include "sim_card.h"
#include "sim_session_table.h"

namespace zsim {
namespace {

void publish_count(const sim_listener& l) {
  // The release store lets a reader of the status word see the count after the queue change it
  // follows.
  __atomic_store_n(reinterpret_cast<uint32_t*>(l.status->bytes()), uint32_t(l.queue.size()),
                   __ATOMIC_RELEASE);
}

// Whether the segment is a resend of a SYN that waits in the queue or was read lately.
bool resent(sim_listener& l, const tcp_view& v, int64_t now_ms) {
  // Expired entries are pruned only here, when a SYN is offered.
  while (!l.taken.empty() && now_ms - l.taken.front().taken_ms >= TAKEN_SYN_MS)
    l.taken.pop_front();
  const auto same = [&](const auto& s) {
    return s.src_ip == v.ip.src_ip && s.src_port == v.src_port && s.seq == v.seq;
  };
  return std::any_of(l.queue.begin(), l.queue.end(), same) ||
         std::any_of(l.taken.begin(), l.taken.end(), same);
}

bool wants(const sim_listener& l, const sim_port& port, const tcp_view& v) {
  return l.wire == &port && l.tcp_port == v.dst_port && (l.ip == 0 || l.ip == v.ip.dst_ip) &&
         l.vlan_id == v.ip.vlan_id;
}

}  // namespace

void listen_parse(const unsigned char* arg, uint32_t* port_index, sim_listener* l) {
  memcpy(port_index, arg, sizeof *port_index);
  l->ip = load_be32(arg + 4);
  l->tcp_port = load_be16(arg + 8);
  memcpy(&l->vlan_id, arg + 10, sizeof l->vlan_id);
}

bool listener_offer(sim_session_table& table, sim_port& port, const tcp_view& v,
                    const unsigned char* frame, size_t len) {
  // For example, SYN|ACK masks to SYN|ACK, not SYN, so only a bare SYN goes on.
  if ((v.flags & (TCP_SYN | TCP_ACK | TCP_RST)) != TCP_SYN) return false;
  auto it = std::find_if(table.listeners.begin(), table.listeners.end(),
                         [&](const sim_listener* l) { return wants(*l, port, v); });
  // With no listener, false lets the caller handle the frame some other way.
  if (it == table.listeners.end()) return false;
  sim_listener& l = **it;
  port_counters& pc = port.counters;
  if (!tcp_checksums_ok(v)) {
    pc.tcp_listen_drop_checksum.fetch_add(1, std::memory_order_relaxed);
    // It returns true even when dropped, so the frame goes nowhere else.
    return true;
  }
  const bool queued = resent(l, v, monotonic_ms());
  // A resend counts as a duplicate even when the queue is also full.
  if (queued || l.queue.size() >= LISTEN_QUEUE_MAX) {
    (queued ? pc.tcp_listen_duplicates : pc.tcp_listen_drop_full)
        .fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  l.queue.push_back({v.ip.src_ip, v.src_port, v.seq, {frame, frame + len}});
  pc.tcp_listen_queued.fetch_add(1, std::memory_order_relaxed);
  publish_count(l);
  return true;
}

size_t listener_pop(sim_listener& l, unsigned char* out, size_t cap, int64_t now_ms) {
  if (l.queue.empty()) return 0;
  const queued_syn& q = l.queue.front();
  // A cap shorter than the frame cuts the copy off, and the SYN is still taken.
  size_t n = std::min(cap, q.frame.size());
  memcpy(out, q.frame.data(), n);
  l.taken.push_back({q.src_ip, q.src_port, q.seq, now_ms});
  l.queue.pop_front();
  publish_count(l);
  return n;
}

}  // namespace zsim
