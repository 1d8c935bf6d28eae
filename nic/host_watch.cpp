#include "host_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sys_calls.h"

namespace kvel {
namespace {

// Everything a host lookup reads: interfaces (index, name, MAC, state), their IPv4
// addresses and netmasks, the IPv4 routes and the ARP cache. A route the kernel drops
// without a word of its own (its interface went down or lost its address) comes with
// the announcement of that link or address.
constexpr uint32_t WATCHED_GROUPS =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_NEIGH;

// The watch of this process. A forked child shares its parent's socket, and each
// announcement would reach only one of them: the child makes its own. A descriptor that
// the program closed behind the library, and whose number went to another file, is
// recognised by its identity and left alone.
struct watch {
  int fd = -1;
  pid_t owner = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t generation = 1;
};

watch current;  // under the cache's lock (host_cache.cpp), the only caller

bool same_file(const watch& w) {
  struct stat st;
  return w.fd >= 0 && fstat(w.fd, &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino;
}

bool still_ours(const watch& w) { return w.owner == getpid() && same_file(w); }

int open_watch() {
  const int fd = sys_socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = WATCHED_GROUPS;
  if (syscall(SYS_bind, fd, &local, sizeof local) != 0) {
    sys_close(fd);
    return -1;
  }
  return sys_lift_private(fd, true);
}

// A new watch: whatever was kept before it was made may be stale. A forked child's copy
// of its parent's socket is the child's own descriptor, and closed.
void restart(watch& w) {
  if (w.owner != getpid() && same_file(w)) sys_close(w.fd);
  w.fd = open_watch();
  w.owner = getpid();
  struct stat st;
  if (w.fd >= 0 && fstat(w.fd, &st) == 0) {
    w.dev = st.st_dev;
    w.ino = st.st_ino;
  }
  w.generation += 1;
}

// True when the kernel announced anything, or when the socket overflowed and lost
// announcements. Reads the queue empty.
bool announced(int fd) {
  bool any = false;
  for (;;) {
    char buf[8192];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = sys_recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return any;
    if (n <= 0) return true;
    any = true;
  }
}

}  // namespace

void host_watch_close() {
  if (still_ours(current)) sys_close(current.fd);
  current.fd = -1;
  current.generation += 1;
}

uint64_t host_generation() {
  if (!still_ours(current)) restart(current);
  if (current.fd < 0) return 0;
  if (announced(current.fd)) current.generation += 1;
  return current.generation;
}

}  // namespace kvel
