// close of a card TCP connection that still carries data: our FIN goes out after the data
// and close returns at once; the connection is released later by the monitor thread, or
// waited for by the end of the process, which ends the connections still open the same
// way.
#pragma once
#include <cstdint>

namespace kvel {

// The record's part of closing fd, entered with fd's slot claimed: the record is freed,
// or handed to the monitor when its connection still delivers data. False when another
// close of fd took the record first. The kernel's descriptor is the caller's to close.
bool close_record(int fd);
// The same for a descriptor whose kernel object is already gone (closed behind the
// interposer's back): our FIN still goes out, without a twin to hold the port.
bool forget_record(int fd);

// The end of the process, with fd's slot claimed: a connection still delivering ends
// as its close would, our FIN after the data (a reset where SO_LINGER asks for one,
// which the session's release gives), and joins the closing ones until `until_ns` at
// the latest; its record stays with fd, for calls that other threads are still making.
void end_with_process(int fd, int64_t until_ns);

// Once a pass, by the monitor and by the end of the process: releases the closing
// connections whose data and FIN the peer has acknowledged, or whose time is up (at
// `until_ns` at the latest). True while any is left.
bool release_closed_connections(int64_t until_ns);

// A forked child does not own its parent's closing connections.
void forget_closed_connections_after_fork();

}  // namespace kvel
