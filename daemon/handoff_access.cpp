/*
 * Decides whether the peer of a connected Unix socket may receive a packet socket: root always
 * may, others only when the hand-off group is their primary group or one of the supplementary
 * groups the kernel reports for the connection. Every refusal goes through a shared refusal_log,
 * which prints at most one line a second and counts the rest, so say_unsaid_refusals must run
 * before the log is dropped.
 */
#include "handoff_access.h"

#include <grp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace zorvd {
namespace {

// The supplementary groups the peer had when it connected; empty when the kernel
// cannot tell (then only its own group counts).
std::vector<gid_t> peer_groups(int conn) {
  std::vector<gid_t> groups(64);
  // The first call, with room for 64 gids, fails with ERANGE for a peer in, say, 100 groups and
  // sets len to 400 bytes; the buffer grows to 100 entries and the second call succeeds.
  for (int tries = 0; tries < 2; ++tries) {
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t));  // the kernel said how many there are
  }
  return {};
}

bool in_group(int conn, const ucred& cred, const handoff_group& group) {
  if (!group.exists) return false;
  if (cred.gid == group.gid) return true;
  for (gid_t g : peer_groups(conn))
    if (g == group.gid) return true;
  return false;
}

constexpr int64_t REFUSAL_LINE_NS = 1000000000;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One refusal: its line when the last one is a while ago, else counted.
void refuse(refusal_log* log, const char* line) {
  const int64_t now = now_ns();
  // A last_ns of 0 means no line has been said yet, so the first refusal is always printed; one
  // that comes 0.3 s after a printed line is only counted.
  if (log->last_ns && now - log->last_ns < REFUSAL_LINE_NS) {
    ++log->unsaid;
    return;
  }
  say_unsaid_refusals(log);
  fputs(line, stdout);
  log->last_ns = now;
}

}  // namespace

void say_unsaid_refusals(refusal_log* log) {
  if (log->unsaid)
    printf("kvel: Refused packet sockets to %lu more clients since the last such line\n",
           log->unsaid);
  log->unsaid = 0;
}

handoff_group find_handoff_group(const char* name) {
  handoff_group g;
  g.name = name;
  if (const group* entry = getgrnam(name)) {
    g.exists = true;
    g.gid = entry->gr_gid;
  }
  return g;
}

bool peer_may_have_packet_socket(int conn, const handoff_group& group, refusal_log* log) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    refuse(log, "kvel: Refused a packet socket to a client whose credentials cannot be read\n");
    return false;
  }
  if (cred.uid == 0 || in_group(conn, cred, group)) return true;
  char line[256];
  snprintf(line, sizeof line,
           "kvel: Refused a packet socket to pid %d (uid %u): neither root nor in group %s\n",
           int(cred.pid), unsigned(cred.uid), group.name.c_str());
  refuse(log, line);
  return false;
}

}  // namespace zorvd
