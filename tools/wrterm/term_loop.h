// The terminal's loop: bytes typed on standard input go to the console's transmitter,
// characters the console received go to standard output, until C-a, the end of
// standard input or a stop signal. Every wait is bounded, so a stuck transmitter or a
// console that never stops sending cannot keep the loop from reading C-a.
#pragma once
#include <signal.h>

#include "console_block.h"

namespace wrterm {

// 0, or 1 when typed bytes could not be sent. *stop, set by a signal handler, ends the
// loop as C-a does. On a terminal the output ends on a line of its own, so that what
// the shell prints next does not land on the console's last line.
int term_run(console_block* console, const volatile sig_atomic_t* stop);

}  // namespace wrterm
