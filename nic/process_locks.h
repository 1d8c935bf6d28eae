// The library's process-wide locks, in one place so that fork can hold them all. A child
// forked while another thread of its parent (a connection's worker, the interposer's
// monitor releasing a connection) held one would find it held for ever, and a prefork
// server's child sets up the connections it accepts through them. Listed in the order
// they nest: a thread that holds one takes only those below it.
#pragma once
#include <mutex>

namespace kvel {

extern std::mutex setup_holders_lock;  // setup_keep.cpp: the count of live handles
extern std::mutex host_cache_lock;     // host_cache.cpp: the kept host lookups
extern std::mutex port_pages_lock;     // ts_adjust.cpp: the kept port pages
extern std::mutex mmio_registry_lock;  // kvel_mmio_registry.cpp: the registered mappings
extern std::mutex pkt_table_lock;      // tcp/tcp_pkt_shared.cpp: the shared packet sockets

}  // namespace kvel
