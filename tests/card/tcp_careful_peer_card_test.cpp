// What a Linux peer sees of the card's TCP when our application is slow or a peer
// comes back on the same 4-tuple: the window we offer follows what the ring can still
// hold (also with a peer that announces window scale 0), the peer's FIN is acknowledged
// while the application does not read, a peer's reset ends a connection whose window
// it has filled, and a client reconnecting from its last local port to a peer in
// TIME_WAIT gets through. The peer is tcp_stream_peer in the peer namespace; that the
// traffic went over the card, and what the card's ring dropped, the simulator's
// counters tell.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "tcp_api_fixture.h"
#include "tcp_stream.h"
#include "tcp_wire_fixture.h"
#include "tcp_stream_fixture.h"
#include "zorvsock.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using zt::as_u64;
using zt::sim_counter;
using zt::stream_peer;

constexpr uint64_t MIB = 1 << 20;
constexpr uint64_t PEER_SEED = 1;  // the stream the peer sends (its --seed default)

// Receives the peer's stream into check until `n` bytes have come, the stream ends or
// 60 s pass; the last receive's result (0 while data came).
int receive_stream(zorvsock_handle* h, zt::stream_check& check, uint64_t n) {
  const auto deadline = clk::now() + 60s;
  int rc = 0;
  while (check.bytes() < n && clk::now() < deadline) {
    const void* data = nullptr;
    rc = zorvsock_tcp_zc_receive(h, &data, nullptr);
    if (rc < 0) break;
    if (rc == 0) continue;
    check.take(static_cast<const uint8_t*>(data), size_t(rc));
    zorvsock_tcp_zc_receive_done(h);
  }
  return rc < 0 ? rc : 0;
}

// The first in-order data, taken and released: from then on the receive path, not the
// worker, meets the ring's control segments.
void receive_some(zorvsock_handle* h, zt::stream_check& check) {
  const auto deadline = clk::now() + 10s;
  while (check.bytes() == 0 && clk::now() < deadline) receive_stream(h, check, 1);
  ASSERT_GT(check.bytes(), 0u);
}

// A connection to the peer, established, whose first data the application has taken.
void open_and_read_some(zorvsock_handle* h, stream_peer& peer, uint16_t port,
                        zt::stream_check& check) {
  zt::connect_to(h, peer, port);
  if (!::testing::Test::HasFatalFailure()) receive_some(h, check);
}

// `ss -tni` of the peer's connections from its port `port`.
std::string peer_sockets(const char* states, uint16_t port) {
  return zt::peer_run(std::string("ss -tni state ") + states + " '( sport = :" +
                      std::to_string(port) + " )'")
      .out;
}

// What a process of its own makes of one connection from `local_port` to the peer's
// `port` (tcp_connect_once): the seconds it took to establish, -1 when it failed.
double connect_once_seconds(uint16_t local_port, uint16_t port, std::string* out) {
  zt::child_process c({ZT_TCP_CONNECT_ONCE, std::to_string(local_port), std::to_string(port)},
                      "/tmp/tcp_connect_once.log");
  const int status = c.wait(120);
  *out = c.output();
  const size_t at = out->find("established ");
  if (status != 0 || at == std::string::npos) return -1;
  return strtod(out->c_str() + at + 12, nullptr);
}

// The same by the kernel: a socket bound to `local_port` connects, reads to the end of
// the peer's stream and closes; -1 when it failed.
double kernel_connect_once_seconds(uint16_t local_port, uint16_t port) {
  const auto t0 = clk::now();
  const int fd = zt::kernel_tcp_connect(local_port, port);
  if (fd < 0) return -1;
  const double secs = std::chrono::duration<double>(clk::now() - t0).count();
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  return secs;
}

