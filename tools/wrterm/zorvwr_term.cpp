// zorvwr_term DEVICE: a terminal for the card's serial console. What is typed goes to
// the console, what the console sends is shown, until C-a or the end of standard input.
// On a terminal each key goes as it is typed (raw input, term_mode.h), C-c included;
// the terminal's settings are put back at the end, also after SIGTERM, SIGHUP or
// SIGINT from outside.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "console_block.h"
#include "term_loop.h"
#include "term_mode.h"

namespace {

// Set by the handler of a stop signal, read by the loop.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
}

// Ends the process by the signal that stopped the loop, as it would have without the
// handler.
void end_by(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
}

// A standard descriptor that is closed would be taken by the device's descriptor, and
// the terminal would then read or write its own device: /dev/null holds the place, so a
// closed standard input reads as its end.
bool hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDWR);
    if (held != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!hold_standard_descriptors()) return 1;
  if (argc != 2) {
    fputs("usage: zorvwr_term DEVICE\n", stderr);
    return 1;
  }
  wrterm::console_block* console = wrterm::open_console(argv[1], wrterm::CONSOLE_BLOCK_TYPE);
  if (!console) {
    fprintf(stderr, "Error opening zorvwr: %s\n", strerror(errno));
    return 1;
  }
  fputs("[press C-a to exit]\n", stderr);
  catch_stop_signals();
  wrterm::term_mode mode;
  wrterm::enter_raw_input(&mode);
  int status = wrterm::term_run(console, &stop_signal);
  wrterm::leave_raw_input(mode);
  wrterm::close_console(console);
  if (stop_signal) end_by(stop_signal);
  return status;
}
