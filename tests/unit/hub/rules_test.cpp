#include <gtest/gtest.h>

#include "hub/api.h"
#include "hub/session.h"

namespace velmora::hub {
namespace {

using std::chrono::seconds;

TEST(HubRules, BackoffDoublesUpToSixty) {
  std::vector<long> pauses;
  for (auto b = first_backoff; pauses.size() < 8; b = next_backoff(b)) pauses.push_back(b.count());
  EXPECT_EQ(pauses, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
}

// Samples every ping period, as the pinger takes them: the session ends only
// after stall_limit with data waiting and no byte taken.
TEST(HubRules, AHubThatTakesNothingWhileDataWaitsIsStalled) {
  struct Sample {
    std::uint64_t taken;
    bool waits;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;            // at one, two, three… ping periods
    std::optional<std::size_t> stalled_at;  // the sample that ends the session
  };
  constexpr auto limit = static_cast<std::size_t>(stall_limit / ping_period);
  auto repeat = [](std::size_t n, Sample sample) { return std::vector<Sample>(n, sample); };
  auto join = [](std::vector<Sample> a, const std::vector<Sample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"data waits from the start, nothing goes", repeat(limit + 2, {0, true}), limit - 1},
      {"a byte now and then keeps it",
       join(join(repeat(limit - 1, {0, true}), repeat(limit - 1, {5, true})), repeat(limit, {9, true})), std::nullopt},
      {"the limit counts from the last byte", repeat(limit + 2, {4, true}), limit},
      {"nothing waits: a silent hub is not stalled", repeat(3 * limit, {0, false}), std::nullopt},
      {"a pause without data starts the count again",
       join(join(repeat(limit - 1, {0, true}), repeat(1, {0, false})), repeat(limit + 1, {0, true})), 2 * limit - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SteadyTime start{};
    IntakeWatch watch(start);
    std::optional<std::size_t> stalled_at;
    for (std::size_t i = 0; i < c.samples.size() && !stalled_at; ++i)
      if (watch.stalled(start + ping_period * static_cast<int>(i + 1), c.samples[i].taken, c.samples[i].waits))
        stalled_at = i;
    EXPECT_EQ(stalled_at, c.stalled_at);
  }
}

// A hub reading 1,000 B/s on loopback: its kernel opens the window one
// segment (64 KiB there) at a time, so the bytes it acknowledged grow once
// every 65 s. Whatever the phase of those steps against the pings, over
// twenty minutes with data always waiting, the session stays.
TEST(HubRules, AHubThatTakesAWindowAtATimeIsNotStalled) {
  constexpr auto step = std::chrono::seconds(65);
  for (int phase = 0; phase < 20; ++phase) {
    SCOPED_TRACE(phase);
    const SteadyTime start{};
    IntakeWatch watch(start);
    for (auto at = ping_period; at <= std::chrono::minutes(20); at += ping_period) {
      const auto steps = static_cast<std::uint64_t>((at + seconds(phase)) / step);
      ASSERT_FALSE(watch.stalled(start + at, 65536 * steps, true)) << at.count() << " s";
    }
  }
}

TEST(HubRules, StoredTokenNeedsThePrefix) {
  EXPECT_TRUE(accept_stored_token("vlm_abc"));
  EXPECT_TRUE(accept_stored_token("vlm_"));
  EXPECT_FALSE(accept_stored_token("vlm"));
  EXPECT_FALSE(accept_stored_token("VLM_abc"));
  EXPECT_FALSE(accept_stored_token("xvlm_abc"));
  EXPECT_FALSE(accept_stored_token(""));
  EXPECT_FALSE(accept_stored_token(std::nullopt));
}

TEST(HubRules, AgentAddress) {
  EXPECT_EQ(agent_url("https://hub.example.org"), "wss://hub.example.org/api/agent");
  EXPECT_EQ(agent_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/api/agent");
}

TEST(HubRules, UnreadCountTakesOnlyBooleanFalse) {
  EXPECT_EQ(
      count_unread(Json::parse(
          R"({"notifications": [{"lu": false}, {"lu": true}, {}, {"lu": 0}, {"lu": "false"}, 3, {"lu": false}]})")),
      2u);
  EXPECT_EQ(count_unread(Json::parse(R"({"notifications": {"lu": false}})")), 0u);
  EXPECT_EQ(count_unread(Json::parse(R"({})")), 0u);
  EXPECT_EQ(count_unread(Json::parse(R"([{"lu": false}])")), 0u);
  EXPECT_EQ(count_unread(Json(nullptr)), 0u);
}

}  // namespace
}  // namespace velmora::hub
