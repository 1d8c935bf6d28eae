// Who may be handed a packet socket: root, and the members of one group. A packet
// socket can be bound to any interface and send any frame there, which is what
// CAP_NET_RAW guards; the daemon hands it on only to the users the administrator put
// in that group.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zorvd {

struct handoff_group {
  std::string name;
  bool exists = false;
  gid_t gid = 0;
};

// Refusals are said at most once a second, so that a user who tries again and again
// does not fill the log; those in between are counted and said with the next line, or
// when the server stops.
struct refusal_log {
  int64_t last_ns = 0;  // when the last line was said (0: never)
  unsigned long unsaid = 0;
};

// The group of that name as the host's group database holds it now.
handoff_group find_handoff_group(const char* name);
// True when the peer of the connected Unix socket conn runs as root, or has the group
// as its own or as a supplementary group (as they were when it connected). A refusal
// goes to the log with the peer's pid and uid.
bool peer_may_have_packet_socket(int conn, const handoff_group& group, refusal_log* log);
// Says how many refusals the log has counted and not said yet.
void say_unsaid_refusals(refusal_log* log);

}  // namespace zorvd
