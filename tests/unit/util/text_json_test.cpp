#include "util/json.h"
#include "util/text.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(TrimUnicode, RemovesEveryWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u2003\u3000hub\u2028\u0085", "hub"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not White_Space
      {"é ", "é"},
      {"\xff ", "\xff"},  // malformed bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"}, {"%41%4a%4A", "AJJ"}, {"%", "%"}, {"%4", "%4"}, {"%zz%41", "%zzA"},
      {"100%", "100%"}, {"%2e%2E/", "../"}, {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(JsonNumbers, CheckedUnsignedConversions) {
  EXPECT_EQ(json_u64(Json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(json_u64(Json::parse("-1")), std::nullopt);
  EXPECT_EQ(json_u64(Json::parse("1.0")), std::nullopt);
  EXPECT_EQ(json_u64(Json::parse("1e3")), std::nullopt);
  EXPECT_EQ(json_u64(Json::parse("\"3\"")), std::nullopt);
  EXPECT_EQ(json_u32(Json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(json_u32(Json::parse("4294967296")), std::nullopt);
}

TEST(JsonDump, SortedCompactAndNeverThrowsOnBadUtf8) {
  Json msg = {{"t", "gpu"}, {"state", "off"}, {"reason", "launcher fermé"}};
  EXPECT_EQ(dump_compact(msg), R"({"reason":"launcher fermé","state":"off","t":"gpu"})");
  Json bad = {{"x", std::string("a\xff")}};
  EXPECT_EQ(dump_compact(bad), "{\"x\":\"a\xef\xbf\xbd\"}");
  OrderedJson ordered = {{"b", 1}, {"a", OrderedJson::array()}};
  EXPECT_EQ(dump_pretty(ordered), "{\n  \"b\": 1,\n  \"a\": []\n}");
}
