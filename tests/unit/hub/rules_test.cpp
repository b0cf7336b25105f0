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

// Samples every 20 s, as the pinger takes them: the session ends only after a
// full minute with data waiting and no byte gone out.
TEST(HubRules, AHubThatTakesNothingForAMinuteWhileDataWaitsIsStalled) {
  struct Sample {
    std::uint64_t sent;
    bool waits;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;  // at 20, 40, 60… s
    std::optional<int> stalled_at;  // the sample that ends the session
  };
  const Case cases[] = {
      {"data waits from the start, nothing goes", {{0, true}, {0, true}, {0, true}, {0, true}}, 2},
      {"a byte now and then keeps it", {{0, true}, {0, true}, {5, true}, {5, true}, {5, true}, {9, true}}, std::nullopt},
      {"the minute counts from the last byte", {{4, true}, {4, true}, {4, true}, {4, true}}, 3},
      {"nothing waits: a silent hub is not stalled", {{0, false}, {0, false}, {0, false}, {0, false}}, std::nullopt},
      {"a pause without data starts the minute again",
       {{0, true}, {0, true}, {0, false}, {0, true}, {0, true}, {0, true}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SteadyTime start{};
    IntakeWatch watch(start);
    std::optional<int> stalled_at;
    for (int i = 0; i < static_cast<int>(c.samples.size()) && !stalled_at; ++i)
      if (watch.stalled(start + seconds(20) * (i + 1), c.samples[i].sent, c.samples[i].waits)) stalled_at = i;
    EXPECT_EQ(stalled_at, c.stalled_at);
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
