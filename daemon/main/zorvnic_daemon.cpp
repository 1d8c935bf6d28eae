// zorvnic_daemon: brings every port of the card up as a Linux interface, keeps the card
// in step with what the host does with those interfaces, and hands packet sockets to
// processes that may not make them. Runs in the foreground until SIGINT or SIGTERM;
// SIGHUP (a closed terminal, a supervisor's reload) is said and changes nothing, and
// SIGPIPE is ignored: output to a reader that left fails, the daemon goes on.
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "build_githash.h"
#include "daemon_options.h"
#include "handoff_access.h"
#include "instance_check.h"
#include "pf_packet_fd_server.h"
#include "port_table.h"
#include "tcp/tcp_isn.h"

namespace {

// Written by the signal handlers, read by the main loop between passes.
volatile sig_atomic_t daemon_running = 1;
volatile sig_atomic_t hangups = 0;

void on_stop_signal(int) { daemon_running = 0; }
void on_hangup(int) { hangups = 1; }

void install_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_hangup;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

// There is nothing to read again: the ports are followed once a second anyway.
void say_hangups() {
  if (!hangups) return;
  hangups = 0;
  puts("kvel: SIGHUP received: nothing to reload, zorvnic_daemon goes on (SIGTERM stops it)");
}

// A signal cuts the pause short; the pass after it still runs.
void pause_one_second() {
  const timespec second{1, 0};
  nanosleep(&second, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A supervisor or a test reading our output sees each message when it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before the first line: a reader that has already left must not end the daemon.
  install_signals();
  printf("zorvsock githash: %08X\n", kvel::build_githash());
  const zorvd::daemon_options opts = zorvd::parse_options(argc, argv);
  if (opts.usage) {
    zorvd::print_usage();
    return 1;
  }
  if (opts.multiple) {
    puts("Allowing multiple instances of zorvnic daemons to run.");
  } else if (zorvd::take_instance_lock() == zorvd::instance_lock::held_elsewhere) {
    puts("An instance of zorvnic_daemon is already running. Cannot run multiple instances.");
    return 1;
  }
  // The key of the host's initial sequence numbers, read by every process that opens a
  // connection over the card as root or as a member of the hand-off group.
  const zorvd::handoff_group readers = zorvd::find_handoff_group(opts.group);
  if (vyxtcp::tcp_make_host_isn_key(vyxtcp::TCP_ISN_KEY_PATH,
                                    readers.exists ? int(readers.gid) : -1) != 0)
    printf("Could not make the TCP sequence number key %s\n", vyxtcp::TCP_ISN_KEY_PATH);
  zorvd::pf_packet_fd_server server(opts.group);
  if (!server.running())
    puts("Couldn't start PF_PACKET inheritance unix socket, some zorvnic libraries may not work "
         "correctly!");
  zorvd::port_table ports;
  ports.bring_up_all(opts.tlp_hints);
  while (daemon_running) {
    pause_one_second();
    say_hangups();
    ports.monitor_all();
  }
  puts("Stopping zorvnic daemon normally");
  return 0;
}
