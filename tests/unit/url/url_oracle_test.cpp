// Every case of the Node-generated table (tools/url-oracle) must parse, or
// fail, exactly as Node's WHATWG URL does, component by component.
#include "util/json.h"
#include "util/url.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora {
namespace {

Json load_table() {
  std::ifstream file(std::string(config::source_dir) + "/tests/fixtures/url/oracle.json");
  std::stringstream text;
  text << file.rdbuf();
  auto table = parse_json(text.str());
  if (!table) ADD_FAILURE() << table.error();
  return table ? *table : Json::object();
}

// The components as the JS URL object reports them.
Json describe(const Url& url) {
  auto port = url.port();
  return Json{{"href", url.href()},
              {"origin", url.origin()},
              {"protocol", url.scheme() + ":"},
              {"username", url.username()},
              {"password", url.password()},
              {"hostname", std::string(url.host().value_or(""))},
              {"port", port ? std::to_string(*port) : ""},
              {"pathname", url.path()},
              {"search", url.query() && !url.query()->empty() ? "?" + *url.query() : ""},
              {"hash", url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : ""}};
}

TEST(UrlOracle, MatchesNodeOnEveryCase) {
  Json table = load_table();
  ASSERT_TRUE(table.contains("cases"));
  ASSERT_GT(table["cases"].size(), 300u);
  for (const auto& c : table["cases"]) {
    const std::string input = c["input"];
    std::optional<Url> base;
    if (c.contains("base")) {
      auto parsed = Url::parse(c["base"].get<std::string>());
      ASSERT_TRUE(parsed) << "base " << c["base"] << ": " << parsed.error();
      base = *parsed;
    }
    SCOPED_TRACE(testing::Message() << "input " << c["input"] << (base ? " base " + base->href() : ""));
    auto url = Url::parse(input, base ? &*base : nullptr);
    if (c.contains("failure")) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << url.error();
      continue;
    }
    Json expected = c;
    expected.erase("input");
    expected.erase("base");
    EXPECT_EQ(describe(*url), expected);
  }
}

TEST(UrlOracle, ReparsingTheSerialisationIsStable) {
  Json table = load_table();
  for (const auto& c : table["cases"]) {
    if (c.contains("failure")) continue;
    auto first = Url::parse(c["href"].get<std::string>());
    ASSERT_TRUE(first) << c["href"] << ": " << first.error();
    EXPECT_EQ(first->href(), c["href"].get<std::string>());
  }
}

}  // namespace
}  // namespace velmora
