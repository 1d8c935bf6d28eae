#include "pf_packet_fd_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tcp/tcp_pkt_sock.h"

namespace zorvd {
namespace {

constexpr long ACCEPT_RETRY_NS = 10 * 1000 * 1000;

void require_packet_sockets() {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    puts("zorvnic daemon needs to be started as root");
    exit(1);
  }
  close(fd);
}

}  // namespace

pf_packet_fd_server::pf_packet_fd_server(const char* group) : group_(find_handoff_group(group)) {
  require_packet_sockets();
  if (!group_.exists)
    printf("kvel: Group %s does not exist: packet sockets are handed to root only. Create it "
           "and add the users who may run TCP over the card.\n",
           group_.name.c_str());
  listen_fd_ = claim_handoff_path(group_, &file_);
  if (listen_fd_ < 0) return;
  running_.exchange(true);
  thread_ = std::thread(&pf_packet_fd_server::serve_clients, this);
}

// The listening descriptor is closed only after the thread has left accept for good:
// closed earlier, its number could be reused under the thread's feet.
pf_packet_fd_server::~pf_packet_fd_server() {
  running_.exchange(false);
  if (listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    say_unsaid_refusals(&refusals_);
    release_handoff_path(file_);
  }
}

void pf_packet_fd_server::serve_clients() {
  while (running_.load()) {
    const int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors, for one: wait a little rather than spin on the failure.
      const timespec pause{0, ACCEPT_RETRY_NS};
      if (running_.load()) nanosleep(&pause, nullptr);
      continue;
    }
    if (peer_may_have_packet_socket(conn, group_, &refusals_)) hand_over(conn);
    close(conn);
  }
}

// The socket handed out can send on any interface it is bound to but receives nothing,
// so a client cannot use it to watch the host's traffic.
void pf_packet_fd_server::hand_over(int conn) {
  const int pkt = kvel::open_send_only_packet_socket();
  if (pkt < 0) return;
  // A client that has gone away gets nothing.
  kvel::send_with_descriptor(conn, kvel::PKT_HANDOFF_DATA, sizeof kvel::PKT_HANDOFF_DATA, pkt);
  close(pkt);
}

}  // namespace zorvd
