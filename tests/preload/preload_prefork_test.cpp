// Prefork servers on our side under both libraries: a listener that forked children
// accept on (prefork_helper, nginx's master and workers, gunicorn's arbiter and
// workers), against the Linux kernel and Debian's tools in the peer namespace
// (prefork_programs.sh). Each scenario checks its own results and prints them; under
// each library it must print what it prints without one, and the simulator's counters
// must show that the card carried at least the scenario's own traffic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "test_support.h"

namespace {

struct rise {
  const char* counter;  // of port 0 in the simulator
  long at_least;        // what the scenario alone adds to it
};

struct scenario {
  const char* name;
  rise rises[2];
};

constexpr long BODY = 65536;  // prefork_helper's answer to each connection

const scenario scenarios[] = {
    {"prefork_blocking", {{"tcp_listen_queued", 160}, {"tcp_tx_bytes", 160 * BODY}}},
    {"prefork_nonblocking", {{"tcp_listen_queued", 80}, {"tcp_tx_bytes", 80 * BODY}}},
    // 20 fetches of 1 MiB, then ab's 2000 requests, a connection each.
    {"nginx_workers", {{"tcp_listen_queued", 2020}, {"tcp_tx_bytes", 20 * 1048576}}},
    // 20 fetches, then ab's 500 requests, each a connection with a body like the helper's.
    {"gunicorn_workers", {{"tcp_listen_queued", 520}, {"tcp_tx_bytes", 520 * BODY}}},
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

class PreforkPrograms : public ::testing::TestWithParam<scenario> {
 protected:
  void SetUp() override {
    ZT_REQUIRE_LAUNCHED();
    char tmpl[] = "/tmp/zorvload_prefork.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("PREFORK_HELPER", ZL_PREFORK_HELPER, 1);
    setenv("ZORV_DAEMON", ZL_DAEMON, 1);
  }
  void TearDown() override { zt::run("rm -rf " + dir_); }

  // Every run has ports of its own, so that a connection an earlier run left in
  // TIME_WAIT never meets the next run's bind.
  zt::cmd_result run(const std::string& runner) {
    next_port_ += 10;
    return zt::run_scenario(ZL_PREFORK_SCRIPT, runner, GetParam().name, next_port_, dir_, 900);
  }

  std::string dir_;
  static inline int next_port_ = 23000;
};

INSTANTIATE_TEST_SUITE_P(Each, PreforkPrograms, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PreforkPrograms, CardCarriesWhatTheKernelDoes) {
  const auto kernel = run("env");
  ASSERT_EQ(kernel.status, 0) << kernel.out;
  for (const char* lib : {"libzorvload.so", "libzorvload_unsafe.so"}) {
    SCOPED_TRACE(lib);
    long before[2];
    for (int i = 0; i < 2; ++i) before[i] = zt::sim_counter(GetParam().rises[i].counter);
    const auto card = run(std::string("env NOTRACE=1 LD_PRELOAD=" ZL_PRELOAD_PREFIX ZL_LIB_DIR "/") +
                          lib + " " ZL_ENV_EXTRA);
    EXPECT_EQ(card.status, 0);
    EXPECT_EQ(card.out, kernel.out);
    for (int i = 0; i < 2; ++i) {
      const rise& r = GetParam().rises[i];
      EXPECT_GE(zt::sim_counter(r.counter) - before[i], r.at_least) << r.counter;
    }
  }
}

}  // namespace
