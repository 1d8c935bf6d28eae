// A small prefork server: the parent listens, then forks children that accept on the
// listener they inherited, each its own way (accept, poll then accept4, select then
// accept, epoll then accept4). With MODE nonblocking the parent makes the listener
// non-blocking once the children run, which changes it for them too (their open file is
// one): each child's first accept must then fail with EAGAIN. Each connection's number,
// sent by the client, is answered with a body made from it, and the serving child
// appends "served N" to the log. The parent takes commands on standard input, one a
// line, and answers each:
//   end-child  the first child ends (SIGTERM: its wait ends with EINTR and it exits)
//   close      the parent closes its own copy of the listener
//   quit       the other children end the same way; the parent reports and exits
// Usage: prefork_helper ADDR PORT CHILDREN blocking|nonblocking LOG
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper_net.h"

namespace {

constexpr size_t BODY_BYTES = 65536;

// A non-blocking listener's plain accept polls first, as the others wait first.
enum accept_way { PLAIN_ACCEPT, POLL_ACCEPT4, SELECT_ACCEPT, EPOLL_ACCEPT4, WAYS };

volatile sig_atomic_t ending = 0;

void on_term(int) { ending = 1; }

// SIGTERM without SA_RESTART: a waiting call ends with EINTR and the loop sees the flag.
void end_on_term() {
  struct sigaction sa{};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The body for connection n: its number, then bytes that depend on it and on the place.
std::string body_for(long n) {
  std::string b = std::to_string(n) + "\n";
  while (b.size() < BODY_BYTES) b.push_back(char('a' + (n + long(b.size())) % 26));
  return b;
}

void serve(int conn, int log) {
  const int flags = fcntl(conn, F_GETFL);
  fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
  std::string line;
  char c;
  while (line.size() < 32 && read(conn, &c, 1) == 1 && c != '\n') line.push_back(c);
  const long n = strtol(line.c_str(), nullptr, 10);
  const std::string body = body_for(n);
  if (write_all(conn, body.data(), body.size())) {
    const std::string note = "served " + std::to_string(n) + "\n";
    write_all(log, note.data(), note.size());
  }
  close(conn);
}

// Waits until the listener is readable the child's way; false once the wait failed.
bool wait_readable(int listener, accept_way way, bool nonblocking, int ep) {
  if (way == POLL_ACCEPT4 || (way == PLAIN_ACCEPT && nonblocking)) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, -1) == 1 && (p.revents & POLLIN) != 0;
  }
  if (way == SELECT_ACCEPT) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    return select(listener + 1, &set, nullptr, nullptr, nullptr) == 1 && FD_ISSET(listener, &set);
  }
  if (way == EPOLL_ACCEPT4) {
    epoll_event ev{};
    return epoll_wait(ep, &ev, 1, -1) == 1 && ev.data.fd == listener;
  }
  return true;
}

// One connection the child's way: its descriptor, or -1 (another child took it first
// from a non-blocking listener, or the wait was interrupted). In a blocking listener a
// child that another beat to the connection waits in accept for the next, as with the
// kernel.
int next_connection(int listener, accept_way way, bool nonblocking, int ep) {
  if (!wait_readable(listener, way, nonblocking, ep)) return -1;
  if (way == PLAIN_ACCEPT || way == SELECT_ACCEPT) return accept(listener, nullptr, nullptr);
  return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// The listener as the child inherited it: its name and its options are the parent's.
bool listener_intact(int listener, const sockaddr_in& bound) {
  sockaddr_in name{};
  socklen_t len = sizeof name;
  int accepting = 0;
  socklen_t olen = sizeof accepting;
  return getsockname(listener, sa(&name), &len) == 0 && name.sin_port == bound.sin_port &&
         name.sin_addr.s_addr == bound.sin_addr.s_addr &&
         getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &olen) == 0 && accepting == 1;
}

// Whether a child's first accept gives what the listener's mode says: EAGAIN once the
// parent made it non-blocking (there is no connection yet), nothing to test otherwise.
bool first_accept_right(int listener, bool nonblocking) {
  if (!nonblocking) return true;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) == -1 && errno == EAGAIN;
}

[[noreturn]] void child(int listener, const sockaddr_in& bound, accept_way way, bool nonblocking,
                        int log, int go, int ready) {
  end_on_term();
  char c;
  while (read(go, &c, 1) > 0) {
  }
  close(go);
  int ep = -1;
  if (way == EPOLL_ACCEPT4) {
    ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = listener}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  }
  const bool right = listener_intact(listener, bound) && first_accept_right(listener, nonblocking);
  const char verdict = right ? 'y' : 'n';
  write_all(ready, &verdict, 1);
  close(ready);
  while (!ending) {
    const int conn = next_connection(listener, way, nonblocking, ep);
    if (conn >= 0) serve(conn, log);
  }
  close(listener);
  exit(0);
}

// The parent's answer to each command, until quit.
void take_commands(std::vector<pid_t>& children, int listener) {
  char line[64];
  size_t ended = 0;
  while (fgets(line, sizeof line, stdin) != nullptr) {
    const std::string cmd(line, strcspn(line, "\n"));
    if (cmd == "end-child" || cmd == "quit") {
      const size_t last = cmd == "quit" ? children.size() : ended + 1;
      int clean = 0;
      for (size_t k = ended; k < last; ++k) kill(children[k], SIGTERM);
      for (size_t k = ended; k < last; ++k) {
        int status = 0;
        waitpid(children[k], &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
      }
      printf("%s: %d of %zu children exited cleanly\n", cmd.c_str(), clean, last - ended);
      ended = last;
      if (cmd == "quit") return;
    } else if (cmd == "close") {
      printf("close: parent's listener closed, rc=%d\n", close(listener));
    }
    fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: prefork_helper ADDR PORT CHILDREN blocking|nonblocking LOG\n");
    return 2;
  }
  sockaddr_in bound = inet(argv[1], atoi(argv[2]));
  const int children = atoi(argv[3]);
  const bool nonblocking = std::string(argv[4]) == "nonblocking";
  const int log = open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (log < 0 || bind(listener, sa(&bound), sizeof bound) != 0 || listen(listener, 64) != 0) {
    printf("listen failed: %s\n", errno_name(errno));
    return 1;
  }
  int go[2], ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) return 1;
  std::vector<pid_t> pids;
  for (int k = 0; k < children; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(ready[0]);
      child(listener, bound, accept_way(k % WAYS), nonblocking, log, go[0], ready[1]);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(ready[1]);
  if (nonblocking) fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  close(go[1]);
  int intact = 0;
  char verdict;
  while (read(ready[0], &verdict, 1) == 1) intact += verdict == 'y';
  printf("%d children accept on the listener, %d see its name, SO_ACCEPTCONN and its mode\n",
         children, intact);
  fflush(stdout);
  take_commands(pids, listener);
  return 0;
}