// The right edge of the window we offer (acknowledgement plus window, scaled by our
// shift) never moves back in a segment of ours that the peer takes for its window: one
// whose acknowledgement is not older than the newest it has had (RFC 9293 3.10.7.4; an
// older one, the worker's ACK overtaken by the application's, it leaves aside). And no
// segment at all offers a zero window short of the furthest edge offered: a zero
// window comes only where the peer has filled what we offered. Each failure names the
// segment.
void expect_right_edge_never_back(const std::vector<zt::wire_segment>& segs, uint16_t port,
                                  uint32_t shift) {
  bool have = false;
  uint32_t edge = 0, newest_ack = 0;
  int backwards = 0, zero_short = 0, old_acks = 0;
  for (const zt::wire_segment& s : segs) {
    if (s.seg.src_port == port || s.seg.has(vyxtcp::TCP_SYN) || !s.seg.has(vyxtcp::TCP_ACK) ||
        s.seg.has(vyxtcp::TCP_RST))
      continue;
    const uint32_t ack = s.seg.ack.v;
    const uint32_t e = ack + (uint32_t(s.seg.window) << shift);
    const bool old = have && int32_t(ack - newest_ack) < 0;
    old_acks += old;
    if (have && s.seg.window == 0 && ack != edge && ++zero_short <= 5)
      ADD_FAILURE() << "at " << s.t << " s: ack " << ack << " offers a zero window "
                    << (edge - ack) << " bytes short of the right edge";
    if (have && !old && int32_t(e - edge) < 0 && ++backwards <= 5)
      ADD_FAILURE() << "at " << s.t << " s: ack " << ack << " window " << s.seg.window
                    << " puts the right edge " << (edge - e) << " bytes back";
    if (!have || int32_t(e - edge) > 0) edge = e;
    if (!have || !old) newest_ack = ack;
    have = true;
  }
  EXPECT_TRUE(have);
  EXPECT_EQ(backwards, 0) << old_acks << " ACKs older than the newest before them";
  EXPECT_EQ(zero_short, 0);
}

class TcpCarefulPeer : public zt::tcp_api_test {};

// ---- A slow reader -----------------------------------------------------------------

struct slow_reader_case {
  const char* name;
  uint16_t port;
  // The peer's own receive buffer, set before listen, and its namespace's largest:
  // small enough for a window that needs no scaling, so its SYN-ACK says shift 0.
  int peer_rcvbuf;  // 0: the kernel's default
  const char* peer_wscale;  // how the peer's `ss -ti` shows the shifts: ours,its
};

class TcpSlowReader : public TcpCarefulPeer,
                      public ::testing::WithParamInterface<slow_reader_case> {
 protected:
  void TearDown() override {
    if (GetParam().peer_rcvbuf) zt::peer_run("sysctl -qw net.ipv4.tcp_rmem='" + rmem_ + "'");
  }
  std::string rmem_;
};

