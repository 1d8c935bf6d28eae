// The connection's worker thread: one per hardware TCP connection, from its first SYN
// or SYN-ACK to the handle's release.
//
// During the handshake it finds the peer's segments in the receive ring, hands them to
// the state machine and resends on the engine's schedule. Once established, and in the
// closing states until the connection is final, it acknowledges data when the
// application stops reading, sends the acknowledgement that consumption still owes,
// executes the card's reset request and handles control segments (while established,
// only until the application has met its first data). The FIN resend schedule of the
// closing states runs here too, and so does the look into the card's acknowledgement
// block for the peer's ACK of our FIN.
//
// The worker shares the engine with the application's thread as the engine's fields
// state (vyx_tcp.h): it runs the state machine under fsm_lock, reads the application's
// fields as relaxed atomics, and writes only rx_highest besides. Its ACKs go by the
// card's ACK doorbell once the card carries the data (tcp_worker_ack); every segment it
// sends by the packet socket goes out from a copy of the control descriptor on its own
// stack.
//
// Acknowledgements while the application does not receive (it may sit in a long send):
// the in-order data in the ring, once per new point; and every data segment the card
// left to software (old, repeated, beyond a gap), each with an ACK of its own, so that
// a peer whose earlier ACK was lost hears again where we are, and a peer missing a
// segment counts the duplicate ACKs of its fast retransmit.
#pragma once
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "diag.h"
#include "signals_held.h"
#include "rx_dma_ring.h"
#include "tcp_ring_walk.h"
#include "vyx_tcp.h"
#include "vyx_tcp_status.h"
#include "zorvtime.h"

