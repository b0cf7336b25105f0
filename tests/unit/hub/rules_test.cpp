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