// The application pauses 1.5 s while the peer streams 64 MiB at it. The window we offer
// closes as the ring fills and opens again as the application reads: the ring drops
// nothing, and the peer, which stops at our right edge, has nothing to resend.
TEST_P(TcpSlowReader, PausingAppDropsNothingAndThePeerResendsNothing) {
  const slow_reader_case& c = GetParam();
  const uint64_t n = 64 * MIB;
  std::string args = "listen " + std::to_string(c.port) + " --send " + std::to_string(n);
  if (c.peer_rcvbuf) {
    rmem_ = zt::peer_run("sysctl -n net.ipv4.tcp_rmem").out;
    while (!rmem_.empty() && rmem_.back() == '\n') rmem_.pop_back();
    ASSERT_EQ(zt::peer_run("sysctl -qw net.ipv4.tcp_rmem='4096 32768 65535'").status, 0);
    args += " --rcvbuf " + std::to_string(c.peer_rcvbuf);
  }
  stream_peer peer(args);
  const long drops = sim_counter("tcp_rx_drop_ring_full");
  const long delivered = sim_counter("tcp_rx_delivered");
  zt::wire_recorder rec(c.port);
  zt::handle_ptr h;
  zt::stream_check check(PEER_SEED);
  open_and_read_some(h.h, peer, c.port, check);
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(peer_sockets("established", c.port).find(std::string("wscale:") + c.peer_wscale),
            std::string::npos)
      << peer_sockets("established", c.port);
  EXPECT_EQ(receive_stream(h.h, check, n), 0);
  EXPECT_EQ(check.bytes(), n);
  EXPECT_EQ(check.first_bad(), -1);
  zt::close_ours(h.h);
  auto rep = peer.report();
  EXPECT_EQ(rep["sent"], std::to_string(n));
  EXPECT_EQ(sim_counter("tcp_rx_drop_ring_full"), drops);
  EXPECT_GT(sim_counter("tcp_rx_delivered") - delivered, long(n / 1460));
  EXPECT_LE(as_u64(rep["retrans"]), 5u) << "the peer resent segments";
  rec.stop();
  expect_right_edge_never_back(rec.segments(), c.port, h.h->tcp.own_wscale);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, TcpSlowReader,
    ::testing::Values(slow_reader_case{"scaling", 7560, 0, "7,"},
                      slow_reader_case{"shift_0", 7561, 32768, "7,0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The peer's FIN while the application does not read ------------------------------

// The peer sends a little and closes. The FIN is in the ring behind data the application
// has not read: acknowledged at once, it leaves the peer in FIN-WAIT-2 and resending
// nothing; our state moves on only once the application has read up to it.
TEST_F(TcpCarefulPeer, PeersFinIsAcknowledgedBeforeTheAppReadsUpToIt) {
  constexpr uint16_t PORT = 7562;
  const uint64_t n = 1 * MIB;
  stream_peer peer("listen " + std::to_string(PORT) + " --send " + std::to_string(n) +
                   " --close");
  zt::handle_ptr h;
  zt::stream_check check(PEER_SEED);
  open_and_read_some(h.h, peer, PORT, check);
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(1500ms);
  const std::string waiting = peer_sockets("fin-wait-2", PORT);
  EXPECT_NE(waiting.find("198.18.0.1"), std::string::npos)
      << waiting << peer_sockets("all", PORT);
  EXPECT_EQ(zorvsock_tcp_get_status(h.h), ZORVSOCK_TCP_ESTABLISHED);
  EXPECT_EQ(receive_stream(h.h, check, n + 1), -107);
  EXPECT_EQ(check.bytes(), n);
  EXPECT_EQ(check.first_bad(), -1);
  EXPECT_EQ(zorvsock_tcp_get_status(h.h), ZORVSOCK_TCP_CLOSE_WAIT);
  EXPECT_EQ(zorvsock_tcp_disconnect(h.h), 0);
  EXPECT_EQ(zt::wait_state(h.h, ZORVSOCK_TCP_CLOSED), ZORVSOCK_TCP_CLOSED);
  auto rep = peer.report();
  EXPECT_EQ(rep["eof"], "1");
  EXPECT_EQ(rep["retrans"], "0") << "the peer resent its FIN";
}

// ---- A reset beyond what the application has read -----------------------------------

// The peer fills our window while the application reads nothing, then resets: its
// RST carries its next sequence number, our right edge, far beyond what the application
// consumed. The application only sends; the connection ends at the reset all the same.
TEST_F(TcpCarefulPeer, ResetAtTheRightEdgeEndsAConnectionWhoseReaderSleeps) {
  constexpr uint16_t PORT = 7563;
  stream_peer peer("listen " + std::to_string(PORT) + " --send " + std::to_string(256 * MIB) +
                   " --abort 2");
  zt::handle_ptr h;
  zt::stream_check check(PEER_SEED);
  open_and_read_some(h.h, peer, PORT, check);
  ASSERT_FALSE(HasFatalFailure());
  auto rep = peer.report();  // the peer has reset the connection
  EXPECT_EQ(rep["reset"], "1");
  const uint8_t byte = 1;
  int rc = 0;
  const auto deadline = clk::now() + 3s;
  while (rc >= 0 && clk::now() < deadline) {
    rc = zorvsock_tcp_send(h.h, &byte, 1, nullptr);
    if (rc == 0 || rc == -11) std::this_thread::sleep_for(10ms);
    if (rc == -11) rc = 0;
  }
  EXPECT_LT(rc, 0) << "sends went on after the peer's reset";
  EXPECT_EQ(zorvsock_tcp_get_status(h.h), ZORVSOCK_TCP_CLOSED);
  EXPECT_EQ(zorvsock_tcp_was_reset(h.h), 1);
}

// ---- Reconnecting to a peer in TIME_WAIT -----------------------------------------------

// The peer closes first each time and so holds the 4-tuple in TIME_WAIT for a minute;
// our next connection from the same local port must still open at once, five times in
// a row.
TEST_F(TcpCarefulPeer, ReconnectFromTheSameLocalPortToAPeerInTimeWait) {
  constexpr uint16_t PORT = 7564;
  constexpr uint16_t LOCAL_PORT = 47564;
  constexpr int ROUNDS = 5;
  const uint64_t n = 1000;
  stream_peer peer("listen " + std::to_string(PORT) + " --send " + std::to_string(n) +
                   " --close --count " + std::to_string(ROUNDS));
  ASSERT_TRUE(peer.wait_ready()) << peer.job.result.out;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    zt::handle_ptr h;
    ASSERT_EQ(zorvsock_tcp_connect(h.h, "kvel0", LOCAL_PORT, zt::PEER_IP, PORT), 0);
    const auto t0 = clk::now();
    ASSERT_TRUE(zt::wait_until(
        [&] { return zorvsock_tcp_get_status(h.h) == ZORVSOCK_TCP_ESTABLISHED; }, 3000))
        << "state " << zorvsock_tcp_state_str(zorvsock_tcp_get_status(h.h)) << " after "
        << std::chrono::duration<double>(clk::now() - t0).count() << " s; peer: "
        << peer_sockets("all", PORT);
    zt::stream_check check(PEER_SEED);
    EXPECT_EQ(receive_stream(h.h, check, n + 1), -107);
    EXPECT_EQ(check.bytes(), n);
    EXPECT_EQ(zorvsock_tcp_disconnect(h.h), 0);
    EXPECT_EQ(zt::wait_state(h.h, ZORVSOCK_TCP_CLOSED), ZORVSOCK_TCP_CLOSED);
  }
  auto rep = peer.report();
  EXPECT_EQ(rep["connections"], std::to_string(ROUNDS));
}

// Twelve processes in turn, each with one connection from the same local port to a peer
// that closes first and so holds the 4-tuple in TIME_WAIT. Each process hashes its
// initial sequence number with the host's key: it lies beyond the old connection's, and
// the peer takes the SYN; where it would not, the peer's ACK of the old connection
// draws our reset and the SYN goes again at once. Each connects within 3 s, as a Linux
// client does beside it, from a fixed port of its own.
TEST_F(TcpCarefulPeer, ProcessesReconnectingFromOneLocalPortToAPeerInTimeWait) {
  constexpr uint16_t PORT = 7565;
  constexpr uint16_t LOCAL_PORT = 47565;
  constexpr uint16_t KERNEL_LOCAL_PORT = 47566;
  constexpr int ROUNDS = 12;
  stream_peer peer("listen " + std::to_string(PORT) + " --send 1000 --close --count " +
                   std::to_string(2 * ROUNDS));
  ASSERT_TRUE(peer.wait_ready()) << peer.job.result.out;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string out;
    const double ours = connect_once_seconds(LOCAL_PORT, PORT, &out);
    EXPECT_GE(ours, 0) << out << peer_sockets("all", PORT);
    EXPECT_LT(ours, 3.0) << out << peer_sockets("all", PORT);
    const double kernel = kernel_connect_once_seconds(KERNEL_LOCAL_PORT, PORT);
    EXPECT_GE(kernel, 0);
    EXPECT_LT(kernel, 3.0);
  }
  auto rep = peer.report();
  EXPECT_EQ(rep["connections"], std::to_string(2 * ROUNDS));
}

}  // namespace
