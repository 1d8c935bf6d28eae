// The write-event queue alone, one thread playing every writer and the simulator: the
// order in which the simulator takes writes made on several lanes, lanes that fill, and
// the claiming of lanes. The threaded cases, through the register accessors, are in
// kvel_dev_protocol_test.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kvel_sim_events.h"

namespace {

using namespace kvel;

constexpr uint32_t REG = 0x60;
constexpr int DRAIN = -1;  // in a script: the simulator takes what is there

struct order_case {
  const char* name;
  uint64_t start;   // every lane's count of writes so far
  uint64_t stride;  // ... plus lane x stride
  std::vector<int> script;  // lanes written in turn, and drains
};

void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<sim_event_queue> queue_at(uint64_t start, uint64_t stride) {
  auto q = std::make_unique<sim_event_queue>();
  for (uint32_t lane = 0; lane < SIM_EVENT_LANES; ++lane) {
    const uint64_t pos = start + lane * stride;
    q->tail[lane].published.store(pos);
    q->head[lane].store(pos);
    q->lanes[lane].written = pos;
    q->lanes[lane].head_seen = pos;
  }
  return q;
}

std::vector<uint64_t> drain(sim_event_queue* q) {
  std::vector<uint64_t> got;
  sim_event_drain(q, [&](uint32_t offset, uint64_t value) {
    EXPECT_EQ(offset, REG);
    got.push_back(value);
  });
  return got;
}

class SimEventOrder : public testing::TestWithParam<order_case> {};

// One thread writes on one lane after another, so each write has seen every one before
// it: the simulator takes them all in the order written, whatever the lanes' order in
// the queue and wherever their counts stand (also across 2^32).
TEST_P(SimEventOrder, OneThreadsWritesComeInTheOrderWritten) {
  const order_case& c = GetParam();
  auto q = queue_at(c.start, c.stride);
  std::vector<uint64_t> taken;
  uint64_t written = 0;
  for (int step : c.script) {
    if (step == DRAIN) {
      for (uint64_t v : drain(q.get())) taken.push_back(v);
      continue;
    }
    ASSERT_LT(uint32_t(step), SIM_EVENT_LANES);
    ASSERT_TRUE(sim_event_put(q.get(), uint32_t(step), REG, written++));
  }
  for (uint64_t v : drain(q.get())) taken.push_back(v);
  ASSERT_EQ(taken.size(), written) << "a write was lost or taken twice";
  for (uint64_t i = 0; i < written; ++i) EXPECT_EQ(taken[i], i);
  EXPECT_TRUE(drain(q.get()).empty());
}

const order_case ORDER_CASES[] = {
    {"one_lane", 0, 0, {1, 1, 1}},
    {"later_lane_written_first", 0, 0, {3, 1}},
    {"shared_lane_last", 0, 0, {3, 0}},
    {"interleaved", 0, 0, {2, 3, 2, 0, 3, 1, 0, 1, 2}},
    {"taken_in_between", 0, 0, {3, DRAIN, 1, 3, DRAIN, DRAIN, 2, 1}},
    {"counts_cross_2_pow_32", (uint64_t(1) << 32) - 3, 0, {1, 3, 1, 3, 1, 3, DRAIN, 3, 1, 3}},
    {"counts_far_apart", (uint64_t(1) << 32) - 2, uint64_t(1) << 40, {3, 2, 3, DRAIN, 2, 3, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimEventOrder, testing::ValuesIn(ORDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A lane holds SIM_EVENT_SLOTS writes the simulator has not taken; the next is refused,
// nothing written, until the simulator takes them. Other lanes are not held up.
TEST(SimEventQueue, AFullLaneRefusesUntilTaken) {
  auto q = queue_at(0, 0);
  for (uint64_t i = 0; i < SIM_EVENT_SLOTS; ++i) ASSERT_TRUE(sim_event_put(q.get(), 2, REG, i));
  EXPECT_FALSE(sim_event_put(q.get(), 2, REG, 999));
  EXPECT_TRUE(sim_event_put(q.get(), 3, REG, SIM_EVENT_SLOTS));
  std::vector<uint64_t> got = drain(q.get());
  ASSERT_EQ(got.size(), SIM_EVENT_SLOTS + 1);
  for (uint64_t i = 0; i <= SIM_EVENT_SLOTS; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(sim_event_put(q.get(), 2, REG, 7));
  EXPECT_EQ(drain(q.get()), std::vector<uint64_t>{7});
}

// Each thread gets a lane of its own, found again on its next write; once every lane is
// claimed, the shared one. A lane given back serves the next thread, and a thread gives
// back only what it holds.
TEST(SimEventQueue, LanesAreClaimedOncePerThreadAndGivenBack) {
  auto q = queue_at(0, 0);
  std::vector<uint32_t> lanes;
  for (uint32_t tid = 100; tid < 100 + SIM_EVENT_LANES - 1; ++tid) {
    EXPECT_EQ(sim_event_held_lane(q.get(), tid), 0u);
    lanes.push_back(sim_event_claim_lane(q.get(), tid));
    EXPECT_NE(lanes.back(), SIM_EVENT_SHARED_LANE);
    EXPECT_EQ(sim_event_held_lane(q.get(), tid), lanes.back());
  }
  for (size_t i = 1; i < lanes.size(); ++i)
    for (size_t j = 0; j < i; ++j) EXPECT_NE(lanes[i], lanes[j]);
  EXPECT_EQ(sim_event_claim_lane(q.get(), 999), SIM_EVENT_SHARED_LANE);

  sim_event_give_back(q.get(), 999);  // holds nothing
  EXPECT_EQ(sim_event_held_lane(q.get(), 101), lanes[1]);
  sim_event_give_back(q.get(), 101);
  EXPECT_EQ(sim_event_held_lane(q.get(), 101), 0u);
  EXPECT_EQ(sim_event_claim_lane(q.get(), 999), lanes[1]);
  EXPECT_EQ(sim_event_held_lane(q.get(), 100), lanes[0]);
  EXPECT_EQ(sim_event_held_lane(q.get(), 102), lanes[2]);

  EXPECT_TRUE(sim_event_try_lock_shared(q.get()));
  EXPECT_FALSE(sim_event_try_lock_shared(q.get()));
  sim_event_unlock_shared(q.get());
  EXPECT_TRUE(sim_event_try_lock_shared(q.get()));
}

}  // namespace
