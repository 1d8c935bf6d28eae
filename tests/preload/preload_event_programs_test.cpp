// Unmodified event-driven programs (redis, nginx, memcached, sockperf, python3's asyncio)
// on our side, preloaded with libzorvload, against the Linux kernel and Debian's tools in
// the peer namespace (event_programs.sh). Each scenario checks its own results and prints
// them; with the library it must print what it prints without one, and the simulator's
// counters must show that the card carried at least the scenario's own traffic.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "scenario_runs.h"

namespace {

struct scenario {
  const char* name;
  rise rises[3];
};

constexpr long ECHOED = 8892488;  // asyncio_echo.py: 8 connections' messages

const scenario scenarios[] = {
    // 50 clients per benchmark test; the 10 MiB value read back.
    {"redis_server", {{"tcp_listen_queued", 100}, {"tcp_tx_bytes", 10485760}, {"tcp_rx_delivered", 1000}}},
    // wrk's 50 connections (a slow build may get requests through on fewer of them before
    // the load ends); the 100 MB file.
    {"nginx_server", {{"tcp_listen_queued", 50}, {"tcp_tx_bytes", 100000000}, {"tcp_rx_delivered", 10}}},
    {"asyncio_tcp_server", {{"tcp_listen_queued", 8}, {"tcp_tx_bytes", ECHOED}, {"tcp_rx_delivered", 8}}},
    {"asyncio_tcp_client", {{"tcp_tx_bytes", ECHOED}, {"tcp_rx_delivered", 8}, {"tcp_tx_frames", 8}}},
    {"uvloop_tcp_server", {{"tcp_listen_queued", 8}, {"tcp_tx_bytes", ECHOED}, {"tcp_rx_delivered", 8}}},
    // curl's 8 MiB body; ab's 2000 requests, over at least 20 connections.
    {"node_http_server", {{"tcp_listen_queued", 21}, {"tcp_tx_bytes", 8388608}, {"tcp_rx_delivered", 1000}}},
    // The file goes out through sendfile.
    {"lighttpd_server", {{"tcp_listen_queued", 1}, {"tcp_tx_bytes", 4194304}, {"tcp_rx_delivered", 1}}},
    {"nginx_sendfile", {{"tcp_listen_queued", 1}, {"tcp_tx_bytes", 4194304}, {"tcp_rx_delivered", 1}}},
    {"asyncio_udp_server", {{"udp_rx_delivered", 200}, {"udp_tx_frames", 200}, {"udp_tx_bytes", 200}}},
    {"asyncio_udp_client", {{"udp_rx_delivered", 200}, {"udp_tx_frames", 200}, {"udp_tx_bytes", 200}}},
    {"memcached_server", {{"tcp_listen_queued", 8}, {"udp_rx_delivered", 100}, {"udp_tx_frames", 100}}},
    // A ping-pong of 2 s over each protocol exchanges hundreds of messages even on a
    // machine so busy that a TCP round trip takes milliseconds.
    {"sockperf_server", {{"tcp_listen_queued", 1}, {"tcp_tx_frames", 50}, {"udp_tx_frames", 50}}},
    {"sockperf_client", {{"tcp_rx_delivered", 50}, {"tcp_tx_frames", 50}, {"udp_tx_frames", 50}}},
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

class EventPrograms : public ::testing::TestWithParam<scenario> {
 protected:
  void SetUp() override {
    ZT_REQUIRE_LAUNCHED();
    ASSERT_TRUE(runs_.make());
  }
  void TearDown() override { runs_.remove(); }

  static inline scenario_runs runs_{ZL_EVENT_SCRIPT, "zorvload_events", 21000};
};

INSTANTIATE_TEST_SUITE_P(Each, EventPrograms, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EventPrograms, CardCarriesWhatTheKernelDoes) {
  const auto kernel = runs_.run("env", GetParam().name);
  ASSERT_EQ(kernel.status, 0) << kernel.out;
  runs_.expect_card_run(preloaded("libzorvload.so"), GetParam().name, kernel, GetParam().rises);
}

}  // namespace
