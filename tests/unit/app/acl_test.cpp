#include "app/acl.h"
#include "platform/desktop.h"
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
  bool local_page;
  Origin origin;
  const char* command;
  bool allowed;
};

}  // namespace

TEST(CheckCall, GrantsByWindowViewOriginAndCommand) {
  const char* own = "etat";
  const char* notify = "notification:notify";
  const char* dialog = "dialog:open";
  std::vector<Case> cases;
  for (const char* label : {"main", "app-x", "app-hub-admin", "connexion"}) {
    const bool app_window = std::string_view(label).starts_with("app-");
    for (bool local_page : {true, false}) {
      for (Origin o : {Origin::local, Origin::platform, Origin::subdomain, Origin::http, Origin::other}) {
        // Local content needs both: the view made for the built-in page, showing the program's address.
        const bool local = local_page && o == Origin::local;
        const bool platform_https = o == Origin::platform || o == Origin::subdomain;
        cases.push_back({label, local_page, o, own, local});
        cases.push_back({label, local_page, o, notify, app_window && (local || platform_https)});
        cases.push_back({label, local_page, o, dialog, std::string_view(label) == "main" && local});
      }
    }
  }
  for (const auto& c : cases) {
    const std::string url = address(c.origin);
    auto result = check_call(builtin_grants(), c.command, Caller{c.label, c.label, c.local_page, url});
    SCOPED_TRACE(fmt::format("{} local_page={} {} {}", c.label, c.local_page, url, c.command));
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", c.command));
    }
  }
}

TEST(CheckCall, FacilityCommandsOutsideTheTableAreRefusedEvenToTheMainPage) {
  for (const char* command : {"updater:check", "opener:open_url", "window:close", "notification:notify"}) {
    auto result = check_call(builtin_grants(), command, Caller{"main", "main", true, "velmora://localhost/"});
    ASSERT_FALSE(result.has_value()) << command;
    EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", command));
  }
}

TEST(LocalAddress, OnlyTheProgramsOwnOriginParsedCounts) {
  for (const char* url : {"velmora://localhost/", "velmora://localhost", "velmora://LOCALHOST/assets/x.js",
                          "VELMORA://localhost/index.html?x#y"})
    EXPECT_TRUE(velmora::platform::is_local_address(url)) << url;
  for (const char* url :
       {"velmora://localhost:8080/", "velmora://evil/", "http://localhost/", "https://localhost/",
        "velmora://user@evil.example/", "velmora://user@localhost/", "velmora://localhost.evil/", "velmora:localhost/",
        "velmora:///localhost/", " velmora://evil/", "velmorax://localhost/", "about:blank", ""})
    EXPECT_FALSE(velmora::platform::is_local_address(url)) << url;
}

TEST(CheckCall, RemotePatternsMatchHostsNotLookalikes) {
  // Patterns as the grant table holds them, on a fixed domain.
  const RemotePattern subdomains{"velmora.cloud", true}, apex{"velmora.cloud", false};
  struct {
    const char* url;
    bool sub;
    bool apex;
  } cases[] = {
      {"https://a.velmora.cloud/x", true, false},
      {"https://A.Velmora.Cloud/x", true, false},
      {"https://velmora.cloud/", false, true},
      {"https://velmora.cloud:443/", false, true},
      {"https://velmora.cloud:8443/", false, false},
      {"https://evilvelmora.cloud/", false, false},
      {"https://velmora.cloud.evil.com/", false, false},
      {"https://user@a.velmora.cloud/", true, false},
      {"http://a.velmora.cloud/", false, false},
      {"https://.velmora.cloud/", false, false},
      {"velmora://localhost/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_pattern_matches(subdomains, c.url), c.sub) << c.url;
    EXPECT_EQ(url_pattern_matches(apex, c.url), c.apex) << c.url;
  }
}
