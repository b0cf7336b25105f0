#include "favicon/candidates.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

const Url page = url("https://example.com/app/index.html");

std::vector<std::pair<std::int64_t, std::string>> flat(const std::vector<IconCandidate>& list) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& c : list) out.emplace_back(c.score, c.url.href());
  return out;
}

TEST(ParseIconSize, Tokens) {
  struct Case {
    const char* token;
    std::optional<std::int64_t> width;
  };
  const Case cases[] = {
      {"32x32", 32},
      {"180X180", 180},
      {"64", 64},
      {"48x", 48},
      {"x48", std::nullopt},
      {"any", std::nullopt},
      {"1e3x5", std::nullopt},
      {"", std::nullopt},
      {"-16x16", -16},
      {"+20x20", 20},
      {"0x0", 0},
      {"-5x-5", -5},
      {"16xany", 16},
      {"+-3", std::nullopt},
      {"++3", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 16", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808x1", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_icon_size(c.token), c.width) << '"' << c.token << '"';
}

TEST(HtmlAttribute, TextualRules) {
  struct Case {
    const char* tag;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"<link rel=\"icon\" href=\"/a.png\"", "href", "/a.png"},
      {"<LINK REL='ICON' HREF='/Fav.PNG'", "href", "/Fav.PNG"},
      {"<link href=/a.png/", "href", "/a.png/"},
      {"<link href=/a.png rel=icon", "href", "/a.png"},
      {"<link href = \"x\"", "href", "x"},
      {"<link\thref\n=\n'x'", "href", "x"},
      {"<link\xc2\xa0href=x", "href", "x"},      // U+00A0 counts as white space
      {"<link\xe3\x80\x80href=x", "href", "x"},  // U+3000 too
      {"<link rel=\"icon\"href=\"/a.png\"", "href", std::nullopt},
      {"<link data-href=x", "href", std::nullopt},
      {"<link hreflang=fr href=y", "href", "y"},
      {"<link href", "href", std::nullopt},
      {"<link href=\"/a?x=1&amp;y=2&lt;\"", "href", "/a?x=1&y=2&lt;"},
      {"<link href=\"unterminated", "href", "unterminated"},
      {"<link href=", "href", ""},
      {"<link href=\"\"", "href", ""},
      {"<link title=\"see rel=y\" rel=icon", "rel", "y\""},  // the title hides the real rel
      {"<link title=\"a\" rel=icon", "rel", "icon"},
      {"rel=icon", "rel", "icon"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_attribute(c.tag, c.name), c.value) << c.tag;
}

TEST(LinkIconCandidates, WorkedScores) {
  struct Case {
    const char* tag;
    std::int64_t score;
  };
  const Case cases[] = {
      {R"(<link rel="icon" type="image/svg+xml" href="/i">)", 950},
      {R"(<link rel="icon" href="/i.SVG">)", 950},
      {R"(<link rel="icon" type="image/svg+xml" sizes="512x512" href="/i">)", 950},
      {R"(<link rel="shortcut icon" href="/i">)", 32},
      {R"(<link rel="icon" sizes="16x16" href="/i">)", 16},
      {R"(<link rel="icon" sizes="16x16 32x32 48x48" href="/i">)", 48},
      {R"(<link rel="icon" sizes="any" href="/i">)", 32},
      {R"(<link rel="apple-touch-icon" href="/i">)", 1000},
      {R"(<link rel="apple-touch-icon" sizes="32x32" href="/i">)", 32},
      {R"(<link rel="apple-touch-icon-precomposed" sizes="152x152" href="/i">)", 972},
      {R"(<link rel="icon" sizes="128x128" href="/i">)", 948},
      {R"(<link rel="icon" sizes="180x180" href="/i">)", 1000},
      {R"(<link rel="icon" sizes="192x192" href="/i">)", 988},
      {R"(<link rel="icon" sizes="512x512" href="/i">)", 668},
      {R"(<link rel="icon" sizes="1024x1024" href="/i">)", 156},
      {R"(<link rel="icon" sizes="0x0" href="/i">)", 0},
      {R"(<link rel="icon" sizes="-5x-5" href="/i">)", -5},
      {R"(<link rel="icon" sizes="99999999999999999999x1" href="/i">)", 32},
      {R"(<link rel="icon" sizes="9223372036854775807x1" href="/i">)",
       1000 - (std::numeric_limits<std::int64_t>::max() - 180)},
  };
  for (const auto& c : cases) {
    auto list = link_icon_candidates(c.tag, page);
    ASSERT_EQ(list.size(), 1u) << c.tag;
    EXPECT_EQ(list[0].score, c.score) << c.tag;
  }
}

TEST(LinkIconCandidates, WhichTagsQualify) {
  struct Case {
    const char* html;
    std::vector<std::string> hrefs;
  };
  const Case cases[] = {
      {R"(<LINK REL="ICON" HREF="/Fav.PNG">)", {"https://example.com/Fav.PNG"}},
      {R"(<link rel="mask-icon" href="/m.svg"><link rel="fluid-icon" href="/f.png"><link rel="manifest" href="/m">)",
       {}},
      {R"(<link rel="icon"href="/a.png">)", {}},
      {R"(<link rel=icon href=/a.png/>)", {"https://example.com/a.png/"}},
      {R"(<link rel=icon href="/a?x=1&amp;y=2&lt;">)", {"https://example.com/a?x=1&y=2&lt;"}},
      {R"(<link rel=icon href="data:image/png;base64,AAAA"><link rel=icon href="javascript:x">)", {}},
      {R"(<link rel=icon href="ftp://example.com/i.png">)", {}},
      {R"(<link rel=icon href="https://exa mple.com/i.png">)", {}},
      {R"(<!-- <link rel=icon href=/c.png> --><script>"<link rel=icon href=/s.png>"</script>)",
       {"https://example.com/c.png", "https://example.com/s.png"}},
      {R"(<link rel=icon href="">)", {"https://example.com/app/index.html"}},
      {R"(<link rel=icon>)", {}},
      {R"(<linked rel=icon href=/x.png>)", {"https://example.com/x.png"}},
      {R"(<link rel=icon href="/a>b.png">)", {"https://example.com/a"}},
      {R"(<link rel=icon href=rel.png)", {"https://example.com/app/rel.png"}},
      {R"(<link rel="ICON SHORTCUT" href="//cdn.example.org/i.png">)", {"https://cdn.example.org/i.png"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hrefs;
    for (const auto& candidate : link_icon_candidates(c.html, page)) hrefs.push_back(candidate.url.href());
    EXPECT_EQ(hrefs, c.hrefs) << c.html;
  }
}

TEST(LinkIconCandidates, SortedEachAddressOnce) {
  auto list = link_icon_candidates(
      R"(<link rel=icon href=/a.png sizes=16x16>
         <link rel=icon href=/b.png sizes=192x192>
         <link rel=icon href=/a.png sizes=16x16>
         <link rel=apple-touch-icon href=/c.png>
         <link rel=icon href=/d.png sizes=192x192>)",
      page);
  EXPECT_EQ(flat(list), (std::vector<std::pair<std::int64_t, std::string>>{
                            {1000, "https://example.com/c.png"},
                            {988, "https://example.com/b.png"},
                            {988, "https://example.com/d.png"},
                            {16, "https://example.com/a.png"},
                        }));

  // One address at 988 and 32 with another ranked between them: once, at its best.
  list = link_icon_candidates(
      R"(<link rel=icon href=/x.png><link rel=icon href=/y.png sizes=64x64><link rel=icon href=/x.png sizes=192x192>)",
      page);
  EXPECT_EQ(flat(list), (std::vector<std::pair<std::int64_t, std::string>>{
                            {988, "https://example.com/x.png"},
                            {64, "https://example.com/y.png"},
                        }));
}

// The page's and the manifest's candidates together: an address both name
// takes one place of the few tried.
TEST(BestCandidates, EachAddressOnceThenTheLimit) {
  auto list = link_icon_candidates(R"(<link rel=icon href=/a.png sizes=192x192><link rel=icon href=/b.png>)", page);
  const auto manifest = manifest_icon_candidates(
      R"({"icons": [{"src": "/a.png", "sizes": "192x192"}, {"src": "/b.png", "sizes": "32x32"},
                    {"src": "/c.png", "sizes": "48x48"}, {"src": "/d.png", "sizes": "16x16"}]})",
      page);
  list.insert(list.end(), manifest.begin(), manifest.end());
  EXPECT_EQ(flat(best_candidates(list, 3)), (std::vector<std::pair<std::int64_t, std::string>>{
                                                {988, "https://example.com/a.png"},
                                                {48, "https://example.com/c.png"},
                                                {32, "https://example.com/b.png"},
                                            }));
  EXPECT_EQ(best_candidates(list, 8).size(), 4u);
  EXPECT_TRUE(best_candidates(list, 0).empty());
}

