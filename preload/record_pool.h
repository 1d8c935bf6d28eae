// Where socket records live: side by side in slabs, not one heap block each. A readiness
// sweep reads the record of every member; records allocated between their sessions'
// handles (several KiB each) would lie a page apart, and a sweep over a thousand idle
// sockets would then miss the TLB at every record beside every ring slot it looks at.
#pragma once
#include "socket_record.h"

namespace kvel {

// Room for one record, its contents undefined; null when memory is short.
socket_record* take_record_room();
// Gives a record's room back for a later record. Slabs are kept for the process's life.
void give_record_room(socket_record* record);
// In a forked child, whose other threads are gone: the pool's lock starts free.
void reset_record_pool_after_fork();

}  // namespace kvel
