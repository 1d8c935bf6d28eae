// The monitor thread: every 10 ms one pass over the closed connections still delivering
// their data. The receive, send and readiness paths read a connection's state from the
// card themselves, so the thread marks no record.
#pragma once

namespace kvel {

// Starts the thread unless it runs in this process: at load, and in a forked child when
// it first hands a closing connection over (one it accepted).
void start_monitor();
// Stops and joins the thread, only in the process that runs one (a forked child that
// never started its own has none); the closing connections stay for the end of the
// process (process_end.h).
void stop_monitor();
// In a forked child, which has none of its parent's threads.
void forget_monitor_after_fork();

}  // namespace kvel
