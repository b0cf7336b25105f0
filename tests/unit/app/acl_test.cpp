#include "app/acl.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace velmora::app;

namespace {

enum class Origin { local, platform, subdomain, http, other };

std::string address(Origin o) {
  const std::string domain = velmora::config::platform_domain;
  switch (o) {
    case Origin::local: return "velmora://localhost/index.html";
    case Origin::platform: return "https://" + domain + "/apps/chat";
    case Origin::subdomain: return "https://visio." + domain + "/salle";
    case Origin::http: return "http://" + domain + "/apps/chat";
    case Origin::other: return "https://" + domain + ".example.com/";
  }
  return "";
}

struct Case {
  const char* label;
  Origin origin;
  const char* command;
  bool allowed;
};

}  // namespace

TEST(CheckCall, GrantsByWindowOriginAndCommand) {
  const char* own = "etat";
  const char* notify = "notification:notify";
  const char* dialog = "dialog:open";
  std::vector<Case> cases;
  for (const char* label : {"main", "app-x", "app-hub-admin", "connexion"}) {
    const bool app_window = std::string_view(label).starts_with("app-");
    for (Origin o : {Origin::local, Origin::platform, Origin::subdomain, Origin::http, Origin::other}) {
      const bool local = o == Origin::local;
      cases.push_back({label, o, own, local});
      cases.push_back({label, o, notify, app_window && (local || o == Origin::platform || o == Origin::subdomain)});
      cases.push_back({label, o, dialog, std::string_view(label) == "main" && local});
    }
  }
  for (const auto& c : cases) {
    auto result = check_call(builtin_grants(), c.command, c.label, c.label, address(c.origin));
    SCOPED_TRACE(fmt::format("{} {} {}", c.label, address(c.origin), c.command));
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!c.allowed) EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", c.command));
  }
}

TEST(CheckCall, FacilityCommandsOutsideTheTableAreRefusedEvenToTheMainPage) {
  for (const char* command : {"updater:check", "opener:open_url", "window:close", "notification:notify"}) {
    auto result = check_call(builtin_grants(), command, "main", "main", "velmora://localhost/");
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", command));
  }
}

TEST(CheckCall, OnlyTheProgramsOwnOriginCountsAsLocal) {
  EXPECT_TRUE(is_local_content("velmora://localhost/"));
  EXPECT_TRUE(is_local_content("velmora://LOCALHOST/assets/x.js"));
  for (const char* url : {"velmora://localhost:8080/", "velmora://evil/", "http://localhost/", "https://localhost/",
                          "velmora://user@evil.example/", "about:blank", ""})
    EXPECT_FALSE(is_local_content(url)) << url;
}

TEST(CheckCall, RemotePatternsMatchHostsNotLookalikes) {
  // Patterns as the grant table holds them, on a fixed domain.
  struct {
    const char* url;
    bool sub;
    bool apex;
  } cases[] = {
      {"https://a.velmora.cloud/x", true, false},
      {"https://velmora.cloud/", false, true},
      {"https://velmora.cloud:443/", false, true},
      {"https://velmora.cloud:8443/", false, false},
      {"https://evilvelmora.cloud/", false, false},
      {"https://velmora.cloud.evil.com/", false, false},
      {"https://user@a.velmora.cloud/", true, false},
      {"http://a.velmora.cloud/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_pattern_matches("https://*.velmora.cloud/*", c.url), c.sub) << c.url;
    EXPECT_EQ(url_pattern_matches("https://velmora.cloud/*", c.url), c.apex) << c.url;
  }
}
