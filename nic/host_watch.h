// Whether the host's network configuration may have changed since the library last
// looked: a netlink socket of the process's own listens to the kernel's announcements
// of links, IPv4 addresses, IPv4 routes and neighbours. Answers of the host lookups kept
// under one generation hold as long as the generation stays (host_cache.h).
#pragma once
#include <cstdint>

namespace kvel {

// The generation of the host's configuration: it moves on when the kernel has announced
// a change since the last call, or when announcements may have been lost. 0 when the
// process cannot listen to them: nothing may then be kept.
uint64_t host_generation();
// Closes the watch: nothing kept before holds any more.
void host_watch_close();

}  // namespace kvel
