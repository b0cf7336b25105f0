/*
 * Tests the helpers that turn an application entry into identifiers. slug_chars filters text down
 * to ASCII letters, digits and hyphens, up to a count of kept characters. app_slug feeds the
 * entry's "id" through slug_chars with a count of 40. require_https parses an address and refuses
 * any scheme but https. Each test walks a table of cases through one function and tags any failure
 * with its input.
 */
#include "raccourcis/app_id.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(AppId, SlugCharsKeepsAsciiLettersDigitsAndHyphens) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Any byte outside the kept set is dropped: "déjà-vu_2024" loses both bytes of each accented
  // letter and the underscore, giving "dj-vu2024", and the bytes \xff\xfe drop out without ending
  // the scan.
  const Case cases[] = {
      {"Mon appli n°2 !", "Monapplin2"},
      {"déjà-vu_2024", "dj-vu2024"},
      {"!!! ... ???", ""},
      {"", ""},
      {std::string(60, 'a'), std::string(40, 'a')},
      // the limit counts kept characters, wherever they stand
      {std::string(50, '.') + std::string(45, 'b'), std::string(40, 'b')},
      {"Ab-9\xff\xfe"
       "Z",
       "Ab-9Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_chars(c.text, 40), c.expected) << c.text;
}

TEST(AppId, AppSlugReadsTheIdOrFallsBackToAppli) {
  struct Case {
    Json entry;
    std::string expected;
  };
  // The fallback depends on the id's type, not on the result. A number, null, a missing key, an
  // array or a bare string give "appli", while a string id of only dots yields an empty slug.
  const Case cases[] = {
      {Json{{"id", "Mon appli n°2 !"}}, "Monapplin2"},
      {Json{{"id", 42}}, "appli"},
      {Json{{"nom", "x"}}, "appli"},
      {Json{{"id", nullptr}}, "appli"},
      {Json::array({"id"}), "appli"},
      {Json("texte"), "appli"},
      {Json{{"id", "..."}}, ""},
      {Json{{"id", std::string(60, 'z')}}, std::string(40, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(app_slug(c.entry), c.expected) << c.entry.dump();
}

TEST(AppId, RequireHttpsRefusesOtherSchemesAndPassesParserErrors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://example.com/app", nullptr},
      {"HTTPS://Example.com/mon chemin", nullptr},
      {"http://example.com/", "adresse refusée (https uniquement)"},
      {"ftp://example.com/", "adresse refusée (https uniquement)"},
      {"javascript:alert(1)", "adresse refusée (https uniquement)"},
      {"", "relative URL without a base"},
      {"/app", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://example.com:70000/", "invalid port number"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = require_https(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(url) << c.text << ": " << url.error();
    } else {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error(), c.error) << c.text;
    }
  }
  // href lower-cases the scheme and host and percent-encodes the space, while the path keeps its
  // case.
  auto url = require_https("HTTPS://Example.com/mon chemin");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://example.com/mon%20chemin");
}

}  // namespace
}  // namespace velmora
