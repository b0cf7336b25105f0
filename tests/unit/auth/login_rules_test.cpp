#include <gtest/gtest.h>

#include "auth/login.h"

namespace velmora::auth {
namespace {

using std::chrono::seconds;

TEST(LoginRules, IntervalIsAWholeNumberOfSecondsFromOneToTen) {
  struct Case {
    const char* answer;
    int expected;
  };
  const Case cases[] = {
      {R"({})", 2},
      {R"({"intervalle": 0})", 1},
      {R"({"intervalle": 3})", 3},
      {R"({"intervalle": 10})", 10},
      {R"({"intervalle": 25})", 10},
      {R"({"intervalle": "5"})", 2},
      {R"({"intervalle": 2.5})", 2},
      {R"({"intervalle": -1})", 2},
      {R"({"intervalle": null})", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(login_interval(Json::parse(c.answer)), seconds(c.expected)) << c.answer;
}

TEST(LoginRules, ValidityDefaultsTo600AndKeepsZero) {
  EXPECT_EQ(login_validity(Json::parse(R"({})")), seconds(600));
  EXPECT_EQ(login_validity(Json::parse(R"({"expire_dans": 0})")), seconds(0));
  EXPECT_EQ(login_validity(Json::parse(R"({"expire_dans": 1200})")), seconds(1200));
  EXPECT_EQ(login_validity(Json::parse(R"({"expire_dans": -5})")), seconds(600));
  EXPECT_EQ(login_validity(Json::parse(R"({"expire_dans": "60"})")), seconds(600));
  // A huge validity must not overflow the clock's arithmetic into the past.
  EXPECT_GT(login_validity(Json::parse(R"({"expire_dans": 18446744073709551615})")), seconds(1'000'000'000));
}

TEST(LoginRules, LoginPageMustStayOnTheHub) {
  const std::string hub = "https://hub.example.org";
  struct Case {
    Json url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://hub.example.org/connexion?code=AB12-CD34", nullptr},
      {"https://hub.example.org", nullptr},
      {"https://hub.example.org?code=1", nullptr},
      {"https://hub.example.org#x", nullptr},
      {"https://hub.example.org.evil.example/connexion", "adresse de connexion inattendue"},
      {"https://hub.example.org@evil.example/connexion", "adresse de connexion inattendue"},
      {"https://hub.example.org:444/connexion", "adresse de connexion inattendue"},
      {"https://hub.example.orgx/", "adresse de connexion inattendue"},
      {"http://hub.example.org/connexion", "adresse de connexion inattendue"},
      {"https://other.example/connexion", "adresse de connexion inattendue"},
      {"pas une adresse", "adresse de connexion invalide"},
      {"", "adresse de connexion invalide"},
      {42, "adresse de connexion invalide"},
      {nullptr, "adresse de connexion invalide"},
  };
  for (const auto& c : cases) {
    auto checked = check_login_url(hub, c.url);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.url.dump();
    } else {
      ASSERT_FALSE(checked) << c.url.dump();
      EXPECT_EQ(checked.error(), c.error) << c.url.dump();
    }
  }
}

TEST(LoginRules, UserInfoIsRefusedEvenAfterTheHubAddress) {
  // The hub address itself is followed by "/", but the parsed page still must
  // carry no user info.
  auto checked = check_login_url("https://a", Json("https://a/@b"));
  EXPECT_TRUE(checked);
  EXPECT_FALSE(check_login_url("https://u:p@hub.example", Json("https://u:p@hub.example/x")));
}

TEST(LoginRules, TokensWithControlCharactersAreNotHeaderSafe) {
  EXPECT_TRUE(token_is_header_safe("vlm_abc123"));
  EXPECT_TRUE(token_is_header_safe(""));
  EXPECT_TRUE(token_is_header_safe("vlm_é"));
  EXPECT_FALSE(token_is_header_safe("vlm_a\r\nX-Evil: 1"));
  EXPECT_FALSE(token_is_header_safe("vlm_a\tb"));
  EXPECT_FALSE(token_is_header_safe(std::string("vlm_\0", 5)));
  EXPECT_FALSE(token_is_header_safe("vlm_\x7f"));
}

}  // namespace
}  // namespace velmora::auth
