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

#include "scenario_runs.h"

namespace {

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
    ASSERT_TRUE(runs_.make());
    setenv("PREFORK_HELPER", ZL_PREFORK_HELPER, 1);
    setenv("ZORV_DAEMON", ZL_DAEMON, 1);
  }
  void TearDown() override { runs_.remove(); }

  static inline scenario_runs runs_{ZL_PREFORK_SCRIPT, "zorvload_prefork", 23000};
};

INSTANTIATE_TEST_SUITE_P(Each, PreforkPrograms, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PreforkPrograms, CardCarriesWhatTheKernelDoes) {
  const auto kernel = runs_.run("env", GetParam().name);
  ASSERT_EQ(kernel.status, 0) << kernel.out;
  for (const char* lib : {"libzorvload.so", "libzorvload_unsafe.so"}) {
    SCOPED_TRACE(lib);
    runs_.expect_card_run(preloaded(lib), GetParam().name, kernel, GetParam().rises);
  }
}

}  // namespace
