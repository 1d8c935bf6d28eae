// Whether the process has begun to end, and which thread ends it.
#pragma once

namespace kvel {

// The calling thread begins the end of the process.
void begin_process_end();

// True once the end has begun.
bool process_ending();

// Once another thread ends the process, a blocking wait gives its descriptor up for
// good: a thread blocked in the kernel stays blocked until the process is gone, and the
// ends of the connections must not reach a thread that still runs as its peer's end of
// stream. The thread that ends the process (its later destructors) waits on.
void park_if_another_thread_ends();

}  // namespace kvel
