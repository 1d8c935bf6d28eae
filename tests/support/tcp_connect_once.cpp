// One connection over the card as a process of its own, as a program that reconnects
// runs once per start: from kvel0 at a fixed local port to the peer at 198.18.0.2, it
// reads the peer's stream until the peer closes, closes ours and releases.
//
//   tcp_connect_once LOCAL_PORT PEER_PORT
//
// Prints "established S" (seconds from the connect call) and "received N"; exit status
// 0 when the connection was established, the peer's stream ended in order and ours
// closed, 1 otherwise (with the state reached). The limits only catch a hang.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zorvsock.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr auto HANG_LIMIT = std::chrono::seconds(60);

bool wait_state(zorvsock_handle* h, int want, clk::time_point deadline) {
  while (zorvsock_tcp_get_status(h) != want && clk::now() < deadline) {
  }
  return zorvsock_tcp_get_status(h) == want;
}

int fail(zorvsock_handle* h, const char* what) {
  printf("%s; state %s\n", what, zorvsock_tcp_state_str(zorvsock_tcp_get_status(h)));
  zorvsock_release_handle(h);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tcp_connect_once LOCAL_PORT PEER_PORT\n");
    return 2;
  }
  zorvsock_handle* h = zorvsock_acquire_handle();
  if (h == nullptr) return 1;
  const auto t0 = clk::now();
  const int rc = zorvsock_tcp_connect(h, "kvel0", uint16_t(atoi(argv[1])), 0xc6120002,
                                      uint16_t(atoi(argv[2])));
  if (rc != 0) return fail(h, "connect failed");
  if (!wait_state(h, ZORVSOCK_TCP_ESTABLISHED, t0 + HANG_LIMIT)) return fail(h, "not established");
  printf("established %.3f\n", std::chrono::duration<double>(clk::now() - t0).count());
  const void* data = nullptr;
  long received = 0;
  int n = 0;
  while (clk::now() < t0 + HANG_LIMIT && (n = zorvsock_tcp_zc_receive(h, &data, nullptr)) >= 0) {
    if (n == 0) continue;
    received += n;
    zorvsock_tcp_zc_receive_done(h);
  }
  printf("received %ld\n", received);
  if (n != -107) return fail(h, "the peer's stream did not end");
  if (zorvsock_tcp_disconnect(h) != 0 ||
      !wait_state(h, ZORVSOCK_TCP_CLOSED, clk::now() + HANG_LIMIT))
    return fail(h, "our close did not complete");
  zorvsock_release_handle(h);
  return 0;
}