TEST(ManifestLink, FirstManifestTagDecides) {
  struct Case {
    const char* html;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {R"(<link rel="manifest" href="/site.webmanifest">)", "https://example.com/site.webmanifest"},
      {R"(<link rel=icon href=/i.png><link rel="MANIFEST" href="m.json">)", "https://example.com/app/m.json"},
      {R"(<link rel=manifest><link rel=manifest href=/m.json>)", std::nullopt},
      {R"(<link rel=manifest href="data:application/json,{}"><link rel=manifest href=/m.json>)", std::nullopt},
      {R"(<link rel=icon href=/i.png>)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = manifest_link(c.html, page);
    EXPECT_EQ(link ? std::optional<std::string>(link->href()) : std::nullopt, c.href) << c.html;
  }
}

TEST(ManifestIconCandidates, WorkedScoresInManifestOrder) {
  const Url manifest = url("https://cdn.example.com/app/manifest.json");
  auto list = manifest_icon_candidates(R"({"icons": [
      {"src": "i/192.png", "sizes": "192x192"},
      {"src": "/none.png"},
      {"src": "48.png", "sizes": "48x48 96x96"},
      {"src": "mask512.png", "sizes": "512x512", "purpose": "maskable"},
      {"src": "both.png", "sizes": "192x192", "purpose": "any maskable"},
      {"src": "mask96.png", "sizes": "96x96", "purpose": "maskable"},
      {"src": "caps.png", "sizes": "96x96", "purpose": "MASKABLE"},
      {"src": "num.png", "sizes": 96},
      {"src": 7}, "text", {"nosrc": "x"}, {"src": "data:image/png,x"},
      {"src": "low.png", "sizes": "-9223372036854775808x1", "purpose": "maskable"}
    ]})",
                                       manifest);
  EXPECT_EQ(flat(list), (std::vector<std::pair<std::int64_t, std::string>>{
                            {988, "https://cdn.example.com/app/i/192.png"},
                            {988, "https://cdn.example.com/none.png"},
                            {96, "https://cdn.example.com/app/48.png"},
                            {168, "https://cdn.example.com/app/mask512.png"},
                            {988, "https://cdn.example.com/app/both.png"},
                            {-404, "https://cdn.example.com/app/mask96.png"},
                            {96, "https://cdn.example.com/app/caps.png"},
                            {988, "https://cdn.example.com/app/num.png"},
                            {std::numeric_limits<std::int64_t>::min(), "https://cdn.example.com/app/low.png"},
                        }));
}

