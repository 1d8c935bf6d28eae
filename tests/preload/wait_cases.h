// What the programs that print a wait's answers case by case share: their command line
// and pipe, the printed line, the clock, the requests to the Linux peer (data_peer.py)
// and the connections to it, and a signal that interrupts a wait.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wait_cases {

inline sockaddr_in peer_addr;  // the peer's TCP and UDP port
inline int closed_port;        // a port on the peer where nothing listens
inline int pipe_rd, pipe_wr;   // a kernel member, readable once written

// The command line ADDR PORT CLOSED_PORT and the pipe: false when either is unusable.
inline bool start(int argc, char** argv) {
  if (argc != 4) return false;
  peer_addr.sin_family = AF_INET;
  inet_pton(AF_INET, argv[1], &peer_addr.sin_addr);
  peer_addr.sin_port = htons(uint16_t(atoi(argv[2])));
  closed_port = atoi(argv[3]);
  int fds[2];
  if (pipe2(fds, O_NONBLOCK) != 0) return false;
  pipe_rd = fds[0];
  pipe_wr = fds[1];
  return true;
}

inline void say(const char* what, long result, const std::string& more = "") {
  printf("%-40s %ld %s%s%s\n", what, result, result < 0 ? strerrorname_np(errno) : "ok",
         more.empty() ? "" : " ", more.c_str());
  fflush(stdout);
}

inline double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One request of data_peer.py's TCP server: an opcode and a count.
inline void request(int s, char op, uint32_t n) {
  uint8_t m[5] = {uint8_t(op)};
  const uint32_t be = htonl(n);
  memcpy(m + 1, &be, 4);
  if (send(s, m, 5, MSG_NOSIGNAL) != 5) say("request failed", -1);
}

inline int connect_to(int port, bool nonblocking) {
  int s = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a = peer_addr;
  a.sin_port = htons(uint16_t(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    say("connect", -1);
    exit(1);
  }
  return s;
}

// n UDP sockets bound to our side of the wire (the card's under a preload library),
// each on a port of its own.
inline std::vector<int> bound_udp(int n) {
  std::vector<int> socks;
  sockaddr_in ours{};
  ours.sin_family = AF_INET;
  ours.sin_addr.s_addr = htonl(0xC6120001);
  for (int i = 0; i < n; ++i) {
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(u, reinterpret_cast<sockaddr*>(&ours), sizeof ours) != 0) say("bind UDP", -1);
    socks.push_back(u);
  }
  return socks;
}

// Asks the peer's UDP server for `count` datagrams of 20 bytes, sent back to u.
inline void ask_datagrams(int u, int count) {
  const char ask[4] = {'N', char(count), 0, 20};
  if (sendto(u, ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&peer_addr),
             sizeof peer_addr) != sizeof ask)
    say("datagram request", -1);
}

inline void close_all(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

// The sets of the cases where datagrams come to one of many idle UDP sockets: how many,
// and to which.
struct udp_sweep_row {
  const char* name;
  int sockets;
  int target;
};
inline constexpr udp_sweep_row udp_sweep_rows[] = {{"1 UDP socket", 1, 0},
                                                   {"64 UDP sockets, the first", 64, 0},
                                                   {"64 UDP sockets, the last", 64, 63},
                                                   {"300 UDP sockets, one inside", 300, 150}};

// For each row, waits of a Wait made over the sockets (Wait(socks), then wait(what, ms)
// prints one answer): while all are idle, for each of three datagrams that come to the
// target and are read one by one, and once all are read.
template <class Wait>
void datagrams_one_by_one() {
  for (const udp_sweep_row& r : udp_sweep_rows) {
    const std::vector<int> socks = bound_udp(r.sockets);
    {
      Wait wait(socks);
      wait(r.name, 0);
      ask_datagrams(socks[r.target], 3);
      for (int i = 0; i < 3; ++i) {
        wait("  datagrams wait", 3000);
        char b[64];
        recv(socks[r.target], b, sizeof b, 0);
      }
      wait("  all read", 0);
    }
    close_all(socks);
  }
}

// A thread blocked in a receive on u that ends by u's receive timeout (2 s), so that no
// datagram ever reaches it: its receive reads the socket's state and writes none.
inline std::thread blocked_reader(int u) {
  const timeval limit{2, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return std::thread([u] {
    char b[64];
    recv(u, b, sizeof b, 0);
  });
}

// The longest timeouts a program can give, which the kernel takes as waits without end:
// every second time_t holds.
inline constexpr time_t endless_s = std::numeric_limits<time_t>::max();

// Asks the peer for 8 bytes that it sends a second later ('h' of nothing: its CRC-32),
// so that a wait must really wait for them; then, once waited, reads them.
inline void ask_late_answer(int s) { request(s, 'h', 0); }
inline void read_late_answer(int s) {
  char b[8];
  if (recv(s, b, sizeof b, MSG_WAITALL) != 8) say("late answer read", -1);
}

inline void on_alarm(int) {}

// SIGALRM in `ms`, with a handler installed with SA_RESTART: the waits end with EINTR
// all the same.
inline void alarm_in(int ms) {
  struct sigaction sa{};
  sa.sa_handler = on_alarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  itimerval t{};
  t.it_value.tv_usec = ms * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace wait_cases
