#include "update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::update {
namespace {

TEST(Semver, ReadsVersionsAndRefusesOthers) {
  for (const char* good : {"0.5.0", "10.20.30", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y-z.--", "1.0.0+20130313",
                           "1.0.0-beta+exp.sha.5114f85", "1.0.0+001", "18446744073709551615.0.0"})
    EXPECT_TRUE(parse_semver(good)) << good;
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.2.-3", "1.2.3+a+b", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  auto v = parse_semver("1.2.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "7"}));
}

// Each version is strictly greater than the one before it.
TEST(Semver, OrdersNumbersThenPreReleaseThenBuildMetadata) {
  const std::vector<std::string> ascending = {
      "0.4.9",      "0.5.0-0",      "0.5.0-2",       "0.5.0-10",     "0.5.0-alpha", "0.5.0-alpha.1", "0.5.0-alpha.beta",
      "0.5.0-beta", "0.5.0-beta.2", "0.5.0-beta.11", "0.5.0-rc.1",   "0.5.0",       "0.5.0+1",       "0.5.0+2",
      "0.5.0+10",   "0.5.0+10.a",   "0.5.0+a",       "0.5.1-beta.1", "0.5.1",       "0.10.0",        "1.0.0",
      "2.0.0",      "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater) << ascending[i + 1] << " > " << ascending[i];
  }
  for (const auto& text : ascending) {
    auto v = parse_semver(text);
    EXPECT_EQ(compare(*v, *v), std::strong_ordering::equal) << text;
  }
}

}  // namespace
}  // namespace velmora::update