TEST(ManifestIconCandidates, MalformedManifestsGiveNothing) {
  const char* manifests[] = {
      "",
      "not json",
      R"({"icons": [{"src": "a.png"}]} trailing)",
      R"([{"icons": []}])",
      R"({"icons": {}})",
      R"({"name": "x"})",
      "\"icons\"",
      "{\"icons\": [{\"src\": \"\xff.png\"}]}",
  };
  for (const char* m : manifests) EXPECT_TRUE(manifest_icon_candidates(m, page).empty()) << m;
  EXPECT_EQ(manifest_icon_candidates(" {\"icons\": [{\"src\": \"a.png\"}]} \n", page).size(), 1u);
}

TEST(SortByScore, StableAmongEqualScores) {
  std::vector<IconCandidate> list = {{32, url("https://a/1")},
                                     {988, url("https://a/2")},
                                     {32, url("https://a/3")},
                                     {-404, url("https://a/4")},
                                     {988, url("https://a/5")}};
  sort_by_score(list);
  EXPECT_EQ(flat(list), (std::vector<std::pair<std::int64_t, std::string>>{{988, "https://a/2"},
                                                                           {988, "https://a/5"},
                                                                           {32, "https://a/1"},
                                                                           {32, "https://a/3"},
                                                                           {-404, "https://a/4"}}));
}

}  // namespace
}  // namespace velmora
