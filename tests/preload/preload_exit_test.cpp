// The end of a process with card TCP connections open, under both preload libraries,
// against Linux peers (exit_programs.sh): a program that returns from main, calls exit(),
// closes and exits, ends on another thread, in a signal handler or in a forked child's
// copy, serves, holds hundreds of connections, meets a shut window, or is a Debian
// program. The peer reads what the same program gives it on the kernel's sockets
// (everything, then end of stream), and the simulator's counters show that the card
// carried it and sent no reset. After _exit and SIGKILL nothing of the process runs: the
// driver resets what is left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "scenario_runs.h"
#include "test_support.h"

namespace {

long counter(const std::string& name) { return zt::sim_counter(name); }

const char* const whole = "1 read 8388608 intact eof";

struct scenario {
  const char* name;
  const char* expect;      // what the kernel's run prints too
  long card_resets = 0;    // resets the card sends at the sessions' release
  bool wire_quiet = true;  // no reset at all leaves on the wire
};

const scenario scenarios[] = {
    {"return", whole}, {"exit", whole}, {"close-exit", whole}, {"thread-exit", whole},
    {"handler-exit", whole}, {"fork", whole}, {"server", whole}, {"many", "500 read 16384 intact eof"},
    {"python", whole}, {"socat", whole}, {"wget", "fetched the file whole"},
    {"curl", "fetched the file whole"},
    // Our FIN is acknowledged into the shut window and the end waits a while for the
    // peer's; the peer closes only once it reads, after our end, and the host, which has
    // no socket for the connection any more, answers its FIN with a reset.
    {"shut-window", "the peer read what we sent: 1", 0, false},
    // A peer that has gone silent: all 50 connections wait out one bound together, and
    // the driver resets them, our FINs being unacknowledged.
    {"silent-peer", "ended within 15 s: 1", 50, false},
};

// The scenarios of exit_programs.sh on the kernel's sockets and on the card.
class ProcessEndRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    ZT_REQUIRE_LAUNCHED();
    ASSERT_TRUE(runs_.make());
    setenv("EXIT_HELPER", ZL_EXIT_HELPER, 1);  // the scenarios' program
  }
  void TearDown() override { runs_.remove(); }

  static inline scenario_runs runs_{ZL_EXIT_SCRIPT, "zorvload_exit", 40000};
};

bool locked(const char* lib) { return std::string(lib) == "libzorvload.so"; }
std::string suffix(const char* lib) { return locked(lib) ? "_locked" : "_unsafe"; }

using param = std::tuple<const char*, scenario>;

class ProcessEnd : public ProcessEndRuns, public ::testing::WithParamInterface<param> {};

INSTANTIATE_TEST_SUITE_P(
    Both, ProcessEnd,
    ::testing::Combine(::testing::Values("libzorvload.so", "libzorvload_unsafe.so"),
                       ::testing::ValuesIn(scenarios)),
    [](const auto& info) {
      std::string name = std::get<1>(info.param).name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name + suffix(std::get<0>(info.param));
    });

TEST_P(ProcessEnd, ThePeerSeesWhatTheKernelGivesIt) {
  const scenario& s = std::get<1>(GetParam());
  if (ZL_SANITIZED && (std::string(s.name) == "curl" || std::string(s.name) == "wget"))
    GTEST_SKIP() << s.name << " cannot host the sanitizer runtime alone (it hangs at start); "
                              "the normal build runs it";
  const auto kernel = runs_.run("env", s.name);
  ASSERT_EQ(kernel.status, 0) << kernel.out;
  EXPECT_NE(kernel.out.find(std::string(s.name) + " rc=0 "), std::string::npos) << kernel.out;
  EXPECT_NE(kernel.out.find(s.expect), std::string::npos) << kernel.out;
  const long card_resets = counter("tcp_tx_resets");
  const long wire_resets = counter("tcp_wire_resets");
  const rise carried[] = {{"tcp_tx_bytes", 1}};
  runs_.expect_card_run(preloaded(std::get<0>(GetParam())), s.name, kernel, carried);
  EXPECT_EQ(counter("tcp_tx_resets") - card_resets, s.card_resets);
  if (s.wire_quiet) {
    EXPECT_EQ(counter("tcp_wire_resets"), wire_resets) << "a reset on the wire";
  }
}

class EachLibrary : public ProcessEndRuns, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Both, EachLibrary,
                         ::testing::Values("libzorvload.so", "libzorvload_unsafe.so"),
                         [](const auto& info) { return suffix(info.param).substr(1); });

// Where nothing of the process runs, the driver releases the sessions as the process's
// descriptors close: what the card had taken goes out, then its reset. The kernel, which
// owns its sockets, ends them with its FIN all the same.
TEST_P(EachLibrary, AfterUnderscoreExitOrSigkillTheDriverResets) {
  for (const char* how : {"_exit", "kill"}) {
    SCOPED_TRACE(how);
    const auto kernel = runs_.run("env", how);
    EXPECT_NE(kernel.out.find(whole), std::string::npos) << kernel.out;
    const long card_resets = counter("tcp_tx_resets");
    const auto card = runs_.run(preloaded(GetParam()), how);
    EXPECT_NE(card.out.find("1 read 8388608 intact reset"), std::string::npos) << card.out;
    EXPECT_EQ(counter("tcp_tx_resets") - card_resets, 1);
  }
}

#ifdef ZL_EXIT_HELPER_TSAN
// The end beside the connection's worker and another thread blocked in a receive, with
// the library and the program built with the thread sanitizer: a report ends the program
// with status 66. (A forked child is left out: the sanitizer's own locks may deadlock
// in it; so is exit() from a signal handler, which the sanitizer reports as the
// program's own unsafe call.)
TEST_P(EachLibrary, EndsUnderTheThreadSanitizer) {
  setenv("EXIT_HELPER", ZL_EXIT_HELPER_TSAN, 1);
  std::string lib = GetParam();
  lib.replace(lib.find(".so"), 3, "_tsan.so");
  const std::string runner =
      "env NOTRACE=1 TSAN_OPTIONS=halt_on_error=1:exitcode=66 LD_PRELOAD=" ZL_TSAN_LIB_DIR "/" + lib;
  for (const char* how : {"return", "close-exit", "thread-exit"}) {
    SCOPED_TRACE(how);
    const auto card = runs_.run(runner, how);
    EXPECT_NE(card.out.find(std::string(how) + " rc=0 1 sent"), std::string::npos) << card.out;
    EXPECT_NE(card.out.find(whole), std::string::npos) << card.out;
  }
}
#endif

}  // namespace
