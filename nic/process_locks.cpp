#include "process_locks.h"

#include <pthread.h>

namespace kvel {

std::mutex setup_holders_lock;
std::mutex host_cache_lock;
std::mutex port_pages_lock;
std::mutex mmio_registry_lock;
std::mutex pkt_table_lock;

namespace {

std::mutex* const in_order[] = {&setup_holders_lock, &host_cache_lock, &port_pages_lock,
                                &mmio_registry_lock, &pkt_table_lock};

void hold_all() {
  for (std::mutex* m : in_order) m->lock();
}

// In the parent and in the child alike: each process has its own copy of every lock,
// taken by the thread that forked.
void let_go_all() {
  for (auto it = std::rbegin(in_order); it != std::rend(in_order); ++it) (*it)->unlock();
}

[[gnu::constructor]] void hold_locks_across_fork() {
  pthread_atfork(hold_all, let_go_all, let_go_all);
}

}  // namespace

}  // namespace kvel