namespace vyxtcp {

constexpr int TCP_WORKER_HANDSHAKE_SLEEP_US = 100;
constexpr int TCP_WORKER_SLEEP_US = 5000;
constexpr uint64_t TCP_IDLE_MS = 10;
constexpr uint64_t TCP_IDLE_SLACK_TICKS = 10000;
// How long after its last ACK the worker keeps its short pace for data waiting beyond a
// gap: a resend later than that waited for a backed-off timer, which a long sleep more
// hardly lengthens, and a peer that has gone is not watched for ever.
constexpr uint64_t TCP_GAP_WATCH_MS = 1000;
constexpr uint8_t TCP_RESET_REQUEST = 0x04;               // txack fin_rst_flags

// The worker's clocks for one pass: CLOCK_MONOTONIC for the resend schedule, the
// time-stamp counter for the idle measure (the receive call stamps last_rx_tsc with it).
struct tcp_worker_clock {
  timespec mono;
  uint64_t tsc;
  uint64_t tsc_hz;
};

inline tcp_worker_clock tcp_worker_clock_now() {
  return {tcp_now(), __rdtsc(), kvel::get_tsc_hz()};
}

// Short sleeps while a handshake waits for the peer, and while the peer's data streams
// in that only the worker acknowledges (`acking`: the last pass sent an ACK for it, or
// found data waiting beyond a gap): a peer without selective acknowledgements repairs
// one loss per round trip, and the worker's pace is that round trip while the
// application sits in a long send. Long sleeps otherwise.
constexpr int tcp_worker_sleep_us(int state, bool acking) {
  return acking || state == TCP_SYN_SENT || state == TCP_SYN_RECV ? TCP_WORKER_HANDSHAKE_SLEEP_US
                                                                  : TCP_WORKER_SLEEP_US;
}

// A pure ACK of `ack`. Once the card carries the connection's data (its acknowledgement
// offload on) it goes by the ACK doorbell, with the card's own snd_nxt, behind every
// data segment already sent. Built here with tx_seq and sent by the packet socket, it
// would be overtaken on the wire by the data the application writes meanwhile in a long
// send; a peer then finds its sequence number before the left edge of its window and
// drops it unread, and the duplicate ACKs of its fast retransmit never count. Before
// that, it leaves by the packet socket from the worker's own copy of the control
// descriptor. The lock guards the descriptor, the TTL and the block's address; the
// ACK leaves after it. True when the ACK left.
// `of_data`: an acknowledgement of received data, which goes only while the peer may
// still send: once the state machine has taken the peer's FIN, its ACK of the FIN has
// covered all data, and a second one would reach a peer in LAST_ACK that has closed on
// the first, which answers it with a reset. Told under the lock, where the state
// changes.
template <typename S>
bool tcp_worker_ack(sw_tcp<S>& tcp, tcp_seq ack, bool of_data = false) {
  tcp_tx_desc d;
  uint64_t bell = 0;
  bool by_doorbell;
  {
    const std::lock_guard<std::mutex> hold(tcp.fsm_lock);
    if (of_data && !tcp_receive_open(tcp.state)) return false;
    // The application may have consumed and acknowledged further meanwhile: an older
    // acknowledgement after its newer one would offer less room to the peer.
    if (of_data && tcp.ack_point() > ack) ack = tcp.ack_point();
    by_doorbell = tcp.hw->txack_ != nullptr;
    if (by_doorbell) bell = tcp_doorbell_value(tcp, ack);
    else d = tcp.ctrl_copy(TCP_ACK, tcp.tx_seq, ack);
  }
  if (!by_doorbell) return tcp.hw->send_control_segment(nullptr, 0, &d) >= 0;
  tcp.hw->ring_ack_doorbell(bell);
  return true;
}

// A SYN in the connection (the peer repeating its SYN-ACK when our ACK was lost, or a
// forged one): an ACK of where we stand for each flagged one (sw_tcp::reack_syn). True
// when the slot was such a SYN.
template <typename S>
bool tcp_reack_syn(sw_tcp<S>& tcp, const tcp_ring_slot& s) {
  if (!s.ok || !s.seg.has(TCP_SYN) || !s.flagged() || tcp.state != TCP_ESTABLISHED) return false;
  if (s.take_flag()) tcp_worker_ack(tcp, tcp.ack_point());
  return true;
}

// A segment from before our window that the card left to software
// (tcp_ring_slot::owes_ack_before): one ACK of where we are. True when the slot was one.
// Not before the peer's SYN: rx_seq means nothing yet, and the peer's ACK that a SYN
// draws from an old connection of the 4-tuple is the state machine's to refuse.
template <typename S>
bool tcp_worker_answer_before_window(sw_tcp<S>& tcp, const tcp_ring_slot& s) {
  if (!tcp_synchronized(tcp.state) || !s.owes_ack_before(tcp.rx_seq)) return false;
  if (s.take_flag()) tcp_worker_ack(tcp, tcp.ack_point());
  return true;
}

// Data without FIN or RST while the peer may send: what matters of it is acknowledged
// (the idle ACK here, or the receive path), and its own acknowledgement reaches the
// card's block.
inline bool tcp_plain_data(const tcp_ring_slot& s) {
  return s.seg.payload_len > 0 && !(s.seg.flags & (TCP_FIN | TCP_RST | TCP_SYN));
}

// Flagged segments go to the state machine, each once: its flag is taken first, so a
// segment is not handed over again on every pass. Plain data keeps its flag while the
// peer may send, for the acknowledgement it is owed. Established, the walk ends at a RST
// behind data the application has not consumed: taken here it would close the
// connection with that data still in the ring, and the receive path, which meets the
// RST after the data, answers the reset only once the data is read, as the kernel does.
// A RST beyond rx_seq with no such data before it is taken (one off the next sequence
// number is challenged). A FIN behind such data is taken (acknowledged) as it comes.
template <typename S>
void tcp_worker_scan(sw_tcp<S>& tcp) {
  tcp_walk_ring(tcp, [&tcp](const tcp_ring_slot& s) {
    if (!s.ok || tcp_reack_syn(tcp, s) || tcp_worker_answer_before_window(tcp, s)) return true;
    if (tcp_plain_data(s) && tcp_receive_open(tcp.state)) return true;
    const tcp_seq seq = tcp.rx_seq;
    if ((s.seg.flags & TCP_RST) && tcp.state == TCP_ESTABLISHED && seq < s.seg.seq &&
        tcp_in_order_end(tcp, seq) != seq)
      return false;
    if (s.take_flag()) tcp.tcp_process_fsm_rx(s.header, s.len);
    return true;
  });
}

// A data segment the card left to software, or a segment from before our window,
// taken by this thread: it is owed one ACK, unless the acknowledgement of `a` covers it
// (`start`: where the acknowledgement stood before). The receive path takes such
// segments the same way, so each draws one ACK at most.
//
// A segment the ACK of `a` covers came beyond a gap that has filled since, or after
// the filling segment but before the card learnt of our ACK of it: the one ACK of the
// new point answers it. An ACK of its own at `a` would be one more duplicate than the
// peer has segments beyond `a`, and a Linux peer without selective acknowledgements
// takes such a surplus for reordering: it raises its duplicate-ACK threshold to the
// segments it has out (up to 300) and from then on repairs losses on its timer alone.
inline bool tcp_take_owed(const tcp_ring_slot& s, tcp_seq rx_seq, tcp_seq start, tcp_seq a) {
  if (!s.ok) return false;
  const bool covered = tcp_plain_data(s) && s.last_byte() >= start && s.last_byte() < a;
  return (tcp_plain_data(s) || s.owes_ack_before(rx_seq)) && s.take_flag() && !covered;
}

// The application has not called the receive for about 10 ms. A counter read on
// another core may be a little ahead of ours: that is not idleness.
inline bool tcp_rx_idle(uint64_t last_rx_tsc, const tcp_worker_clock& now) {
  if (last_rx_tsc > now.tsc) return false;
  return now.tsc - last_rx_tsc + TCP_IDLE_SLACK_TICKS > now.tsc_hz / 1000 * TCP_IDLE_MS;
}

// Where the idle acknowledgement starts: the last acknowledgement sent that is not
// beyond rx_seq, or rx_highest when that is ahead of it (already acknowledged).
template <typename S>
tcp_seq tcp_idle_ack_start(sw_tcp<S>& tcp) {
  const tcp_seq seq = tcp.rx_seq;
  const tcp_seq ack = tcp.rx_ack;
  const tcp_seq bk = tcp.bk_rx_ack;
  tcp_seq a = ack;
  if (ack <= seq && bk <= seq) a = ack >= bk ? ack : bk;
  else if (bk <= seq) a = bk;
  const uint32_t ahead = tcp.rx_highest - a;
  if (ahead >= 1 && ahead <= TCP_HIGHEST_KEPT_AHEAD) return tcp.rx_highest;
  tcp.rx_highest = a;
  return a;
}

// Acknowledges all in-order data in the ring, once per new point (data behind a gap
// waits), and every data segment the card left to software that the new point does not
// cover with an ACK of its own: beyond a gap, the duplicate ACKs of the peer's fast
// retransmit; a repeat of data acknowledged before, the peer's sign that our ACK was
// lost. True when it sent any, and while data beyond a gap waits in the ring, up to
// TCP_GAP_WATCH_MS after its last ACK: the resend that fills the gap may come at any
// moment, and a peer without selective acknowledgements repairs its next loss only once
// our ACK of the filled gap is back.
template <typename S>
bool tcp_idle_ack(sw_tcp<S>& tcp, const tcp_worker_clock& now) {
  const tcp_seq start = tcp_idle_ack_start(tcp);
  const tcp_seq a = tcp_in_order_end(tcp, start);
  int owed = 0;
  bool beyond_gap = false;
  tcp_walk_ring(tcp, [&](const tcp_ring_slot& s) {
    if (!tcp_reack_syn(tcp, s) && tcp_take_owed(s, tcp.rx_seq, start, a)) owed += 1;
    beyond_gap = beyond_gap || (s.ok && tcp_plain_data(s) && s.last_byte() >= a);
    return true;
  });
  if (a != tcp.rx_highest) owed += 1;  // the new point itself, then the duplicates
  tcp.rx_highest = a;
  if (owed > 0) tcp.worker_ack_tsc = now.tsc;
  const bool watching =
      beyond_gap && now.tsc - tcp.worker_ack_tsc < now.tsc_hz / 1000 * TCP_GAP_WATCH_MS;
  const bool busy = owed > 0 || watching;
  for (; owed > 0; --owed) tcp_worker_ack(tcp, a, true);
  return busy;
}

// The application consumed data that neither its own acknowledgements nor the worker's
// have covered yet. Read while the application moves on, the values may be a moment
// old: the worst is one ACK for rx_seq more than needed.
template <typename S>
void tcp_lagging_ack(sw_tcp<S>& tcp) {
  const tcp_seq seq = tcp.rx_seq;
  if (tcp.rx_highest >= seq) return;
  const bool acked = tcp.rx_ack.load() - seq <= TCP_HIGHEST_KEPT_AHEAD ||
                     tcp.bk_rx_ack.load() - seq <= TCP_HIGHEST_KEPT_AHEAD;
  if (!acked && !tcp_worker_ack(tcp, seq, true) && tcp_receive_open(tcp.state))
    puts(KVEL_RED "Internal error sending ack\n");
  tcp.rx_highest = seq;
}

// The card gave up on the connection. Only while connected: the close leaves that for
// good, so a request the card leaves standing is executed once.
template <typename S>
void tcp_reset_request(sw_tcp<S>& tcp) {
  volatile txack* block = tcp.hw->txack_;
  if (block == nullptr || (block->fin_rst_flags & TCP_RESET_REQUEST) == 0) return;
  const std::lock_guard<std::mutex> hold(tcp.fsm_lock);
  if (!tcp_connected(tcp.state)) return;
  puts("Send reset");
  tcp.send_ctrl(TCP_RST, tcp.tx_seq);
  tcp.close();
}

// True when the idle acknowledgement sent an ACK or found data beyond a gap.
template <typename S>
bool tcp_worker_connected(sw_tcp<S>& tcp, const tcp_worker_clock& now) {
  // While the peer may send. Once its FIN is taken, the state machine's ACK of it
  // covers every byte before it.
  bool acked = false;
  if (tcp_receive_open(tcp.state)) {
    acked = tcp_rx_idle(tcp.last_rx_tsc, now) && tcp_idle_ack(tcp, now);
    tcp_lagging_ack(tcp);
  }
  tcp_reset_request(tcp);
  // Established, from the first data on, the receive path handles control segments
  // itself; once closing, the application may no longer receive (CLOSE_WAIT, LAST_ACK)
  // or wait only for the state to change.
  if (tcp.state != TCP_ESTABLISHED || !tcp.rx_data_seen) tcp_worker_scan(tcp);
  return acked;
}

// One pass of the worker, at the time `now`; true when it acknowledged the peer's data
// or found data beyond a gap (tcp_worker_sleep_us).
template <typename S>
bool tcp_worker_pass(sw_tcp<S>& tcp, const tcp_worker_clock& now) {
  const int state = tcp.state;
  if (state == TCP_LISTEN) return false;  // the passive open owns the engine until its SYN-ACK
  const bool acked = tcp_connected(state) && tcp_worker_connected(tcp, now);
  if (!tcp_connected(state)) tcp_worker_scan(tcp);
  tcp.take_card_ack();
  tcp.resend_check(now.mono);
  return acked;
}

// The thread body: returns once release has cleared `running`, without a pass after it.
template <typename S>
void tcp_worker_loop(sw_tcp<S>& tcp) {
  bool acking = false;
  while (tcp.running.load()) {
    const int state = tcp.state;
    if (!tcp.pause.sleep(tcp.running, std::chrono::microseconds(tcp_worker_sleep_us(state, acking))))
      return;
    acking = tcp_worker_pass(tcp, tcp_worker_clock_now());
  }
}

// Starts the worker once per handle, after the first SYN or SYN-ACK has been sent:
// started earlier, its resend check could meet SYN_RECV before the SYN-ACK's time is
// stamped and resend it from under the passive open. The engine's release stops it.
template <typename S>
void tcp_worker_start(sw_tcp<S>& tcp) {
  if (tcp.worker.joinable()) return;
  tcp.running.exchange(1);
  const kvel::signals_held quiet;
  tcp_status_start(tcp);
  tcp.worker = std::thread([&tcp] { tcp_worker_loop(tcp); });
}

}  // namespace vyxtcp
