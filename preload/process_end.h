// The end of a process: its card TCP connections end as the kernel ends those of a
// process that exits, with the data already sent and then our FIN, never a reset.
#pragma once

namespace kvel {

// Runs from the library's destructor, after the program's own destructors and exit
// handlers. Every connection still open gets its FIN at once; then one wait for all of
// them, and for those that close left delivering, until the peer has acknowledged our
// data and FIN and sent its own, bounded as a whole. What is left then ends with the
// process: the driver resets a connection whose data or FIN is unacknowledged.
void end_connections_at_exit();

}  // namespace kvel
