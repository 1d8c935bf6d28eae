// Programs that end with TCP connections open, in every way a process ends: each mode
// connects to a peer server (or serves a peer client), sends a block of KIB KiB (byte i
// is i % 251, which the peer checks) and then ends as its name says, printing "sent"
// first.
//
//   exit_helper MODE ADDR PORT KIB [N]
//     return        return from main with the connection open
//     exit          exit(0) with the connection open
//     close-exit    close() the connection, then exit(0) at once
//     thread-exit   another thread calls exit(0) while main waits in recv on the socket
//     handler-exit  a signal handler calls exit(0) while main waits in recv on the socket
//     server        listen on ADDR:PORT, accept one client, send, return from main with
//                   the connection and the listener open
//     fork          a forked child ends with its copy of the connection; the parent sends
//                   afterwards and returns from main
//     many          N connections, KIB KiB on each, return from main
//     shut-window   send without blocking until the peer's window is shut, then return
//     _exit         _exit(0) with the connection open
//     kill          SIGKILL to itself with the connection open
//
// With BEFORE_END set, its command runs (system()) just before the end (in "many" and
// "server" too), so that a test can note the time or make the peer fall silent then.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helper_net.h"

namespace {

[[noreturn]] void fail(const char* what) {
  printf("%s -1 %s\n", what, errno_name(errno));
  fflush(stdout);
  _exit(2);
}

std::vector<char> block(size_t bytes) {
  std::vector<char> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = char(i % 251);
  return data;
}

int connect_to(const char* ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = inet(ip, port);
  if (fd < 0 || connect(fd, sa(&a), sizeof a) != 0) fail("connect");
  return fd;
}

void send_all(int fd, const std::vector<char>& data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, 0);
    if (n <= 0) fail("send");
    off += size_t(n);
  }
}

void say(const std::string& what) {
  printf("%s\n", what.c_str());
  fflush(stdout);
}

// Says it has sent everything, then lets the test act before the end, with a command
// of its own, run without the preload library.
void sent(const std::string& what = "sent") {
  say(what);
  if (const char* command = getenv("BEFORE_END")) {
    unsetenv("LD_PRELOAD");
    if (system(command) != 0) fail("BEFORE_END");
  }
}

// Non-blocking sends until the peer, which does not read, shuts its window.
void fill_window(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  constexpr size_t chunk = 65536;
  const std::vector<char> data = block(chunk + 251);  // the stream's pattern from any offset
  size_t bytes = 0;
  for (int idle = 0; idle < 200;) {
    const ssize_t n = send(fd, data.data() + bytes % 251, chunk, 0);
    if (n > 0) {
      bytes += size_t(n);
      idle = 0;
    } else if (errno == EAGAIN) {
      ++idle;
      usleep(1000);
    } else {
      fail("send");
    }
  }
  sent("sent " + std::to_string(bytes));
}

int serve_one(const char* ip, int port) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = inet(ip, port);
  if (l < 0 || bind(l, sa(&a), sizeof a) != 0 || listen(l, 4) != 0) fail("listen");
  say("listening");
  const int fd = accept(l, nullptr, nullptr);
  if (fd < 0) fail("accept");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: exit_helper MODE ADDR PORT KIB [N]\n");
    return 1;
  }
  const std::string mode = argv[1];
  const char* ip = argv[2];
  const int port = atoi(argv[3]);
  const std::vector<char> data = block(size_t(atoi(argv[4])) << 10);
  if (mode == "server") {
    send_all(serve_one(ip, port), data);
    sent();
    return 0;
  }
  if (mode == "many") {
    const int n = argc > 5 ? atoi(argv[5]) : 1;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(connect_to(ip, port));
    for (const int fd : fds) send_all(fd, data);
    sent();
    return 0;
  }
  const int fd = connect_to(ip, port);
  if (mode == "shut-window") {
    fill_window(fd);
    return 0;
  }
  if (mode == "fork") {
    const pid_t child = fork();
    if (child == 0) return 0;
    int status = 0;
    waitpid(child, &status, 0);
  }
  send_all(fd, data);
  sent();
  if (mode == "return" || mode == "fork") return 0;
  if (mode == "exit") exit(0);
  if (mode == "close-exit") {
    close(fd);
    exit(0);
  }
  if (mode == "_exit") _exit(0);
  if (mode == "kill") raise(SIGKILL);
  if (mode == "handler-exit") {
    signal(SIGALRM, [](int) { exit(0); });
    alarm(1);
    char c;
    recv(fd, &c, 1, 0);
    return 3;  // the handler ends the process first
  }
  if (mode == "thread-exit") {
    std::thread([] {
      usleep(100000);
      exit(0);
    }).detach();
    char c;
    recv(fd, &c, 1, 0);
    for (;;) pause();  // the process ends on the other thread
  }
  fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 1;
}
