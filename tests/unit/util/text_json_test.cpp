#include "util/json.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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
      {"a%20b", "a b"},   {"%41%4a%4A", "AJJ"}, {"%", "%"},         {"%4", "%4"},
      {"%zz%41", "%zzA"}, {"100%", "100%"},     {"%2e%2E/", "../"}, {"%00", std::string(1, '\0')},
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

// Outside input nested deeper than the limit is refused before anything
// recurses over it; at the limit it is read, copied and written.
TEST(ParseJson, NestingIsBoundedAtTheLimit) {
  auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    text += "1";
    return text + std::string(levels, '}');
  };
  const std::size_t limit = json_max_depth;
  for (const auto& make : {std::function<std::string(std::size_t)>(arrays), std::function(objects)}) {
    auto at_limit = parse_json(make(limit));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    const Json copy = *at_limit;
    EXPECT_EQ(dump_compact(copy), make(limit));

    // Past the limit, up to the 400 KB message of a hostile hub or page.
    for (std::size_t levels : {limit + 1, std::size_t{200'000}}) {
      auto past = parse_json(make(levels));
      ASSERT_FALSE(past.has_value()) << levels;
      EXPECT_EQ(past.error(), "nesting deeper than 512 levels");
    }
  }
  // Depth is nesting, not size: many shallow containers are fine.
  std::string wide = "[";
  for (int i = 0; i < 10'000; ++i) wide += i ? ",[{}]" : "[{}]";
  EXPECT_TRUE(parse_json(wide + "]").has_value());
}

// The value built is the one nlohmann's own reader builds, and so are its
// error texts.
TEST(ParseJson, BuildsWhatThePlainReaderBuilds) {
  const char* valid[] = {
      "null",
      "true",
      "-0",
      "\"t\\u00e9xte \\\"cit\u00e9\\\" \\ud83d\\ude00\"",
      "18446744073709551615",
      "-9223372036854775808",
      "1.5e300",
      "[]",
      "{}",
      R"({"b":[1,-2,3.25,"x",null,true,{"c":{}}],"a":{"d":[[],[[]]],"e":""}})",
      R"([{"k":1},[{"k":[2,{"k":3}]}],{"k":{"k":{"k":4}}}])",
      R"({"a":1,"b":{"a":2},"a":[3]})",  // a repeated key takes its last value
      " \t\r\n[ 1 , { \"x\" : [ ] } ] \n",
  };
  for (const char* text : valid) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, Json::parse(text)) << text;
  }
  const char* invalid[] = {"", "[1,]", "{\"a\":}", "[1] 2", "{\"a\" 1}", "\"\\ud800\"", "1e999", "[\"a\x01\"]", "nul"};
  for (const char* text : invalid) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    std::string expected;
    try {
      expected = "read as " + Json::parse(text).dump();
    } catch (const Json::exception& e) {
      expected = e.what();
    }
    EXPECT_EQ(parsed.error(), expected) << text;
  }
}

// Hub messages, manifests and update records of a few hundred thousand small
// containers: the reader's work per container must not grow with the number
// of its siblings (these took minutes when it did).
TEST(ParseJson, ManySmallContainersSideBySide) {
  constexpr std::size_t count = 300'000;
  std::string array = "[";
  std::string object = "{";
  for (std::size_t i = 0; i < count; ++i) {
    array += i ? ",{}" : "{}";
    object += (i ? ",\"" : "\"") + std::to_string(i) + "\":[]";
  }
  array += "]";
  object += "}";

  auto items = parse_json(array);
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), count);
  EXPECT_EQ(items->back(), Json::object());

  auto members = parse_json(object, JsonKeys::unique);
  ASSERT_TRUE(members.has_value()) << members.error();
  ASSERT_EQ(members->size(), count);
  EXPECT_EQ(members->at("299999"), Json::array());
}

TEST(ParseJson, RepeatedKeys) {
  EXPECT_EQ(*parse_json(R"({"a":1,"a":2})"), (Json{{"a", 2}}));
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})", JsonKeys::unique).error(), "duplicate field `a`");
  EXPECT_EQ(parse_json(R"({"a":{"b":1},"c":{"b":[{"b":1}]}})", JsonKeys::unique),
            Json::parse(R"({"a":{"b":1},"c":{"b":[{"b":1}]}})"));
  EXPECT_EQ(parse_json(R"([{"a":1},{"b":{"x":1,"x":1}}])", JsonKeys::unique).error(), "duplicate field `x`");
  // The reader's own errors are kept.
  auto bad = parse_json("[1,]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

// The reader takes a NUL byte for the end of the input: whatever follows one,
// another document even, must not be dropped silently.
TEST(ParseJson, ANulByteIsRefusedWherever) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::size_t position;
  } cases[] = {
      {"123\0"s, 4},  // JSONTestSuite's n_multidigit_number_then_00.json
      {"{\"a\":1}\0{\"a\":2,\"evil\":true}"s, 8},
      {"\0"s, 1},
      {"[1,\0 2]"s, 4},
      {"\"a\0b\""s, 3},
      {"[true] \0"s, 8},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), "JSON invalide : octet nul à la position " + std::to_string(c.position));
  }
}

// Every value counts, containers and scalars alike, however deep: a text of
// tiny values builds far more than its own size, so it is refused at the count
// rather than once memory runs out.
TEST(ParseJson, ValuesAreBoundedByTheirCount) {
  constexpr std::size_t limit = 2'000'000;
  const std::string refused = "JSON refusé : plus de 2 000 000 valeurs";
  auto list = [](std::size_t items, std::string_view item) {
    std::string text = "[";
    for (std::size_t i = 0; i < items; ++i) (text += i ? "," : "") += item;
    return text + "]";
  };
  // At the count exactly (the list itself is a value), with nesting.
  auto at_limit = parse_json(list((limit - 1) / 2, "[0]"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->size(), (limit - 1) / 2);

  // Five million empty objects, a 14 MiB hub message that would build 600 MB,
  // are refused once the count is passed.
  auto past = parse_json(list(5'000'000, "{}"));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), refused);
}
