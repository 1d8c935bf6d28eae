// What the tests share that run a script's scenarios of programs on our side, once on
// the kernel and then on the card, and compare the two: each scenario checks its own
// results and prints them, and the card's run must print what the kernel's printed while
// the simulator's counters show that the card carried the scenario's own traffic.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "test_support.h"

// A counter of port 0 in the simulator, and what a scenario alone adds to it.
struct rise {
  const char* counter;
  long at_least;
};

// The runs of one script's scenarios in a private directory (made for each test):
// every run has ports of its own, also across scenarios, so that a connection an
// earlier run left in TIME_WAIT never meets the next run's bind.
class scenario_runs {
 public:
  scenario_runs(const char* script, const char* name, int first_port)
      : script_(script), name_(name), port_(first_port) {}

  bool make() {
    std::string tmpl = "/tmp/" + name_ + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    return true;
  }
  void remove() const { zt::run("rm -rf " + dir_); }

  zt::cmd_result run(const std::string& runner, const char* scenario) {
    port_ += 10;
    return zt::run_scenario(script_, runner, scenario, port_, dir_, 900);
  }

  // The scenario under `runner` (a preload library's environment) beside its run on the
  // kernel: the same output, and every counter risen at least as much as it says.
  void expect_card_run(const std::string& runner, const char* scenario,
                       const zt::cmd_result& kernel, std::span<const rise> rises) {
    std::vector<long> before;
    for (const rise& r : rises) before.push_back(zt::sim_counter(r.counter));
    const zt::cmd_result card = run(runner, scenario);
    EXPECT_EQ(card.status, 0);
    EXPECT_EQ(card.out, kernel.out);
    for (size_t i = 0; i < rises.size(); ++i)
      EXPECT_GE(zt::sim_counter(rises[i].counter) - before[i], rises[i].at_least)
          << rises[i].counter;
  }

 private:
  std::string script_;
  std::string name_;
  std::string dir_;
  int port_;
};

// A runner that preloads LIB (a file name in the build's preload directory), untraced.
inline std::string preloaded(const std::string& lib) {
  return "env NOTRACE=1 LD_PRELOAD=" ZL_PRELOAD_PREFIX ZL_LIB_DIR "/" + lib + " " ZL_ENV_EXTRA;
}
